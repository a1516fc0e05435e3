#include "lib/context.h"

#include <condition_variable>
#include <map>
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
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Held so the parent's registration lives as long as this state.
  Context::Registration parent_reg;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
  }
};

}  // namespace ctx_detail

using ctx_detail::CancelState;

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (state_ && id_) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!cancel_) return reg;
  {
    std::unique_lock<std::mutex> lock(cancel_->mu);
    if (!cancel_->cancelled) {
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
  if (cancel_) {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (cancel_->cancelled) return Canceled();
  }
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return deadline_; }

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (!cancel_) {
    // Nothing can cancel it: only the deadline can end the wait early.
    std::this_thread::sleep_until(until);
    return Done();
  }
  std::unique_lock<std::mutex> lock(cancel_->mu);
  cancel_->cv.wait_until(lock, until, [&] { return cancel_->cancelled; });
  if (cancel_->cancelled) return true;
  lock.unlock();
  return deadline_ && Clock::now() >= *deadline_;
}

}  // namespace lib
