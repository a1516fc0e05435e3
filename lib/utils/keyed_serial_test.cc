/*
 * Exercises per-key ordering, the two limits that can refuse a task, and recovery after a refusal
 * or an exception. Tests put a KeyedSerial over a small Executor, submit from one or several
 * threads, then call Drain on the executor before checking results. That suffices because a key's
 * runner is itself an executor task and ends only when its key has no tasks left. Two tests hold
 * the sole worker at a gate to make the fill level predictable.
 */
#include "lib/utils/keyed_serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/executor.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace lib::utils {
namespace keyed_serial_test {

using namespace std::chrono_literals;

// A gate the first task of a test waits on, so the queue fills behind it.
struct SerialGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    // Both directions share one condition variable, so everyone is woken and rechecks their own
    // flag.
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    // Stays true, so a Wait that comes after Open returns at once.
    open = true;
    cv.notify_all();
  }
};

TEST(KeyedSerial, OneKeyRunsInSubmissionOrderWhileKeysRunSideBySide) {
  testing_support::Watchdog dog("KeyedSerial ordering", 20s);
  // Six keys need at most six queued runners, well within the 64 places, and the 2400 tasks stay
  // under the serial's own bound, so no Submit may fail.
  Executor ex({"keyed-test", 4, 64});
  KeyedSerial serial(ex, 100000);
  constexpr int kKeys = 6, kPerKey = 400;
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::vector<std::thread> producers;
  for (int k = 0; k < kKeys; ++k)
    producers.emplace_back([&, k] {
      const std::string key = "u" + std::to_string(k);
      for (int i = 0; i < kPerKey; ++i)
        ASSERT_TRUE(serial.Submit(key, [&, key, i] {
          // Needed although each key is serial: tasks of different keys insert into the same map
          // at once.
          std::lock_guard<std::mutex> lock(mu);
          seen[key].push_back(i);
        }));
    });
  // Joined first, since Drain covers only what has been submitted by the time it finds the
  // executor idle.
  for (auto& p : producers) p.join();
  ex.Drain();
  ASSERT_EQ(seen.size(), size_t(kKeys));
  for (const auto& [key, order] : seen) {
    ASSERT_EQ(order.size(), size_t(kPerKey)) << key;
    for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(order[i], i) << key;
  }
  EXPECT_EQ(serial.Pending(), 0u);
  EXPECT_EQ(serial.Dropped(), 0u);
}

TEST(KeyedSerial, NoTwoTasksOfOneKeyOverlap) {
  testing_support::Watchdog dog("KeyedSerial overlap", 20s);
  Executor ex({"keyed-test", 4, 64});
  KeyedSerial serial(ex, 10000);
  std::atomic<int> inKey{0}, overlaps{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(serial.Submit("one", [&] {
          // fetch_add returns the previous value, so anything but 0 means another task of the key
          // is still inside.
          if (inKey.fetch_add(1) != 0) overlaps.fetch_add(1);
          // Gives another worker a chance to step in while the count is raised, making an overlap
          // easier to catch.
          std::this_thread::yield();
          inKey.fetch_sub(1);
        }));
    });
  for (auto& p : producers) p.join();
  ex.Drain();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(KeyedSerial, OverTheBoundDropsAndCounts) {
  testing_support::Watchdog dog("KeyedSerial bound", 20s);
  Executor ex({"keyed-test", 1, 64});
  KeyedSerial serial(ex, 3);
  SerialGate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(serial.Submit("a", [&] {
    gate.Wait();
    ++ran;
  }));
  gate.AwaitEntered();
  EXPECT_TRUE(serial.Submit("a", [&] { ++ran; }));
  EXPECT_TRUE(serial.Submit("b", [&] { ++ran; }));
  // The gated task still counts as pending: two for "a" and one for "b" reach the bound of 3.
  EXPECT_FALSE(serial.Submit("c", [&] { ++ran; }));
  EXPECT_EQ(serial.Dropped(), 1u);
  // Must come before Drain, which would otherwise wait forever on the gated task.
  gate.Open();
  ex.Drain();
  EXPECT_EQ(ran.load(), 3);
  // Room again once the earlier ones ran.
  EXPECT_TRUE(serial.Submit("c", [&] { ++ran; }));
  ex.Drain();
  EXPECT_EQ(ran.load(), 4);
}

TEST(KeyedSerial, AFullExecutorDropsTheKeyAndTheKeyStartsAfresh) {
  testing_support::Watchdog dog("KeyedSerial full executor", 20s);
  Executor ex({"keyed-test", 1, 1});
  KeyedSerial serial(ex, 100);
  SerialGate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit([&] { gate.Wait(); }));
  // Waits until the gate task has left the queue; before that it would occupy the single place
  // that a's runner needs.
  gate.AwaitEntered();
  ASSERT_TRUE(serial.Submit("a", [&] { ++ran; }));   // its runner fills the executor's queue
  EXPECT_FALSE(serial.Submit("b", [&] { ++ran; }));  // no room for b's runner
  EXPECT_EQ(serial.Dropped(), 1u);
  EXPECT_EQ(serial.Pending(), 1u);
  gate.Open();
  ex.Drain();
  EXPECT_EQ(ran.load(), 1);
  // The refusal erased b's entry, so this call starts a new runner. A leftover entry would take
  // the task with nothing to run it.
  EXPECT_TRUE(serial.Submit("b", [&] { ++ran; }));
  ex.Drain();
  EXPECT_EQ(ran.load(), 2);
}

// A Submit that answers true must see its task run: one that reaches the key
// while the key's runner is being refused is refused too.
TEST(KeyedSerial, WhatIsAcceptedRunsWhileTheExecutorRefuses) {
  testing_support::Watchdog dog("KeyedSerial refusing executor", 20s);
  Executor ex({"keyed-test", 1, 0});  // no room: every runner is refused
  KeyedSerial serial(ex, 100000);
  std::atomic<int> accepted{0}, ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (serial.Submit("one", [&] { ++ran; })) ++accepted;
    });
  for (auto& p : producers) p.join();
  ex.Drain();
  EXPECT_EQ(accepted.load(), ran.load());
  // Four producers make 2000 attempts each, 8000 in all, and an attempt is either accepted or
  // counted as dropped.
  EXPECT_EQ(serial.Dropped(), 8000u - size_t(accepted.load()));
  EXPECT_EQ(serial.Pending(), 0u);
}

TEST(KeyedSerial, APanickingTaskIsLoggedAndTheKeyGoesOn) {
  // Declared before the executor, so it is destroyed only after the workers have been joined.
  testing_support::LogCapture logs;
  Executor ex({"keyed-test", 1, 8});
  KeyedSerial serial(ex, 8);
  // Needs no mutex: tasks of one key never overlap, and Drain returns after the last one has
  // finished.
  std::vector<int> order;
  ASSERT_TRUE(serial.Submit("a", [&] { order.push_back(1); }));
  ASSERT_TRUE(serial.Submit("a", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(serial.Submit("a", [&] { order.push_back(3); }));
  ex.Drain();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(logs.Count("panic: boom"), 1u);
  EXPECT_EQ(serial.Pending(), 0u);
}

}  // namespace keyed_serial_test
}  // namespace lib::utils
