#include "internal/server/event/throttle.h"

#include <algorithm>

namespace server::event {

Throttle::Throttle(std::chrono::nanoseconds period, lib::ClockPtr clock, lib::SleeperPtr sleeper)
    : period_(period),
      clock_(clock ? std::move(clock) : lib::SystemClock()),
      sleeper_(sleeper ? std::move(sleeper) : lib::RealSleeper()) {}

bool Throttle::Wait(const lib::Context& ctx) {
  std::chrono::steady_clock::time_point slot;
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now = clock_->Monotonic();
    // The ticker starts with the first call: that one goes at once, and an
    // idle spell does not bank ticks for a later burst.
    slot = started_ ? std::max(now, next_) : now;
    started_ = true;
    next_ = slot + period_;
  }
  if (slot <= now) return !ctx.Done();
  return sleeper_->Sleep(ctx, slot - now);
}

}  // namespace server::event
