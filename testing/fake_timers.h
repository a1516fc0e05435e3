// One-shot timers that fire only when the test moves time on, in the calling
// thread, in the order they fall due.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/utils/timer.h"
#include "testing/fake_clock.h"

namespace testing_support {

class FakeTimers final : public lib::utils::Timers {
 public:
  // The clock, when given, moves with Advance, so work that reads the time
  // sees the moment it fell due.
  explicit FakeTimers(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {}

  lib::utils::TimerPtr AfterFunc(std::string name, std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto t = std::make_shared<Entry>();
    std::lock_guard<std::mutex> lock(mu_);
    t->name = std::move(name);
    t->delay = delay;
    t->due = now_ + delay;
    t->fn = std::move(fn);
    if (stopped_) {
      t->done = true;
    } else {
      timers_.push_back(t);
    }
    return std::make_shared<Handle>(this, t);
  }
  void StopAll() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& t : timers_) t->done = true;
    timers_.clear();
  }

  // Moves time on by d and runs what fell due, earliest first.
  void Advance(std::chrono::nanoseconds d) {
    for (auto& t : MoveOn(d)) Fire(t);
  }
  // Like Advance, but what fell due only starts: it can no longer be stopped,
  // and its work, returned in due order, runs when the test calls it (a timer
  // caught between firing and its work).
  std::vector<std::function<void()>> AdvanceHolding(std::chrono::nanoseconds d) {
    std::vector<std::function<void()>> held;
    for (auto& t : MoveOn(d))
      if (Take(t)) held.push_back(t->fn);
    return held;
  }
  // Runs every pending timer now, whatever its delay.
  void FireAll() {
    std::vector<std::shared_ptr<Entry>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all = timers_;
    }
    for (auto& t : all) Fire(t);
  }
  // The delays of the timers still pending, in start order.
  std::vector<std::chrono::nanoseconds> Delays() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (auto& t : timers_) out.push_back(t->delay);
    return out;
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& t : timers_) out.push_back(t->name);
    return out;
  }
  // Forgets the pending timers without running them.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : timers_) t->done = true;
    timers_.clear();
  }

 private:
  struct Entry {
    std::string name;
    std::chrono::nanoseconds delay{};
    std::chrono::nanoseconds due{};
    std::function<void()> fn;
    bool done = false;
  };
  class Handle final : public lib::utils::Timer {
   public:
    Handle(FakeTimers* owner, std::shared_ptr<Entry> e) : owner_(owner), e_(std::move(e)) {}
    bool Stop() override { return owner_->Take(e_); }

   private:
    FakeTimers* owner_;
    std::shared_ptr<Entry> e_;
  };

  // Marks the entry done; true when this call did it.
  bool Take(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (e->done) return false;
    e->done = true;
    std::erase(timers_, e);
    return true;
  }
  void Fire(const std::shared_ptr<Entry>& e) {
    if (Take(e)) e->fn();
  }
  // Moves time (and the clock) on by d; what fell due, earliest first.
  std::vector<std::shared_ptr<Entry>> MoveOn(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += d;
      for (auto& t : timers_)
        if (t->due <= now_) due.push_back(t);
      std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    }
    if (clock_) clock_->Advance(d);
    return due;
  }

  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::chrono::nanoseconds now_{};
  bool stopped_ = false;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace testing_support
