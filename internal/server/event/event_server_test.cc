// The event server over the real bus: its route tables, the drop after the
// last retry, independent handlers of one topic, the throttle, forwarding to
// the hub and the way from a publication to a registered hub client.
#include "internal/server/event/event_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/halvex4/event_hub.h"
#include "internal/server/event/throttle.h"
#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "testing/fake_clock.h"
#include "testing/hub_client.h"
#include "testing/log_capture.h"
#include "testing/recorder.h"
#include "testing/watchdog.h"
#include "testing/ws_loopback.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace server::event {
namespace {

using namespace std::chrono_literals;
namespace models = ::event::models;
namespace hx = lib::halvex4;
using lib::records::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Seen = testing_support::Recorder;

// An access controller whose user-lifecycle entries only record; the six
// "user_deleted" ones as separate entries, the first failing on demand.
struct FakeAccess final : controller::event::AccessController {
  // Filled on the router's threads and read by the test thread, which uses WaitFor to wait for a
  // number of entries.
  Seen calls;
  // Atomic because the test changes it while handler threads may read it.
  std::atomic<bool> nfcFails{false};
  lib::Error OnAccessStart(const lib::Context&, const std::optional<JsonValue>&, const ::event::MessagePtr& m) override {
    // The message id goes into the record so that a test can tell which publication arrived.
    calls.Add("access_started/" + m->UUID);
    return {};
  }
  lib::Error OnBackupRestore(const lib::Context&, const std::optional<JsonValue>& v,
                             const ::event::MessagePtr&) override {
    // An empty optional is recorded as "absent", which keeps it apart from an empty object,
    // recorded as "{}".
    calls.Add(std::string("backup_restore/") + (v ? v->Dump() : "absent"));
    return {};
  }
  std::vector<models::TopicHandler> ProvideEventHandlers() override {
    std::vector<models::TopicHandler> out;
    auto rec = [this](std::string name, bool mayFail) {
      return [this, name, mayFail](const lib::Context&, const std::optional<JsonValue>&, const ::event::MessagePtr&) {
        // The call is recorded before it fails, so every attempt counts, retries included.
        calls.Add(name);
        return mayFail && nfcFails ? lib::NewError("card service down") : lib::Error();
      };
    };
    out.push_back({"user_created", models::NewH<JsonValue>("OnUserCreated", rec("created", false))});
    out.push_back({"user_updated", models::NewH<JsonValue>("OnUserUpdated", rec("updated", false))});
    // The six share a topic but not a name, since the router key is made of both and must be
    // unique.
    for (std::string n : {"Nfc", "Keyvane", "License", "Face", "PinCode", "Fingerprint"})
      out.push_back({"user_deleted", models::NewH<JsonValue>("OnUserDeleted" + n, rec("deleted" + n, n == "Nfc"))});
    return out;
  }
};

// A hub that records what the forward handler asks of it.
struct FakeHub final : pkg::halvex4::EventHub {
  // Mutable because the lookup that records into it is const.
  mutable Seen asked;
  Seen broadcast;
  lib::Result<pkg::halvex4::ClosedSignalPtr> AddNewWs(lib::halvex4::websocket::UpgradedConnPtr) override {
    return lib::Fail(lib::NewError("not here"));
  }
  void Run() override {}
  std::vector<pkg::halvex4::ClientPtr> GetTargetClients(const std::string& name) const override {
    asked.Add(name);
    // With no clients the forward handler stops here, so a test can see the lookup without a
    // message being built.
    return {};
  }
  void BroadcastToTargetClients(const hx::MessagePtr&, const std::string& name,
                                const std::vector<pkg::halvex4::ClientPtr>&) override {
    broadcast.Add(name);
  }
  void Broadcast(const hx::MessagePtr&, const std::string&) override {}
  lib::Error SendMessage(const hx::MessagePtr&, const std::string&) override { return lib::NewError("not implemented"); }
  pkg::halvex4::HubStats Stats() const override { return {}; }
};

class EventServerTest : public ::testing::Test {
 protected:
  // Also runs after a failed assertion. Without the join in Stop, destroying a running std::thread
  // would end the whole test program.
  void TearDown() override { Stop(); }

  void Start(bool userEvents, bool testMode = true, std::shared_ptr<pkg::halvex4::EventHub> hub = nullptr) {
    // Set before the server starts, because the property is read while routes are registered.
    props->Set(wrapper::prop::keys::kUserEventEnabled, wrapper::prop::Value(userEvents));
    EventServerOptions o;
    o.props = props;
    o.clock = clock;
    o.sleeper = sleeper;
    o.isTesting = [testMode] { return testMode; };
    o.closeTimeout = 5s;
    server = NewEventServer(bus, controller::event::EventControllers{access}, hub ? hub : fakeHub, o);
    // Run blocks until shutdown and so needs its own thread. It writes runErr, which may be read
    // only after the join.
    runner = std::thread([this] { runErr = server->Run({}); });
    // Registration ends with the last entry; wait for it.
    const size_t want = userEvents ? 41 : 33;
    // Waits about two seconds at least before giving up, and gives up silently: a missing handler
    // shows in the test's own checks.
    for (int i = 0; i < 2000 && server->HandlerNames().size() < want; ++i) std::this_thread::sleep_for(1ms);
  }

  // May be called twice: a test can stop early and TearDown then finds no server. Shutdown must
  // come before the join, because it is what makes Run return. It also closes the bus, so a test
  // that starts again needs a new one.
  void Stop() {
    if (!server) return;
    EXPECT_FALSE(server->Shutdown({}));
    if (runner.joinable()) runner.join();
    EXPECT_FALSE(runErr) << runErr.Text();
    server.reset();
  }

  std::string Publish(std::string_view topic, std::string payload) {
    // The counter is not reset by Start or Stop, so ids run id-1, id-2 and so on through one test.
    auto id = "id-" + std::to_string(++published);
    auto m = ::event::NewMessage(id, std::move(payload));
    m->Metadata["topic"] = std::string(topic);
    EXPECT_FALSE(bus->Publish(topic, {m}));
    return id;
  }

  // Declared first, so the capture is in place before the other members are built and is destroyed
  // after them.
  testing_support::LogCapture logs;
  std::shared_ptr<wrapper::prop::PropsImpl> props = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  // Uses clock in its initializer and therefore must stay declared below it.
  std::shared_ptr<testing_support::FakeSleeper> sleeper = std::make_shared<testing_support::FakeSleeper>(clock);
  ::event::PubSubPtr bus = ::event::NewGoChannelPubSub();
  std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
  std::shared_ptr<FakeHub> fakeHub = std::make_shared<FakeHub>();
  EventServerPtr server;
  std::thread runner;
  lib::Error runErr;
  int published = 0;
};

std::vector<std::string> DefaultNames() {
  std::vector<std::string> names;
  // These entries carry the empty handler's name, so nothing follows the dash.
  for (std::string_view t : models::InternalEvents) names.push_back(std::string(t) + "-");
  names.push_back("message_box_access_started-OnAccessStart");
  names.push_back("message_box_backup_restore-OnBackupRestore");
  return names;
}

TEST_F(EventServerTest, RouterHandlersWithAndWithoutUserEvents) {
  testing_support::Watchdog dog("tables", 30s);
  struct Case {
    bool userEvents;
    size_t count;
  } cases[] = {{false, 33}, {true, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userEvents);
    Start(c.userEvents);
    std::vector<std::string> want = DefaultNames();
    if (c.userEvents) {
      for (std::string n : {"user_created-OnUserCreated", "user_updated-OnUserUpdated"}) want.push_back(n);
      for (std::string n : {"Nfc", "Keyvane", "License", "Face", "PinCode", "Fingerprint"})
        want.push_back("user_deleted-OnUserDeleted" + n);
    }
    // The server lists names in byte order, while the expected ones were collected by group.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(server->HandlerNames().size(), c.count);
    EXPECT_EQ(server->HandlerNames(), want);
    Stop();
    // Stop closed the old bus, and the next round needs an open one to subscribe to.
    bus = ::event::NewGoChannelPubSub();
  }
  // Each of the two rounds logs 29 forwarded topics, 58 lines in all; bt_create and bt_delete have
  // no external name.
  EXPECT_EQ(logs.Count("is forwarded to HALVEX V4"), 2u * 29u);
  EXPECT_FALSE(logs.Has("Event bt_create is forwarded"));
  EXPECT_FALSE(logs.Has("Event bt_delete is forwarded"));
}

TEST_F(EventServerTest, WithoutUserEventsTheUserTopicsHaveNoSubscriber) {
  testing_support::Watchdog dog("no-user-events", 20s);
  Start(false);
  Publish("user_deleted", R"({"unique_id":"u-1"})");
  Publish("message_box_access_started", "{}");
  ASSERT_TRUE(access->calls.WaitFor(1));
  // The user_deleted message took id-1 and left no record. The second publication gives the test
  // something to wait for.
  EXPECT_THAT(access->calls.Items(), ElementsAre("access_started/id-2"));
}

TEST_F(EventServerTest, MessageBoxPayloadsAreDecodedAsAnyJsonValue) {
  testing_support::Watchdog dog("message-box", 20s);
  Start(false);
  Publish("message_box_backup_restore", R"({"SERVICE.USERS":{"state":"completed"}})");
  // A JSON null reaches the handler as an empty optional, hence "absent" in the expected list.
  Publish("message_box_backup_restore", "null");
  Publish("message_box_other_event", "{}");  // not subscribed: dropped by the bus
  ASSERT_TRUE(access->calls.WaitFor(2));
  EXPECT_THAT(access->calls.Items(),
              ElementsAre(R"(backup_restore/{"SERVICE.USERS":{"state":"completed"}})", "backup_restore/absent"));
}

// Six subscriptions of one topic: a failing one is retried and dropped on
// its own, the other five see the message once, the next message goes on.
TEST_F(EventServerTest, UserDeletedHandlersRetryAndDropOnTheirOwn) {
  testing_support::Watchdog dog("user-deleted", 20s);
  // Set before the start, so the very first card call fails already.
  access->nfcFails = true;
  Start(true);
  const std::string first = Publish("user_deleted", R"({"unique_id":"u-1"})");
  // 4 card calls and 5 others.
  ASSERT_TRUE(access->calls.WaitFor(9));
  // The drop is counted after the fourth call has returned, so having nine calls does not yet mean
  // that the counter has moved.
  for (int i = 0; i < 2000 && server->Dropped() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(access->calls.Count("deletedNfc"), 4u);
  for (std::string n : {"Keyvane", "License", "Face", "PinCode", "Fingerprint"})
    EXPECT_EQ(access->calls.Count("deleted" + n), 1u) << n;
  EXPECT_EQ(server->Dropped(), 1u);
  // Four calls give three retry lines; the last failure is logged as the drop instead.
  EXPECT_EQ(logs.Count("Error occurred, retrying err: card service down"), 3u);
  EXPECT_EQ(logs.Count("message dropped after 3 retries, topic: user_deleted, handler: user_deleted-OnUserDeletedNfc, "
                       "message id: " + first + " err: card service down"),
            1u);
  // Waits of 100 ms, none, none: the fake sleeper saw the one that is not zero.
  EXPECT_THAT(sleeper->Sleeps(), ElementsAre(std::chrono::nanoseconds(100ms)));

  access->nfcFails = false;
  Publish("user_deleted", R"({"unique_id":"u-2"})");
  // Nine calls from the first message and one from each of the six handlers now make 15.
  ASSERT_TRUE(access->calls.WaitFor(15));
  EXPECT_EQ(access->calls.Count("deletedNfc"), 5u);
  EXPECT_EQ(server->Dropped(), 1u);
}

// A handler that throws is retried like a failing one and the server goes on.
TEST_F(EventServerTest, ACrashingHandlerIsRetriedThenDropped) {
  testing_support::Watchdog dog("crash", 20s);
  Start(false);
  // The handler captures this local by reference, so the server must be stopped before the test
  // returns.
  Seen calls;
  auto handler = models::NewH<JsonValue>("Crashing", [&](const lib::Context&, const std::optional<JsonValue>& v,
                                                         const ::event::MessagePtr& m) -> lib::Error {
    calls.Add(m->UUID);
    // Thrown on purpose instead of returned: Recoverer has to turn it into an error before retry
    // can act on it.
    if (v && v->is_object() && v->Find("crash")) throw std::runtime_error("nil pointer");
    return {};
  });
  auto unsub = server->Sub({}, "probe", handler);
  ASSERT_TRUE(unsub);
  // Sub on a running router only adds the handler; Reload starts it, and until then it would
  // receive nothing.
  ASSERT_FALSE(server->Reload({}));
  const std::string a = Publish("probe", R"({"crash":true})");
  const std::string b = Publish("probe", R"({"fine":true})");
  ASSERT_TRUE(calls.WaitFor(5));
  // Message a uses up its first call and three retries before b is handled, so one handler keeps
  // the order of its topic.
  EXPECT_THAT(calls.Items(), ElementsAre(a, a, a, a, b));
  EXPECT_EQ(logs.Count("err: panic occurred: nil pointer"), 4u) << "three retries and the drop";
  EXPECT_EQ(server->Dropped(), 1u);

  // A payload that is not JSON fails to decode the same way.
  Publish("probe", "not json");
  ASSERT_TRUE(calls.WaitFor(5));
  // Decoding fails before the function is reached, so no call is recorded and the drop counter is
  // the only sign to wait for.
  for (int i = 0; i < 2000 && server->Dropped() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->Dropped(), 2u);
  EXPECT_EQ(calls.Items().size(), 5u) << "the function never ran";

  // Unsubscribed, the topic has no subscriber left: the bus drops the next one.
  ASSERT_FALSE((*unsub)({}));
  EXPECT_THAT(server->HandlerNames(), ::testing::Not(::testing::Contains("probe-Crashing")));
  const std::string d = Publish("probe", R"({"fine":true})");
  // Checked without waiting, so this relies on the bus logging the drop before Publish returns.
  EXPECT_TRUE(logs.Has("No subscribers to send message fields: map[message_uuid:" + d + " topic:probe]"));
  EXPECT_EQ(calls.Items().size(), 5u);
  Stop();  // the handler refers to this test's locals
}

TEST_F(EventServerTest, ThrottleSpacesCallsExceptInTestMode) {
  testing_support::Watchdog dog("throttle", 20s);
  for (bool testMode : {true, false}) {
    SCOPED_TRACE(testMode);
    // A new sleeper starts with an empty list, so each round sees only its own waits.
    sleeper = std::make_shared<testing_support::FakeSleeper>(clock);
    Start(false, testMode);
    for (int i = 0; i < 10; ++i) Publish("message_box_access_started", "{}");
    ASSERT_TRUE(access->calls.WaitFor(10));
    if (testMode) {
      EXPECT_THAT(sleeper->Sleeps(), IsEmpty());
    } else {
      // One tick each, the first included.
      EXPECT_EQ(sleeper->Sleeps().size(), 10u);
      for (auto s : sleeper->Sleeps()) EXPECT_EQ(s, kThrottlePeriod);
    }
    Stop();
    bus = ::event::NewGoChannelPubSub();
    // Cleared so that WaitFor(10) in the second round counts ten new calls and does not return at
    // once on the old ones.
    access->calls.Clear();
  }
}

// Retry wraps the throttle: each of the four calls of a failing message
// waits for a tick of its own, the first retry after its 100 ms as well.
TEST_F(EventServerTest, EveryRetryWaitsForATickOfItsOwn) {
  testing_support::Watchdog dog("retry-throttle", 20s);
  // Outside test mode the real throttle is installed in place of the no-op middleware.
  Start(false, /*testMode=*/false);
  Seen calls;
  auto handler = models::NewH<JsonValue>(
      "Failing", [&](const lib::Context&, const std::optional<JsonValue>&, const ::event::MessagePtr& m) {
        calls.Add(m->UUID);
        return lib::NewError("card service down");
      });
  auto unsub = server->Sub({}, "probe", handler);
  ASSERT_TRUE(unsub);
  ASSERT_FALSE(server->Reload({}));
  Publish("probe", "{}");
  ASSERT_TRUE(calls.WaitFor(4));
  for (int i = 0; i < 2000 && server->Dropped() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->Dropped(), 1u);
  // The tick, 100 ms, the rest of the next tick, then a tick before each of
  // the two retries that follow at once.
  EXPECT_THAT(sleeper->Sleeps(), ElementsAre(kThrottlePeriod, std::chrono::nanoseconds(100ms),
                                             kThrottlePeriod - std::chrono::nanoseconds(100ms), kThrottlePeriod,
                                             kThrottlePeriod));
  Stop();  // the handler refers to this test's locals
}

TEST_F(EventServerTest, NothingIsBuiltForATopicWithoutClients) {
  testing_support::Watchdog dog("forward", 20s);
  Start(false);
  // This topic has no external name, so the hub is not asked about it and only two lookups are
  // expected below.
  Publish("bt_create", "{}");
  Publish("nfc_create", R"({"unique_id":"n-1"})");
  Publish("nfc_delete", "{}");
  ASSERT_TRUE(fakeHub->asked.WaitFor(2));
  // The message log is the only trace of bt_create, and it shows that the message was consumed
  // even though it was not forwarded.
  for (int i = 0; i < 2000 && logs.Count("received message: id-1, topic: bt_create") == 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.Count("received message: id-1, topic: bt_create"), 1u);
  auto asked = fakeHub->asked.Items();
  // The two topics have separate handlers, so their lookups may come in either order.
  std::sort(asked.begin(), asked.end());
  EXPECT_THAT(asked, ElementsAre("user_radidi.nfc.create", "user_radidi.nfc.delete"));
  EXPECT_THAT(fakeHub->broadcast.Items(), IsEmpty());
  // The handler logs this line only after it has found clients and built a message.
  EXPECT_FALSE(logs.Has("forward event"));
}

TEST(EventHandlersAppend, ChainsOntoEarlierEntriesOnly) {
  std::vector<std::string> calls;
  // Makes a handler that records its name and then fails if asked to, so the record shows how far
  // a chain got.
  auto h = [&calls](std::string name, bool fail = false) {
    return models::NewH<JsonValue>(name, [&calls, name, fail](const lib::Context&, const std::optional<JsonValue>&,
                                                             const ::event::MessagePtr&) {
      calls.push_back(name);
      return fail ? lib::NewError(name + " failed") : lib::Error();
    });
  };
  eventHandlers hs;
  hs.Append({{"a", h("a1")}, {"b", h("b1")}});
  // Here a2 joins the existing a entry, while c1 and c2 both find no earlier c and become two
  // entries.
  hs.Append({{"a", h("a2", true)}, {"c", h("c1")}, {"c", h("c2")}});
  hs.Append({{"a", h("a3")}, {"c", h("c3")}});

  std::vector<std::string> topics, names;
  for (const auto& e : hs.entries) {
    topics.push_back(e.Topic);
    names.push_back(e.Handler->HandlerFunc().Name);
  }
  // The c entries of one call stay separate; the later c3 joins the first of them.
  EXPECT_THAT(topics, ElementsAre("a", "b", "c", "c"));
  // A chained entry goes by the name of its first handler, so a2, a3 and c3 do not appear.
  EXPECT_THAT(names, ElementsAre("a1", "b1", "c1", "c2"));

  auto msg = ::event::NewMessage("m", "{}");
  // The chain is a1, a2, a3; a2 fails, so a3 is not called and a2's error is returned.
  lib::Error err = hs.entries[0].Handler->HandlerFunc().Func(msg);
  EXPECT_EQ(err.Text(), "a2 failed");
  EXPECT_THAT(calls, ElementsAre("a1", "a2")) << "a chain stops at its first error";
  calls.clear();
  // Entry 2 runs c1 and then the chained c3, entry 3 runs c2 alone, which gives the order c1, c3,
  // c2.
  EXPECT_FALSE(hs.entries[2].Handler->HandlerFunc().Func(msg));
  EXPECT_FALSE(hs.entries[3].Handler->HandlerFunc().Func(msg));
  EXPECT_THAT(calls, ElementsAre("c1", "c3", "c2"));
}

TEST(DefaultEventsHandlers, ThirtyOneEntriesTwentyNineForwarded) {
  testing_support::LogCapture logs;
  auto hub = std::make_shared<FakeHub>();
  auto l = lib::log::NewForSubModule("events/EventServer");
  eventHandlers hs = defaultEventsHandlers(hub, l);
  ASSERT_EQ(hs.entries.size(), 31u);
  auto msg = ::event::NewMessage("m", "{}");
  for (const auto& e : hs.entries) {
    EXPECT_EQ(e.Handler->HandlerFunc().Name, "") << "a chained entry keeps the empty handler's name";
    // The fake hub has no clients, so forwarding ends early and without an error for every topic.
    EXPECT_FALSE(e.Handler->HandlerFunc().Func(msg));
  }
  auto asked = hub->asked.Items();
  EXPECT_EQ(asked.size(), 29u);
  // A set as large as the list proves that no two topics share an external name.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 29u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const auto& name : asked) EXPECT_EQ(name.rfind("user_radidi.", 0), 0u) << name;
  EXPECT_EQ(halvexV4ForwardHandler(hub, "user_radidi.nfc.create", l)->HandlerFunc().Name,
            "halvexV4ForwardHandler-user_radidi.nfc.create");
}

// ---- from a publication to a registered hub client

TEST_F(EventServerTest, PubReachesARegisteredHubClientAndFailsAfterShutdown) {
  testing_support::Watchdog dog("end-to-end", 30s);
  // The real hub takes the place of the fake one, so the event crosses an actual websocket
  // connection.
  auto hub = pkg::halvex4::NewHub();
  testing_support::WsServer ws([hub](testing_support::UpgradedConnPtr c) {
    auto closed = hub->AddNewWs(c);
    if (!closed) return c->Close();
    (*closed)->Wait();
  });
  // The connection is started by hand further down, once the inbox is listening, so that no early
  // message is missed.
  auto conn = testing_support::DialHub(ws.Port(), {.StartImmediately = false});
  ASSERT_TRUE(conn);
  auto inbox = std::make_shared<testing_support::EventInbox>();
  testing_support::EventInbox::Listen(inbox, *conn);
  (*conn)->Start();
  auto [ctx, cancel] = lib::Context().WithTimeout(5s);
  // The client registers before the publication, since the forward handler sends only to clients
  // known at that moment.
  ASSERT_TRUE(testing_support::Register(*conn, {"user_radidi.nfc.create"}, "door-app", ctx));
  cancel();

  Start(false, true, hub);
  auto pub = ::event::pub::NewEventPub(bus, nullptr);
  const std::string payload = R"({"unique_id":"n-1","card_number":"04A1B2C3","status":"pending"})";
  ASSERT_FALSE(pub->Pub({}, "nfc_create", ::event::pub::Payload::RawJSON(payload)));
  ASSERT_FALSE(pub->Pub({}, "bt_create", ::event::pub::Payload::RawJSON("{}")));

  auto ev = inbox->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->GetHeader().MustGetType(), "event");
  EXPECT_EQ(ev->GetHeader().MustGetString("name"), "user_radidi.nfc.create");
  std::string body;
  ASSERT_FALSE(ev->Unmarshal(&body));
  auto got = lib::records::ParseJSON(body);
  ASSERT_TRUE(got) << body;
  // Both sides are parsed before the comparison, so differences in spacing do not matter.
  EXPECT_EQ(*got, *lib::records::ParseJSON(payload));
  // Proving that nothing comes takes a fixed wait; 200 ms keeps the test short.
  EXPECT_EQ(inbox->Next(200ms), nullptr) << "bt_create is never forwarded";
  EXPECT_TRUE(logs.Has("forward event user_radidi.nfc.create to halvex4"));

  Stop();
  // Shutdown closed the bus that the publisher still holds, so its error comes back from Pub.
  lib::Error err = pub->Pub({}, "nfc_create", ::event::pub::Payload::RawJSON(payload));
  EXPECT_EQ(err.Text(), "Pub/Sub closed");
  lib::IgnoreError((*conn)->Close(), "test end");
}

TEST_F(EventServerTest, ShutdownBeforeRunLeavesRunNothingToDo) {
  testing_support::Watchdog dog("early-shutdown", 20s);
  EventServerOptions o;
  o.props = props;
  o.isTesting = [] { return true; };
  // The server is a local, not the fixture's member, so Stop in TearDown has nothing to do.
  auto s = NewEventServer(bus, controller::event::EventControllers{access}, fakeHub, o);
  EXPECT_EQ(s->Name(), "EventServer");
  EXPECT_FALSE(s->Shutdown({}));
  // Run is called on the test's own thread: it has to return at once without an error, where a
  // normal start would block.
  EXPECT_FALSE(s->Run({}));
  EXPECT_TRUE(s->HandlerNames().empty());
  // Shutdown closes the bus even though no router was ever made.
  EXPECT_EQ(bus->Publish("nfc_create", {::event::NewMessage("x", "{}")}).Text(), "Pub/Sub closed");
}

}  // namespace
}  // namespace server::event
