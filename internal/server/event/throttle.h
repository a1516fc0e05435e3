// One pace for every handler call of the event server: each call takes the
// next tick of a shared ticker, so a burst is worked off at a fixed rate
// across all topics, retries included.
#pragma once

#include <chrono>
#include <mutex>

#include "lib/clock.h"
#include "lib/context.h"

namespace server::event {

// Three calls a second in all.
inline constexpr std::chrono::nanoseconds kThrottlePeriod{333'333'333};

class Throttle {
 public:
  Throttle(std::chrono::nanoseconds period, lib::ClockPtr clock, lib::SleeperPtr sleeper);

  // Waits for the next free tick; ticks are handed out one per period, in
  // the order callers arrive. False when ctx ended the wait (the tick is
  // given up).
  bool Wait(const lib::Context& ctx);

 private:
  const std::chrono::nanoseconds period_;
  const lib::ClockPtr clock_;
  const lib::SleeperPtr sleeper_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};  // the next free tick
  bool started_ = false;
};

}  // namespace server::event
