// A sleeper whose waits end only when a test moves the fake clock past them,
// for loops that wait for a time (schedulers): the test advances the clock,
// then waits until the loop sleeps again, so the runs that were due have ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/clock.h"
#include "testing/fake_clock.h"

namespace testing_support {

class ManualSleeper final : public lib::Sleeper {
 public:
  explicit ManualSleeper(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // A real sleep runs on the monotonic clock: a wall step does not end it.
    const auto target = clock_->Monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    target_ = target;
    ++sleeps_;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ctx.Done() || clock_->Monotonic() >= target; });
    --waiting_;
    return !ctx.Done();
  }

  // Moves the clock and wakes a wait that has then ended.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_->Advance(d);
    cv_.notify_all();
  }

  // Sleeps begun so far.
  uint64_t Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

  // Waits until a sleep begun after the first `after` ones waits for a time
  // still ahead; false after the timeout.
  bool WaitIdle(uint64_t after = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sleeps_ > after && idle(); });
  }

  // Moves the clock, then waits until the loop has run what became due and
  // sleeps again (at once when the wait in progress is still ahead).
  bool Step(std::chrono::nanoseconds d) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      clock_->Advance(d);
      if (idle()) return true;
      before = sleeps_;
      cv_.notify_all();
    }
    return WaitIdle(before);
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool idle() const { return waiting_ > 0 && clock_->Monotonic() < target_; }

  int waiting_ = 0;
  uint64_t sleeps_ = 0;
  std::chrono::steady_clock::time_point target_{};
};

}  // namespace testing_support
