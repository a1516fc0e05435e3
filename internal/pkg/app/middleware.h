// Long-running parts of the process (servers, schedules, start-up work) and the
// ordered list that runs and stops them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/log/logger.h"

namespace pkg::app {

// The context given to Run.
using InitContext = lib::Context;

// A long-running part.
class Middleware {
 public:
  virtual ~Middleware() = default;
  // Runs the part; a part that must keep running returns after starting its own thread.
  virtual lib::Error Run(const InitContext& ctx) = 0;
};
using MiddlewarePtr = std::shared_ptr<Middleware>;

// A part that can be stopped.
class StoppableMiddleware : public Middleware {
 public:
  virtual lib::Error Shutdown(const lib::Context& ctx) = 0;
};

// A part with a name.
class WithName {
 public:
  virtual ~WithName() = default;
  virtual std::string Name() const = 0;
};

// A part with its own logger.
class WithLogger {
 public:
  virtual ~WithLogger() = default;
  virtual lib::log::LoggerPtr Logger() const = 0;
};

// The part's name when it has one (found true), else its type name (found false).
std::pair<std::string, bool> GetNameOfMiddleware(const Middleware& part);
// The part's logger when it has one, else a logger named "Middleware".
lib::log::LoggerPtr GetLoggerOfMiddleware(const Middleware& part);

// The ordered list of parts. Shutdown stops the parts in run order.
// Only parts whose Run has begun are stopped; once a shutdown has begun, Run
// starts no further part and returns without an error.
class Middlewares final : public StoppableMiddleware, public WithName, public WithLogger {
 public:
  explicit Middlewares(std::vector<MiddlewarePtr> parts) : parts_(std::move(parts)) {}

  lib::Error Run(const InitContext& ctx) override;
  lib::Error Shutdown(const lib::Context& ctx) override;
  std::string Name() const override;
  lib::log::LoggerPtr Logger() const override;

  const std::vector<MiddlewarePtr>& parts() const { return parts_; }

 private:
  const std::vector<MiddlewarePtr> parts_;
  std::mutex mu_;
  size_t started_ = 0;
  bool stopping_ = false;
};

// Holds one inner part; gives the innermost part's name and logger.
class wrapper : public WithName, public WithLogger {
 public:
  explicit wrapper(MiddlewarePtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override;
  lib::log::LoggerPtr Logger() const override;
  const MiddlewarePtr& inner() const { return inner_; }

 protected:
  MiddlewarePtr inner_;
};

// Logs the start, a failure and runs longer than 5 seconds.
class LogMiddleware final : public StoppableMiddleware, public wrapper {
 public:
  explicit LogMiddleware(MiddlewarePtr inner, lib::ClockPtr clock = lib::SystemClock())
      : wrapper(std::move(inner)), clock_(std::move(clock)) {}
  lib::Error Run(const InitContext& ctx) override;
  lib::Error Shutdown(const lib::Context& ctx) override;

 private:
  lib::ClockPtr clock_;
};

// Turns an exception thrown by the inner part's Run into an error.
class CatchPanicMiddleware final : public StoppableMiddleware, public wrapper {
 public:
  explicit CatchPanicMiddleware(MiddlewarePtr inner) : wrapper(std::move(inner)) {}
  lib::Error Run(const InitContext& ctx) override;
  lib::Error Shutdown(const lib::Context& ctx) override;
};

// Runs the inner part on a thread of its own and returns at once; a failure is only logged.
class AsyncMiddleware final : public StoppableMiddleware, public wrapper {
 public:
  explicit AsyncMiddleware(MiddlewarePtr inner) : wrapper(std::move(inner)) {}
  lib::Error Run(const InitContext& ctx) override;
  lib::Error Shutdown(const lib::Context& ctx) override;
};

// CatchPanicMiddleware around LogMiddleware around the part.
MiddlewarePtr Guarded(MiddlewarePtr part, lib::ClockPtr clock = lib::SystemClock());
// AsyncMiddleware around the guarded form.
MiddlewarePtr GuardedAsync(MiddlewarePtr part, lib::ClockPtr clock = lib::SystemClock());

}  // namespace pkg::app
