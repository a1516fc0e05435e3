/*
 * Builds the steps that wrap a message handler: a step takes a handler function and returns a new
 * one that does its work around the call. The retry step calls a failing handler again with
 * back-off and finally turns the failure into success, which the router answers with an
 * acknowledgement. Crash recovery belongs inside it, because the retry loop sees returned errors
 * and not exceptions. The throttle and the loggers are shared by the handlers one step wraps,
 * while the back-off state is made afresh for a failing message.
 */
#include "internal/server/event/middlewares.h"

#include <random>

#include "lib/format.h"
#include "lib/utils/executor.h"

namespace server::event {

namespace {

// The back-off of one failing message: waits grow by the multiplier from the
// initial interval, capped by the maximum when one is set.
class backOff {
 public:
  explicit backOff(const Retry& r) : r_(r), current_(r.InitialInterval) {}

  // Growth starts from the plain interval, not the randomized one, so jitter does not add up. With
  // 100 ms and a multiplier of 2 the base goes 100, 200, 400 ms; with a multiplier of 0 it goes
  // 100, 0, 0.
  std::chrono::nanoseconds Next() {
    std::chrono::nanoseconds wait = randomized(current_);
    auto grown = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(current_.count()) * r_.Multiplier));
    if (r_.MaxInterval > std::chrono::nanoseconds::zero() && grown > r_.MaxInterval) grown = r_.MaxInterval;
    current_ = grown;
    return wait;
  }

 private:
  std::chrono::nanoseconds randomized(std::chrono::nanoseconds d) {
    if (r_.RandomizationFactor <= 0 || d <= std::chrono::nanoseconds::zero()) return d;
    // A factor of 0.5 on 100 ms picks a wait between 50 and 150 ms.
    const double delta = r_.RandomizationFactor * static_cast<double>(d.count());
    std::uniform_real_distribution<double> dist(static_cast<double>(d.count()) - delta,
                                                static_cast<double>(d.count()) + delta);
    return std::chrono::nanoseconds(static_cast<int64_t>(dist(rng_)));
  }

  const Retry& r_;
  std::chrono::nanoseconds current_;
  std::minstd_rand rng_{std::random_device{}()};
};

std::string topicOf(const MessagePtr& msg) {
  auto it = msg->Metadata.find("topic");
  return it == msg->Metadata.end() ? std::string() : it->second;
}

}  // namespace

HandlerMiddleware Retry::Middleware() const {
  // The returned step owns this copy, so it may outlive the Retry it came from, and the defaults
  // below leave that one untouched.
  Retry r = *this;
  if (!r.Clock) r.Clock = lib::SystemClock();
  if (!r.Sleeper) r.Sleeper = lib::RealSleeper();
  return [r](MessageHandlerFunc h) -> MessageHandlerFunc {
    return [r, h = std::move(h)](const MessagePtr& msg) -> lib::Error {
      lib::Error err = h(msg);
      if (!err) return {};
      backOff b(r);
      // The clock starts after the first call has failed, so the time of that call does not count
      // towards MaxElapsedTime.
      const auto start = r.Clock->Monotonic();
      const lib::Context ctx = msg->Context();
      for (int retryNo = 1;; ++retryNo) {
        const auto elapsed = r.Clock->Monotonic() - start;
        if (r.MaxElapsedTime > std::chrono::nanoseconds::zero() && elapsed > r.MaxElapsedTime) break;
        const std::chrono::nanoseconds wait = b.Next();
        // A message whose context ends here goes back with its error: the
        // router nacks it and the bus hands it again.
        if (wait > std::chrono::nanoseconds::zero()) {
          if (!r.Sleeper->Sleep(ctx, wait)) return err;
        } else if (ctx.Done()) {
          return err;
        }
        err = h(msg);
        if (!err) return {};
        if (r.Logger)
          r.Logger->Error("Error occurred, retrying", err,
                          {{"retry_no", lib::Sprintf("%d", retryNo)},
                           {"max_retries", lib::Sprintf("%d", r.MaxRetries)},
                           {"wait_time", lib::DurationString(wait)},
                           {"elapsed_time", lib::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                r.Clock->Monotonic() - start))}});
        if (r.OnRetryHook) r.OnRetryHook(retryNo, wait);
        // Checked after the call: with MaxRetries 3 the handler runs four times, once plainly and
        // three times as a retry.
        if (retryNo >= r.MaxRetries) break;
      }
      // Dropped: acknowledged so later messages of the topic go on, but not
      // silently (a dropped "user_deleted" leaves a departed user's credentials).
      if (r.Logger)
        r.Logger->Error(lib::Sprintf("message dropped after %d retries, topic: %s, handler: %s, message id: %s",
                                     r.MaxRetries, topicOf(msg), HandlerNameFromCtx(ctx), msg->UUID),
                        err, {});
      if (r.OnDrop) r.OnDrop(msg, err);
      return {};
    };
  };
}

Retry EventServerRetry(::event::models::LoggerAdapterPtr logger) {
  Retry r;
  r.MaxRetries = 3;
  r.InitialInterval = std::chrono::milliseconds(100);
  r.MaxInterval = std::chrono::nanoseconds::zero();
  // The first wait is 100 ms; 100 ms times 0 then makes the later waits zero, and those retries
  // only check that the context is still live.
  r.Multiplier = 0;
  r.MaxElapsedTime = std::chrono::nanoseconds::zero();
  r.RandomizationFactor = 0;
  r.Logger = std::move(logger);
  return r;
}

HandlerMiddleware ThrottleMiddleware(std::shared_ptr<Throttle> throttle) {
  return [throttle](MessageHandlerFunc h) -> MessageHandlerFunc {
    return [throttle, h = std::move(h)](const MessagePtr& msg) -> lib::Error {
      // The handler is not called when the wait fails; the error goes to the step outside this
      // one.
      if (!throttle->Wait(msg->Context())) return lib::Wrap(msg->Context().Err(), "throttle wait ended");
      return h(msg);
    };
  };
}

HandlerMiddleware NoopMiddleware() {
  return [](MessageHandlerFunc h) { return h; };
}

HandlerMiddleware Recoverer() {
  return [](MessageHandlerFunc h) -> MessageHandlerFunc {
    return [h = std::move(h)](const MessagePtr& msg) -> lib::Error {
      try {
        return h(msg);
      } catch (...) {
        // Inside the retry step this error is retried like a returned one; an exception passing
        // through the retry loop would end it without a retry or a drop.
        return lib::NewErrorWithStack("panic occurred: " + lib::utils::CurrentExceptionText());
      }
    };
  };
}

HandlerMiddleware MessageLog(lib::log::LoggerPtr l, std::string topic) {
  return [l = std::move(l), topic = std::move(topic)](MessageHandlerFunc h) -> MessageHandlerFunc {
    return [l, topic, h = std::move(h)](const MessagePtr& msg) -> lib::Error {
      l->Debugf("received message: %s, topic: %s", msg->UUID, topic);
      return h(msg);
    };
  };
}

}  // namespace server::event
