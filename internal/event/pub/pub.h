// The publisher through which components announce their changes on the
// in-process event bus. The bus and the publisher over it are made once at
// assembly; components hold the interface.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/result.h"

namespace event {
class Publisher;
}
namespace lib::jsonrpc {
class Subscribable;
}

namespace event::pub {

// A value that gives its JSON text: the API records and the payload records.
template <class T>
concept JsonPayload = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<lib::Result<std::string>>;
} || requires(const T& v) {
  { v.MarshalBinary() } -> std::convertible_to<lib::Result<std::string>>;
};

// The payload of one publication, encoded by the publisher. It refers to the
// caller's value and lives only for the call it is passed to.
class Payload {
 public:
  template <JsonPayload T>
  Payload(const T& v)  // NOLINT: any encodable value is a payload
      : value_(&v), encode_(&EncodeOf<T>) {}

  // A JSON text that is passed on as it is, apart from compaction (white
  // space outside strings removed). The text must outlive the call.
  static Payload RawJSON(std::string_view json) {
    Payload p;
    p.raw_ = json;
    return p;
  }

  // The payload's JSON text, or the encoding error; a raw text that is not
  // exactly one JSON value (an empty one, for instance) fails.
  lib::Result<std::string> Encode() const {
    if (!encode_) return EncodeRaw(raw_);
    return encode_(value_);
  }
  bool IsRaw() const { return encode_ == nullptr; }

 private:
  Payload() = default;
  static lib::Result<std::string> EncodeRaw(std::string_view raw);
  template <class T>
  static lib::Result<std::string> EncodeOf(const void* p) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (requires { v.MarshalJSON(); })
      return v.MarshalJSON();
    else
      return v.MarshalBinary();
  }

  const void* value_ = nullptr;
  lib::Result<std::string> (*encode_)(const void*) = nullptr;
  std::string_view raw_;
};

class EventPub {
 public:
  virtual ~EventPub() = default;
  // Encodes the payload and publishes it under the topic, with a new message
  // id. The context is not handed to the subscribers. Returns the encoding
  // or publishing error (the publisher has logged it).
  virtual lib::Error Pub(const lib::Context& ctx, std::string_view topic, const Payload& payload) = 0;
};
using EventPubPtr = std::shared_ptr<EventPub>;

// One user-directory event as the subscription delivers it.
struct Event {
  std::string Topic;  // "topic": "user.created", "user.updated", "user.deleted", "heart.check", ...
  std::string Data;   // "data": raw JSON, as sent
};

// One open subscription to the directory's user events.
class EventChan {
 public:
  virtual ~EventChan() = default;
  // Done once the subscription has ended.
  virtual lib::Context Done() const = 0;
  // Starts delivering events to handler, one after another on a reading
  // thread of the channel's own, and returns.
  virtual void OnEvent(std::function<void(const Event&)> handler) = 0;
  // Ends the subscription at the directory and closes the event queue.
  virtual lib::Error Close() = 0;
};
using EventChanPtr = std::shared_ptr<EventChan>;

class UserEventListener {
 public:
  virtual ~UserEventListener() = default;
  // Opens one subscription at the directory; the subscribe call is bounded
  // by 30 seconds.
  virtual lib::Result<EventChanPtr> SubscribeUserEvents() = 0;
};
using UserEventListenerPtr = std::shared_ptr<UserEventListener>;

// The listener over the shared directory connection (logger "user_event_listener").
UserEventListenerPtr NewUserEventListener(std::shared_ptr<lib::jsonrpc::Subscribable> rpc);

struct EventPubOptions {
  // Runs the user-event subscription (the property user.event.enabled).
  bool UserEventEnabled = false;
  // The subscription's back-off waits (1 s doubling to 30 s); null: real sleeps.
  lib::SleeperPtr Sleeper;
  // Ends the subscription thread when done; production never ends it.
  lib::Context Lifetime;
  // Runs once the subscription thread has ended, its subscription closed (tests wait for it).
  std::function<void()> OnStopped;
};

// The publisher over the bus. With user events enabled it starts the thread
// that keeps the directory's user-event subscription open and re-publishes
// the events as "user_created", "user_updated" and "user_deleted".
EventPubPtr NewEventPub(std::shared_ptr<event::Publisher> bus, UserEventListenerPtr listener);
// The same with user.event.enabled and the waits given.
EventPubPtr NewEventPub(std::shared_ptr<event::Publisher> bus, UserEventListenerPtr listener, EventPubOptions options);

}  // namespace event::pub
