// A clock and sleeper that move only when told, for tests of timers and retries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/clock.h"

namespace testing_support {

class FakeClock final : public lib::Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1700000000)))
      : now_(start) {}
  time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_ + wallStep_;
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::steady_clock::time_point(now_.time_since_epoch());
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
  }
  // Sets the wall clock by d (back when negative); the monotonic reading
  // does not move, as when an operator or a time sync sets the clock.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wallStep_ += std::chrono::duration_cast<time_point::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
  time_point::duration wallStep_{};
};

// Records each sleep and advances the clock by it at once; a done context ends the sleep.
class FakeSleeper final : public lib::Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {}
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    if (ctx.Done()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    }
    if (clock_) clock_->Advance(d);
    return !ctx.Done();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Waits only until its context ends, whatever the duration: a poller that
// sleeps on it stays parked for the rest of the test.
class ParkedSleeper final : public lib::Sleeper {
 public:
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds) override {
    std::mutex mu;
    std::condition_variable cv;
    auto reg = ctx.OnCancel([&] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ctx.Done(); });
    return false;
  }
};

}  // namespace testing_support
