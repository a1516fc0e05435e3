/*
 * Keeps sums and counts in a ring of buckets whose position only Add moves. Span turns the time
 * since lastTime_ into whole elapsed slots; Add clears that many and advances offset_, while
 * Reduce only leaves them out, so a shared lock is enough for it.
 */
#include "internal/pkg/collection/rolling_window.h"

#include <mutex>
#include <stdexcept>

namespace pkg::collection {

RollingWindow::RollingWindow(int size, std::chrono::nanoseconds interval, lib::ClockPtr clock)
    : size_(size), interval_(interval), clock_(clock ? std::move(clock) : lib::SystemClock()) {
  if (size < 1) throw std::invalid_argument("size must be greater than 0");
  if (interval_ <= std::chrono::nanoseconds::zero()) throw std::invalid_argument("interval must be positive");
  buckets_.resize(static_cast<size_t>(size));
  // Readings are kept relative to a fixed instant; only differences matter.
  origin_ = clock_->Monotonic() - std::chrono::hours(24 * 400);
  lastTime_ = Now();
}

std::chrono::nanoseconds RollingWindow::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Monotonic() - origin_);
}

int RollingWindow::Span(std::chrono::nanoseconds now) const {
  int64_t n = (now - lastTime_) / interval_;
  // The cap means the whole ring has expired, and it limits the clearing loop in Add to one pass
  // however long the gap was.
  if (n < 0 || n >= size_) return size_;
  return static_cast<int>(n);
}

void RollingWindow::Add(double v) {
  std::unique_lock lock(mu_);
  auto now = Now();
  int span = Span(now);
  if (span > 0) {
    for (int i = 1; i <= span; ++i) buckets_[static_cast<size_t>((offset_ + i) % size_)] = Bucket{};
    offset_ = (offset_ + span) % size_;
    // Stays on a slot boundary, not at the time of the call: with 100 ms slots, an Add 150 ms
    // after lastTime_ moves it by 100, leaving 50 ms of the new slot.
    lastTime_ = now - (now - lastTime_) % interval_;
  }
  auto& b = buckets_[static_cast<size_t>(offset_)];
  b.Sum += v;
  ++b.Count;
}

void RollingWindow::Reduce(const std::function<void(const Bucket&)>& fn) const {
  std::shared_lock lock(mu_);
  int span = Span(Now());
  int live = size_ - span;
  for (int i = 0; i < live; ++i) {
    // With size_ 4, offset_ 1 and span 1, slot 2 has expired and the visit goes 3, 0, 1. fn runs
    // under the shared lock, so it must not call Add on this window.
    fn(buckets_[static_cast<size_t>((offset_ + span + 1 + i) % size_)]);
  }
}

}  // namespace pkg::collection
