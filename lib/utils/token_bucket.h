// A token-bucket rate limiter: tokens come at a fixed rate up to the burst,
// each allowed event takes one. It starts full. Time is read from the clock's
// monotonic reading, so tests move it by hand. Safe for concurrent use.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "lib/clock.h"

namespace lib::utils {

class TokenBucket {
 public:
  // perSecond > 0, burst >= 1; clock null: the system clock.
  TokenBucket(double perSecond, int burst, ClockPtr clock = nullptr)
      : period_(std::max<int64_t>(1, static_cast<int64_t>(1e9 / perSecond))),
        cap_(period_ * std::max(1, burst)),
        clock_(clock ? std::move(clock) : SystemClock()),
        credit_(cap_),
        last_(clock_->Monotonic()) {}

  // Takes a token when one is there.
  bool Allow() {
    std::lock_guard<std::mutex> g(mu_);
    refill();
    if (credit_ < period_) return false;
    credit_ -= period_;
    return true;
  }

  // How long until a token is there (zero when one is).
  std::chrono::nanoseconds Wait() {
    std::lock_guard<std::mutex> g(mu_);
    refill();
    return std::chrono::nanoseconds(credit_ >= period_ ? 0 : period_ - credit_);
  }

 private:
  // Whole nanoseconds, so that a wait of exactly Wait() always finds the token.
  void refill() {
    const auto now = clock_->Monotonic();
    if (now <= last_) return;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    credit_ = elapsed >= cap_ - credit_ ? cap_ : credit_ + elapsed;
    last_ = now;
  }

  const int64_t period_;  // nanoseconds per token
  const int64_t cap_;     // the burst's worth
  const ClockPtr clock_;
  std::mutex mu_;
  int64_t credit_;  // nanoseconds of tokens held
  std::chrono::steady_clock::time_point last_;
};

}  // namespace lib::utils
