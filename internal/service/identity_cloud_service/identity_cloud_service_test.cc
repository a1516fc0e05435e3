// The pass cloud client against a loopback HTTPS fake of the cloud, the
// platform's remote-access status on a loopback peer, a fake directory and
// the settings on the test database.
#include "internal/service/identity_cloud_service/identity_cloud_service.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <functional>
#include <memory>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/env/endpoint.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/error/error.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/identity_cloud_service/identity_cloud_service_impl.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "lib/errors/errors.h"
#include "testing/fake_clock.h"
#include "testing/fake_config_host.h"
#include "testing/fake_host_service.h"
#include "testing/fake_timers.h"
#include "testing/watchdog.h"
#include "testing/fake_identity_cloud_service.h"
#include "testing/fake_pass_cloud.h"
#include "testing/fake_tovel_client.h"
#include "testing/fake_vyrne.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_cloud_service {
namespace {

using namespace std::chrono_literals;
using testing_support::FakePassCloud;
using testing_support::PeerReply;
using testing_support::PeerRequest;
namespace keys = wrapper::prop::keys;

// Reported as deviceAuth by the platform's status. The token request's bearer is checked against
// its Argon2id hash, and the log test looks for it in every captured line.
constexpr char kDeviceAuth[] = "platform-device-auth-secret";
// Twelve characters long. SerialBase64IsPercentEncoded expects "%3D" in the escaped id, which
// depends on this length, so a serial of another length may break that check.
constexpr char kSerial[] = "SN-0000-4242";
constexpr char kCards[] = "/access/api/v1/apple_pass/wallet_cards";
constexpr char kProvisioning[] = "/access/api/v1/apple_pass/wallet_cards/provisioning";
constexpr char kBase[] = "/access/api/v1/console/base_settings";
constexpr char kTimezone[] = "/access/api/v1/utils/timezone";
// Serves two operations, told apart by the method: GET lists the consoles (FetchAllConsoles), POST
// moves the passes (TransferConsolePasses). ConsoleTransfer posts to a path of its own,
// /access/api/v1/console/transfer.
constexpr char kTransfer[] = "/access/api/v1/console/pass/transfer";

// True when the Authorization header carries the Argon2id hash of secret, as
// the device-auth endpoint checks it.
bool HashOf(const std::string& authorization, const std::string& secret) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // "Bearer " has seven characters, hence the substr(7) below.
  if (authorization.rfind("Bearer ", 0) != 0) return false;
  auto encoded = pkg::crypto::Base64Decode(authorization.substr(7));
  // The encoded hash carries its own salt and parameters, so it is verified rather than compared:
  // two hashes of the same text differ as strings.
  return encoded && argon2id_verify(encoded->c_str(), secret.data(), secret.size()) == ARGON2_OK;
}

// The fixture of the client tests: a migrated test database, a directory with one owner, a
// platform peer that serves the registration, and the fake cloud. Tests change props_ or the
// status first and then call Make, which builds a real client on these parts with a fake clock and
// fake retry waits.
class PassCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips only when a database is neither there nor demanded. Where it is demanded, the set-up
    // goes on and the assertion on db_ reports the failure, so a run that needs the database
    // cannot pass by skipping.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db_ = data::testdb::OpenMigrated("pass_cloud_test");
    ASSERT_TRUE(db_);
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    {
      // The store's mutex is held only while the owner is seeded and is released before the
      // directory is dialled. The owner's SsoUuid is what the token request must carry as
      // owner_id.
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      tovel_.Store().users["owner"] = model::bo::tovel_bo::User{.UserId = "owner", .SsoUuid = "sso-owner"};
      tovel_.Store().ownerUserId = "owner";
    }
    directory_ = testing_support::DialFakeTovel(tovel_);
    // The handler reads status_ when a request arrives, so SetStatus takes effect for clients that
    // exist already.
    platform_.Route("GET", "/api/cloud/status", [this](const PeerRequest&) {
      std::lock_guard<std::mutex> l(mu_);
      return PeerReply::Json(200, status_);
    });
    // Production and staging point at the same fake cloud. The DF and CELLPROTO hosts and keys
    // stay unset on purpose: the tests of GetEndpoint and of the start warning need settings that
    // are missing.
    props_->Set(keys::kKeyvaneCloudHostPrd, cloud_.Base());
    props_->Set(keys::kKeyvaneCloudHostStg, cloud_.Base());
    // Makes the client trust the fake's own certificate authority. Without it the TLS connection
    // fails, as PlainHttpAndUntrustedHostsAreRefused shows.
    props_->Set(keys::kKeyvaneCloudCaFile, cloud_.CaFile());
    props_->Set(keys::kKeyvaneSecretAesKeyPrd, FakePassCloud::kAesKeyHex);
    props_->Set(keys::kKeyvaneSecretAesKeyStg, FakePassCloud::kAesKeyHex);
    props_->Set(keys::kKeyvaneSecretTransportKey, FakePassCloud::kTransportKeyHex);
    props_->Set(keys::kKeyvaneSecretDeviceCredential, FakePassCloud::kDeviceCredential);
    // Enrols the console, since the status changes are refused without a stored instance id. A
    // lib::Error is true when it holds an error, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", "inst-1"));
  }

  // Replaces the registration that the platform peer reports from its next request on.
  void SetStatus(std::string json) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::move(json);
  }

  // Builds a client from the current properties. The host service is the real one on a fake board,
  // there is no event publisher, and the Brellin service is null unless a test passes one. The new
  // client holds no token, so its first authenticated request runs the token flow.
  std::shared_ptr<IdentityCloudServiceImpl> Make(std::shared_ptr<brellin_service::BrellinService> brellin = nullptr) {
    host_service::FacadeOptions fo;
    fo.fake = true;
    // Overwrites the serial's entry up to, but not including, its newline, so the other lines of
    // the board text stay whole. The entry must exist: with at equal to npos, replace throws
    // std::out_of_range.
    const size_t at = fo.fakeBoard.find("board.serialno=");
    fo.fakeBoard.replace(at, fo.fakeBoard.find('\n', at) - at, std::string("board.serialno=") + serial_);
    auto host = host_service::NewHostService(host_service::NewHostFacade(fo));
    IdentityCloudOptions o;
    o.props = props_;
    // Copied into the callback by value, so the callback does not reach back into the fixture.
    const std::string platform = platform_.Base();
    o.dorvik = [platform] {
      return std::shared_ptr<dorvik_service::DorvikAPIIntf>(dorvik_service::NewDorvikAPI({.baseUrl = platform}));
    };
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.startCheck = false;  // the real host service would probe public hosts
    auto svc = NewIdentityCloudService(directory_.user, tovel_rpc_service::NewRoleService(directory_.rpcClient), cfg_,
                                       host, nullptr, brellin, o);
    // Gives the tests Token, Env and the other members that the interface does not offer. The
    // result is null if the factory ever returns another class.
    return std::dynamic_pointer_cast<IdentityCloudServiceImpl>(svc);
  }

  // The name of the error's code. A plain error gives "<not coded>", so a failed comparison prints
  // something readable instead of dereferencing null.
  static std::string Code(const lib::Error& err) {
    auto coded = lib::errors::AsCode(err);
    return coded ? coded->Code()->Name() : "<not coded>";
  }

  lib::Context ctx_;
  testing_support::LogCapture logs_;
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  // Guards status_, which the test writes through SetStatus and the platform's route handler reads
  // while it answers a request.
  std::mutex mu_;
  std::string status_ = std::string(R"({"enabled":true,"connected":true,"deviceId":"dev-1","deviceAuth":")") +
                        kDeviceAuth + R"("})";
  std::string serial_ = kSerial;
  // Declared after mu_ and status_, which its handler uses. Members are destroyed in reverse
  // order, so the peer goes first and cannot answer from a destroyed string.
  testing_support::HttpPeer platform_;
  FakePassCloud cloud_;
  // One object shared with each client made, so a later Set changes what an existing client sees
  // wherever it reads the property again.
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  // The duplicate filter's time. It moves by Advance, so the 30 s window is tested without
  // waiting.
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::FakeSleeper> sleeper_ = std::make_shared<testing_support::FakeSleeper>();
};

// ---- environments and the token flow

TEST_F(PassCloudTest, EnvironmentsPickHostKeyAndCredential) {
  struct Case {
    const char* env;
    const char* name;
    // Names of properties, not their values: the host is looked up through this name, and the
    // key's name is compared with what AuthKeyProperty picks.
    std::string_view hostKey;
    std::string_view aesKey;
    const char* credential;  // what the device-auth hash is of
  };
  // The first two rows differ only in the letter case of cloud.env. Both give "dev" with the
  // staging host and key, but only the upper-case "STG" hashes the configured device credential;
  // "stg" hashes the platform's deviceAuth. An empty value counts as production.
  const Case cases[] = {
      {"stg", "dev", keys::kKeyvaneCloudHostStg, keys::kKeyvaneSecretAesKeyStg, kDeviceAuth},
      {"STG", "dev", keys::kKeyvaneCloudHostStg, keys::kKeyvaneSecretAesKeyStg, FakePassCloud::kDeviceCredential},
      {"", "ga", keys::kKeyvaneCloudHostPrd, keys::kKeyvaneSecretAesKeyPrd, kDeviceAuth},
      {"PRD", "ga", keys::kKeyvaneCloudHostPrd, keys::kKeyvaneSecretAesKeyPrd, kDeviceAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    props_->Set(keys::kCloudEnv, c.env);
    EXPECT_EQ(GetCloudEnv(props_.get()), c.name);
    EXPECT_EQ(AuthKeyProperty(*props_), c.aesKey);
    EXPECT_EQ(GetEndpoint(props_.get()), props_->GetString(c.hostKey));
    auto svc = Make();
    EXPECT_EQ(svc->Env(), c.name);
    // Forgets the former row's requests, so the single auth call expected below belongs to this
    // row's client.
    cloud_.Clear();
    ASSERT_FALSE(svc->RefreshStandardClientAuthToken());
    auto auth = cloud_.AuthCalls();
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_TRUE(HashOf(auth[0].authorization, c.credential));
  }
  // DF has an environment name but no host in this fixture, which shows that the name does not
  // depend on the host being set.
  props_->Set(keys::kCloudEnv, "DF");
  EXPECT_EQ(GetCloudEnv(props_.get()), "df");
  EXPECT_EQ(GetEndpoint(props_.get()), "");  // not configured here
}

TEST_F(PassCloudTest, TokenFlowBodyAndDeviceId) {
  ASSERT_FALSE(cfg_->SetString(ctx_, "console_country_code", "US"));
  auto svc = Make();
  // FetchAllConsoles goes out as a plain request, which carries a token only if the client already
  // has one. It therefore runs first, while the client has none.
  cloud_.Answer("GET", kTransfer, FakePassCloud::Ok("[]"));
  ASSERT_TRUE(svc->FetchAllConsoles(ctx_));
  EXPECT_TRUE(cloud_.AuthCalls().empty());  // a plain request fetches no token
  cloud_.Answer("POST", kTimezone, FakePassCloud::Ok(R"({"country":"US"})"));
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "1.2.3.4"));
  auto auth = cloud_.AuthCalls();
  ASSERT_EQ(auth.size(), 1u);
  auto body = lib::records::ParseJSON(auth[0].body);
  ASSERT_TRUE(body);
  // The registration's device id goes out twice, as console_id and as standard_id. The owner_id is
  // the owner's SSO id from the directory, not the user id "owner".
  EXPECT_EQ(body->Find("console_id")->string_value(), "dev-1");
  EXPECT_EQ(body->Find("standard_id")->string_value(), "dev-1");
  EXPECT_EQ(body->Find("owner_id")->string_value(), "sso-owner");
  EXPECT_EQ(body->Find("scope")->string_value(), "user-assets");
  // The plain map holds the fields as the fake cloud reads them after decryption, so this proves
  // that the serial survives both encryption and escaping.
  EXPECT_EQ(auth[0].plain.at("device_id"), kSerial);
  auto calls = cloud_.CallsOf(kTimezone);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer token-1");
  EXPECT_EQ(calls[0].userAgent.rfind("User-Radidi/", 0), 0u);
  // The token is kept: the next authenticated request fetches none.
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "1.2.3.4"));
  EXPECT_EQ(cloud_.TokensIssued(), 1);
}

TEST_F(PassCloudTest, SerialBase64IsPercentEncoded) {
  auto svc = Make();
  // Besides the padding, only "+" and "/" of the 64 Base64 characters need escaping, so one id may
  // hold neither. For just 16 random characters that chance is (62/64)^16, about 0.60; forty such
  // ids in a row come to about one in a billion. The loop stops at the first id that shows an
  // escape.
  bool sawEscape = false;
  for (int i = 0; i < 40 && !sawEscape; ++i) {
    cloud_.Clear();
    ASSERT_FALSE(svc->RefreshStandardClientAuthToken());
    auto body = lib::records::ParseJSON(cloud_.AuthCalls().at(0).body);
    const std::string id = body->Find("device_id")->string_value();
    EXPECT_EQ(id.find_first_of("+/="), std::string::npos) << id;
    EXPECT_NE(id.find("%3D"), std::string::npos);  // the padding of a 12-character serial
    sawEscape = id.find("%2B") != std::string::npos || id.find("%2F") != std::string::npos;
    EXPECT_EQ(cloud_.AuthCalls().at(0).plain.at("device_id"), kSerial);
  }
  EXPECT_TRUE(sawEscape);
}

TEST_F(PassCloudTest, RemoteAccessDisabledSendsWithoutAuthorization) {
  // The registration still has a device id and a deviceAuth, so it is the enabled flag that stops
  // the token flow, not missing data.
  SetStatus(std::string(R"({"enabled":false,"connected":false,"deviceId":"dev-1","deviceAuth":")") + kDeviceAuth +
            R"("})");
  auto svc = Make();
  cloud_.Answer("POST", kTimezone, FakePassCloud::Ok("{}"));
  // Both calls succeed although no token can be had: the request goes out without an Authorization
  // header. As the client still holds no token, the second call tries the flow again, hence two
  // log lines below.
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "1.2.3.4"));
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "1.2.3.4"));
  auto calls = cloud_.CallsOf(kTimezone);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].hasAuthorization);
  EXPECT_FALSE(calls[1].hasAuthorization);
  EXPECT_TRUE(cloud_.AuthCalls().empty());
  EXPECT_EQ(logs_.Count("failed to get access token: please enable remote-access"), 2u);
  // The line tells only whether the device id is empty, not the id itself.
  EXPECT_TRUE(logs_.Has(R"(remote-access is disabled :{"enabled":false,"connected":false,"device_id_empty":false})"));
}

TEST_F(PassCloudTest, ConsoleDeviceIdKeepsItsFirstValue) {
  auto svc = Make();
  ASSERT_FALSE(svc->RefreshStandardClientAuthToken());
  // The platform now reports another device. The refresh must still succeed, while the stored
  // console_device_id stays at the value the first refresh wrote.
  SetStatus(R"({"enabled":true,"deviceId":"dev-2","deviceAuth":"x"})");
  ASSERT_FALSE(svc->RefreshStandardClientAuthToken());
  EXPECT_EQ(cfg_->GetDefString(ctx_, "console_device_id", "").value, "dev-1");
}

TEST_F(PassCloudTest, BrellinModeUserAgent) {
  // Brellin mode changes two things checked here: the User-Agent comes from the hub, and the token
  // request's scope is "vyrne" instead of "user-assets".
  props_->Set(keys::kUserAssetServe, "brellin");
  testing_support::FakeVyrne hub;
  auto brellin = brellin_service::NewBrellinService(
      brellin_service::api::NewVyrneDeviceAPI({.BaseURL = hub.Base()}),
      brellin_service::api::NewVyrneUserAPI({.Endpoint = hub.RpcEndpoint()}),
      brellin_service::api::NewVyrneVisitorAPI({.Endpoint = hub.RpcEndpoint()}));
  auto svc = Make(brellin);
  cloud_.Answer("POST", kTimezone, FakePassCloud::Ok("{}"));
  auto infoCalls = [&] {
    int n = 0;
    // The comparison adds 1 for each request to the info path and 0 for the others.
    for (const auto& r : hub.Peer().Requests()) n += r.Path() == "/ipc/api/v1/info";
    return n;
  };
  // The hub is down at first: "VYRNE", and each request asks again.
  hub.Rest("/ipc/api/v1/info", R"({"code":1,"msg":"down"})", 500);
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  EXPECT_EQ(infoCalls(), 2);
  hub.Rest("/ipc/api/v1/info", R"({"code":1,"data":{"user_agent":"Vyrne/9.1"}})");
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  EXPECT_EQ(infoCalls(), 3);  // cached from the first answer on
  auto calls = cloud_.CallsOf(kTimezone);
  // All four requests reached the cloud: a hub that fails costs only the proper User-Agent, not
  // the request. The fallback "VYRNE" is not cached, or the third call would still carry it.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].userAgent, "VYRNE");
  EXPECT_EQ(calls[1].userAgent, "VYRNE");
  EXPECT_EQ(calls[2].userAgent, "Vyrne/9.1");
  EXPECT_EQ(calls[3].userAgent, "Vyrne/9.1");
  auto body = lib::records::ParseJSON(cloud_.AuthCalls().at(0).body);
  EXPECT_EQ(body->Find("scope")->string_value(), "vyrne");
}

TEST_F(PassCloudTest, StartWarnsOfMissingSettingsByNameAndTheDumpHidesSecrets) {
  // Drops what the set-up logged, so that the counts below concern only the two clients made here.
  logs_.Clear();
  Make();
  EXPECT_EQ(logs_.Count("settings are missing"), 0u);  // wallet passes off
  props_->Set(keys::kSupportKeyvane, "true");
  Make();
  ASSERT_EQ(logs_.Count("settings are missing"), 1u);
  for (const auto& m : logs_.Messages()) {
    if (m.find("settings are missing") == std::string::npos) continue;
    // The fixture sets hosts and keys for production and staging only, so the DF host and the
    // CELLPROTO key must be named while the production key must not. Names may appear in the
    // warning, values may not.
    EXPECT_NE(m.find("keyvane.cloud.host.df"), std::string::npos) << m;
    EXPECT_NE(m.find("keyvane.secret.aes_key.cellproto"), std::string::npos) << m;
    EXPECT_EQ(m.find("keyvane.secret.aes_key.prd"), std::string::npos) << m;  // set
    EXPECT_EQ(m.find(FakePassCloud::kAesKeyHex), std::string::npos) << m;
  }
  const std::string dump = props_->Dump();
  // The property is still listed in the dump, so a reader can see that it exists. Only its value
  // is hidden.
  EXPECT_NE(dump.find("keyvane.secret.transport_key="), std::string::npos);
  for (const char* secret : {FakePassCloud::kAesKeyHex, FakePassCloud::kTransportKeyHex, FakePassCloud::kDeviceCredential})
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
}

// ---- envelopes, statuses, retries

TEST_F(PassCloudTest, EnvelopeCodes) {
  auto svc = Make();
  struct Case {
    std::string body;
    const char* code;  // null: success
  };
  // The JSON type of the code counts: the number 1 is success, the text "1" is an error, and
  // "SUCCESS" is the one text here that succeeds. In the error the code becomes text, so the
  // number 0 is reported as "0".
  const Case cases[] = {
      {R"({"code":1,"data":[]})", nullptr},
      {R"({"code":"SUCCESS","data":[]})", nullptr},
      {R"({"code":"1","msg":"m","data":[]})", "1"},
      {R"({"code":0,"msg":"m","data":[]})", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud_.Answer("GET", kTransfer, FakePassCloud::Reply{.body = c.body});
    auto r = svc->FetchAllConsoles(ctx_);
    EXPECT_EQ(r.has_value(), c.code == nullptr);
    if (!r) {
      EXPECT_EQ(Code(r.error()), c.code);
    }
  }
  cloud_.Clear();
  // An envelope without a code is an error even though it carries data. It is not retried, so
  // exactly one request is seen.
  cloud_.Answer("GET", kTransfer, FakePassCloud::Reply{.body = R"({"msg":"m","data":[]})"});
  auto r = svc->FetchAllConsoles(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no code");
  EXPECT_EQ(cloud_.CallsOf(kTransfer).size(), 1u);
}

TEST_F(PassCloudTest, StatusesOtherThan200) {
  auto svc = Make();
  using Op = std::function<lib::Error()>;
  // Reduces results of different value types to a plain error, empty on success, so that all
  // operations fit into one table.
  auto err = [](auto r) { return r ? lib::Error() : r.error(); };
  // Needs an instance id, because UpdateBillingSetting otherwise fails with "accessInstanceId nil"
  // before anything is sent and the status would go untested.
  bo::UpdateBillingSettingRequest billing{.AccessInstanceId = "inst-1"};
  // Each row gives the method and path to script, then the call that must reach them. The method
  // matters, as several operations share a path: GET, PUT and POST on wallet_cards are three
  // different ones.
  const std::vector<std::tuple<const char*, const char*, const char*, Op>> ops = {
      {"GET", kCards, "FetchAllCards", [&] { return err(svc->FetchAllCards(ctx_)); }},
      {"PUT", kCards, "UpdateWalletCards", [&] { return err(svc->UpdateWalletCards(ctx_, {})); }},
      {"POST", kCards, "CreateWalletCards", [&] { return err(svc->CreateWalletCards(ctx_, {.Quantity = 1})); }},
      {"POST", kProvisioning, "ActivateWalletNfc", [&] { return svc->ActivateWalletNfc(ctx_, {{}}); }},
      {"POST", kProvisioning, "UpdateWalletNfc", [&] { return svc->UpdateWalletNfc(ctx_, {.WalletNfcId = "p"}); }},
      {"POST", kProvisioning, "UpdateWalletNfcToAccessCloud", [&] { return svc->UpdateWalletNfcToAccessCloud(ctx_, {}); }},
      {"GET", kBase, "FetchConsoleBasicSetting", [&] { return err(svc->FetchConsoleBasicSetting(ctx_)); }},
      {"PUT", kBase, "UpdateBillingSetting", [&] { return err(svc->UpdateBillingSetting(ctx_, billing)); }},
      {"PUT", kBase, "RegisterBillingSetting", [&] { return err(svc->RegisterBillingSetting(ctx_, billing)); }},
      {"POST", kTimezone, "GetTimezoneByIp", [&] { return err(svc->GetTimezoneByIp(ctx_, "ip")); }},
      {"POST", "/access/api/v1/console/transfer", "ConsoleTransfer",
       [&] { return err(svc->ConsoleTransfer(ctx_, "inst-0", "old", "SN")); }},
      {"POST", kTransfer, "TransferConsolePasses", [&] { return err(svc->TransferConsolePasses(ctx_, "c")); }},
      {"GET", kTransfer, "FetchAllConsoles", [&] { return err(svc->FetchAllConsoles(ctx_)); }},
      {"POST", "/access/api/v1/google_pass/activation", "ReportPassActivationToCloud",
       [&] { return err(svc->ReportPassActivationToCloud(ctx_, {})); }},
      {"POST", "/access/api/v1/console/keyvane/activities", "ReportKeyvaneActiveDays",
       [&] { return svc->ReportKeyvaneActiveDays(ctx_, {}); }},
  };
  for (const auto& [method, path, name, op] : ops) {
    SCOPED_TRACE(name);
    // The envelope itself reports success, so the error can come only from the status. Even 201
    // fails, as only 200 is accepted, and 403 has a text of its own.
    cloud_.Answer(method, path, FakePassCloud::Ok("null", 201));
    lib::Error e = op();
    EXPECT_EQ(e.Text(), "call cloud api failed");
    cloud_.Answer(method, path, FakePassCloud::Ok("null", 403));
    EXPECT_EQ(op().Text(), "api forbidden");
  }
  // The token request reports a bad status with its own text, which includes the number. The
  // answer holds a usable token, and the 201 still makes the refresh fail.
  cloud_.Answer("POST", FakePassCloud::kDeviceAuthPath, FakePassCloud::Ok(R"({"token":"t"})", 201));
  EXPECT_EQ(svc->RefreshStandardClientAuthToken().Text(), "WrongStatusCode: 201");
}

TEST_F(PassCloudTest, TokenCodesRenewTheTokenAtMostFourAttempts) {
  auto svc = Make();
  for (const char* code : {"E_U_UNAUTHORIZED", "E_U_ACCESS_TOKEN_EXPIRED", "E_U_ACCESS_TOKEN_INVALID"}) {
    SCOPED_TRACE(code);
    cloud_.Clear();
    // The inner quotes make the code a JSON string, the form in which the cloud sends these codes.
    cloud_.Answer("POST", kTimezone, FakePassCloud::Code(std::string("\"") + code + "\""));
    const int before = cloud_.TokensIssued();
    auto r = svc->GetTimezoneByIp(ctx_, "ip");
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), code);
    auto calls = cloud_.CallsOf(kTimezone);
    // One first attempt and three retries.
    ASSERT_EQ(calls.size(), 4u);
    // The client is kept across the three codes, so only the first round starts without a token.
    // Round one fetches token 1 and renews three times (tokens 1 to 4), round two starts with
    // token 4 and ends with 7, round three ends with 10. No token is fetched after the last
    // attempt, which is why the fourth call carries the newest one.
    EXPECT_EQ(cloud_.TokensIssued() - before, before == 0 ? 4 : 3);  // the first call fetched one
    // Each retry goes with the token fetched for it.
    EXPECT_EQ(calls[3].authorization, "Bearer token-" + std::to_string(cloud_.TokensIssued()));
    EXPECT_NE(calls[2].authorization, calls[3].authorization);
  }
  // Another code is not retried.
  cloud_.Clear();
  cloud_.Answer("POST", kTimezone, FakePassCloud::Code("\"E_OTHER\""));
  EXPECT_FALSE(svc->GetTimezoneByIp(ctx_, "ip"));
  EXPECT_EQ(cloud_.CallsOf(kTimezone).size(), 1u);
  // A renewed token is used at once: refused, renewed, then served.
  cloud_.Clear();
  // The two answers are served in order, first the refusal and then the success, so a call with
  // one renewal succeeds without the caller noticing.
  cloud_.Answer("POST", kTimezone, {FakePassCloud::Code("\"E_U_ACCESS_TOKEN_EXPIRED\""), FakePassCloud::Ok("{}")});
  EXPECT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  EXPECT_EQ(cloud_.CallsOf(kTimezone).size(), 2u);
}

TEST_F(PassCloudTest, A401DropsTheTokenWithoutRetry) {
  auto svc = Make();
  // Here the HTTP status is 401, not the envelope's code. The call fails at once and the token is
  // dropped; a token code in a 200 answer would instead renew the token and retry.
  cloud_.Answer("POST", kTimezone, {FakePassCloud::Ok("{}", 401), FakePassCloud::Ok("{}")});
  auto r = svc->GetTimezoneByIp(ctx_, "ip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid status code");
  EXPECT_EQ(cloud_.CallsOf(kTimezone).size(), 1u);
  EXPECT_EQ(cloud_.TokensIssued(), 1);
  EXPECT_TRUE(svc->Token().empty());
  // The client is empty-handed again, so the next request runs the token flow first and goes out
  // with the second token.
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  EXPECT_EQ(cloud_.TokensIssued(), 2);
  EXPECT_EQ(cloud_.CallsOf(kTimezone).back().authorization, "Bearer token-2");
}

TEST_F(PassCloudTest, UnreachableCloudInTheWrappedOperationsOnly) {
  // Nothing listens on this port, so each connection is refused at once instead of timing out.
  props_->Set(keys::kKeyvaneCloudHostPrd, "https://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()));
  auto svc = Make();
  auto cards = svc->FetchAllCards(ctx_);
  ASSERT_FALSE(cards);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_CLOUD_UNREACHABLE, cards.error())) << cards.error().Text();
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_CLOUD_UNREACHABLE, svc->FetchAllConsoles(ctx_).error()));
  // UpdateWalletCards hands back the transport error as it came. It lacks the
  // CODE_CLOUD_UNREACHABLE code, but isCloudUnreachable still recognises it, so a caller that
  // needs the difference has to ask that function.
  auto update = svc->UpdateWalletCards(ctx_, {});
  ASSERT_FALSE(update);
  EXPECT_FALSE(pkg::error::CodeIs(pkg::error::CODE_CLOUD_UNREACHABLE, update.error()));
  EXPECT_TRUE(isCloudUnreachable(update.error()));

  // No error must stay no error, or wrapping the outcome of a successful call would turn it into a
  // failure.
  EXPECT_FALSE(wrapCloudErr({}));
  lib::Error plain = lib::Errorf("invalid status code");
  EXPECT_EQ(wrapCloudErr(plain).Text(), "invalid status code");
  EXPECT_FALSE(pkg::error::CodeIs(pkg::error::CODE_CLOUD_UNREACHABLE, wrapCloudErr(plain)));
  // A certificate failure is recognised by its text alone, whereas the deadline below is found
  // through the error that wraps it.
  EXPECT_TRUE(isCloudUnreachable(lib::Errorf("x509: certificate signed by unknown authority")));
  EXPECT_TRUE(isCloudUnreachable(lib::Wrap(lib::DeadlineExceeded(), "call")));
}

TEST_F(PassCloudTest, PlainHttpAndUntrustedHostsAreRefused) {
  // Replaces the five characters "https" by "http" and keeps the rest, so the address and port are
  // still those of the running fake. An empty call list then proves that the client refused to
  // send, not that no one was there.
  props_->Set(keys::kKeyvaneCloudHostPrd, cloud_.Peer().Base().replace(0, 5, "http"));
  auto svc = Make();
  EXPECT_FALSE(svc->FetchAllConsoles(ctx_));
  EXPECT_TRUE(cloud_.Calls().empty());
  EXPECT_TRUE(logs_.Has("the pass cloud is reached over https only"));
  // Without the test authority the peer is not trusted.
  props_->Set(keys::kKeyvaneCloudHostPrd, cloud_.Base());
  props_->Set(keys::kKeyvaneCloudCaFile, "");
  // A new client is made after the roots were cleared. Its TLS handshake fails before any request
  // is sent, so the fake records nothing.
  auto untrusted = Make();
  auto r = untrusted->FetchAllConsoles(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cloud_.Calls().empty());
}

// ---- the duplicate filter

TEST_F(PassCloudTest, DuplicateUpdatesWithinThirtySecondsAreDropped) {
  auto svc = Make();
  cloud_.Answer("POST", kProvisioning, FakePassCloud::Ok(""));
  bo::UpdateKeyvaneRequest req{.WalletNfcId = "p1", .Status = "ACTIVE", .Reason = "ASSIGN_USER", .EnableDedupe = true};
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, req));
  // Still inside the window: the repeat is dropped, yet the caller gets success, as if it had been
  // sent.
  clock_->Advance(29s);
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, req));
  EXPECT_EQ(cloud_.CallsOf(kProvisioning).size(), 1u);
  EXPECT_TRUE(logs_.Has("drop duplicate UpdateWalletNfc request in 30s window, wallet_nfc_id=p1, reason=ASSIGN_USER"));
  // The window runs from the request that was sent, not from the dropped repeat at 29 s. If the
  // repeat had renewed it, the window would last until 59 s and this call would be dropped too.
  clock_->Advance(2s);  // 31 s after the first
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, req));
  EXPECT_EQ(cloud_.CallsOf(kProvisioning).size(), 2u);

  // Only the reason differs, and no time has passed since the last request. It is sent all the
  // same, so the reason is part of what makes two requests equal.
  bo::UpdateKeyvaneRequest other = req;
  other.Reason = "REASSIGN_USER";
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, other));
  EXPECT_EQ(cloud_.CallsOf(kProvisioning).size(), 3u);

  // Without the flag the filter is not applied at all: both calls go out although an equal request
  // has just been sent, which takes the count from 3 to 5.
  req.EnableDedupe = false;
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, req));
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, req));
  EXPECT_EQ(cloud_.CallsOf(kProvisioning).size(), 5u);
}

// ---- operations

TEST_F(PassCloudTest, StatusChangesCarryTheEncryptedInstanceId) {
  auto svc = Make();
  cloud_.Answer("POST", kProvisioning, FakePassCloud::Ok(""));
  // The first record leaves op_status and reason empty and must get the defaults "provision" and
  // "ASSIGN_USER". The second sets both and must keep its own values.
  const std::vector<bo::UpdateKeyvaneRequest> reqs = {
      {.WalletNfcId = "p1"}, {.WalletNfcId = "p2", .Reason = "DELETE_USER", .OpStatus = "update"}};
  ASSERT_FALSE(svc->ActivateWalletNfc(ctx_, reqs));
  EXPECT_TRUE(reqs[0].AccessInstanceId.empty());  // the caller's records stay as they were
  auto call = cloud_.CallsOf(kProvisioning).at(0);
  auto body = lib::records::ParseJSON(call.body);
  ASSERT_TRUE(body && body->is_array() && body->array().size() == 2u);
  EXPECT_EQ(body->array()[0].Find("op_status")->string_value(), "provision");
  EXPECT_EQ(body->array()[0].Find("reason")->string_value(), "ASSIGN_USER");
  EXPECT_EQ(body->array()[1].Find("op_status")->string_value(), "update");
  EXPECT_EQ(body->array()[1].Find("reason")->string_value(), "DELETE_USER");
  // The fake names the decrypted fields of a list by their position. Both records get the stored
  // instance id, though the caller gave none.
  EXPECT_EQ(call.plain.at("[0].access_instance_id"), "inst-1");
  EXPECT_EQ(call.plain.at("[1].access_instance_id"), "inst-1");

  // Unlike ActivateWalletNfc, the single update overwrites the caller's op_status: "provision"
  // goes out as "update". The body is still a list, with one record.
  ASSERT_FALSE(svc->UpdateWalletNfc(ctx_, {.WalletNfcId = "p3", .OpStatus = "provision"}));
  body = lib::records::ParseJSON(cloud_.CallsOf(kProvisioning).at(1).body);
  EXPECT_EQ(body->array()[0].Find("op_status")->string_value(), "update");
  // An empty type is sent as an empty text rather than left out; otherwise Find would have no
  // field to return.
  EXPECT_EQ(body->array()[0].Find("wallet_nfc_type")->string_value(), "");

  // Not enrolled: nothing about the holders leaves.
  ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", ""));
  cloud_.Clear();
  EXPECT_EQ(svc->ActivateWalletNfc(ctx_, reqs).Text(), "accessInstanceId not exist");
  EXPECT_EQ(svc->UpdateWalletNfc(ctx_, reqs[0]).Text(), "accessInstanceId not exist");
  EXPECT_TRUE(cloud_.Calls().empty());
}

TEST_F(PassCloudTest, PassListMissingIsAnError) {
  auto svc = Make();
  // An empty list is a valid answer, meaning that the console has no passes. It must stay distinct
  // from an answer without a list, which a caller could otherwise take for the removal of all
  // passes.
  cloud_.Answer("GET", kCards, FakePassCloud::Ok("[]"));
  auto empty = svc->FetchAllCards(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A missing data field and a null one count alike, although the code reports success in both.
  for (const char* body : {R"({"code":1,"msg":""})", R"({"code":1,"data":null})"}) {
    cloud_.Answer("GET", kCards, FakePassCloud::Reply{.body = body});
    auto r = svc->FetchAllCards(ctx_);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Text(), "pass list missing in the cloud answer");
  }
  cloud_.Answer("GET", kCards, FakePassCloud::Ok(R"([{"unique_id":"p1","activated_at":5,"card_config":null}])"));
  auto list = svc->FetchAllCards(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ActivatedAt, 5);
}

TEST_F(PassCloudTest, BaseSettingsRules) {
  auto svc = Make();
  // Registration encrypts an empty instance id too and names its source.
  cloud_.Answer("PUT", kBase, FakePassCloud::Ok("{}"));
  ASSERT_TRUE(svc->RegisterBillingSetting(ctx_, {}));
  auto reg = cloud_.CallsOf(kBase).at(0);
  EXPECT_EQ(reg.plain.at("access_instance_id"), "");
  EXPECT_NE(reg.body.find(R"("source":"user-assets")"), std::string::npos);

  // Checked before anything is sent, so the number of base-settings requests stays at one.
  EXPECT_EQ(svc->UpdateBillingSetting(ctx_, {}).error().Text(), "accessInstanceId nil");
  EXPECT_EQ(cloud_.CallsOf(kBase).size(), 1u);
  // The cloud's answer carries the id encrypted, and the caller must get it decrypted. It differs
  // from the id that was sent, so the result cannot be the request's own value.
  const std::string answerId = FakePassCloud::EncryptValue("inst-9");
  cloud_.Answer("PUT", kBase, FakePassCloud::Ok(R"({"access_instance_id":")" + answerId + R"("})"));
  auto updated = svc->UpdateBillingSetting(ctx_, {.AccessInstanceId = "inst-1", .UserQuantity = "12"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->AccessInstanceId, "inst-9");
  auto upd = cloud_.CallsOf(kBase).at(1);
  EXPECT_EQ(upd.plain.at("access_instance_id"), "inst-1");
  EXPECT_EQ(upd.plain.at("user_quantity"), "12");

  // Fetch: the four keys only when secure key 00 changes; Google key whenever it differs.
  auto keySet = [](const char* k00, const char* k01) {
    return FakePassCloud::EncryptKeySet(std::string(R"({"apple_nfc_secure_key_00":")") + k00 +
                                        R"(","apple_nfc_secure_key_01":")" + k01 + R"("})");
  };
  // Only the key set, the Google key and its version vary between the fetches. The other fields
  // stay the same, so a changed setting can be traced to one of these three.
  auto answer = [&](const std::string& keys, const char* google, int version) {
    return FakePassCloud::Ok(std::string(R"({"access_instance_id":")") + FakePassCloud::EncryptValue("inst-1") +
                             R"(","wallet_nfc_key":")" + keys + R"(","tci":"tci-1","terminal_type":"t","stripe_region":"eu",)" +
                             R"("google_pass_auth_key":")" + google + R"(","google_pass_auth_key_version":)" +
                             std::to_string(version) + "}");
  };
  // An unset key and an empty one both read as "", so a check for "" below does not tell them
  // apart.
  auto get = [&](const char* key) { return cfg_->GetDefString(ctx_, key, "").value; };
  // Nothing is stored yet, so secure key 00 counts as changed and the whole set is written. The
  // region from stripe_region is kept under the environment's name, here
  // "ga-cloud_endpoint_region".
  cloud_.Answer("GET", kBase, answer(keySet("a0", "a1"), "g1", 3));
  auto fetched = svc->FetchConsoleBasicSetting(ctx_);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->AccessInstanceId, "inst-1");
  EXPECT_EQ(get("apple_nfc_secure_key_00"), "a0");
  EXPECT_EQ(get("apple_nfc_secure_key_01"), "a1");
  EXPECT_EQ(get("apple_nfc_tci"), "tci-1");
  EXPECT_EQ(get("ga-cloud_endpoint_region"), "eu");
  EXPECT_EQ(get("google_pass_auth_key"), "g1");
  EXPECT_EQ(cfg_->GetDefInt64(ctx_, "google_pass_auth_key_version", 0).value, 3);

  // Key 01 changes while key 00 stays at "a0". As key 00 alone decides, the new key 01 is ignored.
  cloud_.Answer("GET", kBase, answer(keySet("a0", "changed"), "", 4));
  ASSERT_TRUE(svc->FetchConsoleBasicSetting(ctx_));
  EXPECT_EQ(get("apple_nfc_secure_key_01"), "a1");  // secure key 00 is the same: all four stay
  EXPECT_EQ(get("google_pass_auth_key"), "");       // an empty Google key clears the stored one
  EXPECT_EQ(cfg_->GetDefInt64(ctx_, "google_pass_auth_key_version", 0).value, 4);
  cloud_.Answer("GET", kBase, answer("00zz", "", 4));  // an unreadable key set changes nothing
  ASSERT_TRUE(svc->FetchConsoleBasicSetting(ctx_));
  EXPECT_EQ(get("apple_nfc_secure_key_00"), "a0");

  // With the Vyrne setup reported nothing is sent.
  ASSERT_FALSE(cfg_->SetBool(ctx_, "vyrne-setup", true));
  cloud_.Clear();
  EXPECT_EQ(*svc->FetchConsoleBasicSetting(ctx_), bo::BillingSetting{});
  EXPECT_EQ(*svc->UpdateBillingSetting(ctx_, {.AccessInstanceId = "inst-1"}), bo::BillingSetting{});
  EXPECT_EQ(*svc->RegisterBillingSetting(ctx_, {}), bo::BillingSetting{});
  EXPECT_TRUE(cloud_.Calls().empty());
}

TEST_F(PassCloudTest, TransfersAndReports) {
  auto svc = Make();
  cloud_.Answer("POST", "/access/api/v1/console/transfer", FakePassCloud::Ok(R"({"ids":["p1","p2"],"site":"s"})"));
  auto moved = svc->ConsoleTransfer(ctx_, "inst-0", "console-0", "SN-OLD");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Ids, (std::vector<std::string>{"p1", "p2"}));
  auto call = cloud_.CallsOf("/access/api/v1/console/transfer").at(0);
  EXPECT_EQ(call.plain.at("access_instance_id"), "inst-0");
  EXPECT_EQ(call.plain.at("serialno"), "SN-OLD");
  // Searched for in the raw body, so this also shows that the old console's id goes out in clear
  // text, while its instance id and serial are encrypted.
  EXPECT_NE(call.body.find(R"("console_id":"console-0")"), std::string::npos);

  cloud_.Answer("GET", kTransfer, FakePassCloud::Ok(R"([{"console_id":"c1","keyvane_quantity":3}])"));
  auto consoles = svc->FetchAllConsoles(ctx_);
  ASSERT_TRUE(consoles);
  EXPECT_EQ(consoles->at(0).KeyvaneQuantity, 3);
  cloud_.Answer("POST", kCards, FakePassCloud::Ok(R"([{"card_id":"7","unique_id":"p7","reader_mac":"m"}])"));
  auto created = svc->CreateWalletCards(ctx_, {.Quantity = 1, .IsAutoScaling = true});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at(0).UniqueId, "p7");
  EXPECT_NE(cloud_.CallsOf(kCards).back().body.find(R"("is_auto_scaling":true)"), std::string::npos);
}

// ---- what the log shows

TEST_F(PassCloudTest, LogsHoldNoSecretsOrPersonalData) {
  logs_.Clear();
  // Stored beforehand so that FetchConsoleBasicSetting replaces one secure key by another. Neither
  // the old nor the new value may show up in the log.
  ASSERT_FALSE(cfg_->SetString(ctx_, "apple_nfc_secure_key_00", "stored-secure-key"));
  auto svc = Make();
  cloud_.Answer("PUT", kCards, FakePassCloud::Ok("[]"));
  cloud_.Answer("POST", kProvisioning, FakePassCloud::Ok(""));
  // The refusal comes first, so that a token renewal, with both the old and the new token, is
  // among the logged steps.
  cloud_.Answer("POST", kTimezone, {FakePassCloud::Code("\"E_U_ACCESS_TOKEN_EXPIRED\""), FakePassCloud::Ok("{}")});
  cloud_.Answer("GET", kBase,
                FakePassCloud::Ok(std::string(R"({"access_instance_id":")") + FakePassCloud::EncryptValue("inst-1") +
                                  R"(","wallet_nfc_key":")" +
                                  FakePassCloud::EncryptKeySet(R"({"apple_nfc_secure_key_00":"new-secure-key"})") +
                                  R"(","google_pass_auth_key":"google-secret"})"));
  cloud_.Answer("PUT", kBase, FakePassCloud::Ok("{}"));
  cloud_.Answer("POST", "/access/api/v1/console/transfer", FakePassCloud::Ok(R"({"ids":[]})"));
  ASSERT_TRUE(svc->GetTimezoneByIp(ctx_, "ip"));
  ASSERT_TRUE(svc->UpdateWalletCards(ctx_, {{.UniqueId = "p1", .CardName = "Ann's card", .UserEmail = "ann@x.test"}}));
  ASSERT_FALSE(svc->ActivateWalletNfc(
      ctx_, {{.WalletNfcId = "p1", .UserProfile = bo::UserProfile{.Name = "Ann", .Email = "ann@x.test"}}}));
  ASSERT_TRUE(svc->ConsoleTransfer(ctx_, "inst-0", "console-0", "SN-OLD-SECRET"));
  ASSERT_TRUE(svc->FetchConsoleBasicSetting(ctx_));
  ASSERT_TRUE(svc->UpdateBillingSetting(ctx_, {.AccessInstanceId = "inst-1"}));
  props_->Set(keys::kKeyvaneSecretAesKeyPrd, "");  // a failing encryption logs too
  auto failing = Make();
  // The instance id cannot be encrypted without the key, so the call fails. The error names the
  // property that is missing and no value.
  EXPECT_EQ(failing->UpdateWalletNfcToAccessCloud(ctx_, {{.WalletNfcId = "p1", .AccessInstanceId = "inst-1"}}).Text(),
            "keyvane secret keyvane.secret.aes_key.prd is not set");
  // A disabled registration that still carries the deviceAuth: the log line about the refusal must
  // leave that out.
  SetStatus(std::string(R"({"enabled":false,"deviceId":"dev-1","deviceAuth":")") + kDeviceAuth + R"("})");
  lib::IgnoreError(failing->RefreshStandardClientAuthToken(), "logged");

  const std::string secrets[] = {kDeviceAuth,       FakePassCloud::kDeviceCredential,
                                 FakePassCloud::kAesKeyHex, FakePassCloud::kTransportKeyHex,
                                 "token-1",         "token-2",
                                 kSerial,           "SN-OLD-SECRET",
                                 "ann@x.test",      "Ann's card",
                                 "new-secure-key",  "stored-secure-key",
                                 "google-secret",   "$argon2id"};
  // Compares every captured line with every listed value. A new kind of confidential field needs
  // its value both in a call above and in this list.
  for (const auto& line : logs_.Lines())
    for (const auto& s : secrets) EXPECT_EQ(line.message.find(s), std::string::npos) << s << " in: " << line.message;
  // Shows what may be logged of an update: the number of passes and their ids, without names or
  // addresses.
  EXPECT_TRUE(logs_.Has(R"(UpdateWalletCards:{"count":1,"unique_ids":["p1"]})"));
  // Proves that the failing encryption was really logged. Without this, the search above would
  // also pass if that step had logged nothing.
  EXPECT_TRUE(logs_.Has("EncryptByAes failed:"));
}

// The in-process double of the later pass tests sends what the real client would.
TEST(FakeIdentityCloudService, RecordsAndEncryptsAsTheClientDoes) {
  testing_support::FakeIdentityCloudService fake;
  lib::Context ctx;
  ASSERT_FALSE(fake.ActivateWalletNfc(ctx, {{.WalletNfcId = "p1"}}));
  auto sent = fake.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The double stores the instance id encrypted, as the real client sends it, so a test that looks
  // into Sent() has to decrypt it first.
  EXPECT_EQ(FakePassCloud::DecryptValue(sent[0].AccessInstanceId), "inst-1");
  EXPECT_EQ(sent[0].OpStatus, "provision");
  EXPECT_EQ(fake.Count("ActivateWalletNfc"), 1u);
  EXPECT_EQ(fake.Decrypt(FakePassCloud::EncryptValue("token")), "token");
  // Makes the named operation return this error, which lets later tests act out a cloud failure
  // without a server.
  fake.Fail("FetchAllCards", lib::Errorf("down"));
  EXPECT_EQ(fake.FetchAllCards(ctx).error().Text(), "down");
  // Emptying the double's instance id gives the same error text as a real client that is not
  // enrolled.
  fake.accessInstanceId.clear();
  EXPECT_EQ(fake.UpdateWalletNfc(ctx, {.WalletNfcId = "p1"}).Text(), "accessInstanceId not exist");
}


// ---- the availability check

const char kEndpoints[] = R"(
ga:
  - endpoint: https://eu.example
    region: eu
    iso_code: [DE, FR]
  - endpoint: https://de.example
    region: de-only
    iso_code: [DE]
  - endpoint: https://us.example
    region: us
    is_default: true
  - endpoint: https://ap.example
    region: ap
    is_default: true
dev:
  - endpoint: https://jp.example
    region: jp
    iso_code: [JP]
)";

// Keeps each published event as one text, the topic, a blank and the encoded payload, so a test
// can compare topic and content at once.
class TopicRecorder final : public event::pub::EventPub {
 public:
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::string(topic) + " " + (json ? *json : "<encode failed>"));
    return {};
  }
  std::vector<std::string> Seen() {
    // The lock and the returned copy let a test look at the events while another thread may still
    // publish.
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Records the waits and runs a step at the third one, returning at once.
class HookSleeper final : public lib::Sleeper {
 public:
  // Returns at once, so a run with many retries takes no real time. The result is false once the
  // context has ended, which tells the caller that the wait was cut short.
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(d);
      // The step is only copied under the lock and runs after its release. If it ran inside, a
      // step that calls Sleeps() would lock the same non-recursive mutex twice.
      if (sleeps_.size() == 3) fn = atThird;
    }
    if (fn) fn();
    return !ctx.Done();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  // Set it before the check starts: Sleep reads it under the lock, but a test assigns it without
  // one. An empty function means that nothing happens at the third wait.
  std::function<void()> atThird;

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Adds to the client fixture what the availability check needs: an endpoint table in a temporary
// static directory, a fake host and publisher, recorded retry waits and timers that run only when
// advanced.
class AvailabilityTest : public PassCloudTest {
 protected:
  void SetUp() override {
    PassCloudTest::SetUp();
    // A skip or a fatal failure in the parent's SetUp leaves only that function. Without this
    // check the set-up would go on with parts that were not made.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id keeps test processes that run side by side out of each other's directory.
    // What an earlier process with the same id left behind is removed first.
    dir_ = (std::filesystem::temp_directory_path() / ("pass-avail-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/endpoints.yaml") << kEndpoints;
    props_->Set(keys::kPathStatic, dir_);
    props_->Set(keys::kSupportKeyvane, "true");
    // No configuration server is set unless a case sets one: the file decides.
    cloud_.Answer("POST", kTimezone, Country("DE"));
  }
  void TearDown() override {
    // The directory name is empty when SetUp stopped early, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Only the ISO code varies. The country's name is filled in even when the code is empty, so the
  // tests show that the code decides and not the name.
  static FakePassCloud::Reply Country(const std::string& iso) {
    return FakePassCloud::Ok(R"({"country":"Somewhere","timezone":"Europe/Berlin","iso_code":")" + iso + R"("})");
  }

  // Takes host_, pub_ and checkSleeper_ as they are at the call, so a test replaces them before it
  // makes the client. The check starts by itself only when start is true; otherwise the test calls
  // CheckSupportKeyvane.
  std::shared_ptr<IdentityCloudServiceImpl> MakeChecker(bool start = false) {
    IdentityCloudOptions o;
    o.props = props_;
    const std::string platform = platform_.Base();
    o.dorvik = [platform] {
      return std::shared_ptr<dorvik_service::DorvikAPIIntf>(dorvik_service::NewDorvikAPI({.baseUrl = platform}));
    };
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.checkSleeper = checkSleeper_;
    o.timers = timers_;
    o.startCheck = start;
    auto svc = NewIdentityCloudService(directory_.user, tovel_rpc_service::NewRoleService(directory_.rpcClient), cfg_,
                                       host_, pub_, nullptr, o);
    return std::dynamic_pointer_cast<IdentityCloudServiceImpl>(svc);
  }

  // Empties the settings table, including the instance id that the parent's SetUp stored. A test
  // that needs the enrolment has to store it again afterwards.
  void ClearSettings() { ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM leveldb")); }
  // Returns "<unset>" for a missing key, so a setting that was cleared to "" can be told from one
  // that was not written.
  std::string Str(const std::string& key) { return cfg_->GetDefString(ctx_, key, "<unset>").value; }
  std::string Flag(const std::string& key) {
    auto v = cfg_->GetBool(ctx_, key);
    // GetBool gives a result that holds an optional: the outer test finds a failed read, the inner
    // one a missing flag, and only then is there a value.
    if (!v) return "<error>";
    if (!*v) return "<unset>";
    return **v ? "true" : "false";
  }
  // The waits of the check's retries, in whole seconds.
  std::vector<int64_t> Waits() {
    std::vector<int64_t> out;
    for (auto d : checkSleeper_->Sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

  std::string dir_;
  std::shared_ptr<testing_support::FakeHostService> host_ = std::make_shared<testing_support::FakeHostService>();
  std::shared_ptr<TopicRecorder> pub_ = std::make_shared<TopicRecorder>();
  std::shared_ptr<HookSleeper> checkSleeper_ = std::make_shared<HookSleeper>();
  // The delayed verdict event waits here and fires when a test advances these timers, not with
  // clock_.
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>();
};

TEST_F(AvailabilityTest, ShortCutsReadWriteAndPublishNothingMore) {
  struct Case {
    const char* name;
    const char* support;  // support.keyvane
    std::string checked, supported;  // stored flags, "" for unset
    std::string line;                // the last info line
    std::string wantChecked;
    int hostCalls;
  };
  // With the property off not even the internet connection is looked at. The other two rows ask
  // once and then stop at the stored flag; "already supported" also writes the checked flag, which
  // was unset before.
  const Case cases[] = {
      {"property off", "false", "", "", "CheckSupportKeyvane not support keyvane", "<unset>", 0},
      {"already checked", "true", "true", "", "CheckSupportKeyvane already checked", "true", 1},
      {"already supported", "true", "", "true", "CheckSupportKeyvane already support keyvane", "true", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    props_->Set(keys::kSupportKeyvane, c.support);
    // An empty text leaves the flag unset, which is not the same as storing false.
    if (!c.checked.empty()) {
      ASSERT_FALSE(cfg_->SetBool(ctx_, "check-keyvane-whitelist", c.checked == "true"));
    }
    if (!c.supported.empty()) {
      ASSERT_FALSE(cfg_->SetBool(ctx_, "support-keyvane", c.supported == "true"));
    }
    // A new host starts its call counts at zero for each row.
    host_ = std::make_shared<testing_support::FakeHostService>();
    logs_.Clear();
    auto svc = MakeChecker();
    svc->CheckSupportKeyvane(ctx_);
    EXPECT_EQ(Flag("check-keyvane-whitelist"), c.wantChecked);
    EXPECT_EQ(logs_.Count(c.line), 1u);
    // Makes sure that the "already" line of the other short cut was not logged as well: one such
    // line in the two "already" rows, none when the property is off.
    EXPECT_EQ(logs_.Count("CheckSupportKeyvane already"), c.line.find("already") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(host_->Calls("IsConnectToInternet"), c.hostCalls);
    EXPECT_EQ(host_->Calls("GetPublicIp"), 0);
    EXPECT_TRUE(cloud_.Calls().empty());
    EXPECT_TRUE(timers_->Delays().empty());
    EXPECT_TRUE(pub_->Seen().empty());
  }
}

TEST_F(AvailabilityTest, VerdictsByCountryCode) {
  struct Case {
    const char* name;
    const char* env;  // cloud.env
    std::string iso;
    std::string regionKey, region;
    bool supported;
  };
  // DE stands in the entries for eu and de-only, and the first one wins. BR is listed nowhere, so
  // production takes the last default, ap and not us. The dev section has no default, so BR is
  // blocked there. An empty code is blocked even in production, where defaults exist.
  const Case cases[] = {
      {"listed twice: the first entry", "", "DE", "ga-cloud_endpoint_region", "eu", true},
      {"unlisted: the last default", "", "BR", "ga-cloud_endpoint_region", "ap", true},
      {"no default entry: blocked", "STG", "BR", "dev-cloud_endpoint_region", "<unset>", false},
      {"no country at all: blocked", "", "", "ga-cloud_endpoint_region", "<unset>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", "inst-1"));
    props_->Set(keys::kCloudEnv, c.env);
    cloud_.Answer("POST", kTimezone, Country(c.iso));
    timers_->Clear();
    auto svc = MakeChecker();
    // Takes up what loading the endpoint table writes to stderr, so it does not clutter the test
    // output.
    testing::internal::CaptureStderr();
    svc->CheckSupportKeyvane(ctx_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Str(c.regionKey), c.region);
    EXPECT_EQ(Flag("support-keyvane"), c.supported ? "true" : "false");
    EXPECT_EQ(Flag("check-keyvane-whitelist"), "true");
    // A negative verdict clears the enrolment and a positive one keeps it. This is why a failed
    // attempt must not count as a verdict.
    EXPECT_EQ(Str("access_instance_id"), c.supported ? "inst-1" : "");
    EXPECT_EQ(Str("console_country_code"), c.iso.empty() ? "<unset>" : c.iso);
    EXPECT_TRUE(checkSleeper_->Sleeps().empty());
    // The verdict is announced 30 s later, not before.
    const size_t before = pub_->Seen().size();
    EXPECT_EQ(timers_->Delays(), (std::vector<std::chrono::nanoseconds>{30s}));
    timers_->Advance(29s);
    EXPECT_EQ(pub_->Seen().size(), before);
    timers_->Advance(1s);
    ASSERT_EQ(pub_->Seen().size(), before + 1);
    EXPECT_EQ(pub_->Seen().back(),
              std::string("keyvane_support_checked {\"is_support\":") + (c.supported ? "true" : "false") + "}");
  }
}

TEST_F(AvailabilityTest, FailedAttemptsRetryWithGrowingWaitsAndKeepTheEnrolment) {
  struct Case {
    const char* name;
    std::function<void()> fail;     // makes the attempts fail
    std::function<void()> recover;  // at the third wait; null: fail scripts its own end
    std::string line;               // logged by each failed attempt
  };
  // Each row makes exactly three attempts fail and lets the fourth succeed, either by a scripted
  // row of answers or by a repair at the third wait, which comes after the third failure.
  const Case cases[] = {
      {"no internet", [this] { host_->SetInternet({false, false, false, true}); }, nullptr, ""},
      {"time-zone lookup fails",
       [this] {
         // Three different failures in turn: a status 500, an envelope with code 0 and a status
         // 503. The fourth answer names a country.
         cloud_.Answer("POST", kTimezone,
                       std::vector<FakePassCloud::Reply>{{500, "{}"}, FakePassCloud::Code("0"), {503, ""}, Country("DE")});
       },
       nullptr, "GetTimezoneByIp fail: "},
      {"no public address",
       [this] {
         props_->Set(keys::kPublicIp, "198.51.100.9");  // the host's address must still be there
         host_->SetPublicIp(std::string());
       },
       [this] { host_->SetPublicIp(std::string("203.0.113.7")); }, "dorvikInfo.PublicIp is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", "inst-1"));
    host_ = std::make_shared<testing_support::FakeHostService>();
    // A new sleeper starts counting at zero, so its third wait is the third of this row.
    checkSleeper_ = std::make_shared<HookSleeper>();
    checkSleeper_->atThird = c.recover;
    // Undoes the address that a row may have set, as props_ outlives the row.
    props_->Set(keys::kPublicIp, "");
    cloud_.Answer("POST", kTimezone, Country("DE"));
    // Has to run after the host was replaced and the default answer scripted: it reads host_ when
    // called, and its own answers must be the last ones set.
    c.fail();
    logs_.Clear();
    auto svc = MakeChecker();
    testing::internal::CaptureStderr();
    svc->CheckSupportKeyvane(ctx_);
    testing::internal::GetCapturedStderr();
    auto waits = Waits();
    ASSERT_EQ(waits.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // The base doubles with each failure and the jitter is added on top, so the three waits lie
      // in 2 to 11 s, 4 to 13 s and 8 to 17 s.
      const int64_t base = int64_t{2} << i;  // 2, 4, 8 s plus 0 to 9 s
      EXPECT_GE(waits[i], base) << i;
      EXPECT_LE(waits[i], base + 9) << i;
    }
    if (!c.line.empty()) {
      EXPECT_EQ(logs_.Count(c.line), 3u);
    }
    // No verdict came from the failed attempts: the enrolment stayed and the
    // fourth attempt's answer decided.
    EXPECT_EQ(Str("access_instance_id"), "inst-1");
    EXPECT_EQ(Flag("support-keyvane"), "true");
  }
}

TEST_F(AvailabilityTest, PublicIpPropertyReplacesTheHostsAddress) {
  props_->Set(keys::kPublicIp, "198.51.100.9");
  auto svc = MakeChecker();
  testing::internal::CaptureStderr();
  svc->CheckSupportKeyvane(ctx_);
  testing::internal::GetCapturedStderr();
  auto calls = cloud_.CallsOf(kTimezone);
  ASSERT_EQ(calls.size(), 1u);
  // The lookup is made for the configured address, while the host is still asked for its own once;
  // an empty address there would fail the attempt.
  EXPECT_EQ(calls[0].body, R"({"ip":"198.51.100.9"})");
  EXPECT_EQ(host_->Calls("GetPublicIp"), 1);
}

TEST_F(AvailabilityTest, AnUnreachableConfigurationServerLeavesTheLocalFileToDecide) {
  // A loopback TLS host that has gone away: nothing listens at its address.
  testing_support::TestAuthority ca;
  std::string gone;
  {
    // Serves a table whose only region is "cloud". If the client reached this server after all,
    // the stored region would show it.
    testing_support::FakeConfigHost host(ca, 200, "ga:\n  - endpoint: https://c.example\n    region: cloud\n");
    gone = host.Base();
  }
  // Set after the block has ended and the host object is destroyed, so the address is well formed
  // but nothing answers there.
  props_->Set(std::string(pkg::env::kCloudConfigHostPublic), gone);
  {
    auto svc = MakeChecker();
    testing::internal::CaptureStderr();
    svc->CheckSupportKeyvane(ctx_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Str("ga-cloud_endpoint_region"), "eu");
    EXPECT_EQ(Flag("support-keyvane"), "true");
    EXPECT_NE(err.find("load standard enpoints error: "), std::string::npos) << err;
  }
  // A missing local file fails every attempt.
  ClearSettings();
  std::filesystem::remove(dir_ + "/endpoints.yaml");
  logs_.Clear();
  auto svc = MakeChecker();
  testing::internal::CaptureStderr();
  svc->CheckSupportKeyvane(ctx_);
  testing::internal::GetCapturedStderr();
  // The check gives up after 50 attempts and does not wait after the last one, hence 49 waits. The
  // first client needed none, so all of them belong to the second.
  EXPECT_EQ(Waits().size(), 49u);
  EXPECT_EQ(logs_.Count("failed to get endpoint: "), 50u);
  // Giving up stores no verdict, so a later run of the check starts afresh.
  EXPECT_EQ(Flag("support-keyvane"), "<unset>");
}

TEST_F(AvailabilityTest, TheStartedCheckEndsWhenTheClientGoes) {
  // If the destructor failed to cancel the check, its join would hang; the watchdog limits that to
  // 10 s.
  testing_support::Watchdog dog("TheStartedCheckEndsWhenTheClientGoes", 10s);
  host_->SetInternet({false});
  checkSleeper_ = nullptr;  // real waits: only the cancellation ends them
  // The client is made with the check started, so it runs on the client's own thread. The loop
  // below waits until that thread has made its first attempt.
  auto svc = MakeChecker(true);
  while (host_->Calls("IsConnectToInternet") == 0) std::this_thread::sleep_for(1ms);
  svc.reset();  // joins the check thread
  // The first retry wait is at least 2 s and the client goes well before that. A second call would
  // mean that the check went on after it was cancelled.
  EXPECT_EQ(host_->Calls("IsConnectToInternet"), 1);
}

}  // namespace
}  // namespace service::identity_cloud_service
