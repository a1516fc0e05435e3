// The deadline of one write at a time over one timer. Moving a timer's
// expiry does not recall an expiry handler that is already queued, so each
// write gets a generation and an expiry counts only for the write it was
// armed for, while that write still runs.
#pragma once

#include <cstdint>
#include <utility>

namespace server::http {

template <class Timer>
class WriteDeadline {
 public:
  explicit WriteDeadline(Timer& timer) : timer_(timer) {}

  // For a write starting now: onExpiry runs when at passes before Done.
  // Called on the timer's executor, as are Done and the handlers.
  template <class TimePoint, class OnExpiry>
  void Arm(TimePoint at, OnExpiry onExpiry) {
    uint64_t gen = ++gen_;
    running_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this, gen, f = std::move(onExpiry)](const auto& ec) mutable {
      if (!ec && running_ && gen == gen_) f();
    });
  }
  // The write ended: no expiry armed for it counts any more.
  void Done() {
    running_ = false;
    timer_.cancel();
  }

 private:
  Timer& timer_;
  uint64_t gen_ = 0;
  bool running_ = false;
};

}  // namespace server::http
