#include "lib/utils/throttle.h"

#include "lib/utils/executor.h"

namespace lib::utils {

CallThrottle::CallThrottle(std::string name, std::chrono::nanoseconds period, std::function<void()> job,
                           ClockPtr clock)
    : period_(period), job_(std::move(job)), clock_(clock ? std::move(clock) : SystemClock()) {
  worker_ = StartSafeThread(std::move(name), [this] { work(); });
  workerId_ = worker_.get_id();
}

CallThrottle::~CallThrottle() { Stop(); }

bool CallThrottle::Trigger() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_ || pending_ || busy_) return false;
  const auto now = clock_->Monotonic();
  if (lastStart_ && now - *lastStart_ <= period_) return false;
  // Counted from this start, so a trigger during the run is dropped too.
  lastStart_ = now;
  pending_ = true;
  cv_.notify_all();
  return true;
}

void CallThrottle::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    pending_ = false;
    cv_.notify_all();
  }
  // The owner may free what the job uses once Stop returns; the job itself
  // stopping the throttle must not wait for itself.
  if (std::this_thread::get_id() == workerId_) return;
  std::lock_guard<std::mutex> j(joinMu_);
  if (worker_.joinable()) worker_.join();
}

void CallThrottle::WaitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !pending_ && !busy_; });
}

void CallThrottle::work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopped_ || pending_; });
    if (stopped_) return;
    pending_ = false;
    busy_ = true;
    l.unlock();
    try {
      job_();
    } catch (...) {
      // The worker outlives a failing job; the next period may run it again.
    }
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace lib::utils
