// Runs a job at most once per period on a worker of its own. A trigger starts
// the job when it never ran or the period has passed since its last start;
// every other trigger, one that comes while the job runs included, is dropped
// and nothing is queued for later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/clock.h"

namespace lib::utils {

class CallThrottle {
 public:
  // clock null: the system clock. The worker starts at once.
  CallThrottle(std::string name, std::chrono::nanoseconds period, std::function<void()> job, ClockPtr clock = nullptr);
  // Stops the worker; a running job ends first.
  ~CallThrottle();
  CallThrottle(const CallThrottle&) = delete;
  CallThrottle& operator=(const CallThrottle&) = delete;

  // True when this trigger started the job.
  bool Trigger();
  // Ends the worker and waits for a running job to finish (unless called
  // from the job); later triggers start nothing.
  void Stop();
  // Waits until no job is started or running (for tests).
  void WaitIdle();

 private:
  void work();

  const std::chrono::nanoseconds period_;
  std::function<void()> job_;
  ClockPtr clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;
  bool pending_ = false;
  bool busy_ = false;
  bool stopped_ = false;
  std::mutex joinMu_;
  std::thread worker_;
  std::thread::id workerId_;
};

}  // namespace lib::utils
