// The maintenance and synchronisation operations of the wallet-pass
// controller through the REST front: the real pass service where the answer
// depends on stored passes or settings, a recording service where only the
// controller's own decisions (parameters, conversions, envelopes) matter.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/controller/http/keyvane_controller_fixture.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_stand_in.h"
#include "lib/records/codec.h"
#include "testing/recorder.h"
#include "testing/watchdog.h"

namespace controller::http::keyvane_test {
namespace {

using namespace std::chrono_literals;
using service::keyvane_service::ConsoleTransfer;
using Strings = std::vector<std::string>;
namespace kbo = model::bo::keyvane_bo;
namespace icbo = model::bo::identity_cloud_bo;

// The whole body of an answer without data. Tests compare it exactly, so a stray data or msg
// member fails them.
constexpr char kOk[] = R"({"code":"CODE_SUCCESS"})";

// Records each call as "Op args" and answers from its members, or with
// `fail` when set.
class RecordingPasses final : public service::keyvane_service::KeyvaneServiceStandIn {
 public:
  template <class T>
  using R = lib::Result<T>;
  using Ctx = lib::Context;

  // Filled in call order and kept across requests; a test clears it before the request it wants to
  // look at.
  testing_support::Recorder calls;
  // A default error means success. Once set, it refuses the calls that follow until a test resets
  // it.
  lib::Error fail;
  // As created it has no site and no passes, which is the case that must be answered with null
  // passes.
  ConsoleTransfer transfer;
  std::vector<kbo::WalletNfcLog> logs;
  // Answered by both count operations, so their tests tell them apart by the recorded call and not
  // by the number.
  int64_t count = 0;
  std::optional<spec::models::KeyvaneKeys> keys;

  R<std::vector<kbo::WalletNfcLog>> ListWalletNfcLogs(const Ctx&, const std::string& id) override {
    return answer("ListWalletNfcLogs " + id, logs);
  }
  lib::Error ClearAllAppleWallet(const Ctx&) override { return done("ClearAllAppleWallet"); }
  lib::Error InitBaseSettingByCloud(const Ctx&, bool force) override {
    // The flag is spelled out so that the default for an absent query parameter shows up in the
    // recorded text.
    return done(std::string("InitBaseSettingByCloud force=") + (force ? "true" : "false"));
  }
  lib::Error ClearKeyvaneEnv() override { return done("ClearKeyvaneEnv"); }
  lib::Error UpdateKeyvaneLastActivity(const Ctx&, const std::string& id) override {
    return done("UpdateKeyvaneLastActivity " + id);
  }
  lib::Error ReviseConsoleSettings(const Ctx&) override { return done("ReviseConsoleSettings"); }
  lib::Error CheckOrgNameChange(const Ctx&) override { return done("CheckOrgNameChange"); }
  lib::Error UpdateKeyvaneAPI(const Ctx&) override { return done("UpdateKeyvaneAPI"); }
  lib::Error CheckPassStatusAPI(const Ctx&) override { return done("CheckPassStatusAPI"); }
  R<ConsoleTransfer> HandlerConsoleTransfer(const Ctx&, const std::optional<std::string>& console,
                                            const std::optional<std::string>& serial,
                                            const std::optional<std::string>& instance) override {
    // Recorded in the order console, serial number, instance. With the values c1, s1 and i1 a
    // controller that swapped two of them would be caught.
    return answer("HandlerConsoleTransfer " + Opt(console) + " " + Opt(serial) + " " + Opt(instance), transfer);
  }
  lib::Error IncrementalKeyvaneUpdate(const Ctx&, const std::vector<icbo::CloudKeyvane>& cards) override {
    // Encoding the converted cards lets a test compare the whole conversion as one text. If
    // encoding fails, the marker is recorded and the comparison fails visibly.
    auto json = lib::records::MarshalValue(cards);
    return done("IncrementalKeyvaneUpdate " + (json ? *json : std::string("<unencodable>")));
  }
  lib::Error InitKeyvaneKeys(const Ctx&) override { return done("InitKeyvaneKeys"); }
  R<std::optional<spec::models::KeyvaneKeys>> UpdateKeyvaneKeys(const Ctx&,
                                                                const spec::models::KeyvaneKeys& k) override {
    // Unset keys do not appear in this text, so a request that gives one key is recorded with that
    // key alone.
    auto json = k.MarshalBinary();
    return answer("UpdateKeyvaneKeys " + (json ? *json : std::string()), keys);
  }
  R<int64_t> CountKeyvaneByStatus(const Ctx&, const std::optional<std::string>& status) override {
    return answer("CountKeyvaneByStatus " + Opt(status), count);
  }
  R<int64_t> CountAssignedKeyvane(const Ctx&) override { return answer("CountAssignedKeyvane", count); }

 private:
  // An absent value is written as a dash and a present one in quotes, which keeps an empty string
  // apart from no value.
  static std::string Opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }
  lib::Error done(std::string call) {
    // Recorded before the outcome is decided, so a refused call is visible too.
    calls.Add(std::move(call));
    return fail;
  }
  template <class T>
  R<T> answer(std::string call, const T& value) {
    if (auto err = done(std::move(call))) return lib::Fail(err);
    // Returns a copy, so one prepared value can answer many requests.
    return value;
  }
};

// Adds a second front over the recording service beside the inherited one over the real service.
// Both use the fixture's host, configs and pass cloud, which is why a recheck sent through the
// recording front is counted by cloud_.
class KeyvaneOpsTest : public KeyvaneControllerTest {
 protected:
  void SetUp() override {
    KeyvaneControllerTest::SetUp();
    // A skip or fatal failure in the base setup only returns to this point, so it has to be tested
    // before a front is built on members that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    recording_ = std::make_shared<RecordingPasses>();
    recordingFront_ = Front(recording_);
    // Must stop the test here: Json treats a null front as a request for the default one, so the
    // recording tests would otherwise run against the real service.
    ASSERT_TRUE(recordingFront_);
  }
  void TearDown() override {
    // Goes first, because this front uses objects that the base teardown may take apart.
    recordingFront_.reset();
    KeyvaneControllerTest::TearDown();
  }
  RawResponse Rec(std::string_view method, const std::string& path, std::string_view body = "") {
    return Json(method, kBase + path, body, "", recordingFront_.get());
  }

  // Held beside the front so that a test can set the answers and read the calls of the service the
  // front uses.
  std::shared_ptr<RecordingPasses> recording_;
  std::unique_ptr<server::http::rest::testfront::RestFront> recordingFront_;
};

// Every operation reaches its own service call with its parameters and
// answers its envelope; a service error becomes the error envelope instead.
TEST_F(KeyvaneOpsTest, EveryOperationCallsItsServiceAndAnswersItsEnvelope) {
  recording_->count = 3;
  // Differs from the "new" sent in the update case, which proves that the answer comes from the
  // service and is not an echo of the request.
  recording_->keys.emplace().AppleNfcTci = "tci-1";
  kbo::WalletNfcLog entry;
  entry.WalletNfcId = "p1";
  recording_->logs = {entry};
  struct Case {
    const char* method;
    // What follows kBase, including any query string.
    std::string path;
    std::string body;
    std::string call;  // what the service saw
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/p1/logs", "", "ListWalletNfcLogs p1", R"({"code":"CODE_SUCCESS","data":[{"wallet_nfc_id":"p1"}]})"},
      {"DELETE", "/clear_all_apple_wallet", "", "ClearAllAppleWallet", kOk},
      {"POST", "/init_base_setting_by_cloud", "", "InitBaseSettingByCloud force=false", kOk},
      {"POST", "/init_base_setting_by_cloud?force_replace_access_instance_id=true", "",
       "InitBaseSettingByCloud force=true", kOk},
      {"POST", "/clear_keyvane_env", "", "ClearKeyvaneEnv", kOk},
      {"PUT", "/p7/last_activity", "", "UpdateKeyvaneLastActivity p7", kOk},
      {"POST", "/revise_console_settings", "", "ReviseConsoleSettings", kOk},
      {"POST", "/check_org_name_change", "", "CheckOrgNameChange", kOk},
      {"POST", "/update_keyvane_status", "", "UpdateKeyvaneAPI", kOk},
      {"POST", "/check_pass_status", "", "CheckPassStatusAPI", kOk},
      {"POST", "/handler_console_transfer", "", "HandlerConsoleTransfer - - -",
       R"({"code":"CODE_SUCCESS","data":{"transfer_passes":null}})"},
      {"POST", "/handler_console_transfer?console_id=c1&serialno=s1&access_instance_id=i1", "",
       R"(HandlerConsoleTransfer "c1" "s1" "i1")", R"({"code":"CODE_SUCCESS","data":{"transfer_passes":null}})"},
      {"POST", "/incremental_update", "[]", "IncrementalKeyvaneUpdate []", kOk},
      {"POST", "/keys", "", "InitKeyvaneKeys", kOk},
      {"POST", "/keys/update", R"({"apple_nfc_tci":"new"})", R"(UpdateKeyvaneKeys {"apple_nfc_tci":"new"})",
       R"({"code":"CODE_SUCCESS","data":{"apple_nfc_tci":"tci-1"}})"},
      {"GET", "/count_by_status", "", "CountKeyvaneByStatus -", R"({"code":"CODE_SUCCESS","data":3})"},
      {"GET", "/count_by_status?status=ACTIVE", "", R"(CountKeyvaneByStatus "ACTIVE")",
       R"({"code":"CODE_SUCCESS","data":3})"},
      {"GET", "/assigned", "", "CountAssignedKeyvane", R"({"code":"CODE_SUCCESS","data":3})"},
  };
  for (const auto& c : cases) {
    // The parentheses make the first addition produce a std::string; without them two character
    // pointers would be added, which does not compile.
    SCOPED_TRACE(c.method + (" " + c.path));
    // The previous case ended with an error set, so it has to be removed before the success half
    // of this one.
    recording_->fail = {};
    recording_->calls.Clear();
    auto r = Rec(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    // Compares the complete list, so an operation that called a second service method, or its own
    // one twice, fails as well.
    EXPECT_EQ(recording_->calls.Items(), Strings{c.call});

    // The same request again, now refused, to show that a handler does not answer success after an
    // error.
    recording_->fail = lib::NewError("refused by the pass service");
    r = Rec(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500);
    // The service's message reaches the client unchanged, under the general error code and status
    // 500.
    EXPECT_EQ(r.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"refused by the pass service"})");
  }

  // The recheck goes to the pass cloud, not the pass service.
  recording_->calls.Clear();
  auto r = Rec("POST", "/support/recheck");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOk);
  // The answer comes before the check ends, so the test polls for the closing log line, at most
  // 2000 times 5 ms or 10 seconds.
  for (int i = 0; i < 2000 && !capture_.Has("support check ended"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(capture_.Has("support check ended"));
  EXPECT_EQ(cloud_->Count("CheckSupportKeyvane"), 1u);
  // Shows that the recheck made no call to the pass service on the way.
  EXPECT_TRUE(recording_->calls.Items().empty());
}

TEST_F(KeyvaneOpsTest, TransferAnswersTheMovedPassesInTheirLeanForm) {
  kbo::WalletNfc bare;  // no times, but bundles and button settings that the answer never carries
  bare.UniqueId = "p1";
  bare.Status = "INACTIVE";
  bare.CardName = "Card 1";
  bare.SharingInstanceId = "share-1";
  bare.GooglePassId = "g-1";
  // The pass has a bundle, yet the expected answer says "bundles":null, so a conversion that began
  // to copy bundles would fail here.
  bare.Bundles.emplace_back().BundleId = "b1";
  bare.ButtonSettings.SupportAssigned = true;
  kbo::WalletNfc timed;  // every member the answer copies, each with a value of its own
  timed.UniqueId = "p2";
  timed.CredentialId = "cred-2";
  timed.UserId = "u1";
  timed.UserName = "Name u1";
  timed.UserStatus = "NORMAL";
  timed.UserAvatar = "avatar-u1";
  // The two mail addresses differ so that mixing up email and user_email shows.
  timed.Email = "dir@x";
  timed.UserEmail = "pass@x";
  timed.OrganizationType = "ENTERPRISE";
  timed.CardName = "Card 2";
  timed.CardId = "C2";
  timed.Status = "ACTIVE";
  timed.PreviousStatus = "PENDING";
  timed.CardType = "EMPLOYEE";
  timed.CardConfigurationId = "cfg-2";
  timed.CardTemplateId = "tpl-2";
  // The three times differ for the same reason; this one, 1700000000 seconds, must come out as
  // 2023-11-14T22:13:20.000Z.
  timed.ActivatedAt = lib::records::DateTime::FromUnix(1700000000);
  timed.ExpiredAt = lib::records::DateTime::FromUnix(1800000000);
  timed.LastActivity = lib::records::DateTime::FromUnix(1750000000);
  recording_->transfer.Site = "Site A";
  recording_->transfer.Passes = {bare, timed};

  auto r = Rec("POST", "/handler_console_transfer");
  EXPECT_EQ(r.status, 200);
  // Pins how unset members of the first pass are written: activated_at and expired_at are left
  // out, while last_activity appears as the zero time of year 1. The sharing instance and Google
  // pass IDs were set but must not appear. The order of the passes is that of the service.
  EXPECT_EQ(r.body, R"({"code":"CODE_SUCCESS","data":{"site":"Site A","transfer_passes":[)"
                    R"({"bundles":null,"card_name":"Card 1","last_activity":"0001-01-01T00:00:00.000Z",)"
                    R"("status":"INACTIVE","unique_id":"p1"},)"
                    R"({"activated_at":"2023-11-14T22:13:20.000Z","bundles":null,"card_configuration_id":"cfg-2",)"
                    R"("card_id":"C2","card_name":"Card 2","card_template_id":"tpl-2","card_type":"EMPLOYEE",)"
                    R"("credential_id":"cred-2","email":"dir@x","expired_at":"2027-01-15T08:00:00.000Z",)"
                    R"("last_activity":"2025-06-15T15:06:40.000Z","organization_type":"ENTERPRISE",)"
                    R"("previous_status":"PENDING","status":"ACTIVE","unique_id":"p2","user_avatar":"avatar-u1",)"
                    R"("user_email":"pass@x","user_id":"u1","user_name":"Name u1","user_status":"NORMAL"}]}})");
}

TEST_F(KeyvaneOpsTest, IncrementalUpdateConvertsEachItemForTheService) {
  // Three items cover the cases: null, one with its members filled in and a null among its
  // bundles, and one with hardly anything set. Of these, two cards must reach the service, the
  // first with one bundle.
  const std::string body = R"([null,{
      "unique_id":"p1","card_id":"C1","card_name":"Card 1","card_type":"EMPLOYEE","card_org_type":"ENTERPRISE",
      "user_id":"u1","user_email":"a@b","status":"ACTIVE","user_status":"NORMAL","previous_status":"PENDING",
      "activated_at":1700000000,"expired_at":1800000000,
      "card_config":{"card_configuration_id":"cc","card_template_id":"ct","sharing_instance_id":"si",
        "provisioning_credential_id":"pc","environment_id":"env","google_pass_id":"gp","google_pass_signed_url":"gu"},
      "bundles":[null,{"bundle_id":"b1","device_id":"d1","device_type":1,"device_name":"Phone","bundle_status":"ACTIVE",
        "reason":"r","access_token":"tok","access_token_hash":"h","source":"apple","user_id":"u9"}]},
    {"unique_id":"p2","card_org_type":"ENTERPRISE"}])";
  // Goes to the recording front, since the conversion is the controller's work and needs no stored
  // pass. For the sparse p2 the service must see empty strings, zero times, an empty bundle list
  // and a null card_config.
  auto r = Rec("POST", "/incremental_update", body);
  EXPECT_EQ(r.status, 200) << r.body;
  // Absent items and bundles are dropped, the order is kept, and the
  // organisation type stays empty.
  EXPECT_EQ(recording_->calls.Items(),
            Strings{R"(IncrementalKeyvaneUpdate [{"activated_at":1700000000,"card_id":"C1",)"
                    R"("expired_at":1800000000,"unique_id":"p1","user_id":"u1","user_email":"a@b","status":"ACTIVE",)"
                    R"("previous_status":"PENDING",)"
                    R"("card_type":"EMPLOYEE","bundles":[{"bundle_id":"b1","device_id":"d1","device_type":1,)"
                    R"("device_name":"Phone","bundle_status":"ACTIVE","reason":"r","access_token":"tok",)"
                    R"("access_token_hash":"h","source":"apple","user_id":"u9"}],"card_config":{)"
                    R"("card_configuration_id":"cc","card_template_id":"ct","sharing_instance_id":"si",)"
                    R"("provisioning_credential_id":"pc","environment_id":"env","google_pass_id":"gp",)"
                    R"("google_pass_signed_url":"gu"},"user_status":"NORMAL","card_org_type":"","card_name":"Card 1"},)"
                    R"({"activated_at":0,"card_id":"","expired_at":0,"unique_id":"p2","user_id":"","user_email":"",)"
                    R"("status":"","previous_status":"","card_type":"","bundles":[],"card_config":null,)"
                    R"("user_status":"","card_org_type":"","card_name":""}])"});
}

// The edge cases whose answers come from what is stored, over the real service.
TEST_F(KeyvaneOpsTest, CountsAndLogsOverStoredPasses) {
  // Asked before anything is stored, so the count is 0.
  auto assigned = Json("GET", std::string(kBase) + "/assigned");
  EXPECT_EQ(assigned.body, kOk) << "a count of 0 is left out";

  auto unlinked = Card("p2", "ACTIVE", "u2");
  // This pass is ACTIVE and has a user, so only the UNLINK user status can keep it out of the
  // counts below.
  unlinked.UserStatus = "UNLINK";
  Store({Card("p1", "ACTIVE", "u1"), unlinked, Card("p3", "INACTIVE")});
  struct Case {
    std::string path;
    std::string answer;
  };
  // Without a filter the three stored passes are counted, the unlinked one included. With
  // status=ACTIVE only p1 is left, since p2 is unlinked and p3 inactive. PENDING matches none and
  // so has no data. Assigned is 1 because p2 is unlinked and p3 has no user.
  for (const Case& c : std::vector<Case>{
           {"/count_by_status", R"({"code":"CODE_SUCCESS","data":3})"},
           {"/count_by_status?status=ACTIVE", R"({"code":"CODE_SUCCESS","data":1})"},
           {"/count_by_status?status=PENDING", kOk},
           {"/assigned", R"({"code":"CODE_SUCCESS","data":1})"},
           {"/p3/logs", R"({"code":"CODE_SUCCESS","data":[]})"},
       }) {
    auto r = Json("GET", kBase + c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
  // An unknown pass has to be an error, unlike p3, which exists and answers an empty list.
  auto unknown = Json("GET", std::string(kBase) + "/nope/logs");
  EXPECT_NE(unknown.status, 200);
  // rfind from position 0 is a prefix test: the code is pinned and the message after it is left
  // open.
  EXPECT_EQ(unknown.body.rfind(R"({"code":"CODE_NOT_EXIST")", 0), 0u) << unknown.body;
}

TEST_F(KeyvaneOpsTest, ClearEnvironmentAnswersAFailedStoreAsAnError) {
  // Gives the reset something to remove, so the empty value read at the end means something.
  Set("apple_nfc_tci", std::string("tci"));
  // The refusal hits the first request only; the second goes through without anything being
  // disarmed.
  seam_->Arm("", 0, "leveldb");
  auto failed = Json("POST", std::string(kBase) + "/clear_keyvane_env");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"refused by the seam"})");

  // Repeating the request after a failure must finish the reset, so a client may simply try again.
  auto ok = Json("POST", std::string(kBase) + "/clear_keyvane_env");
  EXPECT_EQ(ok.body, kOk);
  EXPECT_EQ(Get("apple_nfc_tci"), "");
  EXPECT_EQ(Get("access_instance_id"), "");
}

// The log of the main operations over the real service holds none of the
// secrets they carry: the reader keys generated or given, and a bundle's
// access token in the cloud's encrypted form or in the clear.
TEST_F(KeyvaneOpsTest, LogOfTheMainOperationsHoldsNoSecret) {
  Store({Card("p1", "ACTIVE", "u1")});
  const std::string token = "tok-plain-4711";
  // The form in which the token travels in the update below. The log is searched for this form and
  // for the plain one.
  const std::string sealed = cloud_->Encrypt(token);
  // Has to run before the secrets are collected, because the generated keys do not exist until
  // then and are not part of the answer.
  auto generated = Json("POST", std::string(kBase) + "/keys");
  EXPECT_EQ(generated.body, kOk);
  // The last three literals are repeated in the /keys/update body below; if one is changed there
  // alone, the search no longer covers the value sent.
  Strings secrets = {token, sealed, "a1f21ceeaab95adb242958711c60b9f0", "0fabf4db4fc9e28984e52b5d08b5f9df",
                     "google-auth-secret-0042"};
  for (const char* key : {"apple_nfc_express_key_00", "apple_nfc_secure_key_00", "apple_nfc_express_key_01",
                          "apple_nfc_secure_key_01"}) {
    const auto v = Get(key);
    // An unusable value would spoil the search: an empty string is found in every line, and a
    // marker such as "<unset>" would stand in for a key that was never looked for.
    ASSERT_FALSE(v.empty() || v == "<unset>" || v == "<error>") << key << " " << v;
    secrets.push_back(v);
  }

  struct Call {
    const char* method;
    std::string path;
    std::string body;
  };
  // The order matters at the end: the environment is cleared last, so the calls before it still
  // work on stored keys and settings.
  const std::vector<Call> calls = {
      {"POST", "/keys/update",
       R"({"apple_nfc_express_key_00":"a1b2c3d4e5f60718293a4b5c6d7e8f90",)"
       R"("apple_nfc_secure_key_01":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
       R"("google_pass_auth_key":"google-auth-secret-0042"})"},
      {"POST", "/incremental_update",
       R"([{"unique_id":"p1","card_id":"card-p1","card_name":"Card p1","card_type":"EMPLOYEE","status":"ACTIVE",)"
       R"("user_id":"u1","user_status":"ACTIVE","activated_at":1700000000,"expired_at":1800000000,)"
       R"("bundles":[{"bundle_id":"b1","device_id":"d1","device_type":1,"device_name":"Phone",)"
       R"("bundle_status":"ACTIVE","access_token":")" +
           sealed + R"(","source":"apple","user_id":"u1"}]}])"},
      {"GET", "/p1/logs", ""},
      {"GET", "/count_by_status?status=ACTIVE", ""},
      {"GET", "/assigned", ""},
      {"POST", "/handler_console_transfer", ""},
      {"POST", "/clear_keyvane_env", ""},
  };
  for (const auto& c : calls) {
    auto r = Json(c.method, kBase + c.path, c.body);
    // A refused request might never reach the code whose logging is examined, so a plain success
    // is required first.
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
  }
  // Comes before the messages are read, because Messages takes the log as it stands at that
  // moment.
  svc_->Drain();

  const auto lines = capture_.Messages();
  // Guards against an empty pass: with nothing captured, the search below would find no secret and
  // prove nothing.
  EXPECT_TRUE(capture_.Has("Keyvane keys update completed")) << "the capture saw the operations";
  for (const auto& line : lines)
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// A check sleeper whose waits last until the test opens it.
class GateSleeper final : public lib::Sleeper {
 public:
  // Ignores the requested duration and the context, so waits that would grow to an hour last
  // exactly as long as the gate is shut.
  bool Sleep(const lib::Context&, std::chrono::nanoseconds) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before blocking, so WaitSleeping can return while the check is still held in this
    // wait.
    ++sleeps_;
    cv_.notify_all();
    // Waiting releases the mutex, which lets Open and WaitSleeping in. With the gate already open
    // it returns at once, so a check then runs through without stopping.
    cv_.wait(lock, [&] { return open_; });
    return true;
  }
  // Waits until more than `after` waits have begun.
  bool WaitSleeping(int after = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up after 10 seconds and returns false, so a check that never waits fails the test
    // instead of hanging it. Passing an earlier Sleeps() value ignores the waits of previous
    // checks.
    return cv_.wait_for(lock, 10s, [&] { return sleeps_ > after; });
  }
  // Passing false shuts the gate again for later waits.
  void Open(bool open = true) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = open;
    // Notifies all because sleepers and WaitSleeping share one condition variable.
    cv_.notify_all();
  }
  int Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Only ever grows, so a later check is recognised by a number above the one read before it.
  int sleeps_ = 0;
  bool open_ = false;
};

// The real availability check of the pass cloud client on a console without
// internet: every attempt fails, so the check waits between attempts and
// finally gives up.
TEST_F(KeyvaneOpsTest, RecheckAnswersAtOnceAndRunsOneCheckAtATime) {
  // Bounds the whole test, since a check stuck at the gate could otherwise block it for good.
  testing_support::Watchdog dog("RecheckAnswersAtOnceAndRunsOneCheckAtATime", 20s);
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  props->Set(wrapper::prop::keys::kSupportKeyvane, "true");
  auto gate = std::make_shared<GateSleeper>();
  service::identity_cloud_service::IdentityCloudOptions o;
  o.props = props;
  // Both sleepers are the gate, so the client does no real waiting through either of them.
  o.checkSleeper = gate;
  o.sleeper = gate;
  // No check may start with the service itself; the attempt counts below must come from rechecks
  // alone.
  o.startCheck = false;
  auto checker = service::identity_cloud_service::NewIdentityCloudService(
      directory_.user, service::tovel_rpc_service::NewRoleService(directory_.rpcClient), cfg_, host_, pub_, nullptr,
      o);
  ASSERT_TRUE(checker);
  auto api = server::http::rest::NewSwaggerAPISpec();
  ASSERT_TRUE(api);
  Controllers c;
  c.KeyvaneController = NewKeyvaneController(svc_, host_, cfg_, checker);
  auto front = std::make_unique<server::http::rest::testfront::RestFront>(
      std::move(c), std::vector<server::http::HandlerMiddleware>{}, *api);
  // Makes each attempt fail at the connection test, so IsConnectToInternet counts the attempts.
  host_->SetInternet({false});
  // Set to true beforehand so that the reset by the recheck can be seen.
  Set("check-keyvane-whitelist", true);
  const auto recheck = [&] { return Json("POST", std::string(kBase) + "/support/recheck", "", "", front.get()); };
  // Takes the total number of ended checks, not a new one, because the captured log keeps the
  // lines of earlier checks.
  const auto ended = [&](size_t n) {
    for (int i = 0; i < 2000 && capture_.Count("support check ended") < n; ++i) std::this_thread::sleep_for(5ms);
    return capture_.Count("support check ended") >= n;
  };

  // Answered while the check waits after its first failed attempt.
  auto first = recheck();
  EXPECT_EQ(first.body, kOk);
  ASSERT_TRUE(gate->WaitSleeping());
  EXPECT_EQ(Get("check-keyvane-whitelist"), "false");
  // Exactly one attempt: the check is held in the wait that follows it.
  EXPECT_EQ(host_->Calls("IsConnectToInternet"), 1);

  // Rechecks meanwhile, also at the same moment, start nothing. They leave
  // the flag alone too: a check that has just stored its verdict would
  // otherwise end with the flag cleared and no check left to set it.
  Set("check-keyvane-whitelist", true);
  std::vector<std::thread> callers;
  // The threads only add to this counter and the comparison is made after they are joined, so it
  // needs no lock.
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (recheck().body == kOk) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 4);
  // One line from each of the four callers shows that they were turned away by the running check.
  EXPECT_EQ(capture_.Count("a support check is still running, none started"), 4u);
  EXPECT_EQ(Get("check-keyvane-whitelist"), "true");

  // The check gives up after its last attempt; then a recheck starts anew.
  gate->Open();
  // The gate stays open from here, so the 49 attempts still due follow without a pause and make 50
  // with the first.
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(host_->Calls("IsConnectToInternet"), 50);
  // Works straight after the log line because the flag is cleared before that line is written. The
  // second check adds 50 attempts, which gives 100.
  EXPECT_EQ(recheck().body, kOk);
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(host_->Calls("IsConnectToInternet"), 100);

  // A check still running when the controller goes ends on its own.
  gate->Open(false);
  // Read while no check runs, so the number is stable, and before the recheck, so its first wait
  // counts as new.
  const int before = gate->Sleeps();
  EXPECT_EQ(recheck().body, kOk);
  ASSERT_TRUE(gate->WaitSleeping(before));
  // Destroys the front together with the controller moved into it, while the check thread is still
  // held at the gate.
  front.reset();
  gate->Open();
  // The thread works on its own copies of flag, service and log, so it finishes its 50 attempts,
  // bringing the total to 150, and still logs its end.
  ASSERT_TRUE(ended(3));
  EXPECT_EQ(host_->Calls("IsConnectToInternet"), 150);
}

}  // namespace
}  // namespace controller::http::keyvane_test
