#include "lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <vector>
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

// Cancels racing registration and unregistration (run under TSan too). The
// same threads run every round, meeting at a barrier, so the work is a fixed
// number of rounds whatever the machine's load. Each round checks what cancel
// promises: a callback runs at most once, never after its registration is
// gone, at once when registered after cancel, and always for one held across.
TEST(ContextTest, CancelRacingRegistrationsStress) {
  testing_support::Watchdog dog("CancelRacingRegistrationsStress", std::chrono::seconds(60));
  constexpr int kRounds = 200, kRegistrants = 4, kPerRound = 20;
  struct Slot {
    std::atomic<int> ran{0};
    int afterDrop = 0;       // ran when its registration was gone
    bool lateAndNotRun = false;  // registered after cancel, yet not run by then
  };
  struct Round {
    Context c;
    CancelFunc cancel;
    Slot slots[kRegistrants][kPerRound];
    std::atomic<int> held[kRegistrants];
  };
  auto round = std::make_unique<Round>();
  std::barrier sync(kRegistrants + 2);  // the registrants, the canceller, this thread
  std::vector<std::thread> ts;
  for (int t = 0; t < kRegistrants; ++t)
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // the round is set up
        Round& rd = *round;
        auto keep = rd.c.OnCancel([&rd, t] { rd.held[t].fetch_add(1); });
        for (int k = 0; k < kPerRound; ++k) {
          Slot& s = rd.slots[t][k];
          const bool cancelledBefore = rd.c.Done();
          {
            auto reg = rd.c.OnCancel([&s] { s.ran.fetch_add(1); });
            if (cancelledBefore && s.ran.load() != 1) s.lateAndNotRun = true;
          }
          s.afterDrop = s.ran.load();
        }
        sync.arrive_and_wait();  // the canceller is done too
        sync.arrive_and_wait();  // the round is checked
      }
    });
  ts.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      round->cancel();
      sync.arrive_and_wait();
      sync.arrive_and_wait();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    auto [c, cancel] = Context().WithCancel();
    round->c = c;
    round->cancel = cancel;
    for (auto& row : round->slots)
      for (auto& s : row) {
        s.ran.store(0);
        s.afterDrop = 0;
        s.lateAndNotRun = false;
      }
    for (auto& h : round->held) h.store(0);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    EXPECT_TRUE(c.Done());
    // After the first failing round the rounds still run, unchecked.
    for (int t = 0; t < kRegistrants && !::testing::Test::HasFailure(); ++t) {
      EXPECT_EQ(round->held[t].load(), 1) << "round " << r << ", registrant " << t;
      for (int k = 0; k < kPerRound; ++k) {
        const Slot& s = round->slots[t][k];
        EXPECT_LE(s.ran.load(), 1) << "round " << r;
        EXPECT_EQ(s.ran.load(), s.afterDrop) << "ran after its registration was gone, round " << r;
        EXPECT_FALSE(s.lateAndNotRun) << "registered after cancel but not run, round " << r;
      }
    }
    sync.arrive_and_wait();
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace lib
