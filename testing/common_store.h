// A test store for the common credentials: the shipped schema on the test
// database with the AES column cipher on, a recording publisher and a small
// person directory. Header only; links internal_data, the per-kind settings
// and the common credential service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/data/migrate.h"
#include "internal/data/query/gen.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"
#include "lib/ciphers/ciphers.h"
#include "testing/postgres.h"

namespace testing_support {

// Stands in for the event publisher and keeps each payload as JSON text, in the order of the
// calls. mu_ guards seen_, so services may publish from other threads while a test reads or clears
// the list.
class RecordingEventPub final : public event::pub::EventPub {
 public:
  struct Event {
    std::string topic;
    std::string json;
  };
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    // Encoded before the lock is taken, so the lock covers only the append.
    auto json = payload.Encode();
    std::lock_guard<std::mutex> l(mu_);
    // A payload that cannot be encoded is recorded as "encode failed" and the publisher still gets
    // success, so the failure shows up in Seen().
    seen_.push_back({std::string(topic), json ? *json : "encode failed"});
    return {};
  }
  // Returns a copy, which stays valid while more events arrive.
  std::vector<Event> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Event> seen_;
};

// Users and visitors by id; every other operation answers "not used here".
class FakePeople final : public service::user_service::UserService {
 public:
  template <class T>
  using R = lib::Result<T>;
  // Tests fill both maps directly. They have no lock, so fill them before other threads make
  // lookups.
  std::map<std::string, model::bo::tovel_bo::User> users;
  std::map<std::string, spec::models::VisitorInfo> visitors;  // by "id/site"

  R<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&, const std::string&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  R<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context&, const std::string& id) override {
    auto it = users.find(id);
    // An unknown id is a success holding an empty optional, not an error, so callers can tell "no
    // such user" from a failed lookup.
    if (it == users.end()) return std::optional<model::bo::tovel_bo::User>();
    return std::optional<model::bo::tovel_bo::User>(it->second);
  }
  R<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string& id,
                                                         const std::string& site) override {
    // Both parts must match: a visitor stored under "7/north" is not found for id 7 at another
    // site.
    auto it = visitors.find(id + "/" + site);
    if (it == visitors.end()) return std::optional<spec::models::VisitorInfo>();
    return std::optional<spec::models::VisitorInfo>(it->second);
  }
  R<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&, const std::vector<std::string>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  // Keeps the order of ids, skips unknown ones and repeats a user whose id is given twice: b, x, a
  // with x unknown gives b, a.
  R<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>& ids) override {
    model::bo::tovel_bo::Users out;
    for (const auto& id : ids)
      if (auto it = users.find(id); it != users.end()) out.push_back(it->second);
    return out;
  }
  R<service::user_service::VisitorInfos> ListVisitors(const lib::Context&,
                                                      const std::vector<service::user_service::VisitorQuery>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  R<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                                const std::optional<std::string>&, int64_t, int64_t) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  R<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                        int64_t) override {
    return lib::Fail(lib::NewError("not used here"));
  }
};

// The fixture's store. Open in SetUp (after the log capture, so that the
// services' loggers are captured); the cipher is put back in TearDown.
struct CommonStore {
  // Declared before q, which is built on its raw pointer, so it is destroyed after q.
  lib::pg::DBPtr db;
  data::query::Query q;
  std::shared_ptr<RecordingEventPub> pub = std::make_shared<RecordingEventPub>();
  std::shared_ptr<FakePeople> people = std::make_shared<FakePeople>();
  service::user_asset_config::UserAssetConfigServicePtr configs;
  service::common_asset_service::CommonRadidIervicePtr common;
  // Set by Open and read by Close; null until Open has reached the cipher step.
  lib::ciphers::BlockPtr previousCipher;

  // After UR_REQUIRE_DATABASE(p); fails the test when the database cannot be prepared.
  void Open(const PgParams& p, lib::pg::StatementSeamPtr seam = nullptr) {
    lib::pg::DBOptions o;
    o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
    o.seam = std::move(seam);
    auto opened = lib::pg::DB::Open(lib::Context(), o);
    // A failed ASSERT returns from Open but not from the SetUp that called it, and leaves the
    // later members unset.
    ASSERT_TRUE(opened) << opened.error().Text();
    db = *opened;
    // Must name the source root, because the migrations are read from static/migrations below it
    // and not relative to the working directory.
    const char* src = std::getenv("UR_SOURCE_DIR");
    ASSERT_TRUE(src) << "UR_SOURCE_DIR unset";
    auto files = data::ReadMigrationFiles(std::string(src) + "/static/migrations");
    ASSERT_TRUE(files) << files.error().Text();
    data::Migrator m(db, *files, lib::log::NewForSubModule("db/migrate"));
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the schema was brought
    // up.
    ASSERT_FALSE(m.Up(lib::Context()));
    // Read before SetCIPHER below; otherwise Close would put the test cipher back instead of the
    // former one.
    previousCipher = lib::ciphers::CIPHER();
    // 32 key bytes select AES-256, and 16 is the AES block size that CBC needs for its IV. Both
    // are fixed, so each run uses the same cipher.
    auto block = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    ASSERT_FALSE(block->Prepare());
    lib::ciphers::SetCIPHER(block);
    q = data::query::Use(db.get());
    configs = service::user_asset_config::NewUserAssetConfigService(pub, q);
    // Gets the same people, configs and pub that the fixture exposes, so a test can seed people
    // and read back events through those members.
    common = service::common_asset_service::NewCommonRadidIervice(q, people, configs, nullptr, pub, nullptr);
  }
  void Close() {
    // The cipher is shared by the whole process, so a test that skips Close would hand its own
    // cipher on to the next one.
    if (previousCipher) lib::ciphers::SetCIPHER(previousCipher);
  }
  // Goes through the service rather than the table, unlike Add and Assign, so Open must have
  // succeeded.
  void Salt(const std::string& kind, const std::string& salt) {
    ASSERT_TRUE(configs->CreateUserAssetConfig(lib::Context(), {kind, salt, {""}}));
    // Drops whatever the setup published, so that Seen() starts with the events of the test
    // itself. It drops earlier events too, so call Salt before the step under test.
    pub->Clear();
  }
  // Stores a credential row directly; the unique id.
  std::string Add(const std::string& id, const std::string& kind, const std::string& value, const std::string& token) {
    data::model::UserAssetCommon row;
    row.UniqueID = id;
    row.Type = kind;
    row.Value.Data = value;
    row.Token.Data = token;
    // EXPECT, since the function returns a value; the id comes back even when the insert failed,
    // and the test is then marked failed.
    EXPECT_FALSE(q.UserAssetCommon.Create(row));
    return id;
  }
  // A live assignment of the credential; metadata JSON when given.
  void Assign(const std::string& uid, const std::string& assetId, const std::string& kind, const std::string& user,
              const std::string& type, const std::string& metadata = "") {
    // uid identifies the assignment row itself; assetId is the credential's id, as returned by
    // Add.
    data::model::UserAsset a;
    a.UniqueID = uid;
    a.AssetId = assetId;
    a.Type = kind;
    a.UserID = user;
    a.UserType = type;
    // Without metadata the field keeps the model's default.
    if (!metadata.empty()) a.Metadata = *data::model::Metadata::FromJSON(metadata);
    EXPECT_FALSE(q.UserAsset.Create(a));
  }
};

}  // namespace testing_support
