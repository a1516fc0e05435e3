// Runs an operation again and again until it succeeds, says to stop, or a
// limit is reached. SimpleRetry waits as long as the operation asks;
// BackOffRetry waits 2^attempt seconds (capped) plus a random 0-9 seconds.
// Every wait goes through an injectable Sleeper and ends early when the
// caller's context is cancelled. ImportBackOff, the retries of the imports
// from the door-access application, waits around a growing interval and is
// not cut short by the context.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace lib::retry {

// Ends of a loop without success. The operation's own error is never returned;
// it stays readable as the run's last retry error.
const Error& ErrGiveUpRetry();               // "GiveUpRetry"
const Error& ErrInvalidNextRetryInterval();  // "InvalidNextRetryInterval"
const Error& ErrExceedMaxRetryCount();       // "ExceedMaxRetryCount"

// The record of one run, readable by the operation. Not safe for concurrent use.
class RetryContext {
 public:
  virtual ~RetryContext() = default;
  virtual void Put(std::string_view key, std::any value) = 0;
  // An empty any for a missing key.
  virtual std::any Get(std::string_view key) const = 0;

  void SetRetryIndex(int index) { Put("retry_index", index); }
  // The number of the current attempt. Reading it before the first attempt is
  // a programming error (std::logic_error).
  int GetRetryIndex() const;
  void SetLastRetryTimestamp(std::chrono::system_clock::time_point t) { Put("last_retry_timestamp", t); }
  // The start of the current attempt; nothing before the first one.
  std::optional<std::chrono::system_clock::time_point> GetLastRetryTimestamp() const;
  void SetLastRetryInterval(std::chrono::nanoseconds d) { Put("last_retry_interval", d); }
  // The wait the last attempt asked for; zero before the first one.
  std::chrono::nanoseconds GetLastRetryInterval() const;
  void SetLastRetryError(Error err) { Put("last_retry_error", std::move(err)); }
  // The error of the last attempt; empty after a success.
  Error GetLastRetryError() const;
};
using RetryContextPtr = std::shared_ptr<RetryContext>;

class RetryContextImpl final : public RetryContext {
 public:
  void Put(std::string_view key, std::any value) override;
  std::any Get(std::string_view key) const override;

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// What one attempt gives: its error (empty for success), whether to try again,
// and how long to wait before the next attempt (ignored under BackOffRetry).
struct RetryResult {
  Error err;
  bool retry = false;
  std::chrono::nanoseconds next{0};
};
using RetryFunc = std::function<RetryResult(RetryContext& ctx)>;

class RetryLogger {
 public:
  virtual ~RetryLogger() = default;
  virtual void Debug(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;

  template <class... A>
  void Debugf(std::string_view format, const A&... a) {
    Debug(Sprintf(format, a...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... a) {
    Warn(Sprintf(format, a...));
  }
};
using RetryLoggerPtr = std::shared_ptr<RetryLogger>;

// Discards everything; the default.
RetryLoggerPtr NonLogger();
// Writes through a service logger.
RetryLoggerPtr FromLogger(log::LoggerPtr logger);

// What options set values on.
class Config {
 public:
  virtual ~Config() = default;
  virtual void Put(std::string_view key, std::any value) = 0;
};
using Option = std::function<void(Config&)>;

class Retry : public Config {
 public:
  // Runs fn until the loop ends: no error on success, else one of the three
  // errors above, or ctx's error when ctx ended a wait or was done before an
  // attempt.
  virtual Error Do(const Context& ctx, const RetryFunc& fn, const std::vector<Option>& options = {}) = 0;
};
using RetryPtr = std::shared_ptr<Retry>;

// Keys that options set (a value of another kind is a programming error,
// std::bad_any_cast): "logger" (RetryLoggerPtr), "sleeper" (lib::SleeperPtr),
// "init_index" (int), "init_sleep_duration" (std::chrono::nanoseconds),
// "context" (RetryContextPtr), "max_retry_count" (int). Other keys are ignored.
class SimpleRetry final : public Retry {
 public:
  SimpleRetry();
  void Put(std::string_view key, std::any value) override;
  Error Do(const Context& ctx, const RetryFunc& fn, const std::vector<Option>& options = {}) override;

  const RetryContextPtr& context() const { return initContext; }

 private:
  RetryLoggerPtr l;
  SleeperPtr sleeper;
  int initIndex = 0;
  std::chrono::nanoseconds initSleepDuration{-1};
  RetryContextPtr initContext;
  int maxRetryCount = -1;
};

class BackOffRetry final : public Retry {
 public:
  BackOffRetry();
  // Only "logger" takes effect here; the rest reach the inner simple retrier.
  void Put(std::string_view key, std::any value) override;
  Error Do(const Context& ctx, const RetryFunc& fn, const std::vector<Option>& options = {}) override;

  void SetMaxIntervalSeconds(int n) { maxIntervalSeconds = n; }
  // The inner retrier of the last run (its context holds the run's record).
  const std::shared_ptr<SimpleRetry>& inner() const { return s; }

  // The wait after the attempt with the index: min(2^index, cap) seconds
  // (no cap when cap <= 0) plus jitter seconds; it saturates instead of
  // overflowing.
  static std::chrono::nanoseconds BackOffWait(int index, int max_interval_seconds, int jitter);

 private:
  RetryLoggerPtr l;
  std::shared_ptr<SimpleRetry> s;
  std::mt19937_64 r;
  int randRange = 10;
  int maxIntervalSeconds = 60;
};

RetryPtr NewBackOff();

// Puts "max_retry_count" = n: at most n attempts; 0 or less means no limit.
Option MaxRetryCount(int n);
// Sets the back-off cap in seconds; does nothing on any other retrier.
Option BackoffMaxIntervalSeconds(int n);

// ---- the import back-off

struct ImportBackOffOptions {
  bool testMode = false;            // 1 retry instead of 3
  ClockPtr clock;                   // measures the overall limit; null: the system clock
  SleeperPtr sleeper;               // null: real sleeps
  std::function<double()> random;   // draws in [0, 1); null: a generator seeded at construction
};

// The retries of one import: the first attempt at once; after a failed one a
// wait drawn uniformly within +-50 % of a nominal interval that starts at 15 s
// and grows by 1.5 after each retry, never above 300 s; no retry once more
// than 15 minutes have passed since the first attempt began; at most 3
// retries (1 in test mode). The waits ignore the context's cancellation and
// deadline: an import that has begun is seen through. Safe for concurrent
// runs.
class ImportBackOff {
 public:
  static constexpr std::chrono::milliseconds kInitialInterval{15000};
  static constexpr double kMultiplier = 1.5;
  static constexpr double kRandomization = 0.5;
  static constexpr std::chrono::seconds kMaxInterval{300};
  static constexpr std::chrono::minutes kMaxElapsed{15};
  static constexpr int kRetries = 3;
  static constexpr int kTestRetries = 1;

  explicit ImportBackOff(ImportBackOffOptions options = {});

  // 3, or 1 in test mode.
  int MaxRetries() const { return o_.testMode ? kTestRetries : kRetries; }

  using Attempt = std::function<Error(int attempt)>;  // numbered from 1; empty error: success
  using OnRetry = std::function<void(int attempt, std::chrono::nanoseconds wait, const Error& err)>;
  // Runs attempt until it succeeds or no retry is left; onRetry (may be
  // empty) hears of each wait before it starts, with the failed attempt's
  // number and error. Returns the last attempt's error, empty on success.
  Error Run(const Context& ctx, const Attempt& attempt, const OnRetry& onRetry = {});

  // The wait for a nominal interval and a draw in [0, 1): from half the
  // interval (draw 0) up to one and a half times it.
  static std::chrono::nanoseconds Randomized(std::chrono::nanoseconds nominal, double draw);
  // The nominal interval after the given number of retries (0: the first).
  static std::chrono::nanoseconds Nominal(int retries);

 private:
  double draw();

  ImportBackOffOptions o_;
  std::mutex mu_;  // guards the draws (gen_ or o_.random)
  std::mt19937_64 gen_;
};

}  // namespace lib::retry
