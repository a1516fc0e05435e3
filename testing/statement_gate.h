// A statement seam for race tests: holds the first writer at a chosen
// statement while a second writer runs, then lets it go on.
//
//   gate->Arm([](std::string_view sql) { return sql.starts_with("INSERT") && Has(sql, "\"user_asset\""); });
//   std::thread first([&] { a = svc->Assign(...); });
//   ASSERT_TRUE(gate->WaitHeld());
//   std::thread second([&] { b = svc->Assign(...); secondDone = true; });
//   testing_support::WaitDoneOrBlocked(*db, [&] { return secondDone.load(); });
//   gate->Release();
//   first.join(); second.join();
//   // count the rows and holders
//
// Without a lock the second writer finishes while the first is held, and the
// two both write; with one, the second waits on the database and the wait
// above ends when PostgreSQL reports it waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "lib/pg/db.h"

namespace testing_support {

class StatementGate final : public lib::pg::StatementSeam {
 public:
  using Match = std::function<bool(std::string_view sql)>;

  explicit StatementGate(lib::pg::StatementSeamPtr next = nullptr) : next_(std::move(next)) {}

  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx* tx, std::string_view sql,
                       const lib::pg::Args& args) override {
    if (next_) {
      if (auto err = next_->Intercept(ctx, tx, sql, args)) return err;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (!match_ || !match_(sql)) return {};
    match_ = nullptr;
    held_ = true;
    heldSql_ = std::string(sql);
    cv_.notify_all();
    // Bounded, so a test that forgets to release fails instead of hanging.
    if (!cv_.wait_for(l, std::chrono::seconds(60), [this] { return released_; }))
      return lib::NewError("statement gate: never released");
    return {};
  }

  // Holds the next statement the predicate accepts (once).
  void Arm(Match m) {
    std::lock_guard<std::mutex> l(mu_);
    match_ = std::move(m);
    held_ = false;
    released_ = false;
    heldSql_.clear();
  }
  // Holds the next statement that begins with prefix and contains needle.
  void Arm(std::string prefix, std::string needle) {
    Arm([prefix = std::move(prefix), needle = std::move(needle)](std::string_view sql) {
      return sql.substr(0, prefix.size()) == prefix && sql.find(needle) != std::string_view::npos;
    });
  }

  // True once a statement is held; false after the timeout.
  bool WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    match_ = nullptr;
    cv_.notify_all();
  }
  bool Held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_;
  }
  std::string HeldSql() {
    std::lock_guard<std::mutex> l(mu_);
    return heldSql_;
  }

 private:
  lib::pg::StatementSeamPtr next_;
  std::mutex mu_;
  std::condition_variable cv_;
  Match match_;
  bool held_ = false;
  bool released_ = false;
  std::string heldSql_;
};

// Sessions of this database that wait on a lock (row, advisory or relation).
inline int LockWaiters(lib::pg::Executor& db) {
  auto rs = db.Exec(lib::Context(),
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'");
  if (!rs || rs->Rows() == 0) return -1;
  auto n = rs->Int64(0, 0);
  return n ? static_cast<int>(*n) : -1;
}

// Waits until done() is true or another session of db waits on a lock, up to
// the timeout; true in either case. The second writer of a race test is then
// either finished (no lock serialised it) or parked behind the first.
inline bool WaitDoneOrBlocked(lib::pg::Executor& db, const std::function<bool()>& done,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done() || LockWaiters(db) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Runs first until the armed gate holds it, then second until it finishes or
// waits on a lock of db; then lets first go on and joins both. True when the
// second was parked behind the first. A first writer that never reaches the
// gate, or a second that neither finishes nor waits, fails the calling test.
inline bool RaceAtGate(StatementGate& gate, lib::pg::Executor& db, const std::function<void()>& first,
                       const std::function<void()>& second) {
  std::atomic<bool> secondDone{false};
  std::thread a(first);
  const bool held = gate.WaitHeld();
  EXPECT_TRUE(held) << "the first writer never reached the gate";
  std::thread b([&] {
    second();
    secondDone = true;
  });
  if (held) {
    EXPECT_TRUE(WaitDoneOrBlocked(db, [&] { return secondDone.load(); }));
  }
  const bool parked = !secondDone.load();
  gate.Release();
  a.join();
  b.join();
  return parked;
}

}  // namespace testing_support
