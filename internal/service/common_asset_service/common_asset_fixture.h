// Test support for the common credential assignment and provisioning: the
// service over a migrated database with the column cipher on, the fake
// directory for users (JSON-RPC) and scopes (HTTP), a door-access peer that
// knows one visitor, the person validator, local settings, a recording
// publisher and a statement seam that can refuse.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/validation_service/validation_service.h"
#include "lib/ciphers/ciphers.h"
#include "testing/common_store.h"
#include "testing/fake_tovel_client.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace common_asset_fixture {

// Records every statement's text, holds back the statements that contain
// the delay needle (to widen a race), then lets the refusing seam decide.
struct RecordingSeam final : lib::pg::StatementSeam {
  // The text is recorded before the refusing seam decides, so a refused statement still shows up
  // in the record. A statement passes through four steps in order: record, optional delay, the
  // before hook, then the verdict.
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx* tx, std::string_view sql,
                       const lib::pg::Args& args) override {
    bool hold = false;
    {
      // The lock covers just the record and the needle check. It is released before the sleep and
      // the hook, so a held statement does not stop other threads from recording theirs, which is
      // what lets a race open up.
      std::lock_guard<std::mutex> l(mu);
      seen.emplace_back(sql);
      // An empty needle has to be ruled out first, because find with an empty string matches at
      // position 0 and would delay every statement.
      hold = !delayNeedle.empty() && sql.find(delayNeedle) != std::string_view::npos;
    }
    if (hold) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (before) before(ctx, sql);
    return refusing.Intercept(ctx, tx, sql, args);
  }
  void DelayStatements(std::string needle) {
    std::lock_guard<std::mutex> l(mu);
    delayNeedle = std::move(needle);
  }
  // The writes since the last call: statements that insert, update or delete.
  std::vector<std::string> TakeWrites() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    // The match is a case-sensitive prefix test: "INSERT INTO x" counts, while a SELECT or a
    // statement opening with a space does not.
    for (auto& s : seen)
      if (s.rfind("INSERT", 0) == 0 || s.rfind("UPDATE", 0) == 0 || s.rfind("DELETE", 0) == 0) out.push_back(s);
    // The whole record goes, reads included, so the next call starts from nothing. Calling this
    // once after preparing rows drops the preparation's own writes from a later check.
    seen.clear();
    return out;
  }
  // Guards seen and delayNeedle. The before hook is called without it, so a hook may call back
  // into the methods here without deadlocking.
  std::mutex mu;
  std::vector<std::string> seen;
  std::string delayNeedle;
  // Sees every statement with its context before it runs, and may hold it;
  // set before the statements it is for start.
  std::function<void(const lib::Context&, std::string_view)> before;
  testing_support::RefusingSeam refusing;
};

class CommonAssetFixture : public ::testing::Test {
 protected:
  // The order matters: the cipher has to be in place before encrypted columns are written or read,
  // and the seam has to exist before the database is opened with it. The directory client, the
  // property and the user service follow, since the service under test is built from them.
  void SetUp() override {
    // Without a database the test is skipped, unless one is required; then setup goes on and the
    // check on db fails the test instead of hiding it.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    previousCipher_ = lib::ciphers::CIPHER();
    // Fixed key and vector: 32 bytes select AES-256 and 16 bytes are one block. With both
    // constant, equal plaintexts give equal ciphertexts, which the lookups by encrypted token rely
    // on.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    seam = std::make_shared<RecordingSeam>();
    db = data::testdb::OpenMigrated("common_asset_test", 0, seam);
    ASSERT_TRUE(db);
    q = data::query::Use(db.get());
    cfg = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db), nullptr));
    {
      std::lock_guard<std::mutex> l(tovel.Store().mu);
      for (const char* id : {"u1", "u2", "u3"}) tovel.Store().users[id] = model::bo::tovel_bo::User{.UserId = id};
      // Of the seeded users, n1 alone carries an NexilSsoId. The service treats u1 to u3 as local
      // users and n1 as a linked one, which decides whether a credential missing from a push can
      // be kept.
      tovel.Store().users["n1"] = model::bo::tovel_bo::User{.UserId = "n1", .NexilSsoId = "sso-n1"};
    }
    directory = testing_support::DialFakeTovel(tovel);
    service::tovel_rpc_service::TovelAPIOptions to;
    to.baseURL = tovel.Http().Base();
    to.errorLine = [](std::string_view) {};
    service::tovel_rpc_service::SetTovelAPIInstance(service::tovel_rpc_service::NewTovelAPI(to));
    // The door-access application knows the visitor v1.
    access.Handle([](const testing_support::PeerRequest& r) {
      if (r.Path() == "/api/v2/visitors/list" && r.body.find("\"v1\"") != std::string::npos)
        return testing_support::PeerReply::Json(200, R"({"code":1,"data":[{"unique_id":"v1"}]})");
      return testing_support::PeerReply::Json(200, R"({"code":1,"data":[]})");
    });
    service::access_service::api::AccessAPIOptions ao;
    ao.BaseURL = access.Base();
    // Switched on before the user service and the validator are built on the same props object.
    props->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(true));
    auto u = service::user_service::UserServiceProvider(nullptr, nullptr, directory.user,
                                                        service::access_service::api::NewAccessAPI(ao), props);
    ASSERT_TRUE(u);
    users = *u;
    configs = service::user_asset_config::NewUserAssetConfigService(pub, q);
    svc = service::common_asset_service::NewCommonRadidIervice(
        q, users, configs, cfg, pub, service::validation_service::NewPersonValidator(users, props));
  }
  // Also runs after a skipped or failed setup, so it must cope with members that were never
  // filled: resetting an empty svc does nothing, and the cipher is put back only if one was saved.
  void TearDown() override {
    svc.reset();
    service::tovel_rpc_service::SetTovelAPIInstance(nullptr);
    if (previousCipher_) lib::ciphers::SetCIPHER(previousCipher_);
  }

  // A credential row; the unique id.
  std::string Credential(const std::string& id, const std::string& kind, const std::string& value,
                         const std::string& token) {
    data::model::UserAssetCommon row;
    row.UniqueID = id;
    row.Type = kind;
    row.Value.Data = value;
    row.Token.Data = token;
    EXPECT_FALSE(q.UserAssetCommon.Create(row));
    return id;
  }
  // A live assignment row of the credential.
  void Holder(const std::string& uid, const std::string& assetId, const std::string& kind, const std::string& user,
              const std::string& type = "USER") {
    data::model::UserAsset a;
    a.UniqueID = uid;
    a.AssetId = assetId;
    a.Type = kind;
    a.UserID = user;
    // Stored exactly as given, without the upper-casing the service applies, so a test can plant a
    // row with a type such as "user".
    a.UserType = type;
    EXPECT_FALSE(q.UserAsset.Create(a));
  }
  // "unique_id asset_id user/TYPE" of the live assignment rows of the kind, by unique id.
  std::vector<std::string> Held(const std::string& kind) {
    auto& ua = q.UserAsset;
    auto rows = ua.Where(ua.Type.Eq(kind)).Order(ua.UniqueID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<data::model::UserAsset>{}))
      out.push_back(r.UniqueID + " " + r.AssetId + " " + r.UserID + "/" + r.UserType);
    return out;
  }
  // The token of the credential row.
  std::string TokenOf(const std::string& id) {
    auto& t = q.UserAssetCommon;
    auto row = t.Where(t.UniqueID.Eq(id)).First();
    // The marker tells a missing row from a row whose token is empty.
    return row ? row->Token.String() : "<none>";
  }
  int64_t Credentials(const std::string& kind) {
    auto& t = q.UserAssetCommon;
    // A failed count gives -1, which no real count can equal, so a comparison fails instead of
    // passing by chance.
    return t.Where(t.Type.Eq(kind)).Count().value_or(-1);
  }
  void GrantScope(const std::string& user, const std::string& scope) {
    std::lock_guard<std::mutex> l(tovel.Store().mu);
    tovel.Store().scopes["user:" + user].insert(scope);
  }
  bool HasScope(const std::string& user, const std::string& scope) {
    std::lock_guard<std::mutex> l(tovel.Store().mu);
    // Uses find, because operator[] would add an empty scope set for a user who was merely asked
    // about.
    auto it = tovel.Store().scopes.find("user:" + user);
    return it != tovel.Store().scopes.end() && it->second.contains(scope);
  }
  // Counts the HTTP requests since the previous call and resets them, so two calls in a row give
  // the count and then 0.
  size_t ScopeCalls() {
    size_t n = tovel.Http().Requests().size();
    tovel.Http().ResetRequests();
    return n;
  }
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& e : pub->Seen()) out.push_back(e.topic);
    pub->Clear();
    return out;
  }

  // Members are destroyed in reverse order of declaration: the services declared last go before
  // the database, the publisher and the fakes they were built on. Keep that order when adding one.
  testing_support::LogCapture logs;
  testing_support::FakeTovel tovel;
  testing_support::FakeTovelClient directory;
  testing_support::HttpPeer access;
  std::shared_ptr<wrapper::prop::PropsImpl> props = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::RecordingEventPub> pub = std::make_shared<testing_support::RecordingEventPub>();
  std::shared_ptr<RecordingSeam> seam;
  lib::pg::DBPtr db;
  data::query::Query q;
  data::cfgs::LocalConfigsPtr cfg;
  service::user_service::UserServicePtr users;
  service::user_asset_config::UserAssetConfigServicePtr configs;
  service::common_asset_service::CommonRadidIervicePtr svc;

 private:
  lib::ciphers::BlockPtr previousCipher_;
};

}  // namespace common_asset_fixture
