// Injectable time: every interval, retry, back-off and time-out goes through
// these, so tests run on a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <memory>

#include "lib/context.h"

namespace lib {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual time_point Now() const = 0;
  // A monotonic reading for measuring elapsed time.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
};
using ClockPtr = std::shared_ptr<const Clock>;

// The process clock.
ClockPtr SystemClock();

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits for d or until ctx is done; false when ctx ended the wait.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};
using SleeperPtr = std::shared_ptr<Sleeper>;

// Sleeps for real, waking early on cancellation.
SleeperPtr RealSleeper();

}  // namespace lib
