// Context: request-scoped values, cancellation and a deadline, passed first to
// every operation that does I/O. Copies are cheap and share state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/error.h"

namespace lib {

namespace ctx_detail {
struct CancelState;
struct ValueNode;
}  // namespace ctx_detail

// A typed key for context values; each key object is its own identity.
//   inline const lib::ContextKey<Metadata> kMetadataKey;
template <class T>
class ContextKey {
 public:
  using Type = T;
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;
// Cancels the context it came with (and its children); calling it again does nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty context: no values, never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueImpl(&key, std::make_shared<const T>(std::move(value)));
  }
  // The value under the key, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueImpl(&key));
  }

  // A child that is cancelled when cancel is called or the parent is cancelled.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also done at the deadline (the earlier one wins).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // Keeps the values, drops cancellation and deadline.
  Context Detach() const;

  // True when cancelled or past its deadline.
  bool Done() const;
  // Canceled(), DeadlineExceeded(), or no error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context is done or the timeout passes; true when done.
  // A timeout too large to add to the current time waits as long as it can.
  bool WaitFor(Clock::duration timeout) const;

  // Calls fn once when the context is cancelled (not at the deadline: callers
  // that wait with a deadline check it themselves). Runs fn at once, on this
  // thread, when already cancelled; otherwise on the thread that cancels.
  // fn must not block: it runs inside cancel(), whose caller does not expect
  // to wait. It does no I/O and takes no lock that the registering code may
  // hold while it registers or drops the Registration; set a flag and wake
  // the owner instead. An exception from fn does not keep the other callbacks
  // from running; it is reported on standard error, never thrown from cancel().
  //
  // The returned handle unregisters fn when destroyed. When fn is running on
  // another thread at that moment, the destructor waits until it returns, so
  // whatever fn uses may be freed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    void Reset() noexcept;
    std::shared_ptr<ctx_detail::CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  Context WithValueImpl(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueImpl(const void* key) const;

  std::shared_ptr<const ctx_detail::ValueNode> values_;
  std::shared_ptr<ctx_detail::CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace lib
