/*
 * Refuses a growing share of calls as recent ones fail, choosing which by a random draw. In
 * CircuitBreaker the Do variants meet in DoWithFallbackAcceptable, which asks
 * GoogleBreaker::Accept, runs the request and records the outcome. Allow does the asking alone and
 * hands out a promise that the caller settles later. Both paths share one GoogleBreaker, whose
 * rolling window is the state the next decision is drawn from. A refused call is not recorded, so
 * refusals do not themselves raise the failure share.
 */
#include "internal/pkg/breaker/breaker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include "internal/pkg/collection/rolling_window.h"
#include "lib/utils/utils.h"

namespace pkg::breaker {

const lib::Error& ErrServiceUnavailable() {
  // Allocated once and never destroyed, so the reference stays valid during static destruction.
  static const lib::Error& e = *new lib::Error(lib::NewError("circuit breaker is open"));
  return e;
}

bool DefaultAcceptable(const lib::Error& err) { return !err; }

namespace {

constexpr double kK = 1.5;
// 40 buckets of 250 ms make a window of 10 seconds.
constexpr int kBuckets = 40;
constexpr auto kBucketTime = std::chrono::milliseconds(250);
constexpr double kProtection = 5;

const lib::ContextKey<PromisePtr> kPromiseKey;

// A generator seeded with the time, under its own lock.
class Proba {
 public:
  Proba() : r_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}
  double Draw() {
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
      // Converting a 63-bit value to double can round up to 2^63 and give exactly 1, so such a
      // draw is repeated to stay in [0, 1).
      double f = static_cast<double>(r_() >> 1) / 9223372036854775808.0;  // 63 bits / 2^63
      if (f < 1) return f;
    }
  }

 private:
  std::mutex mu_;
  std::mt19937_64 r_;
};

class GoogleBreaker {
 public:
  GoogleBreaker(lib::ClockPtr clock, std::function<double()> random)
      : stat_(kBuckets, kBucketTime, std::move(clock)), random_(std::move(random)) {
    if (!random_) {
      // std::function needs a copyable target and Proba holds a mutex, so the lambda shares it by
      // pointer.
      auto p = std::make_shared<Proba>();
      random_ = [p] { return p->Draw(); };
    }
  }

  lib::Error Accept() {
    double accepts = 0;
    int64_t total = 0;
    stat_.Reduce([&](const collection::Bucket& b) {
      accepts += std::trunc(b.Sum);
      total += b.Count;
    });
    double t = static_cast<double>(total);
    // With 100 calls and 60 successes this is (95 - 90) / 101, about 0.05; with no success it is
    // 95 / 101, about 0.94. Up to 5 calls the result is 0, so a quiet breaker lets them all
    // through.
    double drop = std::max(0.0, ((t - kProtection) - kK * accepts) / (t + 1));
    if (drop <= 0) return {};
    if (drop > random_()) return ErrServiceUnavailable();
    return {};
  }

  void MarkSuccess() { stat_.Add(1); }
  // Adds 0 so the call enters the count but not the sum that Accept reads as successes.
  void MarkFailure() { stat_.Add(0); }

 private:
  collection::RollingWindow stat_;
  std::function<double()> random_;
};

// Nothing is recorded until one of the two methods is called, and each call records again.
class GooglePromise final : public Promise {
 public:
  explicit GooglePromise(std::shared_ptr<GoogleBreaker> b) : b_(std::move(b)) {}
  void Accept() override { b_->MarkSuccess(); }
  void Reject(const std::string&) override { b_->MarkFailure(); }

 private:
  std::shared_ptr<GoogleBreaker> b_;
};

class CircuitBreaker final : public Breaker {
 public:
  CircuitBreaker(std::string name, std::shared_ptr<GoogleBreaker> throttle)
      : name_(std::move(name)), throttle_(std::move(throttle)) {}

  lib::Result<PromisePtr> Allow() override {
    if (auto err = throttle_->Accept()) {
      Notice(err);
      return lib::Fail(err);
    }
    return PromisePtr(std::make_shared<GooglePromise>(throttle_));
  }

  lib::Error Do(const std::function<lib::Error()>& req) override {
    return DoWithFallbackAcceptable(req, nullptr, DefaultAcceptable);
  }
  lib::Error DoWithAcceptable(const std::function<lib::Error()>& req, const Acceptable& acceptable) override {
    return DoWithFallbackAcceptable(req, nullptr, acceptable);
  }
  lib::Error DoWithFallback(const std::function<lib::Error()>& req,
                            const std::function<lib::Error(lib::Error)>& fallback) override {
    return DoWithFallbackAcceptable(req, fallback, DefaultAcceptable);
  }
  lib::Error DoWithFallbackAcceptable(const std::function<lib::Error()>& req,
                                      const std::function<lib::Error(lib::Error)>& fallback,
                                      const Acceptable& acceptable) override {
    lib::Error result = Run(req, fallback, acceptable ? acceptable : Acceptable(DefaultAcceptable));
    // Judged on the final result: a fallback that returns no error hides the refusal, and no line
    // is printed.
    Notice(result);
    return result;
  }

  const std::string& Name() const override { return name_; }

 private:
  lib::Error Run(const std::function<lib::Error()>& req, const std::function<lib::Error(lib::Error)>& fallback,
                 const Acceptable& acceptable) {
    if (auto err = throttle_->Accept()) {
      // The fallback is for refused calls; an error from req itself never reaches it.
      return fallback ? fallback(err) : err;
    }
    lib::Error err;
    try {
      err = req();
    } catch (...) {
      // A throwing request counts as a failure before the exception goes on to the caller.
      throttle_->MarkFailure();
      throw;
    }
    // acceptable decides only what is recorded; err is returned either way.
    if (acceptable(err))
      throttle_->MarkSuccess();
    else
      throttle_->MarkFailure();
    return err;
  }

  void Notice(const lib::Error& err) const {
    if (!lib::Is(err, ErrServiceUnavailable())) return;
    std::string line = "breaker[" + name_ + "] is open and requests dropped\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::string name_;
  std::shared_ptr<GoogleBreaker> throttle_;
};

}  // namespace

Option WithName(std::string name) {
  return [name = std::move(name)](Options& o) { o.name = name; };
}
Option WithClock(lib::ClockPtr clock) {
  return [clock = std::move(clock)](Options& o) { o.clock = clock; };
}
Option WithRandom(std::function<double()> random) {
  return [random = std::move(random)](Options& o) { o.random = random; };
}

BreakerPtr NewBreaker(const std::vector<Option>& options) {
  Options o;
  for (const auto& opt : options) {
    // Options apply in order, so a later one overrides an earlier one for the same field; empty
    // ones are skipped.
    if (opt) opt(o);
  }
  if (o.name.empty()) {
    auto id = lib::utils::NewUUID();
    // The name only labels the notice line; without random bytes keep it unique in-process.
    static std::atomic<int> seq{0};
    o.name = id ? *id : "breaker-" + std::to_string(++seq);
  }
  if (!o.clock) o.clock = lib::SystemClock();
  return std::make_shared<CircuitBreaker>(o.name, std::make_shared<GoogleBreaker>(o.clock, o.random));
}

lib::Context WithContext(const lib::Context& ctx, PromisePtr promise) {
  return ctx.WithValue(kPromiseKey, std::move(promise));
}

PromisePtr PromiseFromContext(const lib::Context& ctx) {
  // Without a stored promise the caller gets null and has to check for it.
  const PromisePtr* p = ctx.Value(kPromiseKey);
  return p ? *p : nullptr;
}

}  // namespace pkg::breaker
