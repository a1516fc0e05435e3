#include "lib/context.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace lib {
namespace ctx_detail {

struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};

// Shared by a cancellable context and its copies; children register with it.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;  // WaitFor, and registrations waiting for their callback
  std::atomic<bool> cancelled{false};
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback running now (0: none) and the thread that runs it.
  uint64_t running = 0;
  std::thread::id runner;
  // Held so the parent's registration lives as long as this state.
  Context::Registration parent_reg;

  void Cancel() {
    std::unique_lock<std::mutex> lock(mu);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    runner = std::this_thread::get_id();
    cv.notify_all();
    // One at a time, each taken out under the lock, so a registration that
    // goes away meanwhile is either still listed (and erased) or running.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // Cancel runs from destructors and shutdown paths, where a throw
        // would end the process: the fault is reported and the rest run.
        ReportFault();
      }
      fn = nullptr;  // what it captured goes before its owner may go on
      lock.lock();
      running = 0;
      cv.notify_all();
    }
    runner = std::thread::id();
  }

  static void ReportFault() noexcept {
    std::string line = "context: a cancel callback failed: ";
    try {
      throw;
    } catch (const std::exception& e) {
      line += e.what();
    } catch (...) {
      line += "unknown exception";
    }
    line += '\n';
    // The logging library sits above this one: the line goes to standard error.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

  // Drops callback id; waits for it when another thread is running it.
  void Unregister(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    if (callbacks.erase(id)) return;
    if (running == id && runner != std::this_thread::get_id())
      cv.wait(lock, [&] { return running != id; });
  }
};

}  // namespace ctx_detail

using ctx_detail::CancelState;

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() noexcept {
  if (state_ && id_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!cancel_) return reg;
  {
    std::unique_lock<std::mutex> lock(cancel_->mu);
    if (!cancel_->cancelled.load(std::memory_order_relaxed)) {
      reg.state_ = cancel_;
      reg.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context Context::WithValueImpl(const void* key, std::shared_ptr<const void> value) const {
  Context c = *this;
  c.values_ = std::make_shared<const ctx_detail::ValueNode>(
      ctx_detail::ValueNode{key, std::move(value), values_});
  return c;
}

const void* Context::ValueImpl(const void* key) const {
  for (const ctx_detail::ValueNode* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    std::weak_ptr<CancelState> weak = state;
    state->parent_reg = OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  c.cancel_ = state;
  std::weak_ptr<CancelState> weak = state;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = WithCancel();
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::Detach() const {
  Context c;
  c.values_ = values_;
  return c;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (cancel_ && cancel_->cancelled.load(std::memory_order_acquire)) return Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return deadline_; }

bool Context::WaitFor(Clock::duration timeout) const {
  auto now = Clock::now();
  // Far enough to mean "for ever" and safe for the condition variable's arithmetic.
  constexpr Clock::duration kLongest = std::chrono::hours(24 * 365 * 100);
  auto until = now + std::clamp(timeout, Clock::duration::zero(), kLongest);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (!cancel_) {
    // Nothing can cancel it: only the deadline can end the wait early.
    std::this_thread::sleep_until(until);
    return Done();
  }
  std::unique_lock<std::mutex> lock(cancel_->mu);
  cancel_->cv.wait_until(lock, until, [&] { return cancel_->cancelled.load(); });
  if (cancel_->cancelled.load()) return true;
  lock.unlock();
  return deadline_ && Clock::now() >= *deadline_;
}

}  // namespace lib
