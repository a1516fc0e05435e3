/*
 * Exercises the bus on single-worker executors whose worker is held up on purpose, so what is
 * queued, dropped or cancelled does not depend on timing. Each test publishes while the worker is
 * held, releases it, then drains the executor before reading the counters. Handlers capture locals
 * by reference, so the drain must also come before those go out of scope.
 */
#include "lib/close/bus.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/utils/executor.h"
#include "testing/watchdog.h"

namespace lib::close {
namespace {

int ThreadCount() {
  int n = 0;
  // Linux lists one entry per thread here; a directory that cannot be opened gives 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A publisher that outruns a full executor loses deliveries, counted, and
// starts no threads.
TEST(BusTest, FullExecutorDropsAndCountsWithoutNewThreads) {
  testing_support::Watchdog dog("FullExecutorDropsAndCountsWithoutNewThreads", std::chrono::seconds(30));
  utils::Executor ex(utils::Executor::Options{"bus-test", 1, 4});
  Bus bus(ex);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, delivered{0};
  bus.SubscribeAsync("t", [&](const BusArgs&) {
    ++started;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    ++delivered;
  });
  // This delivery must be holding the worker before the burst starts, or it would take one of the
  // 4 queue slots.
  bus.Publish("t");
  while (started.load() == 0) std::this_thread::yield();
  const int threads = ThreadCount();
  for (int i = 0; i < 200; ++i) bus.Publish("t");
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(bus.Dropped(), 196u);  // 4 queued behind the one running
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  ex.Drain();
  // The held delivery plus the 4 queued ones, out of 201 publications.
  EXPECT_EQ(delivered.load(), 5);
}

TEST(BusTest, UnsubscribedBeforeDeliveryDoesNotRun) {
  utils::Executor ex(utils::Executor::Options{"bus-test", 1, 16});
  Bus bus(ex);
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  // Occupies the only worker until hold is released.
  ASSERT_TRUE(ex.Submit([&] { std::lock_guard<std::mutex> wait(gate); }));
  std::atomic<int> ran{0}, once{0};
  uint64_t id = bus.SubscribeAsync("t", [&](const BusArgs&) { ++ran; });
  bus.SubscribeOnceAsync("t", [&](const BusArgs&) { ++once; });
  bus.Publish("t");  // queued behind the held task
  bus.Unsubscribe("t", id);
  hold.unlock();
  ex.Drain();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(once.load(), 1);  // taken by the publication itself
  EXPECT_EQ(bus.Subscribers("t"), 0u);
}

}  // namespace
}  // namespace lib::close
