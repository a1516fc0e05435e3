#include "internal/event/pub/pub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/event/message.h"
#include "internal/event/pubsub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/service/tovel_rpc_service/reconnect_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_tovel.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace event::pub {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTovel;
namespace trs = service::tovel_rpc_service;

SubscriptionPtr Sub(PubSub& bus, std::string_view topic) {
  auto s = bus.Subscribe(lib::Context(), topic);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// The next message within the limit, answered; null when none came (the
// subscription is closed then).
MessagePtr Take(const SubscriptionPtr& s, std::chrono::milliseconds limit = 5s) {
  std::promise<MessagePtr> next;
  auto got = next.get_future();
  std::thread t([&] { next.set_value(s->Next()); });
  if (got.wait_for(limit) != std::future_status::ready) s->Close();
  t.join();
  auto m = got.get();
  if (m) m->Ack();
  return m;
}

struct Failing {
  lib::Result<std::string> MarshalJSON() const { return lib::Fail(lib::NewError("json: unsupported value: NaN")); }
};

EventPubPtr NewPub(const PubSubPtr& bus) { return NewEventPub(bus, nullptr, EventPubOptions{}); }

TEST(EventPub, PublishesJSONWithAFreshIdAndTheTopic) {
  auto bus = NewGoChannelPubSub();
  auto pub = NewPub(bus);
  auto s = Sub(*bus, "data_changed");
  model::bo::event_bo::DataChangedEvent ev{1700000000, ""};
  ASSERT_FALSE(pub->Pub(lib::Context(), "data_changed", ev));
  ASSERT_FALSE(pub->Pub(lib::Context(), "data_changed", ev));
  auto a = Take(s), b = Take(s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Payload, R"({"timestamp":1700000000,"reason":""})");
  EXPECT_EQ(b->Payload, a->Payload);
  EXPECT_EQ(a->Metadata, (MessageMetadata{{"topic", "data_changed"}}));
  EXPECT_EQ(b->Metadata.at("topic"), "data_changed");
  EXPECT_EQ(a->UUID.size(), 36u);
  EXPECT_NE(a->UUID, b->UUID);
  // The caller's context does not travel with the message.
  EXPECT_FALSE(a->Context().Done());
}

TEST(EventPub, RawPayloadsAreCompactedAndCheckedFirst) {
  testing_support::LogCapture logs;
  auto bus = NewGoChannelPubSub();
  auto pub = NewPub(bus);
  auto s = Sub(*bus, "message_box_backup_restore");
  const struct {
    std::string raw, want;  // want empty: refused
  } cases[] = {
      {R"( { "SERVICE.USERS" : { "percentage" : 100, "state" : "completed" } } )",
       R"({"SERVICE.USERS":{"percentage":100,"state":"completed"}})"},
      {R"([1, 2.50, "a b", null, true])", R"([1,2.50,"a b",null,true])"},
      {"\"<tag>&\"", R"("\u003ctag\u003e\u0026")"},
      {"null", "null"},
      {"", ""},
      {"{", ""},
      {R"({"a":1} {"b":2})", ""},
  };
  for (const auto& c : cases) {
    logs.Clear();
    auto err = pub->Pub(lib::Context(), "message_box_backup_restore", Payload::RawJSON(c.raw));
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.raw;
      EXPECT_TRUE(logs.Has("Failed to marshal data: ")) << c.raw;
      EXPECT_TRUE(logs.Has(", topic: message_box_backup_restore")) << c.raw;
      continue;
    }
    ASSERT_FALSE(err) << c.raw << ": " << err.Text();
    auto m = Take(s);
    ASSERT_TRUE(m) << c.raw;
    EXPECT_EQ(m->Payload, c.want);
  }
  // The refused ones never reached the bus.
  EXPECT_EQ(Take(s, 20ms), nullptr);
}

TEST(EventPub, EncodingAndPublishingFailuresAreLoggedAndReturned) {
  testing_support::LogCapture logs;
  auto bus = NewGoChannelPubSub();
  auto pub = NewPub(bus);
  auto err = pub->Pub(lib::Context(), "nfc_create", Failing{});
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
  EXPECT_TRUE(logs.Has("Failed to marshal data: json: unsupported value: NaN, topic: nfc_create"));

  // Nobody listening is no failure.
  EXPECT_FALSE(pub->Pub(lib::Context(), "message_box_something_else", Payload::RawJSON("{}")));

  ASSERT_FALSE(bus->Close());
  err = pub->Pub(lib::Context(), "nfc_create", Payload::RawJSON("{}"));
  EXPECT_EQ(err.Text(), "Pub/Sub closed");
  EXPECT_TRUE(logs.Has("Failed to publish message: nfc_create Pub/Sub closed"));
}

// Records each back-off wait. Unheld it returns at once; held, each wait
// lasts until the test releases it (or the context ends), so the test decides
// what happens during which wait.
class SteppedSleeper final : public lib::Sleeper {
 public:
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    const size_t mine = sleeps_.size();
    cv_.notify_all();
    while (held_ && released_ < mine) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, 2ms);
    }
    return !ctx.Done();
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // True once the n-th wait has begun.
  bool WaitSleeping(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
  }
  // Ends the oldest wait not yet released.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool held_ = false;
  size_t released_ = 0;
};

// The connecting thread's waits: a couple of milliseconds each.
class ShortSleeper final : public lib::Sleeper {
 public:
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds) override { return !ctx.WaitFor(2ms); }
};

// The directory, the shared connection to it, the bus and the publisher
// with user events on; the subscription thread ends with the fixture.
class UserEvents : public ::testing::Test {
 protected:
  void Start(bool enabled, std::chrono::milliseconds init_wait = 2s) {
    trs::TovelRpcOptions o;
    o.Address = tovel.Path();
    o.InitWait = init_wait;
    o.CallTimeout = 2s;
    o.HealthInterval = 60s;
    o.Sleeper = std::make_shared<ShortSleeper>();
    o.Lifetime = lifetime;
    o.Output = [](std::string_view) {};
    rpc = trs::DialWithDefaultHealthCheck(nullptr, o);
    EventPubOptions po;
    po.UserEventEnabled = enabled;
    po.Sleeper = sleeper;
    po.Lifetime = lifetime;
    po.OnStopped = [this] { stopped.set_value(); };
    started = enabled;
    pub = NewEventPub(bus, NewUserEventListener(rpc), po);
  }
  // The subscription thread has ended before the directory goes away.
  void TearDown() override {
    end();
    if (started) { EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready); }
  }

  // Waits until a call through the shared connection goes through.
  bool WaitConnected() {
    for (int i = 0; i < 1000; ++i) {
      bool healthy = false;
      if (!rpc->CallWithTimeOut(lib::Context(), lib::jsonrpc::Into(healthy), "default_healthCheck")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testing_support::LogCapture logs;
  FakeTovel tovel;
  PubSubPtr bus = NewGoChannelPubSub();
  std::shared_ptr<SteppedSleeper> sleeper = std::make_shared<SteppedSleeper>();
  lib::Context lifetime;
  lib::CancelFunc end;
  bool started = false;
  std::promise<void> stopped;
  trs::ReconnectAbleJsonRpcClientPtr rpc;
  EventPubPtr pub;

  UserEvents() { std::tie(lifetime, end) = lib::Context().WithCancel(); }
};

TEST_F(UserEvents, DirectoryEventsArePublishedWithTheirDataAfterCompaction) {
  testing_support::Watchdog dog("UserEvents.DirectoryEventsArePublished", 20s);
  auto created = Sub(*bus, "user_created");
  auto updated = Sub(*bus, "user_updated");
  auto deleted = Sub(*bus, "user_deleted");
  Start(true);
  ASSERT_TRUE(tovel.WaitSubscribed(1));
  auto m = tovel.Last("event_subscribe");
  EXPECT_EQ(m.ClientName, "zelvo-user-assets");
  EXPECT_EQ(m.Params, R"(["subscribeEvents"])");

  ASSERT_EQ(tovel.PushEvent(R"({"topic":"heart.check","data":null})"), 1u);
  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user.renamed","data":{"unique_id":"u0"}})"), 1u);
  ASSERT_EQ(tovel.PushEvent(R"({"data": { "unique_id" : "u1", "full_name" : "A <B>" }, "topic":"user.created"})"), 1u);
  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user.updated","data":[{"unique_id":"u1","status":"ACTIVE"}, {"unique_id":"u1","status":"DEACTIVATED"}]})"), 1u);
  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user.deleted","data":{"unique_id":"u1","n":1.50e3}})"), 1u);

  auto c = Take(created);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Payload, R"({"unique_id":"u1","full_name":"A \u003cB\u003e"})");
  EXPECT_EQ(c->Metadata.at("topic"), "user_created");
  auto u = Take(updated);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Payload, R"([{"unique_id":"u1","status":"ACTIVE"},{"unique_id":"u1","status":"DEACTIVATED"}])");
  auto d = Take(deleted);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Payload, R"({"unique_id":"u1","n":1.50e3})");
  // Events are handled in arrival order, so the first two were handled
  // before these: they published nothing.
  EXPECT_TRUE(logs.Has("received heart check event from tovel: heart.check"));
  EXPECT_TRUE(logs.Has("received unknown event from tovel, topic: user.renamed"));
  EXPECT_EQ(logs.Count("received user event from tovel: "), 3u);
  EXPECT_EQ(Take(created, 20ms), nullptr);
  EXPECT_EQ(Take(deleted, 20ms), nullptr);
  EXPECT_TRUE(logs.Has("tovel user-event subscription established"));
}

TEST_F(UserEvents, EventWithoutDataIsNotPublished) {
  testing_support::Watchdog dog("UserEvents.EventWithoutData", 20s);
  auto deleted = Sub(*bus, "user_deleted");
  Start(true);
  ASSERT_TRUE(tovel.WaitSubscribed(1));
  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user.deleted"})"), 1u);
  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user.deleted","data":{"unique_id":"u2"}})"), 1u);
  auto d = Take(deleted);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Payload, R"({"unique_id":"u2"})");
  EXPECT_TRUE(logs.Has("Failed to marshal data: "));
}

TEST_F(UserEvents, DisabledMeansNoSubscription) {
  Start(false);
  // A call that does go through shows the connection is up.
  bool healthy = false;
  lib::IgnoreError(rpc->CallWithTimeOut(lib::Context(), lib::jsonrpc::Into(healthy), "default_healthCheck"),
                   "only its arrival matters");
  ASSERT_TRUE(tovel.WaitCount("default_healthCheck", 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tovel.Count("event_subscribe"), 0u);
  EXPECT_TRUE(sleeper->Sleeps().empty());
}

// The test holds each back-off wait: the directory comes back during the
// seventh, so the waits seen are exactly the schedule; a directory that goes
// away again makes the next subscription fail, and its wait starts over.
TEST_F(UserEvents, BacksOffWhileTheDirectoryIsDownAndReopensADroppedSubscription) {
  testing_support::Watchdog dog("UserEvents.BacksOff", 60s);
  tovel.Stop();
  auto deleted = Sub(*bus, "user_deleted");
  sleeper->Hold();
  Start(true, 20ms);
  const std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(sleeper->WaitSleeping(i + 1)) << "wait " << i + 1;
    if (i + 1 == want.size()) {
      tovel.Restart();
      ASSERT_TRUE(WaitConnected());
    }
    sleeper->Release();
  }
  ASSERT_TRUE(tovel.WaitSubscribed(1, 10s));
  EXPECT_EQ(sleeper->Sleeps(), want);
  EXPECT_TRUE(logs.Has("subscribe user events failed, retry in 1s: "));
  EXPECT_TRUE(logs.Has("subscribe user events failed, retry in 30s: "));

  // The directory goes away: the subscription ends, subscribing again fails
  // and waits the first step of the schedule again.
  tovel.Stop();
  ASSERT_TRUE(sleeper->WaitSleeping(want.size() + 1));
  EXPECT_EQ(sleeper->Sleeps().back(), 1s);
  EXPECT_TRUE(logs.Has("tovel user-event subscription dropped, re-subscribing"));
  EXPECT_TRUE(logs.Has("event channel closed "));
  tovel.Restart();
  ASSERT_TRUE(WaitConnected());
  sleeper->Release();
  ASSERT_TRUE(tovel.WaitSubscribed(2, 10s));
  EXPECT_EQ(sleeper->Sleeps().size(), want.size() + 1);

  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user.deleted","data":{"unique_id":"u3"}})"), 1u);
  auto d = Take(deleted);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Payload, R"({"unique_id":"u3"})");
}

}  // namespace
}  // namespace event::pub
