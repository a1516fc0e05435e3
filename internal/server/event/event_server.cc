/*
 * Turns a list of topic entries into running router handlers and manages their life from start to
 * shutdown. Run builds the router with its middleware, publishes it in router_, registers the
 * routes through Sub and then stays in the router until Shutdown closes it. Sub and Unsub keep
 * msgHandlers_ in step with the router, and a handler added once the router is running needs
 * Reload to start. One mutex guards the router pointer, the handler map and the shutdown flag, so
 * Run and Shutdown may come in either order.
 */
#include "internal/server/event/event_server.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "internal/event/models/logger.h"
#include "internal/event/models/topic.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/halvex4/event_hub.h"
#include "internal/server/event/middlewares.h"
#include "internal/server/event/router.h"
#include "internal/server/event/throttle.h"
#include "lib/format.h"
#include "lib/halvex4/message.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace server::event {

namespace models = ::event::models;

void eventHandlers::Append(std::vector<TopicHandler> more) {
  // The search stops at the old size, and new entries wait in a separate list so that they can't
  // match each other. With a and b present, adding a, c and c chains onto a and gives a, b, c, c.
  const size_t before = entries.size();
  std::vector<TopicHandler> added;
  for (auto& e : more) {
    auto it = std::find_if(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(before),
                           [&](const TopicHandler& h) { return h.Topic == e.Topic; });
    if (it != entries.begin() + static_cast<std::ptrdiff_t>(before))
      it->Append(e.Handler);
    else
      added.push_back(std::move(e));
  }
  for (auto& e : added) entries.push_back(std::move(e));
}

models::HandlerPtr halvexV4ForwardHandler(std::shared_ptr<pkg::halvex4::EventHub> hub, std::string externalName,
                                          lib::log::LoggerPtr l) {
  models::NamedHandler named{
      "halvexV4ForwardHandler-" + externalName,
      [hub = std::move(hub), name = externalName, l = std::move(l)](const ::event::MessagePtr& msg) -> lib::Error {
        // Clients are looked up for each message, so registrations made after the handler was
        // built count.
        auto clients = hub->GetTargetClients(name);
        if (clients.empty()) return {};
        auto m = lib::halvex4::NewEventMessage(name, lib::quarn::Value::JSONText(msg->Payload), true);
        // An error returned here reaches the retry middleware. The broadcast below reports no
        // result, so a failed delivery does not cause a retry.
        if (!m) return m.error();
        l->Infof("forward event %s to halvex4", name);
        hub->BroadcastToTargetClients(*m, name, clients);
        return {};
      }};
  return std::make_shared<const models::HandlerGenerateFunc>([named] { return named; });
}

eventHandlers defaultEventsHandlers(const std::shared_ptr<pkg::halvex4::EventHub>& hub, const lib::log::LoggerPtr& l) {
  eventHandlers hs;
  for (std::string_view topic : models::InternalEvents) {
    // The empty handler gives a topic without an external name a subscriber all the same. It also
    // sets the entry's name: a forward handler chained on later does not change it, so the router
    // name ends in a bare dash.
    TopicHandler entry{models::Topic(topic), models::EmptyHandler()};
    if (auto external = models::ForwardName(topic)) {
      l->Infof("Event %s is forwarded to HALVEX V4", topic);
      entry.Append(halvexV4ForwardHandler(hub, std::string(*external), l));
    }
    hs.entries.push_back(std::move(entry));
  }
  return hs;
}

namespace {

using lib::records::JsonValue;

// The object must be owned by a shared_ptr, as NewEventServer arranges. Otherwise weak_from_this
// yields an empty pointer, and neither drop counting nor the unsubscribe functions would reach the
// server.
class eventServerImpl final : public EventServer, public std::enable_shared_from_this<eventServerImpl> {
 public:
  eventServerImpl(::event::SubscriberPtr sub, controller::event::EventControllers controllers,
                  std::shared_ptr<pkg::halvex4::EventHub> hub, EventServerOptions options)
      : l(lib::log::NewForSubModule("events/EventServer")),
        sub_(std::move(sub)),
        eventControllers_(std::move(controllers)),
        eventHalvexv4Hub_(std::move(hub)),
        options_(std::move(options)) {
    // The defaults are filled in before the throttle is made, because it takes the clock and
    // sleeper here. The one throttle serves all handlers, so they share its pace.
    if (!options_.clock) options_.clock = lib::SystemClock();
    if (!options_.sleeper) options_.sleeper = lib::RealSleeper();
    if (!options_.isTesting) options_.isTesting = [] { return pkg::env::IsTesting(); };
    throttle_ = std::make_shared<Throttle>(kThrottlePeriod, options_.clock, options_.sleeper);
  }

  std::string Name() const override { return "EventServer"; }

  lib::Error Run(const pkg::app::InitContext& ctx) override {
    l->Info("Starting event server");
    auto routerLogger = models::NewWrapperLogger("deps/events/messageRouter");
    auto made = NewRouter(RouterConfig{.CloseTimeout = options_.closeTimeout}, routerLogger);
    if (!made) {
      l->Warnf("Failed to create message router: %v", made.error());
      return made.error();
    }
    RouterPtr router = *made;

    Retry retry = EventServerRetry(routerLogger);
    retry.Clock = options_.clock;
    retry.Sleeper = options_.sleeper;
    // The router holds this callback and the server holds the router, so a shared pointer here
    // would form a cycle that keeps both alive.
    std::weak_ptr<eventServerImpl> weak = weak_from_this();
    retry.OnDrop = [weak](const ::event::MessagePtr&, const lib::Error&) {
      if (auto self = weak.lock()) self->dropped_.fetch_add(1);
    };
    // The order matters: the first added is the outermost. Retry wraps the throttle, so each
    // attempt waits for its own tick, and Recoverer sits innermost so that an exception becomes an
    // error that retry can see.
    router->AddMiddleware(retry.Middleware());
    router->AddMiddleware(options_.isTesting() ? NoopMiddleware() : ThrottleMiddleware(throttle_));
    router->AddMiddleware(Recoverer());

    {
      // Checking the flag and publishing the router under one lock closes the gap with Shutdown:
      // either Shutdown finds the router and closes it, or Run sees the flag and returns.
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutdown_) return {};
      router_ = router;
    }

    // Called without the lock, since Sub takes the same non-recursive mutex for each entry.
    auto unsubscribe = registerRoutes(ctx);
    if (!unsubscribe) {
      l->Warnf("Failed to register routes: %v", unsubscribe.error());
      return unsubscribe.error();
    }
    // The router runs on a background context, so it is Shutdown's Close that ends it and not ctx.
    // An error that arrives once shutdown_ is set counts as a normal end.
    if (auto err = router->Run(lib::Context::Background())) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_) return {};
      }
      l->Warnf("Failed to run message router: %v", err);
      return err;
    }
    return {};
  }

  lib::Error Shutdown(const lib::Context&) override {
    l->Info("Stopping event server");
    RouterPtr router;
    {
      // The flag is set before anything is closed, so that Run can tell a requested stop from a
      // failure. The lock is released during the Close calls, because Run needs it on its way out.
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      router = router_;
    }
    if (auto err = sub_->Close()) l->Warnf("stop sub failed %v", err);
    if (router) {
      if (auto err = router->Close()) l->Warnf("close eventRoute failed %v", err);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, h] : msgHandlers_)
      if (h->Started()) h->Stop();
    return {};
  }

  lib::Result<UnsubscribeFunc> Sub(const lib::Context&, std::string_view topic,
                                   const models::HandlerPtr& handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    l->Debugf("Subscribing to topic %s", topic);
    if (!router_) return lib::Fail(lib::NewError("event server is not running"));
    // HandlerFunc is called once and its result kept: the name goes into the router key before the
    // function is moved out.
    models::NamedHandler named = handler->HandlerFunc();
    std::string name = routerHandlerName(topic, named.Name);
    auto h = router_->AddNoPublisherHandler(name, std::string(topic), sub_, std::move(named.Func));
    if (!h) return lib::Fail(h.error());
    (*h)->AddMiddleware(MessageLog(l, std::string(topic)));
    // Recorded only after the router has accepted the name, so a duplicate returns an error and
    // leaves the earlier handler's entry untouched.
    msgHandlers_[name] = *h;
    std::weak_ptr<eventServerImpl> weak = weak_from_this();
    // The function holds the server weakly; called after the server is gone, it does nothing and
    // reports no error.
    return UnsubscribeFunc([weak, topic = std::string(topic), handler](const lib::Context& ctx) -> lib::Error {
      if (auto self = weak.lock()) return self->Unsub(ctx, topic, handler);
      return {};
    });
  }

  lib::Error Unsub(const lib::Context& ctx, std::string_view topic, const models::HandlerPtr& handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    l->Debugf("Unsubscribing from topic %s", topic);
    // The key is built again from the handler, so HandlerFunc must return the same name as it did
    // in Sub.
    const std::string name = routerHandlerName(topic, handler->HandlerFunc().Name);
    auto it = msgHandlers_.find(name);
    // An unknown name is no error, which makes a second unsubscribe harmless.
    if (it == msgHandlers_.end()) return {};
    if (it->second->Started()) it->second->Stop();
    msgHandlers_.erase(it);
    if (router_) {
      router_->RemoveHandler(name);
      lib::IgnoreError(router_->RunHandlers(ctx), "a router that no longer runs has nothing to start");
    }
    return {};
  }

  lib::Error Reload(const lib::Context& ctx) override {
    RouterPtr router;
    {
      // Only the pointer is copied under the lock; RunHandlers works outside it, so other calls
      // are not held up meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      router = router_;
    }
    lib::Error err = router ? router->RunHandlers(ctx) : lib::NewError("event server is not running");
    if (err) l->Warnf("Failed to run message router handlers: %v", err);
    return err;
  }

  uint64_t Dropped() const override { return dropped_.load(); }

  std::vector<std::string> HandlerNames() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    // The map is ordered by name, which gives the byte order promised to callers.
    for (const auto& [name, h] : msgHandlers_)
      if (h->Started() && !h->Stopped()) names.push_back(name);
    return names;
  }

 private:
  // Topic "nfc_create" with an empty handler name gives "nfc_create-". Two handlers of one topic
  // need different names, or the second is refused.
  static std::string routerHandlerName(std::string_view topic, const std::string& handlerName) {
    std::string name(topic);
    name += "-";
    name += handlerName;
    return name;
  }

  std::shared_ptr<wrapper::prop::Props> props() const {
    return options_.props ? options_.props : wrapper::prop::Get();
  }

  lib::Result<UnsubscribeFunc> registerRoutes(const lib::Context& ctx) {
    l->Info("Registering event routes");
    eventHandlers hs = defaultEventsHandlers(eventHalvexv4Hub_, l);
    auto access = eventControllers_.Access;
    hs.Append({
        TopicHandler{models::MessageBoxTopic("access_started"),
                     models::NewH<JsonValue>("OnAccessStart",
                                             [access](const lib::Context& c, const std::optional<JsonValue>& v,
                                                      const ::event::MessagePtr& m) {
                                               return access->OnAccessStart(c, v, m);
                                             })},
        TopicHandler{models::MessageBoxTopic("backup_restore"),
                     models::NewH<JsonValue>("OnBackupRestore",
                                             [access](const lib::Context& c, const std::optional<JsonValue>& v,
                                                      const ::event::MessagePtr& m) {
                                               return access->OnBackupRestore(c, v, m);
                                             })},
    });
    // The property is read once, during registration; changing it later does not add or remove
    // handlers of a running server.
    if (props()->GetBool(wrapper::prop::keys::kUserEventEnabled)) hs.Append(eventControllers_.ProvideEventHandlers());

    std::vector<UnsubscribeFunc> unsubs;
    for (const auto& entry : hs.entries) {
      auto unsub = Sub(ctx, entry.Topic, entry.Handler);
      if (!unsub) {
        l->Warnf("Failed to subscribe to %s: %v", entry.Topic, unsub.error());
        // Registration is all or nothing: entries already subscribed are undone, and the caller
        // gets the error that caused it.
        for (auto& u : unsubs) lib::IgnoreError(u(ctx), "undoing a failed registration");
        return lib::Fail(unsub.error());
      }
      unsubs.push_back(std::move(*unsub));
    }
    return UnsubscribeFunc([unsubs = std::move(unsubs)](const lib::Context& c) -> lib::Error {
      for (const auto& u : unsubs) lib::IgnoreError(u(c), "Unsub has no failure");
      return {};
    });
  }

  lib::log::LoggerPtr l;
  // Guards router_, msgHandlers_ and shutdown_. The drop counter is atomic instead, as the retry
  // callback raises it without this lock.
  mutable std::mutex mutex_;
  RouterPtr router_;
  const ::event::SubscriberPtr sub_;
  const controller::event::EventControllers eventControllers_;
  const std::shared_ptr<pkg::halvex4::EventHub> eventHalvexv4Hub_;
  std::map<std::string, RouterHandlerPtr> msgHandlers_;
  EventServerOptions options_;
  std::shared_ptr<Throttle> throttle_;
  std::atomic<uint64_t> dropped_{0};
  // Never set back to false, so a server that was shut down cannot be run again.
  bool shutdown_ = false;
};

}  // namespace

EventServerPtr NewEventServer(::event::SubscriberPtr sub, controller::event::EventControllers eventControllers,
                              std::shared_ptr<pkg::halvex4::EventHub> eventHalvexv4Hub, EventServerOptions options) {
  return std::make_shared<eventServerImpl>(std::move(sub), std::move(eventControllers), std::move(eventHalvexv4Hub),
                                           std::move(options));
}

}  // namespace server::event
