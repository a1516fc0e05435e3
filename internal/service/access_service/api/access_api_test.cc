/*
 * Drives the access client over HTTP against a peer owned by the fixture and compares what was
 * sent, what came back and what was logged. A typical test sets the reply, makes the call, then
 * reads the peer's last request or the captured warnings; a reply stays in force until it is
 * replaced. Calls answer in two forms: a lib::Error that is true on failure, and a result that is
 * true on success, so EXPECT_FALSE means success for the first and failure for the second. The
 * last test goes through the service wrapping the client.
 */
#include "internal/service/access_service/api/access_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/service/access_service/access_service_impl.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "wrapper/prop/prop.h"

namespace service::access_service::api {
namespace {

using testing_support::HttpPeer;
using testing_support::LogCapture;
using testing_support::PeerReply;
using testing_support::PeerRequest;

class AccessAPITest : public ::testing::Test {
 protected:
  // Every answer comes from `reply`, which the peer's threads read under the lock.
  void SetUp() override {
    // The handler ignores the request, so the path and method never influence the answer; tests
    // must check them through the recorded request.
    peer.Handle([this](const PeerRequest&) {
      std::lock_guard lock(replyMu);
      return reply;
    });
  }
  // Replaces the answer for the requests that follow. It must be set before the call under test,
  // since the peer reads it while that call runs.
  void SetReply(PeerReply r) {
    std::lock_guard lock(replyMu);
    reply = std::move(r);
  }
  void Answer(int status, std::string body) { SetReply(PeerReply::Json(status, std::move(body))); }
  // Joins the captured warnings, a newline after each and other levels left out. Comparing the
  // result with one text plus "\n" therefore also proves that no second warning was logged.
  std::string Warnings() const {
    std::string out;
    for (const auto& line : logs.Lines())
      if (line.level == lib::log::Level::kWarning) out += line.message + "\n";
    return out;
  }

  HttpPeer peer;
  LogCapture logs;
  // Members are built in declaration order, so the peer must stay above the client, which needs
  // the peer's address.
  AccessAPIPtr api = NewAccessAPI(AccessAPIOptions{.BaseURL = peer.Base()});
  std::mutex replyMu;
  // A passing envelope without data: enough for calls that return just an error, and for the
  // existence probe, without setting a reply first.
  PeerReply reply = PeerReply::Json(200, R"({"code":1})");
  lib::Context ctx;
};

TEST_F(AccessAPITest, BaseAddressUserAgentAndAConnectionPerCall) {
  wrapper::prop::PropsImpl props;
  // Nothing is set in the properties yet, so this is the default address. The next lines add "//"
  // to the peer's address and expect both slashes to be gone.
  EXPECT_EQ(AccessAPIOptionsFromProps(props).BaseURL, "http://127.0.0.1:12080");
  props.Set(wrapper::prop::keys::kAccessApi, peer.Base() + "//");
  EXPECT_EQ(AccessAPIOptionsFromProps(props).BaseURL, peer.Base());
  EXPECT_EQ(AccessAPIOptionsFromProps(props).Timeout, std::chrono::seconds(20));

  auto from_props = NewAccessAPI(props);
  std::vector<model::bo::access_bo::ErrorEvent> events{{"userRadidi.Crash", "service_crash", "panic: boom"}};
  // The same call runs twice so that the connection count at the end can tell a fresh connection
  // per call from a reused one.
  ASSERT_FALSE(from_props->CollectError(ctx, events));
  ASSERT_FALSE(from_props->CollectError(ctx, events));
  PeerRequest r = peer.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v2/analytics/collect_error");
  EXPECT_EQ(r.Header("User-Agent"), "user-assets");
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(r.body, R"([{"event":"userRadidi.Crash","error_type":"service_crash","error_log":"panic: boom"}])");
  // Two calls must give 2 connections; with keep-alive the second could reuse the first and the
  // count would be 1.
  EXPECT_EQ(peer.Connections(), 2);
}

// Success needs a 2xx status together with an accepted code. Code 0 passes when codeS is
// "SUCCESS", lower-case "success" does not, and a 404 fails even with code 1.
TEST_F(AccessAPITest, SuccessRule) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"code":1})", ""},
      {200, R"({"code":0,"codeS":"SUCCESS"})", ""},
      {201, R"({"code":1})", ""},
      {200, R"({"codeS":"success"})", "ReportToAccess failed http code: 200"},
      {200, R"({"code":2,"msg":"no"})", "ReportToAccess failed http code: 200"},
      {404, R"({"code":1})", "ReportToAccess failed http code: 404"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    lib::Error err = api->ReportMigratedCompleted(ctx, "nfc");
    // Success is mapped to the empty text, so one comparison covers both outcomes; the streamed
    // status and body show which row failed.
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.status << " " << c.body;
  }
  EXPECT_EQ(peer.Last().target, "/api/v2/user-asset/migrate/nfc/completed");
  // A 2xx answer that is not JSON is not read: the check fails.
  SetReply(PeerReply::Text(200, R"({"code":1})"));
  // The body is the one that passed as JSON in the first row; the changed content type alone makes
  // the check fail.
  EXPECT_EQ(api->ReportMigratedCompleted(ctx, "nfc").Text(), "ReportToAccess failed http code: 200");

  // A text code cannot be read: the execution-error path, not the status text.
  logs.Clear();
  Answer(200, R"({"code":"SUCCESS"})");
  lib::Error err = api->ReportMigratedCompleted(ctx, "nfc");
  ASSERT_TRUE(err);
  // The error text depends on the decoder, so the test just rules out the status wording and then
  // looks for the warning's prefix.
  EXPECT_EQ(err.Text().find("http code"), std::string::npos) << err.Text();
  EXPECT_NE(Warnings().find("failed to ReportToAccess: "), std::string::npos) << Warnings();
}

// Each checked call's texts: on a failed check (500) and on a failed exchange.
TEST_F(AccessAPITest, WarningAndErrorTexts) {
  using access_bo::VisitorInfo;
  // One row per call. The check texts are complete, while exec_warning is a prefix that the
  // error's own text follows.
  struct Case {
    std::function<lib::Error(AccessAPI&, const lib::Context&)> call;
    std::string check_warning, check_error, exec_warning;
  };
  // Reduces a result to its error, an empty one on success, so that calls with different result
  // types fit the one signature in Case.
  auto err_of = [](const auto& result) { return result ? lib::Error() : result.error(); };
  // The lambda and texts below use this path; it is captured by reference and lives until the loop
  // has finished.
  const std::string probe = "/api/v2/face/migration_info_for_user_radidi";
  Case cases[] = {
      {[](AccessAPI& a, auto& c) { return a.CancelFingerprintRegistration(c, "m", "s"); },
       "failed in CancelFingerprintRegistration: Code:500,Body:oops",
       "cancel fingerprint registration failed http code: 500", "failed to cancel fingerprint registration: "},
      {[](AccessAPI& a, auto& c) { return a.CollectError(c, {}); }, "failed in ReportToAccess: Code:500,Body:oops",
       "ReportToAccess failed http code: 500", "failed to ReportToAccess: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.GetFaceMigrationData(c)); },
       "failed in GetFaceMigrationData: Code:500,Body:oops", "get face migartion data failed http code: 500",
       "failed to get face migartionData: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.GetFaceSettings(c)); },
       "failed in GetFaceSettings: Code:500,Body:oops", "get face settings failed http code: 500",
       "failed to get face settings: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.ListCredentialMigrationData(c)); },
       "failed in ListCredentialMigrationData: Code:500,Body:oops",
       "get credential migartion data failed http code: 500", "failed to get credential migartionData: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.ListNfcMigrationData(c)); },
       "failed in ListNfcMigrationData: Code:500,Body:oops", "get nfc migartion data failed http code: 500",
       "failed to get nfc migartionData: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.ListPinCodeMigrationData(c)); },
       "failed in ListPinCodeMigrationData: Code:500,Body:oops", "get pincode migartion data failed http code: 500",
       "failed to get pincode migartionData: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.ListUserBtMigrationData(c)); },
       "failed in ListUserBtMigrationData: Code:500,Body:oops", "get user_bt migartion data failed http code: 500",
       "failed to get user_bt migartionData: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.ListVisitors(c, {"v1"})); },
       "list visitors failed: http=500 code=0 codeS= msg=", "list visitors failed: http=500 code=0 codeS= msg=",
       "failed to list visitors: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.ListWalletNfcMigrationData(c)); },
       "failed in ListWalletNfcMigrationData: Code:500,Body:oops",
       "get walletNfc migartion data failed http code: 500", "failed to get walletNfc migartionData: "},
      {[](AccessAPI& a, auto& c) { return a.LocateDevice(c, "aa:bb"); }, "failed in LocateDevice: Code:500,Body:oops",
       "locate device failed http code: 500", "failed to locate device: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.MigrationAPIExist(c, probe)); },
       "failed in Check API " + probe + " Exist: Code:500,Body:oops",
       "check api " + probe + " exist failed http code: 500", "failed to check api exist " + probe + ": "},
      {[](AccessAPI& a, auto& c) { return a.RegisterFingerprint(c, "m", "s", "u", 3); },
       "failed in RegisterFingerprint: Code:500,Body:oops", "register fingerprint failed http code: 500",
       "failed to register fingerprint: "},
      {[](AccessAPI& a, auto& c) { return a.ReportMigratedCompleted(c, "nfc"); },
       "failed in ReportToAccess: Code:500,Body:oops", "ReportToAccess failed http code: 500",
       "failed to ReportToAccess: "},
      {[&](AccessAPI& a, auto& c) { return err_of(a.SearchVisitors(c, "x", 10, 1)); },
       "search visitors failed: http=500 code=0 codeS= msg=", "search visitors failed: http=500 code=0 codeS= msg=",
       "failed to search visitors: "},
  };
  // Each row runs twice: first the peer answers with a failing status, then it closes the
  // connection without answering.
  for (const auto& c : cases) {
    logs.Clear();
    // The body is plain text, so there is no envelope to read: most warnings quote "oops" as it
    // came, while the visitor calls print code=0 and empty codeS and msg.
    SetReply(PeerReply::Text(500, "oops"));
    lib::Error err = c.call(*api, ctx);
    EXPECT_EQ(err ? err.Text() : "", c.check_error);
    EXPECT_EQ(Warnings(), c.check_warning + "\n");

    // The first warning must be dropped here, or the exact comparison below would see two lines.
    logs.Clear();
    SetReply(PeerReply{.close_without_answer = true});
    // The text of a broken exchange is not fixed, so the expected warning is built from the error
    // that the call returned.
    err = c.call(*api, ctx);
    ASSERT_TRUE(err) << c.exec_warning;
    EXPECT_EQ(Warnings(), c.exec_warning + err.Text() + "\n");
  }
  // The unchecked calls fail only on the exchange.
  SetReply(PeerReply{.close_without_answer = true});
  // Cleared once for the three calls, whose warnings are then searched together; the order in
  // which they were logged does not matter.
  logs.Clear();
  EXPECT_TRUE(api->SendEmail(ctx, {}));
  EXPECT_TRUE(api->PushNotification(ctx, {}));
  EXPECT_TRUE(api->GetPavixStatus(ctx).error());
  std::string w = Warnings();
  for (const char* text : {"failed to send email: ", "failed to push notification: ",
                           "failed to update access permissions: "})
    EXPECT_NE(w.find(text), std::string::npos) << w;
}

TEST_F(AccessAPITest, VisitorsQueryBodyAndEnvelopeText) {
  Answer(200, R"({"code":1,"data":[{"unique_id":"v1","first_name":"Ann","end_time":9}]})");
  // The arguments are the condition, the page size and the page number: 100 and 1 become
  // page_size=100 and page=1 in the query.
  auto found = api->SearchVisitors(ctx, "a b&c", 100, 1);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  // The whole record is compared, so fields absent from the answer must keep their default values.
  EXPECT_EQ((*found)[0], (access_bo::VisitorInfo{.EndTime = 9, .FirstName = "Ann", .UniqueId = "v1"}));
  PeerRequest r = peer.Last();
  EXPECT_EQ(r.method, "POST");
  // In the condition the space becomes "+" and "&" becomes "%26"; an unescaped "&" would end the
  // condition after "a b" and start a new parameter.
  EXPECT_EQ(r.target, "/api/v2/visitors/search?condition=a+b%26c&page=1&page_size=100");
  EXPECT_EQ(r.body, "");

  Answer(200, R"({"code":1,"data":null})");
  // Covers two empty cases at once: no ids are sent as "[]" and not as null, and null data reads
  // as an empty list without an error.
  auto listed = api->ListVisitors(ctx, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(peer.Last().target, "/api/v2/visitors/list");
  EXPECT_EQ(peer.Last().body, "[]");
  ASSERT_TRUE(api->ListVisitors(ctx, {"a", "b"}));
  EXPECT_EQ(peer.Last().body, R"(["a","b"])");
  // The ids are logged in brackets with a space between them, and the answer is logged as a count,
  // here 0.
  EXPECT_TRUE(logs.Has("list visitors ids: [a b]"));
  EXPECT_TRUE(logs.Has("list visitors: 0"));

  // The status is fine and the code is not, so the envelope's own code, codeS and msg must show up
  // in the error.
  Answer(200, R"({"code":3,"codeS":"BAD","msg":"no such"})");
  EXPECT_EQ(api->ListVisitors(ctx, {}).error().Text(), "list visitors failed: http=200 code=3 codeS=BAD msg=no such");
}

TEST_F(AccessAPITest, FaceSettingsPavixStatusAndUncheckedCalls) {
  // A passing envelope without data is an error for the face settings, unlike the import lists,
  // where it means no record.
  Answer(200, R"({"code":1})");
  EXPECT_EQ(api->GetFaceSettings(ctx).error().Text(), "face settings data is nil");
  EXPECT_FALSE(logs.Has("face settings"));
  Answer(200, R"({"code":1,"data":{"support_inhouse_sdk_devices_count":4}})");
  auto settings = api->GetFaceSettings(ctx);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->SupportInhouseSdkDevicesCount, 4);
  EXPECT_EQ(peer.Last().target, "/api/v2/face/settings");
  // Only this call ends with the caller's context.
  auto [cancelled, cancel] = ctx.WithCancel();
  // Cancelled before the call starts. The peer would still give the good answer from above, so the
  // failure can come from the context alone.
  cancel();
  EXPECT_FALSE(api->GetFaceSettings(cancelled));

  // The body alone would read as an enabled status, but with a 500 the call yields neither a
  // status nor an error.
  Answer(500, R"({"code":1,"data":{"enabled":true}})");
  auto none = api->GetPavixStatus(ctx);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  // Code 0 without codeS fails the rule for checked calls, yet the status is still read here.
  Answer(200, R"({"code":0,"data":{"enabled":true,"is_migrate_end":true}})");
  auto status = api->GetPavixStatus(ctx);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE(access_bo::IsEnabled(*status));
  EXPECT_EQ(peer.Last().target, "/api/v2/agent_proxy/pavix/status");

  // A 500 does not make the e-mail or push call fail, because their answers are not checked; a
  // broken connection does, as the warning test shows.
  Answer(500, "{}");
  EXPECT_FALSE(api->SendEmail(ctx, {.Email = "a@b.c", .Template = "t"}));
  EXPECT_EQ(peer.Last().target, "/api/identity/email/send");
  // Template arguments that were not given are sent as null, not left out.
  EXPECT_EQ(peer.Last().body, R"({"email":"a@b.c","template":"t","args":null})");
  EXPECT_FALSE(api->PushNotification(ctx, {.EventType = "e"}));
  EXPECT_EQ(peer.Last().target, "/api/identity/notification/push");
}

// Needs no peer. Enabled counts once IsMigrateEnd is true too; a missing flag acts like false. QX
// mode holds for no status at all, but not when VyrneEnabled is true, so a status can be neither
// enabled nor in QX mode.
TEST_F(AccessAPITest, IsEnabledAndIsQXMode) {
  using access_bo::PavixStatus;
  struct Case {
    std::optional<PavixStatus> status;
    bool enabled, qx;
  } cases[] = {
      {std::nullopt, false, true},
      {PavixStatus{.Enabled = true}, false, true},
      {PavixStatus{.Enabled = true, .IsMigrateEnd = false}, false, true},
      {PavixStatus{.Enabled = true, .IsMigrateEnd = true}, true, false},
      {PavixStatus{.VyrneEnabled = true}, false, false},
      {PavixStatus{.VyrneEnabled = false}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_bo::IsEnabled(c.status), c.enabled);
    EXPECT_EQ(access_bo::IsQXMode(c.status), c.qx);
  }
}

TEST_F(AccessAPITest, ImportElementsComeBackAsReceived) {
  // These numbers do not survive a round trip through native types: the id is beyond 64 bits and
  // 1.50e3 would lose its spelling.
  const std::string card = R"({"id":123456789012345678901234567890,"rate":1.50e3,"token":"t"})";
  // The sign of -0.0 would be lost in an integer, and seq is 2^64 + 1, one more than a double can
  // tell from 2^64.
  const std::string record = R"({"n":-0.0,"seq":18446744073709551617})";
  Answer(200, R"({"code":1,"data":{"nfcs":[)" + card + R"(],"nfc_records":[)" + record +
                  R"(],"nfc_app_key":"k","nfc_salt":"s"}})");
  auto data = api->ListNfcMigrationData(ctx);
  // Two levels are checked: the call succeeded, and the answer had data. Either one can be false
  // without the other.
  ASSERT_TRUE(data && data->has_value()) << (data ? "" : data.error().Text());
  ASSERT_EQ((*data)->Nfcs.size(), 1u);
  // Compared as text, so a parsed and reprinted number would fail even when its value is equal.
  EXPECT_EQ((*data)->Nfcs[0].Dump(), card);
  EXPECT_EQ((*data)->NfcRecords.at(0).Dump(), record);
  EXPECT_EQ((*data)->NfcSalt, "s");
  EXPECT_EQ(peer.Last().target, "/api/v2/nfcs/migration_info_for_user_radidi");

  // Without data: no record and no error.
  Answer(200, R"({"code":1})");
  auto empty = api->ListPinCodeMigrationData(ctx);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  Answer(200, R"({"code":1,"data":{"wallet_nfcs":[{"a":1}],"configs":{"b":[true]}}})");
  auto wallet = api->ListWalletNfcMigrationData(ctx);
  ASSERT_TRUE(wallet && wallet->has_value());
  EXPECT_EQ((*wallet)->Configs->Dump(), R"({"b":[true]})");

  // An element of the wrong shape fails the whole read.
  Answer(200, R"({"code":1,"data":{"pin_codes":[{"pin_code_length":"4"}]}})");
  // The length arrives as the text "4" where a number is needed; it is not converted, and no
  // partial list is returned.
  EXPECT_FALSE(api->ListPinCodeMigrationData(ctx));
}

TEST_F(AccessAPITest, FailedCheckWarningLeavesOutTheData) {
  // Code 0 without codeS fails the check and so triggers the warning that quotes the body; the
  // salt sits inside data, which must be cut from that quote.
  Answer(200, R"({"code":0,"msg":"partial","data":{"nfc_salt":"s3cret"}})");
  EXPECT_TRUE(api->ListNfcMigrationData(ctx).error());
  std::string w = Warnings();
  EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
  // The rest of the envelope stays in the warning, with code and msg in the order they were
  // received.
  EXPECT_NE(w.find(R"(Body:{"code":0,"msg":"partial"})"), std::string::npos) << w;
}

TEST_F(AccessAPITest, PathValuesStayOneSegment) {
  ASSERT_FALSE(api->LocateDevice(ctx, "aa:bb:cc"));
  EXPECT_EQ(peer.Last().method, "PUT");
  EXPECT_EQ(peer.Last().target, "/api/identity/device/aa:bb:cc/locate");
  // Each "/" becomes %2F and "?" becomes %3F, so the value can neither climb out of its segment
  // nor begin a query; colons and dots stay as they are.
  ASSERT_FALSE(api->LocateDevice(ctx, "aa/../../v2/x?y"));
  EXPECT_EQ(peer.Last().target, "/api/identity/device/aa%2F..%2F..%2Fv2%2Fx%3Fy/locate");
  ASSERT_FALSE(api->ReportMigratedCompleted(ctx, "nfc/x"));
  EXPECT_EQ(peer.Last().target, "/api/v2/user-asset/migrate/nfc%2Fx/completed");
  // Forgets the requests made so far, so that the empty list at the end proves the loop sent
  // nothing.
  peer.Reset();
  // Escaping cannot help these values: an empty one leaves no segment, and dot segments have a
  // meaning of their own in a path. They must fail before sending.
  for (std::string value : {"", ".", ".."}) {
    EXPECT_TRUE(api->LocateDevice(ctx, value)) << value;
    EXPECT_TRUE(api->ReportMigratedCompleted(ctx, value)) << value;
  }
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(AccessAPITest, ProbeAndFingerprintBodies) {
  auto exists = api->MigrationAPIExist(ctx, "/api/v2/face/migration_info_for_user_radidi");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_EQ(peer.Last().method, "GET");
  EXPECT_EQ(peer.Last().target, "/api/v2/face/migration_info_for_user_radidi?dry_run=true");
  peer.Reset();
  // Refused in turn: no path, no leading slash, a double slash that would name another host, a
  // query of its own, and a fragment.
  for (const char* path : {"", "api/x", "//other.host/x", "/x?admin=1", "/x#f"}) {
    auto refused = api->MigrationAPIExist(ctx, path);
    EXPECT_FALSE(refused) << path;
  }
  EXPECT_TRUE(peer.Requests().empty());

  ASSERT_FALSE(api->RegisterFingerprint(ctx, "aa:bb", "s1", "u1", 7));
  EXPECT_EQ(peer.Last().target, "/api/v2/identity/fingerprint/register");
  // The call takes device, session, user and finger id, but the body puts the session last;
  // swapped arguments would show up here.
  EXPECT_EQ(peer.Last().body, R"({"deviceMac":"aa:bb","userId":"u1","fpId":7,"sessionId":"s1"})");
  ASSERT_FALSE(api->CancelFingerprintRegistration(ctx, "aa:bb", "s1"));
  EXPECT_EQ(peer.Last().target, "/api/v2/identity/fingerprint/quit");
  EXPECT_EQ(peer.Last().body, R"({"deviceMac":"aa:bb","sessionId":"s1"})");
}

// The service hands each call to the client it wraps, unchanged.
TEST_F(AccessAPITest, ServicePassesEachCallThrough) {
  // Calls in the AccessService interface go through svc; LocateDevice, SearchVisitors and
  // AccessAPI are called on the implementation itself.
  auto impl = NewAccessService(api);
  AccessService& svc = *impl;
  auto ok = [](const auto& r) { return r ? lib::Error() : r.error(); };
  // The fixture's default reply serves every row: a passing envelope without data is a success for
  // these calls.
  struct Case {
    std::function<lib::Error()> call;
    std::string target;
  } cases[] = {
      {[&] { return svc.CancelFingerprintRegistration(ctx, "m", "s"); }, "/api/v2/identity/fingerprint/quit"},
      {[&] { return svc.CollectError(ctx, {}); }, "/api/v2/analytics/collect_error"},
      {[&] { return ok(svc.GetFaceMigrationData(ctx)); }, "/api/v2/face/migration_info_for_user_radidi"},
      {[&] { return ok(svc.ListCredentialMigrationData(ctx)); },
       "/api/v2/credential/migration_info_for_user_radidi"},
      {[&] { return ok(svc.ListNfcMigrationData(ctx)); }, "/api/v2/nfcs/migration_info_for_user_radidi"},
      {[&] { return ok(svc.ListPinCodeMigrationData(ctx)); }, "/api/v2/pin_codes/migration_info_for_user_radidi"},
      {[&] { return ok(svc.ListUserBtMigrationData(ctx)); }, "/api/v2/user_bt/migration_info_for_user_radidi"},
      {[&] { return ok(svc.ListWalletNfcMigrationData(ctx)); },
       "/api/v2/wallet_nfc/migration_info_for_user_radidi"},
      {[&] { return ok(svc.MigrationAPIExist(ctx, "/p")); }, "/p?dry_run=true"},
      {[&] { return svc.RegisterFingerprint(ctx, "m", "s", "u", 1); }, "/api/v2/identity/fingerprint/register"},
      {[&] { return svc.ReportMigratedCompleted(ctx, "face"); }, "/api/v2/user-asset/migrate/face/completed"},
      {[&] { return impl->LocateDevice(ctx, "m"); }, "/api/identity/device/m/locate"},
      {[&] { return ok(impl->SearchVisitors(ctx, "c", 2, 3)); }, "/api/v2/visitors/search?condition=c&page=3&page_size=2"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call()) << c.target;
    // Read right after the call, since the next row replaces the last request. The target shows
    // which client call was reached and that path and query values kept their places.
    EXPECT_EQ(peer.Last().target, c.target);
  }
  EXPECT_EQ(impl->AccessAPI(), api);
}

}  // namespace
}  // namespace service::access_service::api
