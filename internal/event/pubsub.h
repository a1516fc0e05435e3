// The in-process publish and subscribe bus. Publishing copies a message into
// a queue of each subscriber of its topic and returns at once; each
// subscription has one worker that takes its next message only after
// answering the previous one. One bus is made at assembly and shared by the
// publisher, the event server and the migration sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/event/message.h"
#include "internal/event/models/logger.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace event {

// "Pub/Sub closed": publishing or subscribing after Close.
const lib::Error& ErrPubSubClosed();

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Hands a copy of each message to every current subscriber of the topic
  // and returns at once; never waits for a handler. No subscriber: the
  // message is dropped (a debug line). A subscriber whose queue is full loses
  // its copy (counted; a warning for its first drop, then one a minute with
  // the number dropped since). "Pub/Sub closed" after Close.
  virtual lib::Error Publish(std::string_view topic, const std::vector<MessagePtr>& messages) = 0;
  // Ends every subscription and drops what is undelivered. Later calls do nothing.
  virtual lib::Error Close() = 0;
};

// The messages of one subscription, in publishing order, for one worker.
class Subscription {
 public:
  // Ends the subscription.
  virtual ~Subscription() = default;
  // The next message. Waits until the previous one has been answered (after
  // a Nack that same message comes again, as a fresh copy) and a message is
  // queued. Null once the stream has ended: its context ended, Close, or the
  // bus closed; an unanswered message then stays unanswered.
  virtual MessagePtr Next() = 0;
  // Ends the stream: the subscriber leaves the topic, queued messages are
  // dropped and a waiting Next returns null. Safe from any thread; once.
  virtual void Close() = 0;
  // True once the stream has ended.
  virtual bool Ended() const = 0;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Joins the topic; the stream ends when ctx ends. "Pub/Sub closed" after Close.
  virtual lib::Result<SubscriptionPtr> Subscribe(const lib::Context& ctx, std::string_view topic) = 0;
  virtual lib::Error Close() = 0;
};

struct PubSubStats {
  uint64_t QueueFullDrops = 0;  // subscriber copies dropped because the queue was full
};

class PubSub : public Publisher, public Subscriber {
 public:
  lib::Error Close() override = 0;
  virtual PubSubStats Stats() const = 0;
};
using PubSubPtr = std::shared_ptr<PubSub>;
using PublisherPtr = std::shared_ptr<Publisher>;
using SubscriberPtr = std::shared_ptr<Subscriber>;

struct GoChannelConfig {
  // Messages held per subscriber beyond the one being handled.
  size_t SubscriberQueue = 65536;
  // Null: WrapperLogger over "deps/events/GoChannelPubSub".
  models::LoggerAdapterPtr Logger;
  // Paces the lines about dropped copies; null: the system clock.
  lib::ClockPtr Clock;
};

// The bus, with no output buffer, nothing kept across restarts and
// publishing that never waits for an answer.
PubSubPtr NewGoChannelPubSub();
PubSubPtr NewGoChannelPubSub(GoChannelConfig config);

}  // namespace event
