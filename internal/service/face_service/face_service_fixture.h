// The face service over the shipped schema with the AES column cipher, on a
// fake clock, with its events taken from a recording publisher.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/service/face_service/face_service_impl.h"
#include "lib/ciphers/ciphers.h"
#include "lib/utils/executor.h"
#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/manual_sleeper.h"

namespace service::face_service::face_test {

// One recorded event, kept as encoded text so that a test can compare it after the payload itself
// is gone.
struct Published {
  std::string topic;
  std::string json;
};

// Stands in for the bus and keeps events in the order they arrive. The lock is needed because the
// service also publishes from executor threads while the test reads.
class RecordingPub final : public event::pub::EventPub {
 public:
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    std::lock_guard<std::mutex> l(mu_);
    // An encoding failure is recorded as text and Pub still reports success, so it shows up in
    // what Take returns and not in the service's error path.
    seen_.push_back({std::string(topic), json ? *json : "encode failed"});
    return {};
  }
  // Empties the record as well: a second Take returns only what was published after the first.
  std::vector<Published> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Published> seen_;
};

// The feature texts of the seeded faces.
inline const std::string kBothFeatures =
    R"({"feature_me":"bWU=","feature_arc":"","feature_in_house":"aWg=","feature_error":""})";
inline const std::string kNoMe = R"({"feature_me":"","feature_arc":"","feature_in_house":"aWg=","feature_error":""})";
// Unlike kNoMe, this one also carries an error code, so the two cover a feature that is absent
// without and with a recorded failure.
inline const std::string kNoInHouse =
    R"({"feature_me":"bWU=","feature_arc":"","feature_in_house":"","feature_error":"CODE_FACE_LOAD_SDK_OOM"})";

inline constexpr int64_t kT = 1700000000;  // the fixture's reference second

inline data::query::Timestamp Ts(int64_t unix) { return data::query::Timestamp(std::chrono::seconds(unix)); }

// FaceRow{"f1"} is a live face that has both features.
struct FaceRow {
  std::string id;
  std::string feature = kBothFeatures;
  bool deleted = false;
  int64_t updated = 0;  // Unix seconds; 0: now
  int64_t lastActivity = 0;
};
struct AssignRow {
  bool deleted = false;
  int64_t updated = 0;
  std::string type = "USER";
};
class FaceDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped only where a database is optional. Where one is required, the setup goes on and a
    // failed open fails the test.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db_ = data::testdb::OpenMigrated(schema(), 0, seam_);
    ASSERT_TRUE(db_);
    // The cipher is process-wide, so the earlier one is kept for TearDown to put back. The new one
    // must be installed before any row is written, or rows would be stored under one cipher and
    // read under another.
    saved_ = lib::ciphers::CIPHER();
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'v'));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    q_ = data::query::Use(db_.get());
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    svc_ = Make();
  }
  void TearDown() override {
    // The service goes first, because its destructor runs queued work that may still need the
    // database and the test cipher.
    svc_.reset();
    // TearDown runs after a skipped SetUp too; both pointers are then null and the cipher is left
    // alone. An open db_ with a null saved_ means there was no earlier cipher, and that null is
    // restored.
    if (saved_ || db_) lib::ciphers::SetCIPHER(saved_);
  }
  virtual std::string schema() const { return "face_service_test"; }

  // Builds a further service over the same database, clock and publisher, for tests that need
  // another mode, kit or store. Such a service must not outlive the fixture, since it is given a
  // plain pointer to executor_.
  std::shared_ptr<FaceServiceImpl> Make(bool brellin = false,
                                        std::shared_ptr<brellin_service::api::VyrneReportAPI> report = nullptr,
                                        std::shared_ptr<FacemeSdk> sdk = nullptr, FaceStorePtr store = nullptr) {
    FaceServiceOptions o;
    o.q = &q_;
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.pauses = pauses_;
    o.timers = timers_;
    o.executor = &executor_;
    // A given zone spares the constructor the host lookup, so the daily detection does not depend
    // on the machine's time zone.
    o.zone = lib::timezone::UTC();
    o.brellin = brellin;
    return std::static_pointer_cast<FaceServiceImpl>(
        NewFaceService(std::move(sdk), std::move(store), nullptr, pub_, cfg_, accessAPI_, std::move(report), validator_, o));
  }

  // Any count above 0 makes a kit usable. The first report only sets the state, so a test that
  // wants a regeneration run calls Report(s, 0, 0) and then, say, Report(s, 1, 0).
  void Report(FaceServiceImpl& s, int64_t me, int64_t inHouse) {
    spec::models::FaceSettings fs;
    fs.SupportFacemeSdkDevicesEnabledCount = me;
    fs.SupportInhouseSdkDevicesEnabledCount = inHouse;
    ASSERT_FALSE(s.ReportFaceSettings(lib::Context(), &fs));
  }

  // The other columns derive from the id: "f1" gets "path-f1", "token-f1" and "hash-f1", so a test
  // can name them without reading the row.
  void AddFace(const FaceRow& r) {
    data::model::UserAssetFace f;
    f.UniqueID = r.id;
    f.SetFeature(r.feature);
    f.SetResourcePath("path-" + r.id);
    f.SetToken("token-" + r.id);
    f.TokenHash = "hash-" + r.id;
    f.LastActivity = r.lastActivity;
    if (r.updated) f.UpdatedAt = Ts(r.updated);
    // A deleted row without a time gets kT: deleted = true with updated = 0 sets DeletedAt to
    // 1700000000 and leaves UpdatedAt unset.
    if (r.deleted) f.DeletedAt = Ts(r.updated ? r.updated : kT);
    ASSERT_FALSE(q_.UserAssetFace.Create(f));
  }
  void Assign(const std::string& faceId, const std::string& user, const AssignRow& r = {}) {
    data::model::UserAsset a;
    // Counted per fixture object, giving "ua-1", "ua-2" and so on, so one face can be assigned
    // repeatedly without its rows sharing an id.
    a.UniqueID = "ua-" + std::to_string(++assignments_);
    a.AssetId = faceId;
    a.UserID = user;
    a.UserType = r.type;
    a.Type = "face";
    if (r.updated) a.UpdatedAt = Ts(r.updated);
    if (r.deleted) a.DeletedAt = Ts(r.updated ? r.updated : kT);
    ASSERT_FALSE(q_.UserAsset.Create(a));
  }

  lib::pg::StatementSeamPtr seam_;  // set before SetUp
  std::shared_ptr<validation_service::PersonValidator> validator_;
  // Stays null unless a test sets it before SetUp; without it the service arms no start-up
  // regeneration timer.
  std::shared_ptr<access_service::api::AccessAPI> accessAPI_;
  lib::pg::DBPtr db_;
  lib::ciphers::BlockPtr saved_;
  data::query::Query q_;
  data::cfgs::LocalConfigsPtr cfg_;
  // Shared by the sleeper and the timers, so moving it moves them all. It must stay declared
  // before them, because their initialisers read it.
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::ManualSleeper> sleeper_ = std::make_shared<testing_support::ManualSleeper>(clock_);
  lib::SleeperPtr pauses_;  // the regeneration's and cleanup's; null: sleeper_
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>(clock_);
  std::shared_ptr<RecordingPub> pub_ = std::make_shared<RecordingPub>();
  lib::utils::Executor executor_{lib::utils::Executor::Options{"face_test", 2, 64}};
  // Declared after the executor and the database, so that it is destroyed before them even if
  // TearDown did not release it.
  std::shared_ptr<FaceServiceImpl> svc_;
  int assignments_ = 0;
};

}  // namespace service::face_service::face_test
