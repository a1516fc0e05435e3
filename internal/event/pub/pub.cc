/*
 * Encodes payloads and publishes them on the in-process bus, and feeds the same bus from a remote
 * subscription to user events. A background thread subscribes, retrying with growing waits, and
 * hands the open channel a handler. The channel's reading thread pops raw notifications from a
 * queue, decodes them and calls the handler, which maps the topic and goes through the ordinary
 * Pub. A second thread watches for the end of the client subscription and wakes the reader, whose
 * exit marks the channel done; the background thread then destroys the channel and subscribes
 * again, until its lifetime context ends.
 */
#include "internal/event/pub/pub.h"

#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/event/message.h"
#include "internal/event/models/topic.h"
#include "internal/event/pubsub.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/json.h"
#include "lib/jsonrpc/queue.h"
#include "lib/jsonrpc/subscribable.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"
#include "lib/utils/utils.h"
#include "wrapper/prop/prop.h"

namespace event::pub {

lib::Result<std::string> Payload::EncodeRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (auto err = lib::jsonrpc::AppendCompactJSON(out, raw)) return lib::Fail(err);
  return out;
}

namespace {

using std::chrono::seconds;

constexpr seconds kFirstBackoff{1};
constexpr seconds kMaxBackoff{30};
constexpr std::chrono::seconds kSubscribeTimeout{30};

// Waits until either context is done.
void waitEither(const lib::Context& a, const lib::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto wake = [&] {
    {
      // The flag changes under the mutex so that a cancellation cannot slip in between the
      // waiter's check and its sleep, which would lose the wake-up.
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  };
  auto ra = a.OnCancel(wake);
  auto rb = b.OnCancel(wake);
  std::unique_lock<std::mutex> lock(mu);
  // Asking both contexts directly covers one that was done before its callback was registered. The
  // lock is declared last, so it is released before the registrations are destroyed.
  cv.wait(lock, [&] { return done || a.Done() || b.Done(); });
}

lib::Result<std::string> decodeJSONString(std::string_view raw) {
  boost::json::value v;
  if (auto err = lib::jsonrpc::ParseJSONValue(raw, v)) return lib::Fail(err);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return lib::Fail(lib::NewError("json: cannot unmarshal into field Event.topic of type string"));
  return std::string(v.as_string());
}

// One notification value: {"topic": text, "data": any}, the data kept as sent.
lib::Result<Event> decodeEvent(std::string_view raw) {
  namespace j = lib::jsonrpc;
  // Validation comes first because the scan below indexes the text and steps over ':' without
  // checking for it.
  if (auto err = j::ValidateJSON(raw)) return lib::Fail(err);
  size_t i = j::SkipJSONSpace(raw, 0);
  if (raw[i] != '{') return lib::Fail(lib::NewError("json: cannot unmarshal a non-object into Event"));
  Event e;
  i = j::SkipJSONSpace(raw, i + 1);
  while (i < raw.size() && raw[i] != '}') {
    // For {"topic":"user.created"} the key starts at 1 and key_end is 8, the ':'; the value runs
    // from 9 to value_end 23, the closing brace, which ends the loop. The key is decoded before it
    // is compared, so one written with escapes still matches.
    const size_t key_end = j::SkipJSONValue(raw, i);
    auto key = decodeJSONString(raw.substr(i, key_end - i));
    if (!key) return lib::Fail(key.error());
    i = j::SkipJSONSpace(raw, key_end) + 1;  // past ':'
    i = j::SkipJSONSpace(raw, i);
    const size_t value_end = j::SkipJSONValue(raw, i);
    const std::string_view value = raw.substr(i, value_end - i);
    if (*key == "topic") {
      auto topic = decodeJSONString(value);
      if (!topic) return lib::Fail(topic.error());
      e.Topic = std::move(*topic);
    } else if (*key == "data") {
      // Kept as text, so a number such as 1.50e3 is not reformatted. A null arrives as "null" and
      // can be published; a missing "data" leaves the text empty, which the encoding later
      // refuses. A repeated key overwrites the earlier value.
      e.Data = std::string(value);
    }
    i = j::SkipJSONSpace(raw, value_end);
    if (i < raw.size() && raw[i] == ',') i = j::SkipJSONSpace(raw, i + 1);
  }
  return e;
}

// Runs fn; an exception is logged as a panic and goes no further.
void guarded(const lib::log::Logger& l, const std::function<void()>& fn) {
  // An exception leaving a std::thread's function would terminate the process.
  try {
    fn();
  } catch (...) {
    l.Warnf("panic: %s", lib::utils::CurrentExceptionText());
  }
}

// Its two threads are joined when it is destroyed, so nothing of the
// subscription outlives its owner.
class jsonrpcEventChan final : public EventChan {
 public:
  jsonrpcEventChan(std::shared_ptr<lib::jsonrpc::Queue<std::string>> ch, lib::log::LoggerPtr l,
                   lib::jsonrpc::ClientSubscriptionPtr sub)
      : ch(std::move(ch)), l(std::move(l)), sub(std::move(sub)) {
    std::tie(done, fire_done) = lib::Context().WithCancel();
    std::tie(sub_ended, end_sub) = lib::Context().WithCancel();
  }
  // Close must come before the joins, as it is what makes the blocked threads finish. The last
  // reference must not be dropped inside the handler: the reading thread would then try to join
  // itself.
  ~jsonrpcEventChan() override {
    lib::IgnoreError(Close(), "closing never fails");
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
  }

  lib::Context Done() const override { return done; }

  void OnEvent(std::function<void(const Event&)> handler) override {
    // A channel is started once: the thread stays joinable until the destructor, so a later call
    // returns and its handler is ignored.
    if (reader_.joinable()) return;
    // The client subscription's end, turned into a context that the reading
    // thread waits on together with the event queue.
    waiter_ = std::thread([this] {
      guarded(*l, [this] {
        auto err = sub->Err().Pop();
        {
          std::lock_guard<std::mutex> lock(mu);
          if (err) end_err = *err;
        }
      });
      // Runs after end_err is stored, so a reader woken by it finds the cause, and outside
      // guarded, so an exception cannot leave the reader waiting.
      end_sub();
    });
    reader_ = std::thread([this, handler = std::move(handler)] {
      guarded(*l, [&] { read(handler); });
      // Also reached when the handler throws: that ends the reading, and the owner sees Done and
      // can subscribe anew. Without OnEvent nothing fires this context.
      fire_done();
    });
  }

  lib::Error Close() override {
    sub->Unsubscribe();
    ch->Close();
    return {};
  }

 private:
  void read(const std::function<void(const Event&)>& handler) {
    for (;;) {
      auto raw = ch->Pop(sub_ended);
      if (!raw) break;
      auto e = decodeEvent(*raw);
      if (!e) {
        l->Warnf("undecodable user event dropped: %v", e.error());
        continue;
      }
      handler(*e);
    }
    lib::Error err;
    {
      std::lock_guard<std::mutex> lock(mu);
      err = end_err;
    }
    l->Warnf("event channel closed %v", err);
  }

  std::shared_ptr<lib::jsonrpc::Queue<std::string>> ch;
  lib::log::LoggerPtr l;
  lib::jsonrpc::ClientSubscriptionPtr sub;
  lib::Context done;
  lib::CancelFunc fire_done;
  lib::Context sub_ended;
  lib::CancelFunc end_sub;
  std::mutex mu;
  lib::Error end_err;
  std::thread waiter_;
  std::thread reader_;
};

class userEventListener final : public UserEventListener {
 public:
  userEventListener(lib::log::LoggerPtr l, std::shared_ptr<lib::jsonrpc::Subscribable> rpc)
      : l(std::move(l)), rpcClient(std::move(rpc)) {}

  lib::Result<EventChanPtr> SubscribeUserEvents() override {
    // One value at a time: the client holds the rest in its own buffer.
    auto ch = std::make_shared<lib::jsonrpc::Queue<std::string>>(1);
    auto [ctx, cancel] = lib::Context().WithTimeout(kSubscribeTimeout);
    auto sub = rpcClient->SubscribeV2(ctx, "zelvo-user-assets", "event", ch, "subscribeEvents");
    // The context bounds only the subscribe call; the subscription goes on after it is cancelled.
    cancel();
    if (!sub) {
      l->Warnf("subscribe failed %v", sub.error());
      return lib::Fail(sub.error());
    }
    return EventChanPtr(std::make_shared<jsonrpcEventChan>(std::move(ch), l, std::move(*sub)));
  }

 private:
  lib::log::LoggerPtr l;
  std::shared_ptr<lib::jsonrpc::Subscribable> rpcClient;
};

class EventPubImpl final : public EventPub, public std::enable_shared_from_this<EventPubImpl> {
 public:
  EventPubImpl(std::shared_ptr<event::Publisher> bus, UserEventListenerPtr listener, EventPubOptions options)
      : l(lib::log::NewForSubModule("events/pub")),
        pubSub(std::move(bus)),
        userEventListener(std::move(listener)),
        options_(std::move(options)) {
    if (!options_.Sleeper) options_.Sleeper = lib::RealSleeper();
  }

  lib::Error Pub(const lib::Context&, std::string_view topic, const Payload& payload) override {
    auto data = payload.Encode();
    if (!data) {
      l->Warnf("Failed to marshal data: %v, topic: %v", data.error(), topic);
      return data.error();
    }
    auto id = lib::utils::NewUUID();
    if (!id) {
      l->Warnf("Failed to publish message: %v %v", topic, id.error());
      return id.error();
    }
    auto msg = event::NewMessage(std::move(*id), std::move(*data));
    msg->Metadata.emplace("topic", std::string(topic));
    if (auto err = pubSub->Publish(topic, {std::move(msg)})) {
      l->Warnf("Failed to publish message: %v %v", topic, err);
      return err;
    }
    return {};
  }

  void Start() {
    if (!options_.UserEventEnabled || !userEventListener) return;
    // The thread's copy keeps the publisher alive until the subscription loop returns, even if the
    // callers have dropped theirs.
    auto self = shared_from_this();
    lib::utils::SafeThread("user-event-subscription", [self] {
      self->runUserEventsSubscription();
      if (self->options_.OnStopped) self->options_.OnStopped();
    });
  }

 private:
  void runUserEventsSubscription() {
    const lib::Context& lifetime = options_.Lifetime;
    while (!lifetime.Done()) {
      // Set anew for each lost subscription, so the first retry after a drop waits 1 s again. The
      // subscribe attempt right after a drop is made without a wait.
      std::chrono::nanoseconds backoff = kFirstBackoff;
      EventChanPtr ch;
      for (;;) {
        auto r = userEventListener->SubscribeUserEvents();
        if (r) {
          ch = std::move(*r);
          break;
        }
        l->Warnf("subscribe user events failed, retry in %v: %v", backoff, r.error());
        if (!options_.Sleeper->Sleep(lifetime, backoff)) return;
        // The waits run 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to the maximum.
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      }
      l->Infof("tovel user-event subscription established");
      // The channel's threads are joined below, before this loop goes on.
      ch->OnEvent([this](const Event& e) { dispatchUserEvent(e); });
      waitEither(ch->Done(), lifetime);
      // Comes before the lifetime check so that the threads using this object are joined before
      // the loop returns and OnStopped runs.
      ch.reset();  // ends the subscription if still open and joins its threads
      if (lifetime.Done()) return;
      l->Warnf("tovel user-event subscription dropped, re-subscribing");
    }
  }

  void dispatchUserEvent(const Event& e) {
    std::string_view topic;
    if (e.Topic == "heart.check") {
      l->Debugf("received heart check event from tovel: %s", e.Topic);
      return;
    }
    if (e.Topic == "user.created")
      topic = event::models::kTopicUserCreated;
    else if (e.Topic == "user.updated")
      topic = event::models::kTopicUserUpdated;
    else if (e.Topic == "user.deleted")
      topic = event::models::kTopicUserDeleted;
    else {
      l->Infof("received unknown event from tovel, topic: %s", e.Topic);
      return;
    }
    l->Infof("received user event from tovel: %s", e.Topic);
    // The view of e.Data is good for the whole call, as Pub encodes before it returns. A failed
    // event is not retried.
    lib::IgnoreError(Pub(lib::Context::Background(), topic, Payload::RawJSON(e.Data)), "Pub has logged it");
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<event::Publisher> pubSub;
  UserEventListenerPtr userEventListener;
  EventPubOptions options_;
};

}  // namespace

UserEventListenerPtr NewUserEventListener(std::shared_ptr<lib::jsonrpc::Subscribable> rpc) {
  return std::make_shared<userEventListener>(lib::log::NewForSubModule("user_event_listener"), std::move(rpc));
}

EventPubPtr NewEventPub(std::shared_ptr<event::Publisher> bus, UserEventListenerPtr listener) {
  EventPubOptions options;
  options.UserEventEnabled = wrapper::prop::IsUserEventEnabled();
  return NewEventPub(std::move(bus), std::move(listener), std::move(options));
}

EventPubPtr NewEventPub(std::shared_ptr<event::Publisher> bus, UserEventListenerPtr listener, EventPubOptions options) {
  auto p = std::make_shared<EventPubImpl>(std::move(bus), std::move(listener), std::move(options));
  // Start calls shared_from_this, which works only once make_shared has returned, so the
  // constructor cannot do this.
  p->Start();
  return p;
}

}  // namespace event::pub
