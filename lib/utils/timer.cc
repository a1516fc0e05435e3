/*
 * AfterFunc gives each timer a cancellable context and a thread that sleeps on it. Stop cancels
 * that context to end the sleep early. The registry holds weak references, so it never keeps a
 * finished timer alive.
 */
#include "lib/utils/timer.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/utils/executor.h"

namespace lib::utils {

namespace {

// Whoever claims first decides: the thread that woke runs the work, a stop
// cancels it. The claim makes a stop that races the wake-up exact.
class OneShot final : public Timer {
 public:
  explicit OneShot(lib::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  bool Stop() override {
    if (claimed_.exchange(true)) return false;
    if (cancel_) cancel_();
    return true;
  }
  bool Claim() { return !claimed_.exchange(true); }

 private:
  std::atomic<bool> claimed_{false};
  lib::CancelFunc cancel_;
};

class RealTimers final : public Timers {
 public:
  TimerPtr AfterFunc(std::string name, std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto [ctx, cancel] = lib::Context::Background().WithCancel();
    auto timer = std::make_shared<OneShot>(std::move(cancel));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) {
        timer->Stop();
        return timer;
      }
      // Nothing else removes finished timers one by one, so without this the list would grow with
      // every call.
      std::erase_if(pending_, [](const std::weak_ptr<OneShot>& w) { return w.expired(); });
      pending_.push_back(timer);
    }
    // The thread's own reference keeps the timer alive when the caller drops the returned one.
    SafeThread(std::move(name), [timer, ctx, delay, fn = std::move(fn)] {
      if (lib::RealSleeper()->Sleep(ctx, delay) && timer->Claim()) fn();
    });
    return timer;
  }

  void StopAll() override {
    std::vector<std::weak_ptr<OneShot>> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      // The flag and the swap share one lock, so no timer slips in between; the cancel callbacks
      // then run without it.
      pending.swap(pending_);
    }
    for (const auto& w : pending)
      if (auto t = w.lock()) t->Stop();
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<OneShot>> pending_;
};

}  // namespace

TimersPtr NewTimers() { return std::make_shared<RealTimers>(); }

}  // namespace lib::utils
