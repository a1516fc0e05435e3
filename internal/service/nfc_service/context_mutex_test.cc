#include "internal/service/nfc_service/context_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/watchdog.h"

namespace service::nfc_service {
namespace {

using namespace std::chrono_literals;

// Polls until cond holds, up to a bound; true when it held.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(ContextMutexTest, AWaiterLeavesWhenItsContextEnds) {
  testing_support::Watchdog dog("ContextMutexTest.AWaiterLeaves", 30s);
  ContextMutex m;
  ASSERT_FALSE(m.Lock(lib::Context()));

  auto [ctx, cancel] = lib::Context().WithCancel();
  lib::Error cancelled;
  std::atomic<bool> left{false};
  std::thread waiter([&, c = ctx] {
    cancelled = m.Lock(c);
    left = true;
  });
  ASSERT_TRUE(Eventually([&] { return m.Waiters() == 1; }));
  EXPECT_FALSE(left.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(lib::Is(cancelled, lib::Canceled())) << cancelled.Text();
  EXPECT_EQ(m.Waiters(), 0);

  // A deadline ends a wait too; a context already ended does not wait.
  auto [timed, stop] = lib::Context().WithTimeout(20ms);
  EXPECT_TRUE(lib::Is(m.Lock(timed), lib::DeadlineExceeded()));
  stop();
  EXPECT_TRUE(lib::Is(m.Lock(ctx), lib::Canceled()));

  // The holder still holds it; once released the next caller takes it.
  m.Unlock();
  EXPECT_FALSE(m.Lock(lib::Context()));
  m.Unlock();
}

// Threads take and release the lock, some of them with contexts that end
// while they wait; the holders never overlap and every success is counted.
TEST(ContextMutexTest, StressHoldersNeverOverlap) {
  testing_support::Watchdog dog("ContextMutexTest.Stress", 30s);
  ContextMutex m;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  int counter = 0;  // guarded by m only
  std::atomic<int> inside{0}, overlaps{0}, taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        lib::Context ctx;
        lib::CancelFunc cancel = [] {};
        if (t % 2 == 1) std::tie(ctx, cancel) = lib::Context().WithTimeout(std::chrono::microseconds(50 + i % 100));
        if (m.Lock(ctx)) {
          ++refused;
          cancel();
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        m.Unlock();
        ++taken;
        cancel();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(taken.load() + refused.load(), kThreads * kRounds);
  EXPECT_EQ(counter, taken.load());
  EXPECT_GE(taken.load(), kThreads / 2 * kRounds);  // the threads without deadline always get it
  EXPECT_EQ(m.Waiters(), 0);
}

}  // namespace
}  // namespace service::nfc_service
