/*
 * Backs the injectable time interfaces with the system and steady clocks and a context-aware wait,
 * each handed out as one shared, stateless instance.
 */
#include "lib/clock.h"

namespace lib {
namespace {

class SystemClockImpl final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

class RealSleeperImpl final : public Sleeper {
 public:
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    // Checked before the duration, so a done context gives false even for a zero or negative d.
    if (ctx.Done()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    return !ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr c = std::make_shared<SystemClockImpl>();
  return c;
}

SleeperPtr RealSleeper() {
  static const SleeperPtr s = std::make_shared<RealSleeperImpl>();
  return s;
}

}  // namespace lib
