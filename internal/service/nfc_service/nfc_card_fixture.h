// The card service fixture with the rest of what the batch save and the
// provisioning use: the per-kind settings, local settings, the fake user
// directory (users over JSON-RPC, scopes over HTTP), a door-access peer that
// knows one visitor, the person validator; and every statement seen with
// its change-capture state.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/nfc_service/nfc_test_fixture.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/validation_service/validation_service.h"
#include "testing/fake_tovel_client.h"
#include "testing/http_peer.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::nfc_service::nfc_card_fixture {

// Builds the card service on top of the base fixture, with a fake user directory and a fake
// door-access peer behind it. Setup first installs an observer that records each SQL statement,
// then starts the fakes, and last builds the user, settings and card services, since the card
// service takes the other two. Tests read the recorded statements, scope calls and topics through
// helpers that empty the list they return. Teardown drops the card service before the shared
// directory client is cleared.
struct Statement {
  std::string sql;
  bool hookOff = false;
};

// The fakes and settings are members, so they outlive the card service, which TearDown releases
// first.
class NfcCardFixture : public nfc_service_test::NfcServiceTest {
 protected:
  void SetUp() override {
    NfcServiceTest::SetUp();
    // A skip or fatal failure in the base setup only returns from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    seam_->observe = [this](const lib::Context& ctx, std::string_view sql) {
      auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
      // Tests may save from several threads, so the list is guarded.
      std::lock_guard<std::mutex> l(seenMu_);
      // A context without a hook entry counts as capture not switched off.
      seen_.push_back({std::string(sql), hook && hook->Disabled()});
    };
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    {
      // The block releases the store's lock before the directory is dialled.
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      for (const char* id : {"u1", "u2", "u3"}) tovel_.Store().users[id] = model::bo::tovel_bo::User{.UserId = id};
      tovel_.Store().users["n1"] = model::bo::tovel_bo::User{.UserId = "n1", .NexilSsoId = "sso-n1"};
    }
    directory_ = testing_support::DialFakeTovel(tovel_);
    tovel_rpc_service::TovelAPIOptions to;
    to.baseURL = tovel_.Http().Base();
    to.errorLine = [](std::string_view) {};
    // This instance is shared by the whole process, and the service's scope calls go through it;
    // TearDown has to clear it.
    tovel_rpc_service::SetTovelAPIInstance(tovel_rpc_service::NewTovelAPI(to));
    access_.Handle([](const testing_support::PeerRequest& r) {
      // The quotes are part of the search, so a request for "v10" does not match v1. Other
      // requests get an empty list.
      if (r.Path() == "/api/v2/visitors/list" && r.body.find("\"v1\"") != std::string::npos)
        return testing_support::PeerReply::Json(200, R"({"code":1,"data":[{"unique_id":"v1"}]})");
      return testing_support::PeerReply::Json(200, R"({"code":1,"data":[]})");
    });
    access_service::api::AccessAPIOptions ao;
    ao.BaseURL = access_.Base();
    // Set before the user service and the person validator are built on the same settings.
    props_->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(true));
    auto u = user_service::UserServiceProvider(nullptr, nullptr, directory_.user, access_service::api::NewAccessAPI(ao),
                                               props_);
    ASSERT_TRUE(u);
    users_ = *u;
    configs_ = user_asset_config::NewUserAssetConfigService(pub_, q_);
    svc_ = NewNfcService(users_, pub_, configs_, cfg_, std::make_shared<NfcRegistry>(),
                         validation_service::NewPersonValidator(users_, props_), q_);
  }
  void TearDown() override {
    svc_.reset();
    tovel_rpc_service::SetTovelAPIInstance(nullptr);
    NfcServiceTest::TearDown();
  }

  // A new card without a token needs this salt. Tests that skip the call see the batch save fail.
  void Salt(const std::string& salt) {
    user_asset_config::UserAssetConfigBO bo;
    bo.Type = "nfc";
    bo.Salt = salt;
    ASSERT_TRUE(configs_->UpdateOrCreateUserAssetConfig(lib::Context(), bo));
  }
  // The statements since the last call.
  std::vector<Statement> TakeStatements() {
    std::lock_guard<std::mutex> l(seenMu_);
    // Returns the list and leaves an empty one in a single step under the lock, so no statement is
    // lost or seen twice.
    return std::exchange(seen_, {});
  }
  // The writes since the last call (inserts, updates, deletes).
  std::vector<Statement> TakeWrites() {
    std::vector<Statement> out;
    // This empties the whole list, so SELECTs recorded since the last call are dropped and cannot
    // be taken later.
    for (auto& s : TakeStatements())
      if (s.sql.rfind("INSERT", 0) == 0 || s.sql.rfind("UPDATE", 0) == 0 || s.sql.rfind("DELETE", 0) == 0)
        out.push_back(std::move(s));
    return out;
  }
  // Writes straight into the fake's store, so the grant does not show up in TakeScopeCalls.
  void GrantScope(const std::string& user) {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    tovel_.Store().scopes["user:" + user].insert("access:nfc");
  }
  bool HasScope(const std::string& user) {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    // Uses find so that asking about an unknown user adds no entry and gives false.
    auto it = tovel_.Store().scopes.find("user:" + user);
    return it != tovel_.Store().scopes.end() && it->second.contains("access:nfc");
  }
  // The scope calls since the last call: "METHOD path".
  std::vector<std::string> TakeScopeCalls() {
    std::vector<std::string> out;
    for (const auto& r : tovel_.Http().Requests()) out.push_back(r.method + " " + r.Path());
    // Cleared so that the next call lists new requests only.
    tovel_.Http().ResetRequests();
    return out;
  }
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    // Takes the events from the publisher, so a test that also needs their contents must call Take
    // itself instead.
    for (const auto& e : pub_->Take()) out.push_back(e.topic);
    return out;
  }

  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  testing_support::HttpPeer access_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  data::cfgs::LocalConfigsPtr cfg_;
  user_asset_config::UserAssetConfigServicePtr configs_;

 private:
  std::mutex seenMu_;
  std::vector<Statement> seen_;
};

}  // namespace service::nfc_service::nfc_card_fixture
