/*
 * Drives the hub's device client and report client against a scripted HTTP peer and checks both
 * ends of each exchange. A typical test sets the peer's reply, makes the call, then looks at the
 * decoded result, at the request the peer recorded and at the warnings the log capture holds. A
 * reply stays in force until the next one is set, so its order relative to the calls matters.
 * Tests that count warnings after earlier failures clear the capture first, as it gathers
 * everything logged since the fixture was built.
 */
#include "internal/service/brellin_service/api/vyrne_device_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "lib/records/codec.h"
#include "testing/envelope_peer.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::brellin_service::api {
namespace {

namespace rt = lib::records;
using testing_support::CodeName;
using testing_support::EnvelopePeer;
using testing_support::HttpPeer;
using testing_support::LogCapture;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// Member order matters here: members are built in the order they are declared, and api takes its
// address from peer, so peer has to come first. With logs at the top, the capture is in place
// before the client is made and goes away last.
class VyrneDeviceAPITest : public ::testing::Test {
 protected:
  void Answer(int status, std::string body) { peer.Answer(status, std::move(body)); }
  std::vector<std::string> Warnings() const { return testing_support::Warnings(logs); }

  LogCapture logs;
  EnvelopePeer peer;
  // The base ends in a slash on purpose. The targets expected below begin with a single slash, so
  // the client has to join base and path without doubling it.
  VyrneDeviceAPIPtr api = NewVyrneDeviceAPI({.BaseURL = peer.Base() + "/"});
  lib::Context ctx;
};

// Success is the integer 1 or one of two exact texts. Both kind and letter case count: the text
// "1" is refused although the number 1 passes, and so is "success" in lower case. A default-made
// code, holding none of these, is a failure too.
TEST(VyrneRuleTest, WiderThanTheDefault) {
  using lib::errors::CodeValue;
  struct Case {
    CodeValue code;
    bool ok;
  } cases[] = {
      {int64_t{1}, true},         {std::string("SUCCESS"), true}, {std::string("CODE_SUCCESS"), true},
      {std::string("success"), false}, {std::string("code_success"), false}, {std::string("1"), false},
      {int64_t{0}, false},        {int64_t{2}, false},            {CodeValue(), false},
  };
  // On a mismatch index() prints which kind of code the case held, not its value.
  for (const auto& c : cases) EXPECT_EQ(VyrneIsSuccessful(c.code), c.ok) << c.code.index();
}

TEST_F(VyrneDeviceAPITest, DefaultsHeadersAndAConnectionPerRequest) {
  VyrneDeviceAPIOptions defaults;
  EXPECT_EQ(defaults.BaseURL, "http://127.0.0.1:9580");
  EXPECT_EQ(defaults.Timeout, std::chrono::seconds(20));

  Answer(200, R"({"code":"CODE_SUCCESS","data":{"is_setup":true}})");
  // One Answer serves both calls, so the second needs no new reply.
  ASSERT_TRUE(api->GetVyrneInfo(ctx).has_value());
  ASSERT_TRUE(api->GetVyrneInfo(ctx).has_value());
  // Two requests must show as two connections; a client that kept its connection open for reuse
  // would give 1 here.
  EXPECT_EQ(peer.peer().Connections(), 2);
  PeerRequest r = peer.Last();
  EXPECT_EQ(r.target, "/ipc/api/v1/info");
  EXPECT_EQ(r.Header("User-Agent"), "user-assets");
}

// The result has two layers: the outer one tells whether the call failed, the inner optional
// whether there is a device. Only CODE_DEVICE_NOT_FOUND under status 200 gives a good outer result
// with an empty inner one.
TEST_F(VyrneDeviceAPITest, GetZelvoDevice) {
  // Not found by the hub's code: no device and no error.
  Answer(200, R"({"code":"CODE_DEVICE_NOT_FOUND","msg":"device not found"})");
  auto none = api->GetZelvoDevice(ctx, "d1", "");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  // An empty site id still goes out as "site_id=" and does not drop the key.
  EXPECT_EQ(peer.Last().target, "/ipc/api/v1/access/devices/d1?site_id=");

  // A 404 is a failure, not the not-found answer.
  Answer(404, R"({"code":"CODE_DEVICE_NOT_FOUND"})");
  // The body holds the same code as before, so what differs is the status: it is judged ahead of
  // the envelope, and the error is STATUS_ERROR, not the hub's code.
  auto failed = api->GetZelvoDevice(ctx, "d1", "s1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeName(failed.error()), "STATUS_ERROR");
  EXPECT_EQ(peer.Last().target, "/ipc/api/v1/access/devices/d1?site_id=s1");

  // A code that merely resembles the not-found one gets no special treatment and comes back as an
  // ordinary error under its own name.
  Answer(200, R"({"code":"CODE_NOT_FOUND"})");
  EXPECT_EQ(CodeName(api->GetZelvoDevice(ctx, "d1", "").error()), "CODE_NOT_FOUND");

  // The device as the hub wrote it, nulls and top-level site keys included.
  const std::string device =
      R"({"unique_id":"d1","name":"Front","alias":"","device_type":"access","model":"R2",)"
      R"("connected_qxh_id":"h1","location_id":"l1","location_name":"Door","firmware":null,"version":null,)"
      R"("ip":"10.0.0.2","mac":null,"hw_type":null,"start_time":null,"last_seen":5,"security_check":null,)"
      R"("source":"access","bom_rev":null,"guid":null,"need_advisory":false,)"
      R"("configs":[{"key":"door_entry_method","value":"in"}],"images":{"xs":"a"},"is_connected":true,)"
      R"("site_icon":"i","site_id":"s1","site_name":"Main"})";
  Answer(200, R"({"code":1,"data":)" + device + "}");
  auto found = api->GetZelvoDevice(ctx, "d1", "s1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  // The round trip is compared byte for byte, so key order, explicit nulls and empty texts must
  // all survive. Should Marshal fail, value_or turns that into a mismatch with the expected text.
  EXPECT_EQ(rt::Marshal(**found).value_or(""), device);
  // The three site_ keys sit beside the others in the JSON but are gathered under Site in the
  // record, and are written back flat at the end.
  ASSERT_TRUE((*found)->Site);
  EXPECT_EQ((*found)->Site->SiteName, "Main");
}

// An id is escaped so that it cannot add a path segment, a query or a fragment: "a/b" becomes
// "a%2Fb", while the colons of "aa:bb:cc" stay. "." and ".." hold nothing to escape and would act
// as path steps, so they are refused, as is an empty id that would leave the segment blank.
TEST_F(VyrneDeviceAPITest, IdsStayOneSegment) {
  struct Case {
    std::string id;
    std::string path;  // empty: refused before sending
  } cases[] = {
      {"aa:bb:cc", "/ipc/api/v1/access/devices/aa:bb:cc"},
      {"a/b", "/ipc/api/v1/access/devices/a%2Fb"},
      {"x?y#z", "/ipc/api/v1/access/devices/x%3Fy%23z"},
      {"../../info", "/ipc/api/v1/access/devices/..%2F..%2Finfo"},
      {"", ""},
      {".", ""},
      {"..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The counts below, 0 or 4, are for this id alone, so the requests of the former id have to go
    // first.
    peer.peer().Reset();
    // The order of these four calls fixes the indexes 0 to 3 used on the recorded requests; a call
    // added between them shifts the checks.
    auto got = api->GetZelvoDevice(ctx, c.id, "");
    auto mode = api->AccessGotoOrExitReadingNfcMode(ctx, c.id, {});
    auto link = api->GetInvitationLink(ctx, c.id);
    auto fingerprint = api->AccessGotoOrExitReadingFingerprintMode(ctx, c.id, {});
    if (c.path.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(mode.has_value());
      EXPECT_FALSE(link.has_value());
      EXPECT_FALSE(fingerprint.has_value());
      // Failing is not enough for a refused id: nothing may have reached the peer.
      EXPECT_EQ(peer.peer().Requests().size(), 0u);
      continue;
    }
    // Only the device call has its outcome checked here; the other three are judged by the path
    // they sent.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto reqs = peer.peer().Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].Path(), c.path);
    EXPECT_EQ(reqs[1].Path(), c.path + "/nfc_mode");
    // Cutting the common prefix leaves the escaped id, which the invitation path reuses: "a%2Fb"
    // gives "/ipc/api/v1/user/a%2Fb/invitation_link".
    std::string user = c.path.substr(std::string("/ipc/api/v1/access/devices/").size());
    EXPECT_EQ(reqs[2].Path(), "/ipc/api/v1/user/" + user + "/invitation_link");
    EXPECT_EQ(reqs[3].Path(), c.path + "/fingerprint_mode");
  }
}

TEST_F(VyrneDeviceAPITest, ListingsAndNumbers) {
  using ListFn = std::function<lib::Result<device_bo::Devices>()>;
  // The three listings differ only in their query flag and their warning text, and the first two
  // share that text, so one loop covers them.
  struct Listing {
    ListFn call;
    std::string target;
    std::string warning;
  } listings[] = {
      {[&] { return api->ListSupportNfcDevices(ctx); }, "/ipc/api/v1/access/devices?support_nfc=true",
       "failed to update access permissions: "},
      {[&] { return api->ListSupportKeyvaneDevices(ctx); }, "/ipc/api/v1/access/devices?support_keyvane=true",
       "failed to update access permissions: "},
      {[&] { return api->ListSupportFingerprintDevices(ctx); },
       "/ipc/api/v1/access/devices?support_fingerprint=true", "failed to list fingerprint devices: "},
  };
  for (const auto& l : listings) {
    SCOPED_TRACE(l.target);
    // A missing data member and a null one both mean an empty list, not an error.
    for (const char* body : {R"({"code":1})", R"({"code":"SUCCESS","data":null})"}) {
      Answer(200, body);
      auto empty = l.call();
      ASSERT_TRUE(empty.has_value()) << empty.error().Text();
      EXPECT_TRUE(empty->empty());
    }
    EXPECT_EQ(peer.Last().target, l.target);
    EXPECT_EQ(peer.Last().method, "GET");
    // The first record holds nothing but its id, which shows that absent members do not fail the
    // reading.
    Answer(200, R"({"code":"CODE_SUCCESS","data":[{"unique_id":"a"},{"unique_id":"b","device_type":"camera"}]})");
    auto two = l.call();
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].DeviceType, "camera");

    logs.Clear();
    Answer(200, R"({"code":"CODE_FAILED","msg":"no"})");
    auto failed = l.call();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(CodeName(failed.error()), "CODE_FAILED");
    auto warnings = Warnings();
    // One failure logs twice: first the request layer with the HTTP method, code and message, then
    // the listing with its own prefix in front of the same error.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "api-client/vyrne-device: GET failed, CODE_FAILED: no");
    EXPECT_EQ(warnings[1], "api-client/vyrne-device: " + l.warning + "CODE_FAILED: no");
  }

  // The reading modes: the answer's number, sent with every key of the request.
  nfc_bo::AccessNfcReaderMode nfc{.SessionID = "s", .Action = "enter", .Timeout = 60000, .DeviceId = "d1"};
  Answer(200, R"({"code":1,"data":3})");
  // A failed call would show as 0 through value_or, which cannot be confused with the expected 3.
  EXPECT_EQ(api->AccessGotoOrExitReadingNfcMode(ctx, "d1", nfc).value_or(0), 3);
  EXPECT_EQ(peer.Last().method, "POST");
  EXPECT_EQ(peer.Last().target, "/ipc/api/v1/access/devices/d1/nfc_mode");
  // Members left unset are sent as null and not left out, so the body carries the full set of keys
  // whatever the caller filled in.
  EXPECT_EQ(peer.Last().body,
            R"({"session_id":"s","action":"enter","timeout":60000,"device_id":"d1","nfc_token":null,)"
            R"("reset_qx_card":null,"hotel_access_data":null,"user_id":null,"card_type":null,"site_id":null})");
  // SiteId is set to an empty text, and the body must show "" for it while the unset members show
  // null; the two are kept apart.
  fingerprint_bo::AccessFingerprintReaderMode fp{.Action = "quit", .FpId = 7, .SiteId = ""};
  Answer(200, R"({"code":1,"data":-2})");
  EXPECT_EQ(api->AccessGotoOrExitReadingFingerprintMode(ctx, "d1", fp).value_or(0), -2);
  EXPECT_EQ(peer.Last().target, "/ipc/api/v1/access/devices/d1/fingerprint_mode");
  EXPECT_EQ(peer.Last().body,
            R"({"session_id":null,"action":"quit","timeout":null,"device_id":null,"fp_id":7,"user_id":null,)"
            R"("site_id":""})");
  logs.Clear();
  // The body is not JSON, yet the error is about the status. The body's text appears only in the
  // first warning, "Wrong status 500: down".
  Answer(500, "down");
  auto failed = api->AccessGotoOrExitReadingFingerprintMode(ctx, "d1", fp);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeName(failed.error()), "STATUS_ERROR");
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "api-client/vyrne-device: POST failed, Wrong status 500: down");
  EXPECT_EQ(warnings[1],
            "api-client/vyrne-device: failed to goto/exit fingerprint reading mode: STATUS_ERROR: http status error");
}

TEST_F(VyrneDeviceAPITest, PostsAndRecords) {
  struct Post {
    std::function<lib::Error()> call;
    std::string target;
    std::string body;
    // The push case leaves this empty, so its failure logs the request layer's warning and no
    // second one.
    std::string warning;  // empty: none
  } posts[] = {
      {[&] { return api->SendEmail(ctx, {.Email = "a@b.c", .Template = "invite", .Args = rt::JsonValue()}); },
       "/ipc/api/v1/email/send", R"({"email":"a@b.c","template":"invite","args":null})", "failed to send email "},
      {[&] { return api->PushNotification(ctx, {.EventType = "e", .UserIds = {"u1"}, .MacHash = "m"}); },
       "/ipc/api/v1/notification/push",
       R"({"event_type":"e","event_params":null,"user_ids":["u1"],"mac_hash":"m","title":"","body":"",)"
       R"("click_action":"","source":""})",
       ""},
      {[&] { return api->PostUserRadidiEvent(ctx, {.EventType = "nfc_create"}); }, "/ipc/api/v1/user_radidi/event",
       R"({"event_type":"nfc_create"})", "failed to post user assets event "},
      {[&] {
         // Compare the case before: with data given, event_data is written ahead of event_type;
         // without it the key is missing altogether.
         return api->PostUserRadidiEvent(
             ctx, {.EventData = rt::ParseJSON(R"({"id":"1"})").value(), .EventType = "nfc_update"});
       },
       "/ipc/api/v1/user_radidi/event", R"({"event_data":{"id":"1"},"event_type":"nfc_update"})",
       "failed to post user assets event "},
  };
  for (const auto& p : posts) {
    SCOPED_TRACE(p.target);
    Answer(200, R"({"code":"CODE_SUCCESS"})");
    ASSERT_FALSE(p.call());
    EXPECT_EQ(peer.Last().method, "POST");
    EXPECT_EQ(peer.Last().target, p.target);
    EXPECT_EQ(peer.Last().body, p.body);
    logs.Clear();
    // The number 0 is not a success code here, and the error takes the number as its name.
    Answer(200, R"({"code":0})");
    EXPECT_EQ(CodeName(p.call()), "0");
    auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), p.warning.empty() ? 1u : 2u);
    // The warning texts end in a space and are followed directly by the error, as in "failed to
    // send email 0".
    if (!p.warning.empty()) { EXPECT_EQ(warnings[1], "api-client/vyrne-device: " + p.warning + "0"); }
  }

  Answer(200, R"({"code":1,"data":{"id":"1","link":"https://l","standard_id_hash":"h","code":"c"}})");
  auto link = api->GetInvitationLink(ctx, "u1");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Link, "https://l");
  EXPECT_EQ(link->Code, "c");

  Answer(200, R"({"code":1,"data":{"nfc_settings":{"allow_third_party_nfc_cards":true},)"
              R"("pin_settings":{"pin_code_length":6,"pin_code_length_type":"fixed_length"}}})");
  auto config = api->GetAccessGlobalConfig(ctx);
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->NfcSettings && config->PinSettings);
  EXPECT_TRUE(config->NfcSettings->AllowThirdPartyNfcCards);
  EXPECT_EQ(config->PinSettings->PinCodeLength, 6);
  EXPECT_EQ(config->PinSettings->PinCodeLengthType, "fixed_length");
  EXPECT_EQ(peer.Last().target, "/ipc/api/v1/services/access/configurations");
  // An answer without data is a good result with both parts absent, and such a configuration is
  // written as an empty object.
  Answer(200, R"({"code":1})");
  config = api->GetAccessGlobalConfig(ctx);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->NfcSettings || config->PinSettings);
  EXPECT_EQ(rt::Marshal(*config).value_or(""), "{}");

  const std::string info =
      R"({"build":{"commit":"abc","version":"1.2"},"features":["keyvane"],"is_setup":true,)"
      R"("organization":{"org_id":"o1","org_name":"Org"},"user_agent":"hub"})";
  Answer(200, R"({"code":1,"data":)" + info + "}");
  auto got = api->GetVyrneInfo(ctx);
  ASSERT_TRUE(got.has_value());
  // The text matches only if the empty members, such as build_time and update_channel, are left
  // out and the keys keep the order in which the record writes them.
  EXPECT_EQ(rt::Marshal(*got).value_or(""), info);
  EXPECT_TRUE(got->IsSetup);
}

TEST_F(VyrneDeviceAPITest, TimeOutAndContext) {
  auto slow = NewVyrneDeviceAPI({.BaseURL = peer.Base(), .Timeout = std::chrono::milliseconds(200)});
  PeerReply late = PeerReply::Json(200, R"({"code":1})");
  // The reply would be a success if the client waited for it, so a failed result shows that the
  // 200 ms limit cut the call short.
  late.delay = std::chrono::seconds(5);
  peer.Answer(late);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->GetVyrneInfo(ctx).has_value());
  // Three seconds leaves room for a slow machine but stays under the peer's delay of five, so
  // waiting for the reply cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A caller's context that has ended stops the call as well.
  auto [cancelled, cancel] = lib::Context().WithCancel();
  // The context has ended before the call starts. This client keeps the default 20 s limit and the
  // reply is still 5 s late, so only the context can make the call fail.
  cancel();
  EXPECT_FALSE(api->GetVyrneInfo(cancelled).has_value());
}

// Each request reads its own envelope: parallel calls on one client get their own devices.
TEST(VyrneDeviceAPIConcurrencyTest, ParallelCallsKeepTheirAnswers) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest& r) {
    // The peer echoes the last path segment as the device id, so each caller can tell whether the
    // answer is its own.
    std::string id = r.Path().substr(r.Path().rfind('/') + 1);
    return PeerReply::Json(200, R"({"code":1,"data":{"unique_id":")" + id + R"("}})");
  });
  auto api = NewVyrneDeviceAPI({.BaseURL = peer.Base()});
  std::vector<std::thread> threads;
  // One slot for each thread lets them report without a lock; the slots are read only after the
  // joins.
  std::vector<std::string> wrong(6);
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
        auto got = api->GetZelvoDevice(lib::Context(), id, "");
        if (!got.has_value() || !got->has_value() || (*got)->UniqueId != id) wrong[t] = id;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& w : wrong) EXPECT_EQ(w, "");
  // 6 threads with 5 calls each, at one connection per request, make 30.
  EXPECT_EQ(peer.Connections(), 30);
}

// The provider gives null unless the property is exactly "brellin"; the capitalised form does not
// count. Its callers have to be ready for null.
TEST(ProvideVyrneReportAPITest, OnlyInBrellinMode) {
  wrapper::prop::PropsImpl props;
  EXPECT_EQ(ProvideVyrneReportAPI(props), nullptr);
  props.Set(wrapper::prop::keys::kUserAssetServe, "Brellin");
  EXPECT_EQ(ProvideVyrneReportAPI(props), nullptr);
  props.Set(wrapper::prop::keys::kUserAssetServe, "brellin");
  EXPECT_NE(ProvideVyrneReportAPI(props), nullptr);
}

TEST_F(VyrneDeviceAPITest, ReportClient) {
  VyrneReportAPIPtr report = NewVyrneReportAPI({.BaseURL = peer.Base()});
  auto event = rt::ParseJSON(R"({"session_id":"s","user_id":"u","status":2,"ignore_notify_push":false})").value();
  // No reply has been set, so this relies on the peer's initial answer being one the client takes
  // as success.
  ASSERT_FALSE(report->PostFaceSessionEvent(ctx, event));
  EXPECT_EQ(peer.Last().method, "POST");
  EXPECT_EQ(peer.Last().target, "/ipc/api/v1/face/session/event");
  EXPECT_EQ(peer.Last().body, event.Dump());
  EXPECT_EQ(peer.Last().Header("User-Agent"), "user-assets");
  Answer(400, "bad");
  EXPECT_EQ(CodeName(report->PostFaceSessionEvent(ctx, event)), "STATUS_ERROR");
  auto warnings = Warnings();
  // The count holds without clearing the logs because the successful call before it logged no
  // warning. Of the two, the second carries this client's own prefix.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "api-client/vyrne-report: failed to post face session event: STATUS_ERROR: http status error");
}

}  // namespace
}  // namespace service::brellin_service::api
