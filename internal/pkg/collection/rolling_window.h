// A rolling window of fixed time slots (buckets) over an injectable monotonic
// clock: values added now land in the current slot; slots older than the
// window are cleared on the next Add and skipped by Reduce.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "lib/clock.h"

namespace pkg::collection {

struct Bucket {
  double Sum = 0;
  int64_t Count = 0;
};

class RollingWindow {
 public:
  // size must be at least 1 (std::invalid_argument "size must be greater than 0").
  RollingWindow(int size, std::chrono::nanoseconds interval, lib::ClockPtr clock = lib::SystemClock());

  void Add(double v);
  // Visits the live buckets, oldest first, the current one last.
  void Reduce(const std::function<void(const Bucket&)>& fn) const;

 private:
  int Span(std::chrono::nanoseconds now) const;
  std::chrono::nanoseconds Now() const;

  mutable std::shared_mutex mu_;
  int size_;
  std::vector<Bucket> buckets_;
  std::chrono::nanoseconds interval_;
  int offset_ = 0;
  std::chrono::nanoseconds lastTime_;
  lib::ClockPtr clock_;
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace pkg::collection
