// A small blocking queue with a capacity and close: the destination of a
// client subscription's values and its error signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/context.h"

namespace lib::jsonrpc {

template <class T>
class Queue {
 public:
  // capacity 0 is taken as 1.
  explicit Queue(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room; false when the queue is closed or ctx is done first.
  bool Push(T v, const lib::Context& ctx = lib::Context()) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_ || ctx.Done()) return false;
      if (items_.size() < cap_) break;
      if (auto d = ctx.Deadline())
        room_.wait_until(lock, *d);
      else
        room_.wait(lock);
    }
    items_.push_back(std::move(v));
    ready_.notify_one();
    return true;
  }
  // Puts v only when there is room at once.
  bool TryPush(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    ready_.notify_one();
    return true;
  }
  // The next value; none once the queue is closed and empty, or when ctx is
  // done first.
  std::optional<T> Pop(const lib::Context& ctx = lib::Context()) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!items_.empty()) return Take();
      if (closed_ || ctx.Done()) return std::nullopt;
      if (auto d = ctx.Deadline())
        ready_.wait_until(lock, *d);
      else
        ready_.wait(lock);
    }
  }
  std::optional<T> PopFor(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ready_.wait_for(lock, d, [this] { return !items_.empty() || closed_; }))
      return std::nullopt;
    if (items_.empty()) return std::nullopt;
    return Take();
  }
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }
  // Later pushes fail; values already queued can still be taken.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  T Take() {
    T v = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return v;
  }
  void Wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    ready_.notify_all();
    room_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace lib::jsonrpc
