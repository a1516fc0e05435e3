// Cancellable one-shot timers. The work of a timer runs on a guarded thread
// (SafeThread), so a fault in it is logged and never ends the process; a
// stopped timer never starts its work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lib::utils {

class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer: true when its work had not started and now never will;
  // false when it already started (or ran, or was stopped before).
  virtual bool Stop() = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once after delay. name names the thread and its fault line. After
  // StopAll this starts nothing and returns a stopped timer.
  virtual TimerPtr AfterFunc(std::string name, std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Stops every pending timer and refuses new ones: for shutdown.
  virtual void StopAll() = 0;
};
using TimersPtr = std::shared_ptr<Timers>;

// Timers that wait for real, each on a guarded thread of its own that a stop
// wakes at once.
TimersPtr NewTimers();

}  // namespace lib::utils
