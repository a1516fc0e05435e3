// One pace for every handler call of the event server: each call waits for
// the next tick of a shared ticker, so a burst is worked off at a fixed rate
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
  // The ticker starts now: its ticks fall one period apart from here.
  Throttle(std::chrono::nanoseconds period, lib::ClockPtr clock, lib::SleeperPtr sleeper);

  // Waits for the next tick that no other caller has taken; each tick lets
  // one call through, in the order callers arrive. A tick that passed while
  // nobody waited is gone, so even the first call after an idle spell waits.
  // False when ctx ended the wait (the tick is given up).
  bool Wait(const lib::Context& ctx);

 private:
  const std::chrono::nanoseconds period_;
  const lib::ClockPtr clock_;
  const lib::SleeperPtr sleeper_;
  const std::chrono::steady_clock::time_point origin_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;  // the first tick not yet taken
};

}  // namespace server::event
