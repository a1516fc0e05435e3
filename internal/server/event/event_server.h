// The event server: the bus's subscriber side. For every route entry it runs
// one router handler on the entry's topic, each message passing retry, the
// shared throttle and crash recovery; it forwards the internal topics to the
// websocket event hub and runs the access controller's handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/event/access_controller.h"
#include "internal/event/models/topic_handler.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/app/middleware.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}
namespace pkg::halvex4 {
class EventHub;
}

namespace server::event {

using ::event::models::TopicHandler;

// The route list: entries are merged by topic (see Append).
struct eventHandlers {
  std::vector<TopicHandler> entries;

  // For each new entry in order: when the list held an entry of its topic
  // before this call, the new handler is chained onto that entry; otherwise
  // the new entry is added at the end (after the others of this call).
  // Entries of one topic within one call stay separate.
  void Append(std::vector<TopicHandler> more);
};

// An entry per internal topic with the empty handler, the forwarded ones
// followed by the forward handler to the hub.
eventHandlers defaultEventsHandlers(const std::shared_ptr<pkg::halvex4::EventHub>& hub, const lib::log::LoggerPtr& l);

// Sends each message of its topic to the hub's clients registered for the
// external name, as an event message with the payload as its JSON body.
// Nothing is built when no client is registered.
::event::models::HandlerPtr halvexV4ForwardHandler(std::shared_ptr<pkg::halvex4::EventHub> hub,
                                                   std::string externalName, lib::log::LoggerPtr l);

using UnsubscribeFunc = std::function<lib::Error(const lib::Context& ctx)>;

struct EventServerOptions {
  std::shared_ptr<wrapper::prop::Props> props;  // null: the process-wide properties
  lib::ClockPtr clock;                          // retry and throttle; the system clock when null
  lib::SleeperPtr sleeper;                      // retry and throttle waits; real sleeps when null
  std::function<bool()> isTesting;              // null: the test-mode switch of the environment
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(30);
};

class EventServer : public pkg::app::StoppableMiddleware, public pkg::app::WithName {
 public:
  // Builds the router, registers the routes and runs until Shutdown.
  lib::Error Run(const pkg::app::InitContext& ctx) override = 0;
  // Closes the bus and the router and stops every handler; always no error.
  lib::Error Shutdown(const lib::Context& ctx) override = 0;
  // "EventServer".
  std::string Name() const override = 0;

  // Adds a router handler named topic + "-" + the handler's name; an error
  // before Run has made the router, or for a name in use.
  virtual lib::Result<UnsubscribeFunc> Sub(const lib::Context& ctx, std::string_view topic,
                                           const ::event::models::HandlerPtr& handler) = 0;
  // Stops and forgets the router handler that Sub added for them.
  virtual lib::Error Unsub(const lib::Context& ctx, std::string_view topic,
                           const ::event::models::HandlerPtr& handler) = 0;
  // Starts the router handlers added since the router began running.
  virtual lib::Error Reload(const lib::Context& ctx) = 0;

  // Messages dropped after their last retry, since start.
  virtual uint64_t Dropped() const = 0;
  // The names of the router handlers that are running, in byte order.
  virtual std::vector<std::string> HandlerNames() const = 0;
};
using EventServerPtr = std::shared_ptr<EventServer>;

EventServerPtr NewEventServer(::event::SubscriberPtr sub, controller::event::EventControllers eventControllers,
                              std::shared_ptr<pkg::halvex4::EventHub> eventHalvexv4Hub,
                              EventServerOptions options = {});

}  // namespace server::event
