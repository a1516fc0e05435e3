/*
 * Runs the facade from NewBrellinService against FakeVyrne, a scripted hub that answers by REST
 * path or JSON-RPC method name. Each test first registers replies with hub.Rest or hub.Rpc, then
 * calls the facade and checks both the returned value and the request the hub received, read
 * through hub.Peer().Last(). Replies stay registered until the same path is registered again, so
 * one registration can serve several calls. The last test swaps in its own dial function to
 * control when the JSON-RPC connections come into being.
 */
#include "internal/service/brellin_service/brellin_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "lib/records/json.h"
#include "lib/errors/errors.h"
#include "lib/jsonrpc/client.h"
#include "testing/fake_vyrne.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace service::brellin_service {
namespace {

using testing_support::FakeVyrne;
using testing_support::LogCapture;
using testing_support::PeerRequest;

constexpr char kRpcPath[] = "/api/v1/internal/rpc";

// Members are built in declaration order and destroyed in reverse: the log capture is in place
// before the hub and clients exist, and the hub has an address before Facade reads it. Moving
// brellin above hub would read an unconstructed object.
class BrellinServiceTest : public ::testing::Test {
 protected:
  // The device client talks REST to the hub's base address, while the user and visitor clients get
  // the same RPC options. A custom Dial in those options therefore serves both clients, which
  // ConcurrentFirstCalls relies on when it counts dials.
  BrellinServicePtr Facade(api::VyrneRpcOptions rpc) const {
    return NewBrellinService(api::NewVyrneDeviceAPI({.BaseURL = hub.Base()}), api::NewVyrneUserAPI(rpc),
                             api::NewVyrneVisitorAPI(rpc));
  }

  LogCapture logs;
  FakeVyrne hub;
  BrellinServicePtr brellin = Facade({.Endpoint = hub.RpcEndpoint()});
  lib::Context ctx;
};

// Whatever type the caller names, the device is driven as an access reader.
TEST_F(BrellinServiceTest, ReadingModesIgnoreTheDeviceType) {
  // The two replies use the two spellings of success seen in these tests, "CODE_SUCCESS" and the
  // number 1. The differing data values, 7 and 9, would expose an answer taken from the wrong
  // call.
  hub.Rest("/ipc/api/v1/access/devices/d1/nfc_mode", R"({"code":"CODE_SUCCESS","data":7})");
  hub.Rest("/ipc/api/v1/access/devices/d1/fingerprint_mode", R"({"code":1,"data":9})");
  model::bo::nfc_bo::AccessNfcReaderMode nfc;
  nfc.SessionID = "s1";
  nfc.Action = "enter";
  model::bo::fingerprint_bo::AccessFingerprintReaderMode fp;
  fp.SessionId = "s2";
  fp.FpId = 3;
  // The empty type is tried as well, so even a caller that names no type reaches the access path.
  for (std::string type : {"camera", "sentrel", "access", "generic", ""}) {
    SCOPED_TRACE(type);
    // Forgets the previous round's requests, so Last() below can't be satisfied by a request from
    // an earlier type.
    hub.Peer().Reset();
    auto n = brellin->GotoOrExitReadingNfcMode(ctx, type, "d1", nfc);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 7);
    PeerRequest r = hub.Peer().Last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ipc/api/v1/access/devices/d1/nfc_mode");
    // Only this fragment of the body is pinned, including the order of session_id before action;
    // other fields may surround it.
    EXPECT_NE(r.body.find(R"("session_id":"s1","action":"enter")"), std::string::npos) << r.body;

    auto f = brellin->GotoOrExitReadingFingerprintMode(ctx, type, "d1", fp);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(*f, 9);
    r = hub.Peer().Last();
    EXPECT_EQ(r.target, "/ipc/api/v1/access/devices/d1/fingerprint_mode");
    EXPECT_NE(r.body.find(R"("fp_id":3)"), std::string::npos) << r.body;
  }
}

TEST_F(BrellinServiceTest, UserAssetEventWrapsTypeAndData) {
  hub.Rest("/ipc/api/v1/user_radidi/event", R"({"code":"SUCCESS"})");
  // An lib::Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  // With std::nullopt the event_data key is left out altogether, which the exact body comparison
  // below proves.
  ASSERT_FALSE(brellin->PostUserRadidiEvent(ctx, "nfc_create", std::nullopt));
  PeerRequest r = hub.Peer().Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ipc/api/v1/user_radidi/event");
  EXPECT_EQ(r.body, R"({"event_type":"nfc_create"})");

  // The keys are given as unique_id, then ids, but reach the hub as ids, then unique_id: objects
  // go out with sorted keys. The same order puts event_data before event_type.
  auto data = lib::records::ParseJSON(R"({"unique_id":"n1","ids":[1,2]})");
  ASSERT_TRUE(data.has_value());
  ASSERT_FALSE(brellin->PostUserRadidiEvent(ctx, "nfc_update", *data));
  EXPECT_EQ(hub.Peer().Last().body, R"({"event_data":{"ids":[1,2],"unique_id":"n1"},"event_type":"nfc_update"})");

  // A present null is data too: the hub sees it as sent.
  ASSERT_FALSE(brellin->PostUserRadidiEvent(ctx, "nfc_delete", lib::records::JsonValue()));
  EXPECT_EQ(hub.Peer().Last().body, R"({"event_data":null,"event_type":"nfc_delete"})");

  // The client's failure comes back unchanged.
  hub.Rest("/ipc/api/v1/user_radidi/event", R"({"code":"CODE_BUSY","msg":"later"})");
  // The path was just registered again with a failing code, which replaces the earlier success
  // reply for this call.
  lib::Error err = brellin->PostUserRadidiEvent(ctx, "nfc_create", std::nullopt);
  auto coded = lib::errors::AsCode(err);
  ASSERT_TRUE(coded) << err.Text();
  EXPECT_EQ(coded->Code()->Name(), "CODE_BUSY");
}

// Each operation reaches its client call: the device ones their REST path,
// the person ones their JSON-RPC method; results and rules pass through.
TEST_F(BrellinServiceTest, OperationsForwardToTheirClients) {
  // Replies are keyed by path without the query: this one serves the request for
  // "d1?site_id=site1", and the single "/devices" entry serves all three capability listings. The
  // cases below tell those listings apart by their query string alone.
  hub.Rest("/ipc/api/v1/access/devices/d1", R"({"code":"CODE_SUCCESS","data":{"unique_id":"d1","name":"Door"}})");
  // This code is the one device failure that GetDevice turns into an empty optional; the "unknown"
  // device at the end of the test shows another failure staying an error.
  hub.Rest("/ipc/api/v1/access/devices/gone", R"({"code":"CODE_DEVICE_NOT_FOUND"})");
  hub.Rest("/ipc/api/v1/access/devices", R"({"code":1,"data":[{"unique_id":"r1"}]})");
  hub.Rest("/ipc/api/v1/email/send", R"({"code":1})");
  hub.Rest("/ipc/api/v1/notification/push", R"({"code":1})");
  hub.Rest("/ipc/api/v1/user/u1/invitation_link", R"({"code":1,"data":{"link":"https://l","code":"c1"}})");
  hub.Rest("/ipc/api/v1/services/access/configurations",
           R"({"code":1,"data":{"pin_settings":{"pin_code_length":6,"pin_code_length_type":"fixed_length"}}})");
  hub.Rest("/ipc/api/v1/info", R"({"code":1,"data":{"is_setup":true,"user_agent":"hub/1"}})");
  hub.Rpc("user_getUserInfoByUniqueId", {.result = R"({"unique_id":"u1"})"});
  hub.Rpc("user_getUserListByUniqueIds", {.result = R"([{"unique_id":"u1"},{"unique_id":"u2"}])"});
  hub.Rpc("user_searchPageUsers", {.result = R"([{"unique_id":"u3"}])"});
  // One empty list backs two cases with different outcomes: GetAdmin reports "admin not found",
  // while ListAdmins succeeds with an empty list.
  hub.Rpc("admin_listAdminsBySsoIds", {.result = "[]"});
  // The code inside the error's data decides the outcome: CODE_NOT_EXISTS makes ListVisitors
  // succeed with an empty list instead of failing.
  hub.Rpc("visitor_listByQueries", {.error = R"({"code":1,"message":"m","data":{"code":"CODE_NOT_EXISTS"}})"});
  hub.Rpc("visitor_getByUniqueIdAndSite", {.result = R"({"unique_id":"v1"})"});

  // The call returns void because gtest's ASSERT macros need a void function. A failed ASSERT
  // leaves only that lambda, so the loop still checks the target and goes on to the next case.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string target;  // the last request's path and query
  };
  std::vector<Case> cases = {
      {"GetDevice",
       [&] {
         auto d = brellin->GetDevice(ctx, "d1", "site1");
         ASSERT_TRUE(d.has_value()) << d.error().Text();
         // Two layers to unwrap: the outer result says whether the call worked, the inner optional
         // whether the device exists.
         ASSERT_TRUE(d->has_value());
         EXPECT_EQ((*d)->Name, "Door");
       },
       "/ipc/api/v1/access/devices/d1?site_id=site1"},
      {"GetDevice not found",
       [&] {
         // An empty site is still sent, as "site_id=" with no value.
         auto d = brellin->GetDevice(ctx, "gone", "");
         ASSERT_TRUE(d.has_value()) << d.error().Text();
         EXPECT_FALSE(d->has_value());
       },
       "/ipc/api/v1/access/devices/gone?site_id="},
      {"ListSupportRegisterCardDevices",
       [&] {
         auto l = brellin->ListSupportRegisterCardDevices(ctx);
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_EQ(l->size(), 1u);
       },
       "/ipc/api/v1/access/devices?support_nfc=true"},
      {"ListSupportKeyvaneDevices", [&] { ASSERT_TRUE(brellin->ListSupportKeyvaneDevices(ctx).has_value()); },
       "/ipc/api/v1/access/devices?support_keyvane=true"},
      {"ListSupportRegisterFingerprintDevices",
       [&] { ASSERT_TRUE(brellin->ListSupportRegisterFingerprintDevices(ctx).has_value()); },
       "/ipc/api/v1/access/devices?support_fingerprint=true"},
      {"SendEmail",
       [&] {
         model::bo::device_bo::SendEmailParam p;
         p.Email = "a@b.c";
         p.Template = "invite";
         ASSERT_FALSE(brellin->SendEmail(ctx, p));
         EXPECT_NE(hub.Peer().Last().body.find(R"("template":"invite")"), std::string::npos);
       },
       "/ipc/api/v1/email/send"},
      {"PushNotification",
       [&] {
         model::bo::device_bo::PushNotificationParam p;
         p.EventType = "pass";
         ASSERT_FALSE(brellin->PushNotification(ctx, p));
       },
       "/ipc/api/v1/notification/push"},
      {"GetInvitationLink",
       [&] {
         auto l = brellin->GetInvitationLink(ctx, "u1");
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_EQ(l->Code, "c1");
       },
       "/ipc/api/v1/user/u1/invitation_link"},
      {"GetAccessGlobalConfig",
       [&] {
         auto c = brellin->GetAccessGlobalConfig(ctx);
         ASSERT_TRUE(c.has_value()) << c.error().Text();
         ASSERT_TRUE(c->PinSettings.has_value());
         EXPECT_EQ(c->PinSettings->PinCodeLength, 6);
       },
       "/ipc/api/v1/services/access/configurations"},
      {"GetVyrneInfo",
       [&] {
         auto i = brellin->GetVyrneInfo(ctx);
         ASSERT_TRUE(i.has_value()) << i.error().Text();
         EXPECT_TRUE(i->IsSetup);
         EXPECT_EQ(i->UserAgent, "hub/1");
       },
       "/ipc/api/v1/info"},
      {"GetUserInfo",
       [&] {
         auto u = brellin->GetUserInfo(ctx, "u1");
         ASSERT_TRUE(u.has_value()) << u.error().Text();
         ASSERT_TRUE(u->has_value());
         EXPECT_EQ((*u)->UserId, "u1");
         // Every JSON-RPC case posts to the same path, so the target can't tell the methods apart;
         // the method name has to be looked up in the body.
         EXPECT_NE(hub.Peer().Last().body.find(R"("user_getUserInfoByUniqueId")"), std::string::npos);
       },
       kRpcPath},
      {"ListUserInfos",
       [&] {
         auto l = brellin->ListUserInfos(ctx, {"u1", "u2"});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_EQ(l->size(), 2u);
       },
       kRpcPath},
      {"SearchPageUsers",
       [&] {
         // Arguments travel by position, so the absent second one must go out as null. Dropping it
         // would shift 100 and 1 one place to the left.
         auto l = brellin->SearchPageUsers(ctx, "ann", std::nullopt, 100, 1);
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         ASSERT_EQ(l->size(), 1u);
         EXPECT_NE(hub.Peer().Last().body.find(R"(["ann",null,100,1])"), std::string::npos) << hub.Peer().Last().body;
       },
       kRpcPath},
      {"GetAdmin",
       [&] {
         auto a = brellin->GetAdmin(ctx, "sso1");
         ASSERT_FALSE(a.has_value());
         EXPECT_EQ(a.error().Text(), "admin not found");
       },
       kRpcPath},
      {"ListAdmins",
       [&] {
         auto l = brellin->ListAdmins(ctx, {"sso1"});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_TRUE(l->empty());
       },
       kRpcPath},
      {"ListVisitors",
       [&] {
         auto l = brellin->ListVisitors(ctx, {{"v1", "s1"}});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_TRUE(l->empty());
       },
       kRpcPath},
      {"GetVisitor",
       [&] {
         auto v = brellin->GetVisitor(ctx, "v1", "s1");
         ASSERT_TRUE(v.has_value()) << v.error().Text();
         ASSERT_TRUE(v->has_value());
         EXPECT_EQ((*v)->UniqueID, "v1");
         // The visitor id comes first and the site second, again by position.
         EXPECT_NE(hub.Peer().Last().body.find(R"(["v1","s1"])"), std::string::npos) << hub.Peer().Last().body;
       },
       kRpcPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call must run before the target check, which looks at the last request the hub saw. A
    // new case therefore has to make its interesting request last.
    c.call();
    EXPECT_EQ(hub.Peer().Last().target, c.target);
  }

  // A device failure stays the client's coded error.
  auto d = brellin->GetDevice(ctx, "unknown", "");
  ASSERT_FALSE(d.has_value());
  auto coded = lib::errors::AsCode(d.error());
  ASSERT_TRUE(coded) << d.error().Text();
  EXPECT_EQ(coded->Code()->Name(), "STATUS_ERROR");
}

// Threads reaching the hub at once through one facade, while the person
// clients' connection is still to be made: every call succeeds and the
// connection is made once per client.
TEST_F(BrellinServiceTest, ConcurrentFirstCalls) {
  // If the first calls deadlocked, the joins below would wait forever; the watchdog limits the
  // test to 20 seconds.
  testing_support::Watchdog watchdog("BrellinServiceTest.ConcurrentFirstCalls", std::chrono::seconds(20));
  hub.Rest("/ipc/api/v1/access/devices/d1", R"({"code":1,"data":{"unique_id":"d1"}})");
  hub.Rpc("user_getUserInfoByUniqueId", {.result = R"({"unique_id":"u1"})"});
  hub.Rpc("visitor_getByUniqueIdAndSite", {.result = R"({"unique_id":"v1"})"});
  // Declared before the facade, and so destroyed after it, because the dial function keeps a
  // reference to this counter.
  std::atomic<int> dials{0};
  api::VyrneRpcOptions rpc{.Endpoint = hub.RpcEndpoint()};
  // The shared pointer lets copies of this closure count on one counter. fetch_add returns the
  // value before adding, so the first two dials see 0 and 1 and fail, while the third sees 2 and
  // goes through to the real dial.
  rpc.Dial = [&dials, first = std::make_shared<std::atomic<int>>(0)](
                 const lib::Context& c, std::string_view url,
                 const lib::jsonrpc::LogOption& log) -> lib::Result<lib::jsonrpc::ClientPtr> {
    // Counted before the outcome is known, so failed dials are included in the total.
    ++dials;
    // Construction of each client fails, so the calls below are the first ones.
    if (first->fetch_add(1) < 2) return lib::Fail(lib::NewError("hub not ready"));
    return lib::jsonrpc::DialContext(c, url, log);
  };
  // The fixture's own facade was built earlier and may have logged the same line; clearing here
  // makes the final count cover this test's facade only.
  logs.Clear();
  auto facade = Facade(rpc);
  // One failed dial for each of the two RPC clients. The facade is still returned: a failed first
  // dial doesn't prevent construction, and the clients dial again when used.
  EXPECT_EQ(dials.load(), 2);
  // Nine threads split by i % 3 put three on the user client, three on the visitor client and
  // three on the device client, so each RPC client has rivals for its first connection.
  constexpr int kThreads = 9;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The loop index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Threads record their outcome in an atomic counter, and the main thread does the asserting
      // after the joins.
      bool good = false;
      switch (i % 3) {
        case 0: {
          auto u = facade->GetUserInfo(ctx, "u1");
          good = u.has_value() && u->has_value();
          break;
        }
        case 1: {
          auto v = facade->GetVisitor(ctx, "v1", "s1");
          good = v.has_value() && v->has_value();
          break;
        }
        default: {
          auto d = facade->GetDevice(ctx, "d1", "");
          good = d.has_value() && d->has_value();
        }
      }
      if (good) ++ok;
    });
  }
  // All threads must be joined before the counters are read, and before the locals they refer to
  // go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  // 2 + 2 = 4: three threads per RPC client share a single new dial, and the device calls add
  // none. A higher number would mean that rivals dialled separately.
  EXPECT_EQ(dials.load(), 4);  // two failed at construction, one made per client
  EXPECT_EQ(logs.Count("init wenro rpc client succ"), 2u);
}

}  // namespace
}  // namespace service::brellin_service
