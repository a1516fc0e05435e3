// The door-access agent plugin and its transport against a loopback agent:
// the bodies, headers and answer codes of the five uploads, the plate and
// fingerprint look-ups, and, on PostgreSQL with capture on, a COMMIT that
// waits for the agent's answer (and is refused by a bad one or by silence).
#include "internal/service/db_hook_service/pavix_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/db_hook_service/nexil_transport.h"
#include "lib/ciphers/ciphers.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "lib/records/json.h"
#include "testing/fingerprint_service_stub.h"
#include "testing/fake_clock.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "testing/user_rpc_stub.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace pavix_plugin_test {
namespace {

using namespace std::chrono_literals;
namespace dm = data::model;
namespace da = pkg::cloud_api::door_access::client;
namespace keys = wrapper::prop::keys;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// Spelled out here instead of taken from kNexilAgentBasePath, so a change of that constant makes
// the path checks fail.
constexpr char kBase[] = "/agent/data_sync/sync_proxy/door-access";
constexpr char kAgent[] = "/agent/data_sync/sync_proxy/door-access/api/v2/agent/zelvo-access/";

// The directory: users by id; "down" fails the call.
class Directory final : public testing_support::UserRPCStub {
 public:
  lib::Result<User> GetUserInfoByUserID(const lib::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    // Recorded before the outcome is chosen, so failed lookups are listed too.
    asked.push_back(id);
    if (id == "down") return lib::Fail(lib::NewError("rpcClient is nil"));
    // An id that matches no case comes back as an empty user without an error. That is the
    // "directory answered, nobody found" case, which must drop a plate and not fail the upload.
    User u;
    if (id == "u-sso") {
      u.UserId = id;
      u.NexilSsoId = "sso-77";
    } else if (id == "u-nosso") {
      // Known to the directory but without an SSO id, the second way for a plate to be left out.
      u.UserId = id;
    }
    return u;
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// Fingerprints the service holds, by id, with what each call asked for.
class Fingerprints final : public testing_support::FingerprintServiceStub {
 public:
  lib::Result<model::bo::fingerprint_bo::FingerprintData> GetFingerprint(const lib::Context&, const std::string& id,
                                                                        bool deleted) override {
    std::lock_guard l(mu);
    // Keeps the deleted flag next to the id, so a test can check that the flag follows the
    // assignment's DeletedAt.
    calls.emplace_back(id, deleted);
    if (id == "fp-gone") return lib::Fail(lib::NewError("fingerprint not found"));
    model::bo::fingerprint_bo::FingerprintData d;
    d.UniqueId = id;
    d.Data = "abc";
    return d;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> calls;
};

// The JSON body as sent, without the encoder's closing newline. False
// members and empty texts are left out by the agent's records.
std::string Body(const PeerRequest& r) {
  std::string b = r.body;
  // Takes off a single newline, so a second one would still show up as a difference in the body.
  if (!b.empty() && b.back() == '\n') b.pop_back();
  return b;
}

// Sets a process-wide property for the test's life, then sets it back.
class PropFor {
 public:
  // The value to go back to is given by the caller and not read from the properties, so it has to
  // match what the following tests expect. The process-wide properties must exist by then.
  PropFor(std::string_view key, wrapper::prop::Value v, wrapper::prop::Value after)
      : key_(key), after_(std::move(after)) {
    wrapper::prop::Get()->Set(key_, std::move(v));
  }
  ~PropFor() { wrapper::prop::Get()->Set(key_, after_); }

 private:
  std::string key_;
  wrapper::prop::Value after_;
};

std::shared_ptr<dm::UserAsset> Asset(std::string id, std::string asset, std::string user, std::string type,
                                     bool deleted = false) {
  auto a = std::make_shared<dm::UserAsset>();
  a->UniqueID = std::move(id);
  a->AssetId = std::move(asset);
  a->UserID = std::move(user);
  a->UserType = std::move(type);
  // An emplaced default time is enough: the plugin looks at whether DeletedAt is present, not at
  // its value.
  if (deleted) a->DeletedAt.emplace();
  return a;
}

// The row id and the assignment id are separate arguments so that the expected bodies show which
// of them was sent.
db_hook_bo::UserAssetCommonData Common(std::string id, std::string assignment, std::string user, std::string type,
                                       std::string value, bool deleted = false) {
  db_hook_bo::UserAssetCommonData c;
  c.UniqueID = std::move(id);
  c.UserAssetUniqueID = std::move(assignment);
  c.UserID = std::move(user);
  c.UserType = std::move(type);
  // Copied and not moved, because the token is built from value on the next line: "1234" gives the
  // token "tok-1234".
  c.Value.Data = value;
  c.Token.Data = "tok-" + value;
  if (deleted) c.DeletedAt.emplace();
  return c;
}

// The plugin over a loopback agent, reached through the process-wide client
// over the agent's transport.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the agent's threads while the test may be changing the reply, so the reply is copied
    // out under mu.
    agent.Handle([this](const PeerRequest&) {
      std::lock_guard l(mu);
      return reply;
    });
    // Installs a client for this agent's port and keeps the previous one for TearDown. The
    // deadline is read here, so a derived fixture has to set its own before calling this SetUp.
    before = da::SetDefault(da::New(
        NewNexilTransport({.host = "127.0.0.1:" + std::to_string(agent.Port()), .deadline = deadline}), nullptr));
  }
  // The client is process-wide; leaving it in place would point later tests at an agent that is
  // gone.
  void TearDown() override { da::SetDefault(before); }
  void Answer(PeerReply r) {
    std::lock_guard l(mu);
    reply = std::move(r);
  }

  // Generous, so that it does not interfere with tests in which the agent answers at once.
  std::chrono::nanoseconds deadline = 30s;
  testing_support::LogCapture logs;  // before the plugin: its logger writes here
  // Before the agent, whose threads read them until it is gone.
  std::mutex mu;
  // Success unless a test calls Answer, so tests about bodies and headers need not set a reply.
  PeerReply reply = PeerReply::Json(200, R"({"code":1,"msg":"success"})");
  HttpPeer agent;
  da::NexilDoorAccessPtr before;
  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  std::shared_ptr<Fingerprints> fingerprints = std::make_shared<Fingerprints>();
  // Built with the fixture, before the test body runs. A test that needs another debug setting has
  // to build its own plugin, as that switch is read at construction.
  PavixHookPluginPtr plugin = NewPavixHookPluginImpl(directory, fingerprints);
  lib::Context ctx;
};

TEST_F(AgentTest, TheAnswerCodeDecidesTheUpload) {
  // Pairs the agent's answer with the exact error text, or with an empty text for success.
  struct Case {
    std::string body;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"({"code":1})", ""},
      {R"({"code":1.0})", ""},
      {R"({"code":"1"})", ""},
      {R"({"code":"success"})", ""},
      {R"({"code":"SUCCESS"})", ""},
      {R"({"code":"CODE_SUCCESS"})", ""},
      {R"({"code":0,"msg":"busy"})", "request cloud failed code: 0 ,msg: busy"},
      {R"({"msg":"none"})", "request cloud failed code: <nil> ,msg: none"},
      {R"({"code":"success "})", "request cloud failed code: success  ,msg: "},
      {R"({"code":"Success","msg":"m"})", "request cloud failed code: Success ,msg: m"},
  };
  for (const auto& c : cases) {
    Answer(PeerReply::Json(200, c.body));
    // The NFC upload sends a request even without items, which makes it the shortest way to put an
    // answer code through the plugin.
    lib::Error err = plugin->UploadUserNfcRadidi(ctx, {});
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.body;
  }
  // A status other than 200 is the client's error, returned as it is.
  Answer(PeerReply::Json(500, R"({"code":1})"));
  // The body says code 1, which would be a success. The error must therefore come from the status
  // alone, ahead of the code.
  lib::Error err = plugin->UploadUserNfcRadidi(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("500"), std::string::npos) << err.Text();
  EXPECT_TRUE(logs.Has("sync nfc failed :"));
  // The empty list still went out, as null lists.
  EXPECT_EQ(Body(agent.Last()), R"({"user_asset_nfcs":null,"user_radidi":null})");
}

// Each operation's path, operation header and body, with the version header.
TEST_F(AgentTest, GoldenBodiesOfTheFiveUploads) {
  // With the property off, the fingerprint upload would succeed without a request and the count of
  // one below would fail.
  PropFor fp(keys::kNexilFingerprintEnable, true, false);
  // Uses a dot, a hyphen and a plus sign, so the version header also shows that these characters
  // pass unchanged.
  lib::Context versioned = pkg::db_hook_helper::WithAppVersion(ctx, "2.14.0-rc.1+b7");
  auto card = std::make_shared<dm::UserAssetNFC>();
  card->UniqueId = "nfc-1";
  card->Alias = "Desk";
  card->Token.Data = "card-token";
  card->NfcID = "04AA";
  card->SysID = "sys";
  card->QxCardID = "qx";
  card->QxCardPubKey = "pub";
  card->NeedProvision = true;
  // A copy of the first card with another id and a deletion mark, so the two expected records
  // differ just in id and in status, 1 against 2.
  auto lost = std::make_shared<dm::UserAssetNFC>(*card);
  lost->UniqueId = "nfc-2";
  lost->DeletedAt.emplace();
  // Four assignments but two cards, so the two lists of the body have different lengths. "ROBOT"
  // is a type the plugin does not map: its record keeps the user id and has no user_type.
  std::vector<db_hook_bo::UserNfcRadidiData> nfc = {
      {Asset("ua-1", "nfc-1", "u-1", "USER"), card},
      {Asset("ua-2", "nfc-2", "", "USER", true), lost},  // nobody: no user type
      {Asset("ua-3", "nfc-3", "v-1", "VISITOR"), nullptr},
      {Asset("ua-4", "nfc-4", "x-1", "ROBOT"), nullptr},
  };
  auto face = std::make_shared<dm::UserAssetFace>();
  face->UniqueID = "face-1";
  // Holds several features; just the value of feature_me may appear in the expected body.
  face->SetFeature(R"({"feature_me":"me-feat","feature_arc":"arc","feature_in_house":"ih","feature_error":""})");
  face->SetResourcePath("faces/1.jpg");
  face->SetToken("face-token");
  auto broken = std::make_shared<dm::UserAssetFace>(*face);
  broken->SetFeature("not json");
  // Three items go in and one comes out. The first is also a deletion, which shows that a deleted
  // face is still sent with its feature and token.
  std::vector<db_hook_bo::UserFaceRadidiData> faces = {
      {Asset("ua-f1", "face-1", "u-1", "USER", true), face},
      {nullptr, face},                                  // a recomputed feature: not sent
      {Asset("ua-f2", "face-2", "u-2", "USER"), broken},  // left out, logged
  };
  // The types come in as "user" and "VISITOR" and are expected as "user" and "visitor", and the
  // ids expected are ua-p1 and ua-p2, those of the assignments.
  std::vector<db_hook_bo::UserAssetCommonData> pins = {Common("pin-1", "ua-p1", "u-1", "user", "1234"),
                                                       Common("pin-2", "ua-p2", "v-1", "VISITOR", "5678", true)};
  // The user's plate is expected under "sso-77", the visitor's under its own id. The deleted one
  // keeps credential_status "active" and is told apart by is_deleted.
  std::vector<db_hook_bo::UserAssetCommonData> plates = {Common("lpr-1", "ua-l1", "u-sso", "USER", "AB123"),
                                                         Common("lpr-2", "ua-l2", "v-2", "VISITOR", "CD456", true)};
  auto print = std::make_shared<dm::UserAssetFingerprint>();
  print->UniqueId = "fp-1";
  print->Data.Data = "template-1";
  // The second item has a template but no assignment, so a single record is expected.
  std::vector<db_hook_bo::UserFingerprintRadidiData> prints = {{Asset("ua-x1", "fp-1", "u-1", "USER"), print},
                                                               {nullptr, print}};

  struct Case {
    std::string op, path;
    // The upload is wrapped in a function so that it runs inside the loop, after the agent's
    // earlier requests have been cleared.
    std::function<lib::Error()> call;
    std::string body;
  };
  // Bodies are compared as text, so the order of members matters as well as their values, and a
  // member that should be left out must be missing. The raw strings of a case join into one line
  // of JSON.
  const std::vector<Case> cases = {
      {"SyncUserRadidiNfc", "user_radidi/nfc/sync", [&] { return plugin->UploadUserNfcRadidi(versioned, nfc); },
       R"({"user_asset_nfcs":[)"
       R"({"alias":"Desk","id":"nfc-1","need_provision":true,"nfc_id":"04AA","status":1,"sys_id":"sys","token":"card-token","qx_card_id":"qx","qx_card_pub_key":"pub"},)"
       R"({"alias":"Desk","id":"nfc-2","need_provision":true,"nfc_id":"04AA","status":2,"sys_id":"sys","token":"card-token","qx_card_id":"qx","qx_card_pub_key":"pub"}],)"
       R"("user_radidi":[{"asset_id":"nfc-1","status":1,"user_id":"u-1","user_type":"user"},)"
       R"({"asset_id":"nfc-2","status":2},)"
       R"({"asset_id":"nfc-3","status":1,"user_id":"v-1","user_type":"visitor"},)"
       R"({"asset_id":"nfc-4","status":1,"user_id":"x-1"}]})"},
      {"SyncUserListFace", "face_list/sync", [&] { return plugin->UploadUserFaceRadidi(versioned, faces); },
       R"({"list":[{"feature":"me-feat","is_delete":true,"resource_path":"faces/1.jpg","token":"face-token","user_id":"u-1"}],"user_id_proxy":true})"},
      {"SyncUserRadidiPincode", "user_radidi/pin_code/sync",
       [&] { return plugin->UploadUserPinCodeRadidi(versioned, pins); },
       R"({"pin_codes":[{"status":1,"token":"tok-1234","unique_id":"ua-p1","user_id":"u-1","user_type":"user"},)"
       R"({"status":2,"token":"tok-5678","unique_id":"ua-p2","user_id":"v-1","user_type":"visitor"}]})"},
      {"SyncCredential", "credentials/sync", [&] { return plugin->UploadUserLicenseRadidi(versioned, plates); },
       R"({"credentials":[{"credential":"AB123","credential_id":"ua-l1","credential_status":"active","credential_token":"tok-AB123","credential_type":"license","user_id":"sso-77","user_type":"user"},)"
       R"({"credential":"CD456","credential_id":"ua-l2","credential_status":"active","credential_token":"tok-CD456","credential_type":"license","is_deleted":true,"user_id":"v-2","user_type":"visitor"}]})"},
      {"SyncUserRadidiFingerprint", "user_radidi/fingerprint/sync",
       [&] { return plugin->UploadUserFingerprintRadidi(versioned, prints); },
       R"({"list":[{"data":"template-1","data_hash":")" + pkg::helper::Sha256("template-1") +
           R"(","user_id":"u-1","user_type":"user"}],"user_id_proxy":true})"},
  };
  for (const auto& c : cases) {
    // Clears the requests of the previous case, so the count of one below belongs to this upload.
    agent.Reset();
    ASSERT_FALSE(c.call()) << c.op;
    ASSERT_EQ(agent.Requests().size(), 1u) << c.op;
    PeerRequest r = agent.Last();
    EXPECT_EQ(r.method, "POST") << c.op;
    EXPECT_EQ(r.Path(), std::string(kAgent) + c.path) << c.op;
    // The operation id reaches the agent through the header, so this also ties each plugin method
    // to the operation it calls.
    EXPECT_EQ(r.Header("x-nexil-sync-op"), c.op);
    EXPECT_EQ(r.Header("x-zos-features"), R"(["unassigned_nfc_sync"])") << c.op;
    EXPECT_EQ(r.Header("x-zos-channel"), "2.14.0-rc.1+b7") << c.op;
    EXPECT_EQ(Body(r), c.body) << c.op;
  }
  // The face row with "not json" was dropped and logged, and the upload as a whole still succeeded
  // above.
  EXPECT_TRUE(logs.Has("unmarshal face feature failed: "));
  // Only the user's plate was looked up.
  EXPECT_EQ(directory->asked, std::vector<std::string>{"u-sso"});
  // QR codes and wallet passes go nowhere.
  agent.Reset();
  // An item with an assignment but no code row: the first is logged and the missing second must
  // not be dereferenced.
  EXPECT_FALSE(plugin->UploadUserQrCodeRadidi(ctx, {{Asset("ua-q", "qr-1", "u-1", "USER"), nullptr}}));
  EXPECT_FALSE(plugin->UploadUserKeyvaneRadidi(ctx, {{}}));
  EXPECT_TRUE(agent.Requests().empty());
  EXPECT_TRUE(logs.Has("QR code asset 0: AssetId=qr-1, UserId=u-1"));
}

TEST_F(AgentTest, TheChannelHeaderCarriesOnlyAPlainVersion) {
  struct Case {
    // An absent version and an empty one are kept apart here, though both are expected to send no
    // header.
    std::optional<std::string> version;  // none: no header in the request
    bool sent;
  };
  // The lengths 64 and 65 sit on both sides of the limit. The refused texts hold a space, a slash,
  // a lone CR, or a CR LF followed by what would be a header of its own.
  const std::vector<Case> cases = {
      {std::nullopt, false},       {"", false},
      {"3.0.1", true},             {"a_b-c+d.9", true},
      {std::string(64, '7'), true}, {std::string(65, '7'), false},
      {"3.0 beta", false},         {"3.0\r\nX-Injected: 1", false},
      {"3.0\r", false},            {"3/0", false},
  };
  for (const auto& c : cases) {
    lib::Context call = c.version ? pkg::db_hook_helper::WithAppVersion(ctx, *c.version) : ctx;
    // A refused version costs the header, not the call: the upload has to succeed in each case.
    ASSERT_FALSE(plugin->UploadUserNfcRadidi(call, {})) << c.version.value_or("(none)");
    PeerRequest r = agent.Last();
    EXPECT_EQ(r.HasHeader("x-zos-channel"), c.sent) << c.version.value_or("(none)");
    if (c.sent) {
      EXPECT_EQ(r.Header("x-zos-channel"), *c.version);
    }
    // Would be present if the CR LF in the version had ended the header line early.
    EXPECT_FALSE(r.HasHeader("X-Injected"));
    EXPECT_EQ(r.Header("x-zos-features"), R"(["unassigned_nfc_sync"])");
    EXPECT_EQ(r.Header("x-nexil-sync-op"), "SyncUserRadidiNfc");
  }
  // Several refused versions, one line, without the value.
  EXPECT_EQ(logs.Count("x-zos-channel left out"), 1u);
  // "beta" appears in just one of the refused versions, so finding it in a message would mean that
  // a client's value was logged.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("beta"), std::string::npos) << m;
}

TEST_F(AgentTest, PlatesOfUsersGoUnderTheirSsoIdAndADirectoryFailureFailsTheUpload) {
  // The two ways of having no SSO id: u-nosso has a user id without one, and stranger comes back
  // as an empty user.
  std::vector<db_hook_bo::UserAssetCommonData> plates = {Common("lpr-1", "ua-1", "u-nosso", "USER", "NO1"),
                                                         Common("lpr-2", "ua-2", "stranger", "USER", "NO2")};
  // Leaving plates out is not an error, so the upload succeeds although no plate is left to send.
  ASSERT_FALSE(plugin->UploadUserLicenseRadidi(ctx, plates));
  // Both left out with the warning; the empty list still goes.
  EXPECT_EQ(Body(agent.Last()), R"({"credentials":null})");
  EXPECT_TRUE(logs.Has("data id:ua-1 cannot found nexil sso id"));
  EXPECT_TRUE(logs.Has("data id:ua-2 cannot found nexil sso id"));

  agent.Reset();
  // Put last, so the failure comes after two plates that were merely skipped. The type is in lower
  // case, which also has to lead to the directory.
  plates.push_back(Common("lpr-3", "ua-3", "down", "user", "NO3"));
  lib::Error err = plugin->UploadUserLicenseRadidi(ctx, plates);
  ASSERT_TRUE(err);
  // Searched for and not compared whole, because the plugin wraps the directory's error in its own
  // text.
  EXPECT_NE(err.Text().find("rpcClient is nil"), std::string::npos) << err.Text();
  // The lookup fails before the request is built, so the agent must have heard nothing.
  EXPECT_TRUE(agent.Requests().empty());
}

TEST_F(AgentTest, FingerprintsFollowTheirPropertyAndComeFromTheServiceWhenTheChangeLacksTheRow) {
  // Neither item has its fingerprint row, so both templates have to come from the service.
  std::vector<db_hook_bo::UserFingerprintRadidiData> items = {
      {Asset("ua-1", "fp-a", "u-1", "USER", true), nullptr},  // deleted with its assignment
      {Asset("ua-2", "fp-b", "v-1", "VISITOR"), nullptr},
  };
  {
    // Lives in its own block so that it is undone before the property is switched on below; were
    // both alive, the values set at their ends would overlap.
    PropFor off(keys::kNexilFingerprintEnable, false, false);
    ASSERT_FALSE(plugin->UploadUserFingerprintRadidi(ctx, items));
    EXPECT_TRUE(agent.Requests().empty());
    // The switch has to be checked before the conversion: with it off, not even the templates are
    // fetched.
    EXPECT_TRUE(fingerprints->calls.empty());
    EXPECT_TRUE(logs.Has("nexil fingerprint disabled"));
  }
  PropFor on(keys::kNexilFingerprintEnable, true, false);
  ASSERT_FALSE(plugin->UploadUserFingerprintRadidi(ctx, items));
  // In the order of the items, with the flag true just for the deleted assignment.
  EXPECT_EQ(fingerprints->calls, (std::vector<std::pair<std::string, bool>>{{"fp-a", true}, {"fp-b", false}}));
  // SHA-256 of "abc".
  const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The deleted fingerprint still carries its data and hash and adds is_delete. The live one lacks
  // that member, since false is left out.
  EXPECT_EQ(Body(agent.Last()), R"({"list":[{"data":"abc","data_hash":")" + hash +
                                   R"(","is_delete":true,"user_id":"u-1","user_type":"user"},{"data":"abc","data_hash":")" +
                                   hash + R"(","user_id":"v-1","user_type":"visitor"}],"user_id_proxy":true})");

  // Nothing assigned: nothing sent.
  agent.Reset();
  // A row without an assignment converts to no record at all. This upload then makes no request,
  // whereas the plate upload sends its empty list.
  ASSERT_FALSE(plugin->UploadUserFingerprintRadidi(ctx, {{nullptr, std::make_shared<dm::UserAssetFingerprint>()}}));
  EXPECT_TRUE(agent.Requests().empty());
  EXPECT_TRUE(logs.Has("no assigned fingerprint for upload"));

  // A template that cannot be loaded fails the whole upload.
  items.push_back({Asset("ua-3", "fp-gone", "u-1", "USER"), nullptr});
  // The first two items load, the third does not. The two finished records must not go out on
  // their own.
  lib::Error err = plugin->UploadUserFingerprintRadidi(ctx, items);
  // The service's error comes back as it is, without added text.
  EXPECT_EQ(err ? err.Text() : "", "fingerprint not found");
  EXPECT_TRUE(agent.Requests().empty());
  EXPECT_TRUE(logs.Has("GetFingerprint fp-gone failed, fingerprint not found"));
}

// With debug on, the bodies are named by operation, count and ids; no
// token, plate, template or feature reaches the log, on success or failure.
TEST_F(AgentTest, TheLogNamesIdsButNoSecret) {
  PropFor debug(keys::kLogDebug, true, false);
  PropFor fp(keys::kNexilFingerprintEnable, true, false);
  // The fixture's plugin was built before the property was set and would stay silent, so this test
  // needs one built now.
  auto debugging = NewPavixHookPluginImpl(directory, fingerprints);
  auto card = std::make_shared<dm::UserAssetNFC>();
  card->UniqueId = "nfc-1";
  // The values that must stay out of the log carry the same marker, so one search at the end
  // covers them together.
  card->Token.Data = "SECRET-card";
  auto face = std::make_shared<dm::UserAssetFace>();
  face->SetFeature(R"({"feature_me":"SECRET-feature"})");
  face->SetToken("SECRET-face");
  auto print = std::make_shared<dm::UserAssetFingerprint>();
  print->Data.Data = "SECRET-template";
  // Runs the uploads once with success and once with a refusal, because the failure path writes
  // log lines of its own.
  for (const char* body : {R"({"code":1})", R"({"code":"x","msg":"no"})"}) {
    Answer(PeerReply::Json(200, body));
    lib::IgnoreError(debugging->UploadUserNfcRadidi(ctx, {{Asset("ua-n", "nfc-1", "u-1", "USER"), card}}), "logged");
    lib::IgnoreError(debugging->UploadUserFaceRadidi(ctx, {{Asset("ua-f", "f", "u-1", "USER"), face}}), "logged");
    lib::IgnoreError(debugging->UploadUserPinCodeRadidi(ctx, {Common("p", "ua-p", "u-1", "USER", "SECRET-pin")}),
                     "logged");
    lib::IgnoreError(
        debugging->UploadUserLicenseRadidi(ctx, {Common("l", "ua-l", "u-sso", "USER", "SECRET-plate")}), "logged");
    lib::IgnoreError(debugging->UploadUserFingerprintRadidi(ctx, {{Asset("ua-x", "fp", "u-1", "USER"), print}}),
                     "logged");
  }
  // The id shown is that of the assignment, ua-p, and not the PIN row's own id "p".
  EXPECT_TRUE(logs.Has("SyncUserRadidiPincode body: 1 items, unique ids [ua-p]"));
  EXPECT_TRUE(logs.Has("SyncCredential body: 1 items, unique ids [ua-l]"));
  EXPECT_TRUE(logs.Has("SyncUserRadidiFingerprint body: 1 items, unique ids [fp]"));
  EXPECT_TRUE(logs.Has("request cloud failed") || logs.Has("sync nfc failed"));
  // Looks through the messages of both rounds. The lines checked above show that the debug output
  // was really on, so this does not pass merely for lack of output.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
}

TEST(NexilAgentAddressTest, OnlyALoopbackAddressWithAPortIsTaken) {
  // Null properties and properties without the key both lead to the default address.
  EXPECT_EQ(*NexilAgentHost(nullptr), "127.0.0.1:6080");
  wrapper::prop::PropsImpl props;
  EXPECT_EQ(*NexilAgentHost(&props), "127.0.0.1:6080");
  for (std::string ok : {"127.0.0.1:7001", "127.1.2.3:1", "[::1]:65535"}) {
    props.Set(keys::kNexilAgentAddress, ok);
    auto host = NexilAgentHost(&props);
    EXPECT_TRUE(host && *host == ok) << ok;
  }
  for (std::string bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "10.0.0.1:6080", "localhost:6080",
                          "http://127.0.0.1:6080", "127.0.0.1:6080/x", "127.0.0.1.5:6080", "[::2]:6080",
                          "agent.example.com:6080", "127.0.0.1:60a"}) {
    props.Set(keys::kNexilAgentAddress, bad);
    EXPECT_FALSE(NexilAgentHost(&props)) << bad;
  }
}

// ---- on PostgreSQL, with capture on

lib::pg::Bytes Raw(std::string_view s) { return lib::pg::Bytes(s.begin(), s.end()); }

// Adds the database, the capture driver and the hook service to the agent fixture, so that a real
// COMMIT drives the plugin.
class CapturedAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    // A missing database skips the test, unless the environment demands one; then it is a failure,
    // so that the tests cannot drop out unnoticed.
    if (!testing_support::TestDatabase()) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(Raw("0123456789abcdef0123456789abcdef"),
                                                           Raw("fedcba9876543210"));
    ASSERT_FALSE(aes->Prepare());
    // The cipher is process-wide, so it is installed before the database is opened, and TearDown
    // puts a plain one in its place.
    lib::ciphers::SetCIPHER(aes);
    // The database is opened with driver_, the same driver the hook service gets below; that
    // shared driver is what ties the commits to the hooks.
    db_ = data::testdb::OpenMigrated("pavix_plugin", 8, driver_);
    ASSERT_TRUE(db_);
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    props_->Set(keys::kUserAssetServe, std::string("pavix"));
    service::access_service::api::AccessAPIOptions o;
    // Points the access API at a loopback port with no listener, so these tests do not depend on
    // that service.
    o.BaseURL = "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
    passer_ = NewHookPasserImpl(cfg_, service::access_service::api::NewAccessAPI(o),
                                {.props = props_, .sleeper = std::make_shared<testing_support::ParkedSleeper>()});
    auto engine = lib::db_hook::hook::NewHookEngine(HookPasser(passer_), NewGormQuery(db_));
    // Gets the plugin of the base fixture, so its uploads go through whichever client is installed
    // as the default at the time of the commit.
    svc_ = NewDbHookService(driver_, engine, passer_, CreateHookPlugin(plugin, HookPasser(passer_)),
                            lib::db_hook::postgres_parser::NewPostgresParser());
    // The service installed the agent at its own address; the test's agent
    // replaces it.
    AgentTest::SetUp();
    // Done last, once the client for the test's agent is in place, since from here on commits may
    // lead to uploads.
    ASSERT_FALSE(svc_->UpdatePavixState(ctx_, true));
    // Binds the queries to ctx_, which carries the hook state and the version "5.1" that the
    // header checks expect.
    q_ = data::query::Use(db_.get()).WithContext(ctx_);
  }
  void TearDown() override {
    AgentTest::TearDown();
    lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
  }

  // A card and its assignment to u-1, in one transaction.
  lib::Error CardAndAssignment(const std::string& id) {
    // Both rows are created in one transaction so that a single commit holds both changes. An
    // error from either insert is returned from the function and ends the transaction without a
    // commit.
    return q_.Transaction([&](data::query::Query& tx) -> lib::Error {
      dm::UserAssetNFC n;
      n.UniqueId = id;
      n.Token.Data = "tok-" + id;
      n.PlainToken.Data = "plain-" + id;
      if (auto err = tx.UserAssetNFC.Create(n)) return err;
      dm::UserAsset a;
      a.UniqueID = "ua-" + id;
      a.AssetId = id;
      a.UserID = "u-1";
      a.UserType = "USER";
      a.Type = "nfc";
      return tx.UserAsset.Create(a);
    });
  }
  // Adds the card rows and the assignment rows for one id: 2 when the transaction was kept, 0 when
  // it was refused. A failed query gives -1, which matches neither.
  int64_t Rows(const std::string& id) {
    auto r = db_->Exec(lib::Context(),
                       "SELECT (SELECT count(*) FROM user_asset_nfc WHERE unique_id = $1) + "
                       "(SELECT count(*) FROM user_asset WHERE asset_id = $1)",
                       {id});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->Int64(0, 0) : -1;
  }

  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  lib::db_hook::HookDriverPtr driver_ = lib::db_hook::NewHookDriver();
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  HookPasserImplPtr passer_;
  DbHookServicePtr svc_;
  // The version is put into the context first and the hook state is built on top, so both reach
  // the plugin through the same context.
  lib::Context ctx_ = pkg::db_hook_helper::InitHookCtx(pkg::db_hook_helper::WithAppVersion(lib::Context(), "5.1"));
  data::query::Query q_;
};

TEST_F(CapturedAgentTest, ACommittedCardAndAssignmentReachTheAgentInOneUpload) {
  ASSERT_FALSE(CardAndAssignment("nfc-ok"));
  // Two tables changed, but the commit makes one request with both lists. Since the request is
  // already there when the transaction returns, the upload took place within the commit.
  ASSERT_EQ(agent.Requests().size(), 1u);
  PeerRequest r = agent.Last();
  EXPECT_EQ(r.Header("x-nexil-sync-op"), "SyncUserRadidiNfc");
  EXPECT_EQ(r.Header("x-zos-channel"), "5.1");
  auto body = lib::records::ParseJSON(r.body);
  ASSERT_TRUE(body) << r.body;
  // ASSERT and not EXPECT, because the next line reads element 0 and must not run on an empty
  // list.
  ASSERT_EQ(body->Find("user_asset_nfcs")->array().size(), 1u) << r.body;
  EXPECT_EQ(body->Find("user_asset_nfcs")->array()[0].Find("token")->string_value(), "tok-nfc-ok");
  ASSERT_EQ(body->Find("user_radidi")->array().size(), 1u) << r.body;
  EXPECT_EQ(body->Find("user_radidi")->array()[0].Find("user_id")->string_value(), "u-1");
  EXPECT_EQ(Rows("nfc-ok"), 2);
}

TEST_F(CapturedAgentTest, ARefusingAgentRefusesTheCommit) {
  Answer(PeerReply::Json(200, R"({"code":"x","msg":"denied"})"));
  lib::Error err = CardAndAssignment("nfc-no");
  // The text made by the plugin has to come back through the commit unchanged.
  EXPECT_EQ(err ? err.Text() : "", "request cloud failed code: x ,msg: denied");
  // Neither the card nor the assignment may remain, which shows that the refusal undid the whole
  // transaction.
  EXPECT_EQ(Rows("nfc-no"), 0);
}

class SilentAgentTest : public CapturedAgentTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which hands the deadline to the transport; a later change would
    // have no effect.
    deadline = 400ms;
    reply.delay = 20s;  // ends early when the peer stops
    CapturedAgentTest::SetUp();
  }
};

TEST_F(SilentAgentTest, AnAgentThatNeverAnswersEndsTheCommitAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  lib::Error err = CardAndAssignment("nfc-late");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // The lower bound shows that the commit really waited for the agent. The upper one lies well
  // under the reply's delay of 20 s, so the test cannot pass by sitting out the answer.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s) << "bounded by the deadline, not the agent";
  // Silence has the same effect as a refusal: nothing is kept.
  EXPECT_EQ(Rows("nfc-late"), 0);
  EXPECT_TRUE(logs.Has("execute hook action failed"));
}

// The service's own client: the address from the properties, the base path
// and the headers of the transport.
TEST_F(CapturedAgentTest, TheServiceInstallsTheAgentClientAtTheAddressOfItsProperty) {
  // Has to be set before the service below is built, as building it is what installs the client
  // for this address.
  PropFor address(keys::kNexilAgentAddress, "127.0.0.1:" + std::to_string(agent.Port()), std::string(kNexilAgentHost));
  // Gets an empty DBHookPlugin, since the test calls the upload directly and needs the service
  // just for the client it installs.
  auto other = NewDbHookService(driver_, lib::db_hook::hook::NewHookEngine(HookPasser(passer_), NewGormQuery(db_)),
                                passer_, DBHookPlugin{}, lib::db_hook::postgres_parser::NewPostgresParser());
  // Called without items: the PIN upload still sends its request, which is enough to check path
  // and headers.
  ASSERT_FALSE(plugin->UploadUserPinCodeRadidi(ctx_, {}));
  PeerRequest r = agent.Last();
  EXPECT_EQ(r.Path(), std::string(kBase) + "/api/v2/agent/zelvo-access/user_radidi/pin_code/sync");
  EXPECT_EQ(r.Header("x-nexil-sync-op"), "SyncUserRadidiPincode");
  EXPECT_EQ(r.Header("x-zos-channel"), "5.1");
}

}  // namespace
}  // namespace pavix_plugin_test
}  // namespace service::db_hook_service
