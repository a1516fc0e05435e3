// The steps the event server puts around every handler call: retry, the
// shared throttle (or the pass-through in test mode), crash recovery and the
// message log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/event/models/logger.h"
#include "internal/server/event/router.h"
#include "internal/server/event/throttle.h"
#include "lib/clock.h"
#include "lib/log/logger.h"

namespace server::event {

// Calls a failing handler again with back-off; after the last retry the
// message is acknowledged and dropped, with a warning naming the topic, the
// router handler, the message id and the last error.
struct Retry {
  int MaxRetries = 0;
  std::chrono::nanoseconds InitialInterval{0};
  std::chrono::nanoseconds MaxInterval{0};  // 0: no cap
  double Multiplier = 0;
  std::chrono::nanoseconds MaxElapsedTime{0};  // 0: no overall limit
  double RandomizationFactor = 0;
  std::function<void(int retryNo, std::chrono::nanoseconds wait)> OnRetryHook;
  ::event::models::LoggerAdapterPtr Logger;

  // Called once per dropped message, after the warning.
  std::function<void(const MessagePtr& msg, const lib::Error& last)> OnDrop;
  lib::ClockPtr Clock;      // elapsed time; the system clock when null
  lib::SleeperPtr Sleeper;  // the waits; real sleeps when null

  HandlerMiddleware Middleware() const;
};

// The values the event server runs with: three retries, 100 ms before the
// first and none before the next two.
Retry EventServerRetry(::event::models::LoggerAdapterPtr logger);

// Every call waits for the throttle's next tick.
HandlerMiddleware ThrottleMiddleware(std::shared_ptr<Throttle> throttle);

// Passes the handler through unchanged.
HandlerMiddleware NoopMiddleware();

// Turns an exception escaping the handler into an error with its text and
// the stack.
HandlerMiddleware Recoverer();

// Logs "received message: %s, topic: %s" (debug) before the handler.
HandlerMiddleware MessageLog(lib::log::LoggerPtr l, std::string topic);

}  // namespace server::event
