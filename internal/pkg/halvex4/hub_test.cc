#include "internal/pkg/halvex4/event_hub.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "testing/hub_client.h"
#include "testing/watchdog.h"
#include "testing/ws_loopback.h"

namespace {

namespace hx = lib::halvex4;
using lib::halvex4::websocket::UpgradedConn;
using lib::halvex4::websocket::UpgradedConnPtr;
using lib::quarn::Value;
using pkg::halvex4::HubOptions;
using namespace std::chrono_literals;

using Inbox = testing_support::EventInbox;

// Threads of this process that run a client's send loop (by the name the hub
// gives them).
int SendLoopThreadsNow() {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "halvex4/client") ++n;
  }
  return n;
}

// A joined thread leaves /proc/self/task a moment after the join returns (the
// kernel wakes the joiner before it reaps the task), longer on a loaded
// machine: wait a little for the count to settle on what is expected.
int SendLoopThreads(int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n = SendLoopThreadsNow();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = SendLoopThreadsNow();
  }
  return n;
}

// A hub behind a loopback websocket server; each connection's handler waits
// for the hub to report it closed, as the HTTP front does.
class HubTest : public ::testing::Test {
 protected:
  void Start(HubOptions o = {}, testing_support::WsPeerOptions ws = {}) {
    hub_ = pkg::halvex4::NewHub(std::move(o));
    server_ = std::make_unique<testing_support::WsServer>(
        [this](UpgradedConnPtr c) {
          auto closed = hub_->AddNewWs(c);
          if (!closed) {
            c->Close();
            return;
          }
          // The callback may run after this handler returns: it holds its counter.
          (*closed)->OnFired([fired = fired_] { ++*fired; });
          (*closed)->Wait();
          ++released_;
        },
        ws);
  }
  void TearDown() override { server_.reset(); }

  hx::ConnPtr Dial() {
    auto c = testing_support::DialHub(server_->Port(), {.StartImmediately = false});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  hx::MessagePtr Register(const hx::ConnPtr& c, std::vector<std::string> channels, std::string name,
                          std::string id = "") {
    lib::Context ctx;
    if (!id.empty()) ctx = ctx.WithValue(hx::kRequestIdKey, id);
    auto [tctx, cancel] = ctx.WithTimeout(5s);
    auto r = testing_support::Register(c, channels, name, tctx);
    cancel();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }

  void Forward(const std::string& name, const std::string& payload) {
    auto m = hx::NewEventMessage(name, Value::JSONText(payload), true);
    ASSERT_TRUE(m);
    auto targets = hub_->GetTargetClients(name);
    if (!targets.empty()) hub_->BroadcastToTargetClients(*m, name, targets);
  }

  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  pkg::halvex4::EventHubPtr hub_;
  std::unique_ptr<testing_support::WsServer> server_;
  std::shared_ptr<std::atomic<int>> fired_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> released_{0};
};

TEST_F(HubTest, RegisterReplyAndDeliveryByExternalName) {
  testing_support::Watchdog dog("register", 30s);
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto inbox = std::make_shared<Inbox>();
  Inbox::Listen(inbox, c);
  c->Start();
  // Sent right after the handshake.
  auto reply = Register(c, {"user_radidi.nfc.create", "nfc_create"}, "app-1", "header-id");
  ASSERT_TRUE(reply);
  hx::Header h = reply->GetHeader();
  EXPECT_EQ(h.MustGetType(), "response");
  EXPECT_EQ(h.MustGetId(), "header-id");  // not the body's req_id
  EXPECT_EQ(h.MustGetInt("errorCode"), 0);
  EXPECT_EQ(h.MustGetString("error"), "success");
  boost::json::value body;
  ASSERT_FALSE(reply->Unmarshal(&body));
  EXPECT_EQ(body, boost::json::parse(R"({"client_name":"app-1"})"));

  Forward("user_radidi.nfc.create", R"({"card":1})");
  auto ev = inbox->Next();
  ASSERT_TRUE(ev);
  hx::Header eh = ev->GetHeader();
  EXPECT_EQ(eh.MustGetType(), "event");
  EXPECT_EQ(eh.MustGetString("name"), "user_radidi.nfc.create");
  EXPECT_EQ(eh.MustGetId().size(), 36u);
  EXPECT_EQ(eh.MustGetInt("timestamp") % 1000, 0);
  EXPECT_TRUE(ev->UseCompression());
  ASSERT_FALSE(ev->Unmarshal(&body));
  EXPECT_EQ(body, boost::json::parse(R"({"card":1})"));

  // Other names reach nobody; the client's name is what it registered.
  Forward("user_radidi.nfc.delete", "{}");
  EXPECT_EQ(inbox->Next(100ms), nullptr);
  ASSERT_EQ(hub_->GetTargetClients("user_radidi.nfc.create").size(), 1u);
  EXPECT_EQ(hub_->GetTargetClients("user_radidi.nfc.create")[0]->Name(), "app-1");
  EXPECT_EQ(hub_->SendMessage(ev, "x").Text(), "not implemented");
  IgnoreError(c->Close(), "test end");
}

TEST_F(HubTest, ClientsAndRegistrations) {
  testing_support::Watchdog dog("clients", 30s);
  Start();
  auto a = Dial(), b = Dial(), silent = Dial();
  ASSERT_TRUE(a && b && silent);
  auto ia = std::make_shared<Inbox>(), ib = std::make_shared<Inbox>(), is = std::make_shared<Inbox>();
  Inbox::Listen(ia, a);
  Inbox::Listen(ib, b);
  Inbox::Listen(is, silent);
  a->Start();
  b->Start();
  silent->Start();
  ASSERT_TRUE(Register(a, {"A"}, "first"));
  ASSERT_TRUE(Register(a, {"B"}, "second"));  // adds B, renames
  ASSERT_TRUE(Register(b, {"A"}, "other"));

  Forward("A", R"({"n":1})");
  Forward("B", R"({"n":2})");
  auto a1 = ia->Next(), a2 = ia->Next(), b1 = ib->Next();
  ASSERT_TRUE(a1 && a2 && b1);
  // Handlers run concurrently, so the two may come in either order.
  std::set<std::string> names{a1->GetHeader().MustGetString("name"), a2->GetHeader().MustGetString("name")};
  EXPECT_EQ(names, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(b1->GetHeader().MustGetString("name"), "A");
  // Each copy of one event has its own id.
  EXPECT_NE(a1->GetHeader().MustGetId(), b1->GetHeader().MustGetId());
  EXPECT_EQ(ib->Next(100ms), nullptr);
  EXPECT_EQ(is->Size(), 0u);
  auto named = hub_->GetTargetClients("B");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]->Name(), "second");

  // A client that leaves is unregistered and its handler released once.
  ASSERT_FALSE(b->Close());
  ASSERT_TRUE(WaitFor([&] { return hub_->GetTargetClients("A").size() == 1; }));
  // The signal's callbacks run after its waiters wake.
  ASSERT_TRUE(WaitFor([&] { return released_ == 1 && *fired_ == 1; }));
  Forward("A", R"({"n":3})");
  ASSERT_TRUE(ia->Next());
  IgnoreError(a->Close(), "test end");
  IgnoreError(silent->Close(), "test end");
  ASSERT_TRUE(WaitFor([&] { return released_ == 3 && *fired_ == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*fired_, 3);  // once each
}

// A client that stops reading is ended once its queue is full or a write
// passes its deadline; another client keeps receiving all the while.
TEST_F(HubTest, StalledClientIsEnded) {
  struct Case {
    const char* what;
    HubOptions options;
    bool late;
  };
  const Case cases[] = {
      {"queue full", {.sendQueue = 2, .writeTimeout = 10s}, false},
      // The healthy client has the same deadline: it must hold under a loaded test run.
      {"late write", {.sendQueue = 256, .writeTimeout = 1s}, true},
  };
  std::mt19937 rng(7);
  std::string noise(128 * 1024, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    testing_support::Watchdog dog(tc.what, 60s);
    Start(tc.options, {.sendBuffer = 4096, .receiveBuffer = 4096});
    auto healthy = Dial();
    ASSERT_TRUE(healthy);
    auto inbox = std::make_shared<Inbox>();
    Inbox::Listen(inbox, healthy);
    healthy->Start();
    ASSERT_TRUE(Register(healthy, {"E"}, "healthy"));

    // The stalled one registers with frames of its own and never reads again.
    auto stalled = testing_support::DialWs(server_->Port(), {.receiveBuffer = 4096});
    ASSERT_TRUE(stalled);
    auto req = hx::NewRequestMessage("register", Value::JSONText(R"({"channels":["E"],"client_name":"stalled"})"), false);
    ASSERT_TRUE(req);
    auto frames = testing_support::EncodeFrames(*req);
    ASSERT_TRUE(frames);
    ASSERT_FALSE((*stalled)->WriteBinary(*frames, UpgradedConn::Deadline::max()));
    ASSERT_TRUE(WaitFor([&] { return hub_->GetTargetClients("E").size() == 2; }));

    auto ev = hx::NewEventMessage("E", Value::Raw(noise), true);
    ASSERT_TRUE(ev);
    int sent = 0;
    while (hub_->GetTargetClients("E").size() == 2 && sent < 400) {
      hub_->Broadcast(*ev, "E");
      ++sent;
      ASSERT_TRUE(inbox->Next()) << "the healthy client stopped receiving after " << sent;
      if (tc.late) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(hub_->GetTargetClients("E").size(), 1u) << "still registered after " << sent;
    // The read side may end the client first; the late write is counted all the same.
    ASSERT_TRUE(WaitFor([&] { return hub_->Stats().lateWrites + hub_->Stats().queueFull == 1; }));
    auto stats = hub_->Stats();
    EXPECT_EQ(stats.lateWrites, tc.late ? 1u : 0u);
    EXPECT_EQ(stats.queueFull, tc.late ? 0u : 1u);
    ASSERT_TRUE(WaitFor([&] { return released_ == 1; }));
    // The healthy client still gets what follows.
    hub_->Broadcast(*ev, "E");
    EXPECT_TRUE(inbox->Next());
    (*stalled)->Close();
    IgnoreError(healthy->Close(), "case end");
    ASSERT_TRUE(WaitFor([&] { return released_ == 2; }));
    server_.reset();
    // Also the loop that ended the client from its own thread is joined.
    hub_.reset();
    EXPECT_EQ(SendLoopThreads(0), 0);
    released_ = 0;
    fired_ = std::make_shared<std::atomic<int>>(0);
  }
}

// No send loop outlives its client's end, nor the hub; a hub that goes ends
// the clients still connected and releases their handlers.
TEST_F(HubTest, SendLoopsEndWithTheirClients) {
  testing_support::Watchdog dog("loops", 30s);
  Start();
  auto a = Dial(), b = Dial();
  ASSERT_TRUE(a && b);
  a->Start();
  b->Start();
  ASSERT_TRUE(Register(a, {"A"}, "a"));
  ASSERT_TRUE(Register(b, {"A"}, "b"));
  ASSERT_EQ(SendLoopThreads(2), 2);

  ASSERT_FALSE(a->Close());
  ASSERT_TRUE(WaitFor([&] { return released_ == 1; }));
  EXPECT_EQ(SendLoopThreads(1), 1);  // joined before the signal fired

  hub_.reset();
  EXPECT_EQ(SendLoopThreads(0), 0);
  EXPECT_TRUE(WaitFor([&] { return released_ == 2 && *fired_ == 2; }));
  EXPECT_TRUE(WaitFor([&] { return b->IsClosed(); }));
  IgnoreError(b->Close(), "test end");
}

// A client that asks to register as it goes must not stay in the tables once
// it has ended.
TEST_F(HubTest, RegisterWhileEndingLeavesNoEndedClient) {
  testing_support::Watchdog dog("register while ending", 120s);
  Start();
  auto req = hx::NewRequestMessage("register", Value::JSONText(R"({"channels":["R"],"client_name":"racer"})"), false);
  ASSERT_TRUE(req);
  auto frames = testing_support::EncodeFrames(*req);
  ASSERT_TRUE(frames);
  constexpr int kRounds = 300;
  std::vector<std::thread> dialers;
  for (int t = 0; t < 4; ++t) {
    dialers.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        auto raw = testing_support::DialWs(server_->Port());
        ASSERT_TRUE(raw);
        ASSERT_FALSE((*raw)->WriteBinary(*frames, UpgradedConn::Deadline::max()));
        (*raw)->Close();
      }
    });
  }
  for (auto& d : dialers) d.join();
  for (int i = 0; i < 6000 && released_ < kRounds; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(released_, kRounds);
  EXPECT_TRUE(hub_->GetTargetClients("R").empty()) << hub_->GetTargetClients("R").size() << " ended clients stayed";
}

// Replies go through each client's own queue and strand: one that stops
// reading while its replies pile up holds up nobody else's registration. Its
// writes would block for an hour, so the deadline below is only a watchdog.
TEST_F(HubTest, NonReadingClientDoesNotDelayAnotherRegistration) {
  testing_support::Watchdog dog("stalled replies", 60s);
  Start({.sendQueue = 256, .writeTimeout = std::chrono::hours(1)}, {.sendBuffer = 4096, .receiveBuffer = 4096});
  std::mt19937 rng(11);
  std::string name(2 * 1024, 'a');
  for (auto& ch : name) ch = static_cast<char>('a' + rng() % 26);
  const std::string body = R"({"channels":["S"],"client_name":")" + name + R"("})";
  auto stalled = testing_support::DialWs(server_->Port(), {.receiveBuffer = 4096});
  ASSERT_TRUE(stalled);
  for (int i = 0; i < 200; ++i) {
    auto req = hx::NewRequestMessage("register", Value::JSONText(body), false);
    ASSERT_TRUE(req);
    auto frames = testing_support::EncodeFrames(*req);
    ASSERT_TRUE(frames);
    ASSERT_FALSE((*stalled)->WriteBinary(*frames, UpgradedConn::Deadline::max()));
  }
  ASSERT_TRUE(WaitFor([&] { return hub_->GetTargetClients("S").size() == 1; }));

  auto other = Dial();
  ASSERT_TRUE(other);
  other->Start();
  auto [ctx, cancel] = lib::Context().WithTimeout(5s);
  auto reply = testing_support::Register(other, {"B"}, "other", ctx);
  cancel();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ((*reply)->GetHeader().MustGetString("error"), "success");
  (*stalled)->Close();
  IgnoreError(other->Close(), "test end");
}

TEST_F(HubTest, NonLoopbackPeerIsRefused) {
  struct Remote final : UpgradedConn {
    lib::Result<lib::halvex4::websocket::WsMessage> ReadMessage() override { return lib::Fail(lib::NewError("none")); }
    lib::Error WriteBinary(std::string, Deadline) override { return {}; }
    lib::Error WriteClose(int, std::string, Deadline) override { return {}; }
    void Close() override { closed = true; }
    std::string RemoteAddr() const override { return addr; }
    std::string addr;
    bool closed = false;
  };
  auto hub = pkg::halvex4::NewHub();
  for (const char* addr : {"10.1.2.3:5000", "[2001:db8::1]:80", "192.168.0.1:1"}) {
    auto r = std::make_shared<Remote>();
    r->addr = addr;
    auto got = hub->AddNewWs(r);
    ASSERT_FALSE(got) << addr;
    EXPECT_NE(got.error().Text().find("not a loopback address"), std::string::npos);
    EXPECT_FALSE(r->closed);  // the caller still owns it
  }
}

}  // namespace
