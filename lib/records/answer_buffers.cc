/*
 * Recycles the memory of large strings: GiveBack stores them emptied, Take hands out the best fit,
 * and JsonWriter::Reserve draws on the shared pool. Callers and the releasing thread share kept_
 * and bytes_ under mu_, where bytes_ is the sum of the kept capacities. New buffers go to the
 * back, so age falls from front to back, and both eviction and idle release work from the front.
 */
#include "lib/records/answer_buffers.h"

#include <algorithm>
#include <utility>

#include "lib/records/json.h"

namespace lib::records {

AnswerBufferPool::AnswerBufferPool(AnswerBufferLimits limits) : limits_(limits) {}

AnswerBufferPool::~AnswerBufferPool() {
  std::thread releaser;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // GiveBack assigns releaser_ under the same lock, so it is moved out here. The join waits
    // until the lock is free, since Release needs mu_ to see closed_.
    releaser.swap(releaser_);
  }
  cv_.notify_all();
  if (releaser.joinable()) releaser.join();
}

std::string AnswerBufferPool::Take(size_t n) {
  std::string out;
  std::vector<std::string> freed;
  if (n >= limits_.min_bytes && n <= limits_.max_bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseIdleLocked(std::chrono::steady_clock::now(), freed);
    // An index equal to the size means that nothing fits yet. With 1 MiB and 512 KiB kept, a
    // request for 300 KiB takes the 512 KiB buffer.
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      const size_t cap = kept_[i].buf.capacity();
      if (cap >= n && (best == kept_.size() || cap < kept_[best].buf.capacity())) best = i;
    }
    if (best < kept_.size()) {
      out = std::move(kept_[best].buf);
      bytes_ -= out.capacity();
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  out.clear();
  out.reserve(n);
  return out;
}

void AnswerBufferPool::GiveBack(std::string buf) {
  const size_t cap = buf.capacity();
  if (cap < limits_.min_bytes || cap > limits_.max_bytes || cap > limits_.max_total || limits_.max_count == 0) return;
  buf.clear();
  std::vector<std::string> freed;  // released after the lock
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    ReleaseIdleLocked(now, freed);
    // With 60 and 60 MiB kept and 20 more coming, 140 exceeds the default 128, so the oldest goes
    // and 80 remain. The loop can always make room, because cap alone was checked against
    // max_total.
    while (!kept_.empty() && (bytes_ + cap > limits_.max_total || kept_.size() >= limits_.max_count)) {
      bytes_ -= kept_.front().buf.capacity();
      freed.push_back(std::move(kept_.front().buf));
      kept_.erase(kept_.begin());
    }
    // A releaser with buffers to watch already sleeps until the oldest is due, and a newer one
    // does not change that; only the wait on an empty pool needs a signal.
    wake = kept_.empty();
    kept_.push_back({std::move(buf), now});
    bytes_ += cap;
    if (limits_.release_thread && !releaser_.joinable()) {
      releaser_ = std::thread([this] { Release(); });
      wake = false;
    }
  }
  if (wake) cv_.notify_one();
}

void AnswerBufferPool::ReleaseIdle(std::chrono::steady_clock::time_point now) {
  // Declared before the lock, so it is destroyed after the unlock and the memory is freed without
  // holding up other callers.
  std::vector<std::string> freed;
  std::lock_guard<std::mutex> lock(mu_);
  ReleaseIdleLocked(now, freed);
}

void AnswerBufferPool::ReleaseIdleLocked(std::chrono::steady_clock::time_point now,
                                         std::vector<std::string>& freed) {
  size_t stale = 0;
  while (stale < kept_.size() && now - kept_[stale].since >= limits_.idle) {
    // The capacity is read before the move, which may leave the string with another one.
    bytes_ -= kept_[stale].buf.capacity();
    freed.push_back(std::move(kept_[stale].buf));
    ++stale;
  }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(stale));
}

AnswerBufferPool::Stats AnswerBufferPool::Kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {kept_.size(), bytes_};
}

// Sleeps until the oldest kept buffer has been idle long enough, releases it,
// and waits for the next one when none is left.
void AnswerBufferPool::Release() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    if (kept_.empty()) {
      cv_.wait(lock, [this] { return closed_ || !kept_.empty(); });
      continue;
    }
    const auto due = kept_.front().since + limits_.idle;
    if (std::chrono::steady_clock::now() < due) {
      // The wait may end early or the front buffer may be taken meanwhile, so the loop works out
      // the due time afresh.
      cv_.wait_until(lock, due);
      continue;
    }
    std::vector<std::string> freed;
    ReleaseIdleLocked(std::chrono::steady_clock::now(), freed);
    lock.unlock();
    freed.clear();
    lock.lock();
  }
}

AnswerBufferPool& AnswerBuffers() {
  static AnswerBufferPool& pool = *new AnswerBufferPool();
  return pool;
}

// The writer's room for a known size comes from the kept buffers, what was
// written so far carried over.
void JsonWriter::Reserve(size_t n) {
  if (n <= out_.capacity()) return;
  std::string room = AnswerBuffers().Take(n);
  room.append(out_);
  out_.swap(room);
}

}  // namespace lib::records
