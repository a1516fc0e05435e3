// Regeneration of missing features and the cleanup of unreferenced faces, over
// the store, the stand-in engine and PostgreSQL.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "internal/pkg/error/error.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/face_service/face_write_fixture.h"
#include "lib/records/json.h"
#include "testing/log_capture.h"

namespace service::face_service::face_test {
namespace {

using namespace std::chrono_literals;

// Joins the pieces without JSON escaping, so arguments must not contain quotes or backslashes.
// RegenFeature("bWU=", "") gives a face that lacks only its in-house feature, and a third argument
// adds a stored error.
std::string RegenFeature(const std::string& me, const std::string& inHouse, const std::string& error = "") {
  return R"({"feature_me":")" + me + R"(","feature_arc":"","feature_in_house":")" + inHouse +
         R"(","feature_error":")" + error + R"("})";
}

// Counts pauses and returns at once; with position set, records how far it was
// when each pause came.
struct CountingPauses final : lib::Sleeper {
  // Atomic because a run may pause on another thread while the test reads the count.
  std::atomic<int> n{0};
  std::function<size_t()> position;
  std::mutex mu;
  std::vector<size_t> at;
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds) override {
    ++n;
    if (position) {
      // Called before mu is taken, because position may lock a mutex of its own, as the cleanup
      // test's does. This way Sleep never holds both.
      const size_t p = position();
      std::lock_guard<std::mutex> l(mu);
      at.push_back(p);
    }
    // Tells the caller whether its context is still live. A pause on an ended context is counted
    // all the same.
    return !ctx.Done();
  }
};

// Fails the chosen SELECTs of the face table (counted from 1), and records the
// ids a cleanup pause came before.
class FailingSeam final : public lib::pg::StatementSeam {
 public:
  // Sorts statements by their SQL text. The closing quote in "user_asset" keeps the longer table
  // name from matching, and the extra test drops statements that mention both tables. An empty
  // error lets the statement through.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    const bool assets = sql.starts_with("SELECT") && sql.find("FROM \"user_asset\"") != std::string_view::npos &&
                        sql.find("user_asset_face") == std::string_view::npos;
    const bool faces = sql.starts_with("SELECT") && sql.find("FROM \"user_asset_face\"") != std::string_view::npos;
    if (assets && failAssets.load()) return lib::NewError("assets read refused");
    // The cleanup looks for a face's assignments with a count whose first argument is the face id,
    // so recording that argument gives the order of the checks. A refused read returned above and
    // is not recorded.
    if (assets && sql.starts_with("SELECT count(*)") && !args.empty()) {
      std::lock_guard<std::mutex> l(mu);
      checked.push_back(std::holds_alternative<std::string>(args[0]) ? std::get<std::string>(args[0]) : "?");
    }
    if (faces) {
      // The count is raised before it is compared, so the first SELECT is 1 and a failFaceSelect
      // of 0 matches none. A test that picks a batch has to reset faceSelects first, because
      // earlier runs have moved it on.
      const int n = ++faceSelects;
      if (n == failFaceSelect.load()) return lib::NewError("batch read refused");
    }
    return {};
  }
  std::atomic<bool> failAssets{false};
  std::atomic<int> failFaceSelect{0};
  std::atomic<int> faceSelects{0};
  // The faces the cleanup checked, in order.
  std::mutex mu;
  std::vector<std::string> checked;
  size_t Checked() {
    std::lock_guard<std::mutex> l(mu);
    return checked.size();
  }
};

class FaceRegenerationTest : public FaceWriteTest {
 protected:
  // failing_ and counted_ are initialised before this body runs, so the fixture's pointers receive
  // live objects that the tests can also reach directly.
  FaceRegenerationTest() {
    seam_ = failing_;
    pauses_ = counted_;
  }
  FaceFeatureMigrationService& M() { return svc_->FeatureMigration(); }
  // Waits for background work even when the run fails, so that assertions after it see a settled
  // state. The returned error is that of the run itself. A face that fails within the run does not
  // set it.
  lib::Error Run(bool onlyErrors = false, bool detect = false) {
    auto err = M().MigrateMissingFaceFeaturesWithoutThrottle(lib::Context(),
                                                             onlyErrors ? ErrorPhotoFilter() : BatchMigrationFilter(),
                                                             detect);
    M().WaitIdle();
    return err;
  }
  // A face with its photo in the store, assigned to user (none when empty).
  void Seed(const std::string& id, const std::string& feature, const std::string& user) {
    AddFace({.id = id, .feature = feature});
    StorePhoto(id, jpeg_);
    if (!user.empty()) Assign(id, user);
  }
  std::vector<model::bo::face_bo::FaceRegisterSessionEvent> Sessions() {
    std::vector<model::bo::face_bo::FaceRegisterSessionEvent> out;
    for (auto& p : pub_->Take()) {
      if (p.topic != "face_register_session_update") continue;
      auto v = lib::records::ParseJSON(p.json);
      EXPECT_TRUE(v) << p.json;
      if (!v) continue;
      // Fields that are absent keep their defaults, and an "error" that is not a string, such as
      // null, leaves Error empty.
      model::bo::face_bo::FaceRegisterSessionEvent e;
      if (auto* m = v->Find("face_id")) e.FaceId = m->string_value();
      if (auto* m = v->Find("status")) e.Status = std::stoll(m->number_text());
      if (auto* m = v->Find("error"); m && m->is_string()) e.Error = m->string_value();
      if (auto* m = v->Find("ignore_notify_push")) e.IgnoreNotifyPush = m->bool_value();
      out.push_back(std::move(e));
    }
    return out;
  }
  std::shared_ptr<FailingSeam> failing_ = std::make_shared<FailingSeam>();
  std::shared_ptr<CountingPauses> counted_ = std::make_shared<CountingPauses>();
  const std::string jpeg_ = NoiseJpeg(64, 48);
};

TEST_F(FaceRegenerationTest, RetryableFacesByTheirNewOutcome) {
  testing_support::LogCapture logs;
  Remake();
  // With only this kit enabled, the in-house feature is the one that counts as missing. The empty
  // console feature is not regenerated or expected.
  Report(*svc_, 0, 1);  // the in-house kit alone
  // Each face starts with the same stored load error, and the outcome decides what remains. A kit
  // that cannot load or a transport failure keeps the photo, the path and a stored error, so the
  // face can be retried. A quality failure removes the photo and path and clears the error, since
  // trying the same picture again is pointless. Status 3 announces success and 4 failure.
  struct Case {
    const char* name;
    std::string rules;  // for this photo
    bool brokenEngine = false;
    int64_t status;            // the announced session's
    const char* code;          // its error, or none
    bool ignorePush;
    bool photoKept;
    std::string storedError;   // feature_error afterwards
    bool pathKept;
  } cases[] = {
      {.name = "kit cannot load again", .brokenEngine = true, .status = 4,
       .code = pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, .ignorePush = true, .photoKept = true,
       .storedError = "CODE_FACE_LOAD_SDK_OOM", .pathKept = true},
      {.name = "quality fails now", .rules = R"({"quality_code": 4, "message": "blurred"})", .status = 4,
       .code = pkg::error::CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED, .ignorePush = false, .photoKept = false,
       .storedError = "", .pathKept = false},
      {.name = "transport failure", .rules = R"({"error_text": "connection reset by peer"})", .status = 4,
       .code = nullptr, .ignorePush = false, .photoKept = true, .storedError = "CODE_FACE_LOAD_SDK_INIT_FAILED",
       .pathKept = true},
      {.name = "success", .status = 3, .code = nullptr, .ignorePush = false, .photoKept = true, .storedError = "",
       .pathKept = true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(++n);
    Seed(id, RegenFeature("", "", "CODE_FACE_LOAD_SDK_INIT_FAILED"), "u1");
    if (c.brokenEngine) {
      // /bin/false exits at once, so no engine ever answers, and 3 connection attempts keep the
      // failure short. Both properties are put back after the run, before the next case needs a
      // working engine.
      props_->Set(wrapper::prop::keys::kFaceProcessExec, std::string("/bin/false"));
      props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 3);
    }
    // Rules are keyed by the photo's path. For r2 this builds {"photos": {"path-r2":
    // {"quality_code": 4, "message": "blurred"}}}, and a case without rules gets an empty object,
    // which lets the photo succeed.
    Rules(R"({"photos": {"path-)" + id + R"(": )" + (c.rules.empty() ? "{}" : c.rules) + "}}");
    // Detection fills the list first; otherwise finding it empty after the run would prove
    // nothing.
    if (c.status == 3) {
      auto listed = M().DetectUsersWithMissingFaceFeatures(lib::Context());
      ASSERT_TRUE(listed);
      EXPECT_EQ(*listed, std::vector<std::string>{"u1"});
    }
    // Discards what was published before the run, so that Sessions returns this run's events only.
    pub_->Take();
    ASSERT_FALSE(Run());
    if (c.status == 3) {
      EXPECT_TRUE(M().GetUsersWithMissingFeatures(lib::Context()).empty()) << "u1 left the list";
    }
    if (c.brokenEngine) {
      props_->Set(wrapper::prop::keys::kFaceProcessExec, testing_support::BuiltProgram("face_engine_standin"));
      props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 3000);
    }
    auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].FaceId, id);
    EXPECT_EQ(sessions[0].Status, c.status);
    // Where no code is expected on a failure, the error text is only required to be present, not
    // to have a given wording.
    if (c.code) {
      EXPECT_EQ(sessions[0].Error, c.code);
    } else if (c.status == 4) {
      EXPECT_FALSE(sessions[0].Error.empty());
    }
    EXPECT_EQ(sessions[0].IgnoreNotifyPush, c.ignorePush);
    EXPECT_EQ(PhotoExists("path-" + id), c.photoKept);
    auto row = Row(id);
    auto feature = row.DecodeFeture();
    ASSERT_TRUE(feature);
    EXPECT_EQ(feature->FeatureError, c.storedError);
    EXPECT_EQ(!row.GetResourcePath().empty(), c.pathKept);
    if (c.status == 3) {
      EXPECT_FALSE(feature->FeatureInHouse.empty());
    }
    // Done with the face: later cases walk only their own.
    auto& f = q_.UserAssetFace;
    // Needed because two of the failing cases leave a face that is still retryable, and the next
    // run would announce it as well and break the count of one session.
    ASSERT_TRUE(f.Where(f.UniqueID.Eq(id)).UpdateColumnSimple({f.DeletedAt.ValueOf(data::query::build::Now())}));
  }
  EXPECT_FALSE(logs.Has("bWU=")) << "no feature is logged";
  EXPECT_FALSE(logs.Has("token-r")) << "no token is logged";

  // A service without a face store, the kit usable: a retried face and one
  // only missing a feature both fail, and neither loses its photo or path.
  svc_ = Make(false, nullptr, NewFacemeSdk(engine_, host_), nullptr);
  Report(*svc_, 0, 1);
  Seed("ns-retry", RegenFeature("", "", "CODE_FACE_LOAD_SDK_INIT_FAILED"), "u2");
  Seed("ns-plain", RegenFeature("bWU=", ""), "u3");
  Rules(R"({"photos": {}})");
  pub_->Take();
  ASSERT_FALSE(Run());
  // Both faces count as errors, but only the one with a stored load error has a session to
  // announce. "ns-plain" fails without one.
  EXPECT_TRUE(logs.Has("processed=0, skipped=0, errors=2"));
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].FaceId, "ns-retry");
  EXPECT_EQ(sessions[0].Status, 4);
  for (const char* id : {"ns-retry", "ns-plain"}) {
    SCOPED_TRACE(id);
    auto row = Row(id);
    EXPECT_EQ(row.GetResourcePath(), std::string("path-") + id);
    EXPECT_TRUE(PhotoExists(std::string("path-") + id));
    auto feature = row.DecodeFeture();
    ASSERT_TRUE(feature);
    EXPECT_TRUE(feature->FeatureInHouse.empty());
  }
  // The old error stays in place, so the face is still picked up as retryable by a later run that
  // has a store.
  EXPECT_EQ(Row("ns-retry").DecodeFeture()->FeatureError, "CODE_FACE_LOAD_SDK_INIT_FAILED");
}

TEST_F(FaceRegenerationTest, CompleteAndPhotolessFacesLeaveTheListAndOnlyProcessedRunsAnnounce) {
  Report(*svc_, 0, 1);
  AddFace({.id = "both", .feature = kBothFeatures});
  Assign("both", "u1");
  AddFace({.id = "nophoto", .feature = RegenFeature("bWU=", "")});
  Assign("nophoto", "u2");
  auto& f = q_.UserAssetFace;
  // AddFace gives the face a path, so it is blanked afterwards. This face then lacks a feature and
  // has no photo to make it from.
  ASSERT_TRUE(f.Where(f.UniqueID.Eq("nophoto")).UpdateColumnSimple({f.ResourcePath.Value(pkg::valuer::CipherText{""})}));
  auto listed = M().DetectUsersWithMissingFaceFeatures(lib::Context());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"u2"});
  pub_->Take();

  ASSERT_FALSE(Run());
  // The run takes u2 off the list although nothing could be regenerated. Detection reads the rows
  // again and so lists the user once more below.
  EXPECT_TRUE(M().GetUsersWithMissingFeatures(lib::Context()).empty());
  // Faces that needed no work or had no photo still count as processed, and that is enough for the
  // migration to be announced.
  bool migrated = false;
  for (auto& p : pub_->Take()) migrated = migrated || p.topic == "face_feature_migration";
  EXPECT_TRUE(migrated);
  EXPECT_TRUE(Sessions().empty()) << "neither face was retryable";
  listed = M().DetectUsersWithMissingFaceFeatures(lib::Context());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"u2"}) << "its feature is still missing";

  // Every face failing: nothing announces a migration.
  ASSERT_TRUE(f.Where(f.UniqueID.In(std::vector<std::string>{"both", "nophoto"}))
                  .UpdateColumnSimple({f.Feature.Value(pkg::valuer::CipherText{"not json"})}));
  pub_->Take();
  ASSERT_FALSE(Run());
  for (auto& p : pub_->Take()) EXPECT_NE(p.topic, "face_feature_migration");
}

TEST_F(FaceRegenerationTest, BatchesOfAHundredWithPausesBetween) {
  testing_support::LogCapture logs;
  Remake();
  Report(*svc_, 0, 1);
  for (int i = 0; i < 250; ++i) {
    // Starting at 1000 keeps the ids equally long, b1000 to b1249, so text order is also the order
    // of seeding.
    const std::string id = "b" + std::to_string(1000 + i);
    AddFace({.id = id});
    Assign(id, "u" + std::to_string(i));
  }
  ASSERT_FALSE(Run());
  EXPECT_TRUE(logs.Has("Processing batch 1-100 of 250"));
  EXPECT_TRUE(logs.Has("Processing batch 101-200 of 250"));
  EXPECT_TRUE(logs.Has("Processing batch 201-250 of 250"));
  // Three batches have two gaps, and no pause follows the last batch. exchange(0) also clears the
  // count for the next run.
  EXPECT_EQ(counted_->n.exchange(0), 2);
  EXPECT_TRUE(logs.Has("processed=250, skipped=0, errors=0"));

  // The second batch read fails: its hundred count as errors, and no pause follows it.
  failing_->faceSelects = 0;
  failing_->failFaceSelect = 2;
  ASSERT_FALSE(Run());
  EXPECT_TRUE(logs.Has("Failed to query user asset faces batch (offset=100)"));
  EXPECT_TRUE(logs.Has("processed=150, skipped=0, errors=100"));
  EXPECT_EQ(counted_->n.exchange(0), 1);
  failing_->failFaceSelect = 0;

  // The error-photo filter skips faces without an error.
  ASSERT_FALSE(Run(true));
  EXPECT_TRUE(logs.Has("processed=0, skipped=250, errors=0"));

  // A failing first query is the run's error, and no detection follows.
  failing_->failAssets = true;
  // Detection is requested here, unlike in the runs above, so the missing "Found 250" line shows
  // that the failed query stopped it and not that nobody asked.
  EXPECT_TRUE(Run(false, true));
  EXPECT_TRUE(logs.Has("Failed to query face assets"));
  EXPECT_FALSE(logs.Has("Found 250 face assets to check")) << "no detection ran";
  failing_->failAssets = false;
}

TEST_F(FaceRegenerationTest, TriggersRunOneAtATimeAndTheThrottleCountsFromTheLastStart) {
  testing_support::LogCapture logs;
  Remake();
  AddFace({.id = "t1"});
  Assign("t1", "u1");

  // No usable kit: the run skips with its line.
  ASSERT_FALSE(Run());
  EXPECT_TRUE(logs.Has("No face SDKs are activated, skipping migration"));
  Report(*svc_, 0, 1);

  // A second unthrottled trigger while a run pauses returns at once.
  for (int i = 0; i < 120; ++i) {
    AddFace({.id = "p" + std::to_string(100 + i)});
    Assign("p" + std::to_string(100 + i), "v" + std::to_string(i));
  }
  auto manual = std::make_shared<testing_support::ManualSleeper>(clock_);
  // The service has to be made again after pauses_ changes, or it would go on using the sleeper it
  // was built with.
  pauses_ = manual;
  Remake();
  Report(*svc_, 0, 1);
  // The call does not return while its run is paused, so it needs a thread of its own and the test
  // thread stays free to trigger and to advance the clock.
  auto first = std::async(std::launch::async, [&] {
    return M().MigrateMissingFaceFeaturesWithoutThrottle(lib::Context(), BatchMigrationFilter(), false);
  });
  // The run must have reached its pause before the next trigger, or there might be no running
  // migration for it to meet.
  ASSERT_TRUE(manual->WaitIdle());
  // A trigger that is dropped returns no error. The two kinds differ only in the line they log.
  EXPECT_FALSE(M().MigrateMissingFaceFeaturesWithoutThrottle(lib::Context(), BatchMigrationFilter(), false));
  EXPECT_TRUE(logs.Has("Face feature migration is already running, skipping immediate execution"));
  EXPECT_FALSE(svc_->MigrateMissingFaceFeatures(lib::Context()));
  EXPECT_TRUE(logs.Has("Face feature migration is already running, skipping trigger"));
  manual->Advance(1s);
  EXPECT_FALSE(first.get());
  pauses_ = counted_;
  // A new service has no earlier start to count from, so its first throttled trigger runs at once.
  Remake();
  Report(*svc_, 0, 1);

  // Throttled: 23 h after the start dropped, 25 h after it runs.
  const auto runs = [&] { return logs.Count("Feature migration completed"); };
  const size_t before = runs();
  ASSERT_FALSE(svc_->MigrateMissingFaceFeatures(lib::Context()));
  M().WaitIdle();
  EXPECT_EQ(runs(), before + 1);
  clock_->Advance(23h);
  ASSERT_FALSE(svc_->MigrateMissingFaceFeatures(lib::Context()));
  M().WaitIdle();
  EXPECT_EQ(runs(), before + 1);
  // 23 + 2 = 25 hours since the run started. Had the dropped trigger restarted the count, only 2
  // hours would have passed and this one would be dropped too.
  clock_->Advance(2h);
  ASSERT_FALSE(svc_->MigrateMissingFaceFeatures(lib::Context()));
  M().WaitIdle();
  EXPECT_EQ(runs(), before + 2);

  // The Vyrne flag: no trigger changes anything.
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "vyrne-setup", true));
  AddFace({.id = "orphan", .feature = RegenFeature("", "")});
  // Moves well past the throttle, so that only the flag can explain why no run completes.
  clock_->Advance(48h);
  const size_t vyrneBefore = runs();
  ASSERT_FALSE(svc_->MigrateMissingFaceFeatures(lib::Context()));
  ASSERT_FALSE(svc_->TriggerFeatureMigration(lib::Context(), false, true));
  ASSERT_FALSE(svc_->DeleteUnusedFaceFeatures(lib::Context()));
  M().WaitIdle();
  EXPECT_EQ(runs(), vyrneBefore);
  EXPECT_TRUE(logs.Has("VYRNE mode: skipping delete unused face features"));
  EXPECT_FALSE(Row("orphan").DeletedAt);
}

TEST_F(FaceRegenerationTest, AKitReportRunsItsRegenerationInTheBackground) {
  // Reports both kits as unavailable first, so that the next report is a change from unusable to
  // usable. That change starts the regeneration, with no trigger call from the test.
  Report(*svc_, 0, 0);
  AddFace({.id = "k1", .feature = RegenFeature("", "")});
  StorePhoto("k1", jpeg_);
  Assign("k1", "u1");
  Report(*svc_, 0, 1);  // the in-house kit just became usable
  M().WaitIdle();
  auto feature = Row("k1").DecodeFeture();
  ASSERT_TRUE(feature);
  EXPECT_FALSE(feature->FeatureInHouse.empty());
}

TEST_F(FaceRegenerationTest, CleanupDeletesOnlyOldFacesWithoutAnyRow) {
  testing_support::LogCapture logs;
  Remake();
  // Ten old faces without rows (one without its photo file), one parked, one captured an hour ago.
  const int64_t old = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count() - 3 * 86400;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    AddFace({.id = id, .updated = old});
    // c3 has a row and a path but no file. It must still be deleted and must not count as an
    // error.
    if (i != 3) StorePhoto(id);
  }
  AddFace({.id = "parked", .updated = old});
  // An assignment row with an empty user is still a row, so the face is kept however old it is.
  Assign("parked", "");
  AddFace({.id = "young", .updated = old + 3 * 86400 - 3600});
  StorePhoto("young");
  auto& f = q_.UserAssetFace;
  // AddFace was given only the update time, so the creation time is set here to the same age.
  ASSERT_TRUE(f.Where(f.UniqueID.Neq("young")).UpdateColumnSimple({f.CreatedAt.Value(Ts(old))}));
  ASSERT_TRUE(f.Where(f.UniqueID.Eq("young")).UpdateColumnSimple({f.CreatedAt.Value(Ts(old + 3 * 86400 - 3600))}));

  // Ties each pause to the number of faces checked so far. The lambda holds its own shared pointer
  // to the seam, so the seam lives as long as the callback does.
  counted_->position = [seam = failing_] { return seam->Checked(); };
  {
    std::lock_guard<std::mutex> l(failing_->mu);
    failing_->checked.clear();
  }
  ASSERT_FALSE(svc_->DeleteUnusedFaceFeatures(lib::Context()));
  EXPECT_EQ(counted_->n.load(), 2);
  {
    std::lock_guard<std::mutex> p(counted_->mu);
    std::lock_guard<std::mutex> l(failing_->mu);
    // All 12 faces are checked for rows, "young" included, so its age does not spare it the query.
    ASSERT_EQ(failing_->checked.size(), 12u);
    EXPECT_EQ(counted_->at, (std::vector<size_t>{5, 10})) << "pauses before positions 5 and 10";
    // Every face checked once, so the pauses came before the sixth and the eleventh.
    std::vector<std::string> ids = failing_->checked;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "parked",
                                             "young"}));

  }
  // The two skipped are "parked", which has a row, and "young", which is too recent. c3 is among
  // the ten deleted.
  EXPECT_TRUE(logs.Has("Cleanup completed: deleted=10, skipped=2, errors=0"));
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    // The row stays in the table with its deletion time set, while the photo file is really
    // removed.
    EXPECT_TRUE(Row(id).DeletedAt) << id;
    EXPECT_FALSE(PhotoExists("path-" + id)) << id;
  }
  EXPECT_FALSE(Row("parked").DeletedAt);
  EXPECT_FALSE(Row("young").DeletedAt);
  EXPECT_TRUE(PhotoExists("path-young"));
}

// Both faces lack the feature and have a photo and a holder. They differ only in the stored error,
// so the filter alone decides which one is regenerated.
TEST_F(FaceRegenerationTest, TheStartupRunRetriesDeferredFacesFiveMinutesIn) {
  AddFace({.id = "deferred", .feature = RegenFeature("", "", "CODE_FACE_LOAD_SDK_OOM")});
  StorePhoto("deferred", jpeg_);
  Assign("deferred", "u1");
  AddFace({.id = "plain", .feature = RegenFeature("", "")});
  StorePhoto("plain", jpeg_);
  Assign("plain", "u2");
  // Only with a door-access client, and outside Brellin mode.
  auto before = timers_->Names();
  // The fixture's own service has no door-access client, so it schedules no startup run.
  EXPECT_EQ(std::count(before.begin(), before.end(), "face_regenerate"), 0);
  access_service::api::AccessAPIOptions ao;
  ao.BaseURL = "http://127.0.0.1:9";
  accessAPI_ = access_service::api::NewAccessAPI(ao);
  svc_ = Make(true, nullptr, NewFacemeSdk(engine_, host_), store_);
  auto names = timers_->Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "face_regenerate"), 0) << "Brellin mode";
  // The Brellin service goes away and the timers are cleared before the next service is made, so
  // whatever fires below was scheduled by that last one.
  svc_.reset();
  timers_->Clear();
  svc_ = Make(false, nullptr, NewFacemeSdk(engine_, host_), store_);
  // The kit has to be usable before the timer fires, because a run without one skips all its work.
  Report(*svc_, 0, 1);
  // Stops one second short of the delay. The empty feature checked next shows that neither the
  // report nor an early timer has done the work.
  timers_->Advance(kStartupRegenerationDelay - std::chrono::seconds(1));
  M().WaitIdle();
  EXPECT_TRUE(Row("deferred").DecodeFeture()->FeatureInHouse.empty());
  timers_->Advance(std::chrono::seconds(1));
  M().WaitIdle();
  EXPECT_FALSE(Row("deferred").DecodeFeture()->FeatureInHouse.empty());
  EXPECT_TRUE(Row("plain").DecodeFeture()->FeatureInHouse.empty()) << "the error-photo filter";
}

}  // namespace
}  // namespace service::face_service::face_test
