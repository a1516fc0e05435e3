// A mutual-exclusion lock whose waiters give up when their context ends, so
// a request that is cut off never stays parked behind a long holder.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/context.h"

namespace service::nfc_service {

class ContextMutex {
 public:
  ContextMutex() = default;
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  // Takes the lock; the context's error (cancelled or past its deadline)
  // when it ends first, and then the lock is not held.
  lib::Error Lock(const lib::Context& ctx);
  // Releases the lock taken by Lock.
  void Unlock();
  // The callers waiting in Lock now.
  int Waiters();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiters_ = 0;
};

// Holds a ContextMutex until the end of the scope once Lock succeeded.
class ContextLockGuard {
 public:
  explicit ContextLockGuard(ContextMutex& m) : m_(m) {}
  ~ContextLockGuard() {
    if (locked_) m_.Unlock();
  }
  ContextLockGuard(const ContextLockGuard&) = delete;
  ContextLockGuard& operator=(const ContextLockGuard&) = delete;

  lib::Error Lock(const lib::Context& ctx) {
    lib::Error err = m_.Lock(ctx);
    locked_ = !err;
    return err;
  }

 private:
  ContextMutex& m_;
  bool locked_ = false;
};

}  // namespace service::nfc_service
