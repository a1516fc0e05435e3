// What the HTTP front needs of the websocket event hub: it hands every
// upgraded "/ws/events" connection over and waits for the hub to report it
// closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/halvex4/websocket/upgraded_conn.h"
#include "lib/result.h"

namespace pkg::halvex4 {

// Fires once; can be waited on or given callbacks.
class ClosedSignal {
 public:
  // The first call wakes the waiters and runs the callbacks on this thread.
  void Fire() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fired_) return;
      fired_ = true;
      fns.swap(fns_);
    }
    cv_.notify_all();
    for (auto& fn : fns) fn();
  }
  bool Fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }
  // True when fired within d.
  bool WaitFor(std::chrono::nanoseconds d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return fired_; });
  }
  // Runs fn once the signal fires: at once, here, when it already has.
  void OnFired(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!fired_) {
        fns_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> fns_;
};
using ClosedSignalPtr = std::shared_ptr<ClosedSignal>;

class Hub {
 public:
  virtual ~Hub() = default;
  // Takes over the connection: makes a client over it and registers it. The
  // signal fires once the connection has ended and the client is unregistered.
  // An error when no client could be made; nothing is registered then, and the
  // caller still owns (and closes) the connection.
  virtual lib::Result<ClosedSignalPtr> AddNewWs(lib::halvex4::websocket::UpgradedConnPtr conn) = 0;
};
using HubPtr = std::shared_ptr<Hub>;

}  // namespace pkg::halvex4
