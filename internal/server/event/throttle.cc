/*
 * Hands out ticks of a fixed grid: under the lock Wait picks a slot and moves next_ past it, then
 * sleeps unlocked, so waiting callers don't block each other.
 */
#include "internal/server/event/throttle.h"

#include <algorithm>

namespace server::event {

Throttle::Throttle(std::chrono::nanoseconds period, lib::ClockPtr clock, lib::SleeperPtr sleeper)
    : period_(period),
      clock_(clock ? std::move(clock) : lib::SystemClock()),
      sleeper_(sleeper ? std::move(sleeper) : lib::RealSleeper()),
      origin_(clock_->Monotonic()),
      next_(origin_ + period_) {}

bool Throttle::Wait(const lib::Context& ctx) {
  std::chrono::steady_clock::time_point slot;
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now = clock_->Monotonic();
    // The first tick after now, unless an earlier caller holds it already.
    const auto passed = std::max(now - origin_, std::chrono::steady_clock::duration::zero());
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(passed) / period_ + 1;
    // With a 100 ns period, a caller 250 ns after origin_ gets 2 + 1 = 3, slot 300; a second then
    // gets next_, 400.
    slot = std::max(origin_ + ticks * period_, next_);
    next_ = slot + period_;
  }
  return sleeper_->Sleep(ctx, slot - now);
}

}  // namespace server::event
