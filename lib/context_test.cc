#include "lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lib {
namespace {

const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(ContextTest, TypedValuesShadowAndMiss) {
  Context c = Context::Background().WithValue(kName, std::string("a")).WithValue(kNumber, 3);
  Context d = c.WithValue(kName, std::string("b"));
  ASSERT_TRUE(c.Value(kName));
  EXPECT_EQ(*c.Value(kName), "a");
  EXPECT_EQ(*d.Value(kName), "b");
  EXPECT_EQ(*d.Value(kNumber), 3);
  EXPECT_EQ(Context().Value(kName), nullptr);
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, child_cancel] = parent.WithValue(kNumber, 1).WithCancel();
  std::atomic<int> called{0};
  auto reg = child.OnCancel([&] { ++called; });
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_EQ(called.load(), 1);
  // Registering on a cancelled context runs at once.
  auto late = child.OnCancel([&] { ++called; });
  EXPECT_EQ(called.load(), 2);
}

TEST(ContextTest, UnregisteredCallbackNotCalled) {
  auto [c, cancel] = Context().WithCancel();
  bool called = false;
  { auto reg = c.OnCancel([&] { called = true; }); }
  cancel();
  EXPECT_FALSE(called);
}

TEST(ContextTest, DeadlineAndDetach) {
  auto [c, cancel] = Context().WithValue(kNumber, 9).WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(c.Err(), DeadlineExceeded()));
  Context d = c.Detach();
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.Deadline());
  EXPECT_EQ(*d.Value(kNumber), 9);
  cancel();
  EXPECT_FALSE(d.Done());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = Context().WithCancel();
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(30)));
  t.join();
}

}  // namespace
}  // namespace lib
