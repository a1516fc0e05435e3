/*
 * Ties options, retry loops and the record of a run together. SimpleRetry holds the basic loop:
 * options reach it as key and value pairs through Put, and the loop fills a RetryContext before
 * and after each call of the operation. BackOffRetry has no loop of its own; it wraps the
 * operation to replace the wait, then hands the wrapper and the same options to a new SimpleRetry.
 * ImportBackOff stands apart, with its own loop, clock and random draws.
 */
#include "lib/retry/retry.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace lib::retry {

// The Error is allocated once and never freed, so the reference stays valid even while other
// statics are destroyed at exit. The two functions below do the same.
const Error& ErrGiveUpRetry() {
  static const Error& e = *new Error(NewError("GiveUpRetry"));
  return e;
}

const Error& ErrInvalidNextRetryInterval() {
  static const Error& e = *new Error(NewError("InvalidNextRetryInterval"));
  return e;
}

const Error& ErrExceedMaxRetryCount() {
  static const Error& e = *new Error(NewError("ExceedMaxRetryCount"));
  return e;
}

// A std::any_cast to a type other than the stored one throws std::bad_any_cast, so each getter
// here must name exactly the type its setter puts under the key.
int RetryContext::GetRetryIndex() const {
  auto v = Get("retry_index");
  if (!v.has_value()) throw std::logic_error("retry index read before the first attempt");
  return std::any_cast<int>(v);
}

std::optional<std::chrono::system_clock::time_point> RetryContext::GetLastRetryTimestamp() const {
  auto v = Get("last_retry_timestamp");
  if (!v.has_value()) return std::nullopt;
  return std::any_cast<std::chrono::system_clock::time_point>(v);
}

std::chrono::nanoseconds RetryContext::GetLastRetryInterval() const {
  auto v = Get("last_retry_interval");
  if (!v.has_value()) return std::chrono::nanoseconds(0);
  return std::any_cast<std::chrono::nanoseconds>(v);
}

Error RetryContext::GetLastRetryError() const {
  auto v = Get("last_retry_error");
  if (!v.has_value()) return {};
  return std::any_cast<Error>(v);
}

void RetryContextImpl::Put(std::string_view key, std::any value) { values_[std::string(key)] = std::move(value); }

std::any RetryContextImpl::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

namespace {

class NonLoggerImpl final : public RetryLogger {
 public:
  void Debug(std::string_view) override {}
  void Warn(std::string_view) override {}
};

class ServiceLogger final : public RetryLogger {
 public:
  explicit ServiceLogger(log::LoggerPtr l) : l_(std::move(l)) {}
  void Debug(std::string_view m) override { l_->Log(log::Level::kDebug, std::string(m)); }
  void Warn(std::string_view m) override { l_->Log(log::Level::kWarning, std::string(m)); }

 private:
  log::LoggerPtr l_;
};

long long WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// An empty Error means success to callers of Do, so a wait that stopped while the context reports
// no error becomes Canceled instead of passing for a success.
Error Interrupted(const Context& ctx) {
  Error err = ctx.Err();
  return err ? err : Canceled();
}

}  // namespace

RetryLoggerPtr NonLogger() {
  static const RetryLoggerPtr l = std::make_shared<NonLoggerImpl>();
  return l;
}

RetryLoggerPtr FromLogger(log::LoggerPtr logger) { return std::make_shared<ServiceLogger>(std::move(logger)); }

SimpleRetry::SimpleRetry()
    : l(NonLogger()), sleeper(RealSleeper()), initContext(std::make_shared<RetryContextImpl>()) {}

// Each any_cast needs the exact type, so a pointer to a derived logger or sleeper must be
// converted to the base pointer before it is put. A null pointer falls back to a default, which
// lets Do use logger, sleeper and context without a check.
void SimpleRetry::Put(std::string_view key, std::any value) {
  if (key == "logger") {
    l = std::any_cast<RetryLoggerPtr>(value);
    if (!l) l = NonLogger();
  } else if (key == "sleeper") {
    sleeper = std::any_cast<SleeperPtr>(value);
    if (!sleeper) sleeper = RealSleeper();
  } else if (key == "init_index") {
    initIndex = std::any_cast<int>(value);
  } else if (key == "init_sleep_duration") {
    initSleepDuration = std::any_cast<std::chrono::nanoseconds>(value);
  } else if (key == "context") {
    initContext = std::any_cast<RetryContextPtr>(value);
    if (!initContext) initContext = std::make_shared<RetryContextImpl>();
  } else if (key == "max_retry_count") {
    maxRetryCount = std::any_cast<int>(value);
  }
}

// Options stay set on the object after the run; a later run counts again from initIndex but writes
// over the same record.
Error SimpleRetry::Do(const Context& ctx, const RetryFunc& fn, const std::vector<Option>& options) {
  for (const auto& opt : options) {
    if (opt) opt(*this);
  }
  l->Debugf("Simple: initIndex: %d", initIndex);
  if (initSleepDuration > std::chrono::nanoseconds::zero()) {
    l->Debugf("Simple: initSleepDuration: %d seconds", WholeSeconds(initSleepDuration));
    if (!sleeper->Sleep(ctx, initSleepDuration)) return Interrupted(ctx);
  }
  int index = initIndex;
  RetryContext& rc = *initContext;
  for (;;) {
    if (ctx.Done()) return Interrupted(ctx);
    ++index;
    rc.SetRetryIndex(index);
    rc.SetLastRetryTimestamp(std::chrono::system_clock::now());
    l->Debugf("[%d]: retry start", index);

    RetryResult res = fn(rc);
    // Recorded before the outcome is judged, so a success also overwrites the error of the attempt
    // before it.
    rc.SetLastRetryInterval(res.next);
    rc.SetLastRetryError(res.err);
    if (!res.err) {
      l->Debugf("[%d]: retry success", index);
      return {};
    }
    l->Warnf("[%d]: retry result with error: %v", index, res.err);
    if (!res.retry) {
      l->Warnf("[%d]: Give up retry next", index);
      return ErrGiveUpRetry();
    }
    if (res.next < std::chrono::nanoseconds::zero()) {
      l->Warnf("[%d]: invalid nextRetryInterval %d", index, static_cast<long long>(res.next.count()));
      return ErrInvalidNextRetryInterval();
    }
    // The limit is held against the index, not a count of attempts: with an init_index of 5 and a
    // limit of 7, only attempts 6 and 7 run.
    if (maxRetryCount > 0 && index >= maxRetryCount) {
      l->Warnf("[%d]: exceed max retry count %d", index, maxRetryCount);
      return ErrExceedMaxRetryCount();
    }
    l->Debugf("[%d]: retry after %d seconds", index, WholeSeconds(res.next));
    if (!sleeper->Sleep(ctx, res.next)) return Interrupted(ctx);
  }
}

BackOffRetry::BackOffRetry()
    : l(NonLogger()), r(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

void BackOffRetry::Put(std::string_view key, std::any value) {
  if (key == "logger") {
    l = std::any_cast<RetryLoggerPtr>(value);
    if (!l) l = NonLogger();
  }
}

// The cap applies before the jitter, so the result can exceed it: index 6 with cap 60 and jitter 9
// gives 64, cut to 60, then 69 seconds.
std::chrono::nanoseconds BackOffRetry::BackOffWait(int index, int max_interval_seconds, int jitter) {
  // The largest whole-second wait a nanosecond count can hold, with room for
  // the jitter.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 3600;
  // A shift by 64 or more is undefined and one by 63 hits the sign bit, so large indexes take
  // kLimit directly; 2^34 already exceeds it.
  int64_t base = index <= 0 ? 1 : (index >= 62 ? kLimit : (int64_t{1} << index));
  if (base > kLimit) base = kLimit;
  int64_t seconds = base;
  if (max_interval_seconds > 0 && max_interval_seconds < base) seconds = max_interval_seconds;
  if (jitter < 0) jitter = 0;
  seconds += jitter;
  if (seconds > kLimit) seconds = kLimit;
  return std::chrono::seconds(seconds);
}

// Options run twice, first on this object and then on the inner retrier, and each of the two
// ignores the keys it does not know.
Error BackOffRetry::Do(const Context& ctx, const RetryFunc& fn, const std::vector<Option>& options) {
  for (const auto& opt : options) {
    if (opt) opt(*this);
  }
  s = std::make_shared<SimpleRetry>();
  l->Debugf("Backoff: randRange: %d, maxIntervalSeconds: %d", randRange, maxIntervalSeconds);
  auto wrapped = [this, &fn](RetryContext& rc) -> RetryResult {
    RetryResult res = fn(rc);
    if (!res.err) res.retry = false;
    int jitter = randRange > 0 ? static_cast<int>(std::uniform_int_distribution<int>(0, randRange - 1)(r)) : 0;
    // The inner loop sets the index before it calls the wrapper, so it is there to read. The wait
    // is at least 1 second, so the end for a negative interval is not reached under back-off.
    res.next = BackOffWait(rc.GetRetryIndex(), maxIntervalSeconds, jitter);
    return res;
  };
  return s->Do(ctx, wrapped, options);
}

RetryPtr NewBackOff() { return std::make_shared<BackOffRetry>(); }

Option MaxRetryCount(int n) {
  return [n](Config& c) { c.Put("max_retry_count", n); };
}

Option BackoffMaxIntervalSeconds(int n) {
  return [n](Config& c) {
    if (auto* b = dynamic_cast<BackOffRetry*>(&c)) b->SetMaxIntervalSeconds(n);
  };
}

ImportBackOff::ImportBackOff(ImportBackOffOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = SystemClock();
  if (!o_.sleeper) o_.sleeper = RealSleeper();
  if (!o_.random) gen_.seed(std::random_device{}());
}

double ImportBackOff::draw() {
  // A given source is as unguarded as the own generator: concurrent runs
  // take turns drawing from either.
  std::lock_guard<std::mutex> l(mu_);
  if (o_.random) return std::clamp(o_.random(), 0.0, 1.0);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
}

std::chrono::nanoseconds ImportBackOff::Randomized(std::chrono::nanoseconds nominal, double draw) {
  const double n = static_cast<double>(nominal.count());
  const double low = n * (1 - kRandomization);
  const double span = n * 2 * kRandomization;
  return std::chrono::nanoseconds(static_cast<int64_t>(low + draw * span));
}

std::chrono::nanoseconds ImportBackOff::Nominal(int retries) {
  const double cap = static_cast<double>(std::chrono::nanoseconds(kMaxInterval).count());
  double n = static_cast<double>(std::chrono::nanoseconds(kInitialInterval).count());
  // Stopping at the cap keeps the loop to eight steps however large retries is: 15 s * 1.5^8 is
  // about 384 s, which min cuts to 300 s.
  for (int i = 0; i < retries && n < cap; ++i) n *= kMultiplier;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(n, cap)));
}

Error ImportBackOff::Run(const Context& ctx, const Attempt& attempt, const OnRetry& onRetry) {
  // Values travel on, but nothing of the caller's may cut a wait short.
  const Context waits = ctx.Detach();
  const auto began = o_.clock->Monotonic();
  const int limit = MaxRetries();
  for (int n = 1;; ++n) {
    Error err = attempt(n);
    if (!err) return {};
    const int retries = n - 1;
    // Judged after a failed attempt and before its wait, so the wait may carry the next attempt
    // past kMaxElapsed. Exactly 15 minutes still allows a retry. With 3 retries, the failure of
    // attempt 4 ends the run.
    if (retries >= limit || o_.clock->Monotonic() - began > kMaxElapsed) return err;
    const auto wait = Randomized(Nominal(retries), draw());
    if (onRetry) onRetry(n, wait, err);
    o_.sleeper->Sleep(waits, wait);  // detached: it runs to its end
  }
}

}  // namespace lib::retry
