// The event server's router: named handlers, each reading one topic of the
// bus through a subscription of its own and answering every message (no
// error acknowledges, an error nacks so the bus hands the message again).
// Each message passes the router's steps, then the handler's own steps, the
// first-added step outermost, then the handler function.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/event/models/handler.h"
#include "internal/event/models/logger.h"
#include "internal/event/pubsub.h"
#include "lib/context.h"
#include "lib/result.h"

namespace server::event {

using ::event::MessagePtr;
using ::event::models::MessageHandlerFunc;

// A step around a handler function.
using HandlerMiddleware = std::function<MessageHandlerFunc(MessageHandlerFunc)>;

// The name of the router handler that is handling the message whose context
// this is; empty outside a router handler.
std::string HandlerNameFromCtx(const lib::Context& ctx);

struct RouterConfig {
  // How long Close waits for handlers that are still running.
  std::chrono::nanoseconds CloseTimeout = std::chrono::seconds(30);
};

class RouterHandler {
 public:
  virtual ~RouterHandler() = default;
  virtual const std::string& Name() const = 0;
  virtual const std::string& Topic() const = 0;
  // Adds a step inside the router's steps; only before the handler starts.
  virtual void AddMiddleware(HandlerMiddleware m) = 0;
  // True once the router has started it.
  virtual bool Started() const = 0;
  // Ends its subscription and the context of the message in hand; the
  // handler finishes that message and its thread ends. Does not wait.
  virtual void Stop() = 0;
  // True once its thread has ended (or it never started).
  virtual bool Stopped() const = 0;
};
using RouterHandlerPtr = std::shared_ptr<RouterHandler>;

class Router {
 public:
  virtual ~Router() = default;
  // A router-level step; only before Run.
  virtual void AddMiddleware(HandlerMiddleware m) = 0;
  // Adds a handler of the topic that publishes nothing. A name in use is an
  // error. The handler starts with Run, or with RunHandlers once running.
  virtual lib::Result<RouterHandlerPtr> AddNoPublisherHandler(std::string name, std::string topic,
                                                              ::event::SubscriberPtr subscriber,
                                                              MessageHandlerFunc fn) = 0;
  // Stops the handler, waits for its thread up to the close time-out (one
  // still running then is logged and let go) and forgets it.
  virtual void RemoveHandler(const std::string& name) = 0;
  // Starts every handler and blocks until Close. A failed subscription is
  // returned; the handlers started so far keep running until Close.
  virtual lib::Error Run(const lib::Context& ctx) = 0;
  // Starts the handlers added since; an error when the router is not running.
  virtual lib::Error RunHandlers(const lib::Context& ctx) = 0;
  // True once Run has started its handlers, until Close.
  virtual bool IsRunning() const = 0;
  // Cancels every handler's context, stops them and joins their threads, all
  // within one close time-out; handlers still running then are let go, named
  // in the log and in the error. Run returns. Later calls do nothing.
  virtual lib::Error Close() = 0;
};
using RouterPtr = std::shared_ptr<Router>;

lib::Result<RouterPtr> NewRouter(RouterConfig config, ::event::models::LoggerAdapterPtr logger);

}  // namespace server::event
