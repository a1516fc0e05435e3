#include "lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "testing/watchdog.h"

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

TEST(ContextTest, HugeTimeoutWaitsInsteadOfOverflowing) {
  testing_support::Watchdog dog("HugeTimeoutWaitsInsteadOfOverflowing", std::chrono::seconds(20));
  auto [c, cancel] = Context().WithCancel();
  std::atomic<bool> cancelled{false};
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelled = true;
    cancel();
  });
  EXPECT_TRUE(c.WaitFor(Context::Clock::duration::max()));
  EXPECT_TRUE(cancelled.load());
  t.join();
}

// Dropping a registration while its callback runs on another thread waits for
// the callback, so whatever the callback uses may be freed right after.
TEST(ContextTest, DroppedRegistrationWaitsForItsRunningCallback) {
  testing_support::Watchdog dog("DroppedRegistrationWaitsForItsRunningCallback", std::chrono::seconds(20));
  auto [c, cancel] = Context().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(c.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }));
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, CallbackDroppingItsOwnRegistrationDoesNotWaitForItself) {
  testing_support::Watchdog dog("CallbackDroppingItsOwnRegistration", std::chrono::seconds(20));
  auto [c, cancel] = Context().WithCancel();
  Context::Registration reg;
  bool ran = false;
  reg = c.OnCancel([&] {
    ran = true;
    reg = Context::Registration();
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, MovedRegistrationStillUnregisters) {
  auto [c, cancel] = Context().WithCancel();
  int a = 0, b = 0;
  Context::Registration reg = c.OnCancel([&] { ++a; });
  Context::Registration other = c.OnCancel([&] { ++b; });
  reg = std::move(other);  // drops the first callback, keeps the second
  { Context::Registration gone = std::move(reg); }
  cancel();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
}

// Cancel runs in destructors: a throwing callback is reported, never rethrown.
TEST(ContextTest, ThrowingCallbackDoesNotSkipTheOthers) {
  auto [c, cancel] = Context().WithCancel();
  int ran = 0;
  auto r1 = c.OnCancel([&] {
    ++ran;
    throw std::runtime_error("boom");
  });
  auto r2 = c.OnCancel([&] { ++ran; });
  auto [child, child_cancel] = c.WithCancel();
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(cancel());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(child.Done());
}

// Cancels racing registration, unregistration and waits (run under TSan too).
TEST(ContextTest, CancelRacingRegistrationsStress) {
  testing_support::Watchdog dog("CancelRacingRegistrationsStress", std::chrono::seconds(30));
  for (int round = 0; round < 200; ++round) {
    auto [c, cancel] = Context().WithCancel();
    std::atomic<int> calls{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, c = c] {
        for (int k = 0; k < 20; ++k) {
          auto reg = c.OnCancel([&] { ++calls; });
          (void)c.Done();
        }
      });
    }
    ts.emplace_back([cancel = cancel] { cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(c.Done());
  }
}

}  // namespace
}  // namespace lib
