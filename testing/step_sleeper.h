// A sleeper for several threads sleeping at once (a ticker beside callers
// that wait with a deadline): each sleep ends when the test moves the fake
// clock past its end, or when its context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "lib/clock.h"
#include "testing/fake_clock.h"

namespace testing_support {

class StepSleeper final : public lib::Sleeper {
 public:
  explicit StepSleeper(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    const auto target = clock_->Monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    const uint64_t id = next_++;
    waiting_[id] = {target, d};
    cv_.notify_all();
    cv_.wait(lock, [&] { return ctx.Done() || clock_->Monotonic() >= target; });
    waiting_.erase(id);
    cv_.notify_all();
    return !ctx.Done();
  }

  // Moves the clock and wakes the sleeps that have then ended.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_->Advance(d);
    cv_.notify_all();
  }

  // Sleeps of length d (any length when d is zero) waiting for a time still ahead.
  size_t Sleeping(std::chrono::nanoseconds d = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    return SleepingLocked(d);
  }

  // Waits until at least n such sleeps wait for a time still ahead; false after the timeout.
  bool WaitSleeping(size_t n, std::chrono::nanoseconds d = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return SleepingLocked(d) >= n; });
  }

 private:
  struct Waiter {
    std::chrono::steady_clock::time_point target;
    std::chrono::nanoseconds length;
  };
  size_t SleepingLocked(std::chrono::nanoseconds d) const {
    size_t n = 0;
    const auto now = clock_->Monotonic();
    for (const auto& [id, w] : waiting_)
      if (w.target > now && (d == std::chrono::nanoseconds::zero() || w.length == d)) ++n;
    return n;
  }

  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, Waiter> waiting_;
};

}  // namespace testing_support
