// An adaptive client-side throttle: over the last ten seconds it counts calls
// and accepted calls, and refuses a new call with a probability that grows with
// the share of failures. It never opens for a fixed time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace pkg::breaker {

// The error of a refused call: "circuit breaker is open".
const lib::Error& ErrServiceUnavailable();

// True when a call with this error counts as a success.
using Acceptable = std::function<bool(const lib::Error&)>;
// Counts exactly the calls without error as successes.
bool DefaultAcceptable(const lib::Error& err);

// The grant of one call: settle it once with Accept or Reject.
class Promise {
 public:
  virtual ~Promise() = default;
  virtual void Accept() = 0;
  // The reason has no further effect.
  virtual void Reject(const std::string& reason) = 0;
};
using PromisePtr = std::shared_ptr<Promise>;

class Breaker {
 public:
  virtual ~Breaker() = default;
  // A promise to settle, or ErrServiceUnavailable() (nothing to settle then).
  virtual lib::Result<PromisePtr> Allow() = 0;
  virtual lib::Error Do(const std::function<lib::Error()>& req) = 0;
  virtual lib::Error DoWithAcceptable(const std::function<lib::Error()>& req, const Acceptable& acceptable) = 0;
  // fallback receives the refusal error and gives the error to return.
  virtual lib::Error DoWithFallback(const std::function<lib::Error()>& req,
                                    const std::function<lib::Error(lib::Error)>& fallback) = 0;
  // A refused call is not recorded; an accepted one is recorded as a success
  // when acceptable says so, else as a failure. A call that throws counts as a
  // failure and the exception goes on to the caller.
  virtual lib::Error DoWithFallbackAcceptable(const std::function<lib::Error()>& req,
                                              const std::function<lib::Error(lib::Error)>& fallback,
                                              const Acceptable& acceptable) = 0;
  virtual const std::string& Name() const = 0;
};
using BreakerPtr = std::shared_ptr<Breaker>;

struct Options {
  std::string name;
  lib::ClockPtr clock;
  // A draw from [0, 1); the default is a generator seeded with the time.
  std::function<double()> random;
};
using Option = std::function<void(Options&)>;
Option WithName(std::string name);
// The clock of the rolling window (tests move a fake one).
Option WithClock(lib::ClockPtr clock);
// The source of the refusal draw (tests fix it).
Option WithRandom(std::function<double()> random);

// A breaker named by WithName, or by a new random UUID. Refusals also write
// "breaker[<name>] is open and requests dropped" to standard output.
BreakerPtr NewBreaker(const std::vector<Option>& options = {});

// A child context that carries the promise; PromiseFromContext gives it back
// (null when the context carries none).
lib::Context WithContext(const lib::Context& ctx, PromisePtr promise);
PromisePtr PromiseFromContext(const lib::Context& ctx);

}  // namespace pkg::breaker
