// An in-memory map whose entries expire: each entry lives for its own
// duration from the moment it is stored, an expired entry reads as missing at
// once, and a sweeper removes expired entries periodically so that the map
// does not keep what nobody asks for again. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lib/clock.h"
#include "lib/context.h"

namespace lib::cache {

using Duration = std::chrono::nanoseconds;

// Runs fn every interval on a guarded thread of its own (a fault is logged,
// never ends the process) until destroyed; the destructor wakes the wait and
// joins, so fn never runs after it returns.
class Sweeper {
 public:
  Sweeper(std::string name, Duration every, lib::SleeperPtr sleeper, std::function<void()> fn);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  lib::CancelFunc cancel_;
  std::thread thread_;
};

struct Options {
  // The life of an entry stored without one of its own; 0 or less: no expiry.
  Duration defaultLife = std::chrono::minutes(5);
  // How often expired entries are removed; 0 or less: never by a thread of
  // its own (DeleteExpired still does).
  Duration sweepEvery = std::chrono::minutes(10);
  lib::ClockPtr clock;      // null: the system clock
  lib::SleeperPtr sleeper;  // the sweeper's waits; null: real sleeps
  std::string name = "cache";  // the sweeper thread's name
};

template <class K, class V, class Less = std::less<>>
class Cache {
 public:
  explicit Cache(Options o = {})
      : clock_(o.clock ? o.clock : lib::SystemClock()), defaultLife_(o.defaultLife) {
    if (o.sweepEvery > Duration::zero())
      sweeper_ = std::make_unique<Sweeper>(o.name, o.sweepEvery, o.sleeper ? o.sleeper : lib::RealSleeper(),
                                           [this] { DeleteExpired(); });
  }
  // The sweeper stops before the entries go.
  ~Cache() { sweeper_.reset(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores the value, replacing any entry of the key, for life (nullopt: the
  // default life; 0 or less: no expiry).
  void Set(const K& key, V value, std::optional<Duration> life = std::nullopt) {
    const auto until = expiry(life);
    std::lock_guard<std::mutex> lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), until});
  }

  // Stores the value only when the key has no live entry, in one step: true
  // when stored. A live entry keeps its value and its expiry.
  bool Add(const K& key, V value, std::optional<Duration> life = std::nullopt) {
    const auto until = expiry(life);
    const auto now = clock_->Now();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && live(it->second, now)) return false;
    entries_.insert_or_assign(key, Entry{std::move(value), until});
    return true;
  }

  // The live value of the key; nothing when missing or expired (swept or not).
  std::optional<V> Get(const K& key) const {
    const auto now = clock_->Now();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !live(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Removes the entry; true when a live one was there.
  bool Delete(const K& key) {
    const auto now = clock_->Now();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const bool was = live(it->second, now);
    entries_.erase(it);
    return was;
  }

  // Removes every expired entry.
  void DeleteExpired() {
    const auto now = clock_->Now();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (live(it->second, now))
        ++it;
      else
        it = entries_.erase(it);
    }
  }

  // Entries held, expired ones not yet swept included.
  size_t ItemCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  using TimePoint = lib::Clock::time_point;
  struct Entry {
    V value;
    std::optional<TimePoint> until;  // none: never expires
  };

  std::optional<TimePoint> expiry(std::optional<Duration> life) const {
    const Duration d = life.value_or(defaultLife_);
    if (d <= Duration::zero()) return std::nullopt;
    return clock_->Now() + std::chrono::duration_cast<TimePoint::duration>(d);
  }
  static bool live(const Entry& e, TimePoint now) { return !e.until || now < *e.until; }

  lib::ClockPtr clock_;
  Duration defaultLife_;
  mutable std::mutex mu_;
  std::map<K, Entry, Less> entries_;
  std::unique_ptr<Sweeper> sweeper_;  // last: stops first
};

}  // namespace lib::cache
