/*
 * Tests the list of users whose faces lack a feature that a switched-on kit needs. A test builds
 * its own component over the fixture's parts, or uses the fixture's service for the start-up
 * timer, seeds faces, and then compares the count, the list and the announced events. The kits are
 * switched between calls on the same component, so a test can tell a list that was emptied from
 * one that is merely not shown. Pauses between batches and the daily schedule go through separate
 * fakes, so neither waits for real time.
 */
#include "internal/service/face_service/face_feature_migration.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "internal/service/face_service/face_service_fixture.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace service::face_service::face_test {
namespace {

using namespace std::chrono_literals;

// Both kits start switched off, so a component finds nothing to detect until a test sets a flag.
struct Kits final : model::bo::face_bo::FaceSDKStatusProvider {
  std::atomic<bool> me{false}, inHouse{false};
  bool ShouldEnableFacemeSDK(const lib::Context&) override { return me; }
  bool ShouldEnableInHouseSDK(const lib::Context&) override { return inHouse; }
};

// Counts the pauses between batches; the hook runs inside the first one.
class PauseSleeper final : public lib::Sleeper {
 public:
  // Set it before the run that pauses: the assignment itself takes no lock.
  std::function<void()> duringFirst;
  bool Sleep(const lib::Context&, std::chrono::nanoseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      pauses_.push_back(d);
      // Copied under the lock and for the first pause only, so a detection started by the hook
      // does not start the hook again.
      if (pauses_.size() == 1) hook = duringFirst;
    }
    // Called after the lock is released, as the hook may lead back into Sleep or Pauses and the
    // mutex is not recursive.
    if (hook) hook();
    return true;
  }
  std::vector<std::chrono::nanoseconds> Pauses() {
    std::lock_guard<std::mutex> l(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

// The tests compare lists through this where the order of users is no part of what they check.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class FaceFeatureMigrationTest : public FaceDbTest {
 protected:
  // kits_ and executor_ go in by address; they belong to the fixture, which outlives a component
  // held as a test's local.
  FaceFeatureMigrationServicePtr Component(lib::timezone::ZonePtr zone = lib::timezone::UTC()) {
    FaceFeatureMigrationService::Options o;
    o.q = q_;
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.pauses = pauses_;
    o.executor = &executor_;
    o.zone = std::move(zone);
    return FaceFeatureMigrationService::New(&kits_, pub_, cfg_, std::move(o));
  }
  // Faces lacking the console kit's feature, one per user.
  void Seed(int from, int to) {
    // The range is half open: Seed(3, 5) adds face-3 and face-4 for u3 and u4, so consecutive
    // calls do not overlap.
    for (int i = from; i < to; ++i) {
      const std::string id = "face-" + std::to_string(i);
      AddFace({.id = id, .feature = kNoMe});
      Assign(id, "u" + std::to_string(i));
    }
  }
  // The counts announced since the last call.
  std::vector<std::string> Announced() {
    // Drained first, so that announcements still queued on the executor are in what Take returns.
    executor_.Drain();
    std::vector<std::string> out;
    for (auto& p : pub_->Take()) {
      EXPECT_EQ(p.topic, "face_feature_missing_count_changed");
      out.push_back(p.json);
    }
    return out;
  }

  Kits kits_;
  std::shared_ptr<PauseSleeper> pauses_ = std::make_shared<PauseSleeper>();
};

// An event goes out only when the count leaves zero or returns to it, not on a change such as 3 to
// 5. The steps share one component, so each starts from the list the previous one left and their
// order matters.
TEST_F(FaceFeatureMigrationTest, AnnouncesChangesBetweenZeroAndNonZero) {
  auto c = Component();
  kits_.me = true;
  Seed(0, 3);
  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t count;
    std::vector<std::string> events;
  } steps[] = {
      {"0 to 3", [&] { ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context())); }, 3, {R"({"count":3})"}},
      {"3 to 5",
       [&] {
         Seed(3, 5);
         ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
       },
       5,
       {}},
      // Only the in-house kit now: every face has its feature.
      {"5 to 0",
       [&] {
         kits_.me = false;
         kits_.inHouse = true;
         ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
       },
       0,
       {R"({"count":0})"}},
      {"one user checked",
       [&] {
         // The list is empty here although five faces lack the feature again: the check adds just
         // the user it was asked about, hence 1 and not 5.
         kits_.me = true;
         ASSERT_FALSE(c->CheckAndUpdateUserFeatureStatus(lib::Context(), "u1"));
       },
       1,
       {R"({"count":1})"}},
      {"a listed user again", [&] { ASSERT_FALSE(c->CheckAndUpdateUserFeatureStatus(lib::Context(), "u1")); }, 1, {}},
      {"the listed user leaves", [&] { c->removeUserFromCache("u1"); }, 0, {R"({"count":0})"}},
      {"an unlisted user leaves", [&] { c->removeUserFromCache("u1"); }, 0, {}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    // An ASSERT that fails inside act returns from the lambda only, so the checks below still run
    // for that step.
    s.act();
    EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), s.count);
    EXPECT_EQ(Announced(), s.events);
  }
}

TEST_F(FaceFeatureMigrationTest, DormantWhileTheVyrneSetupFlagIsSet) {
  testing_support::LogCapture logs;
  auto c = Component();
  kits_.me = true;
  Seed(0, 2);
  ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
  // Discards the announcement of the first detection, so that the check at the end covers the
  // dormant part alone.
  Announced();
  // u2 and u3 lack the feature but are not listed yet; a detection that ran in spite of the flag
  // would add them.
  Seed(2, 4);
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "vyrne-setup", true));

  auto got = c->DetectUsersWithMissingFaceFeatures(lib::Context());
  // Being dormant is a success with an empty answer, not an error.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(c->CheckAndUpdateUserFeatureStatus(lib::Context(), "u3"));
  c->runStartupDetection(lib::Context());
  c->runDailyDetection(lib::Context());
  EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), 0);
  // The count reads 0 while the list still holds what was found before the flag was set.
  EXPECT_EQ(Sorted(c->GetUsersWithMissingFeatures(lib::Context())), (std::vector<std::string>{"u0", "u1"}));
  EXPECT_TRUE(Announced().empty());
  EXPECT_TRUE(logs.Has("VYRNE mode: skipping face feature detection"));
  // Once from the start-up run and once from the daily run; the direct detection logs the other
  // message.
  EXPECT_EQ(logs.Count("VYRNE mode: face feature migration and detection are disabled"), 2u);
}

TEST_F(FaceFeatureMigrationTest, WithoutAUsableKitADetectionKeepsTheList) {
  auto c = Component();
  kits_.me = true;
  Seed(0, 2);
  ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
  kits_.me = false;
  auto got = c->DetectUsersWithMissingFaceFeatures(lib::Context());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), 0);
  EXPECT_TRUE(c->GetUsersWithMissingFeatures(lib::Context()).empty());
  kits_.me = true;
  // No detection ran in between, so the two users come from the list that was kept.
  EXPECT_EQ(Sorted(c->GetUsersWithMissingFeatures(lib::Context())), (std::vector<std::string>{"u0", "u1"}));
}

// The counterpart of the previous test: the daily run clears the list itself, so switching the kit
// on again brings nobody back.
TEST_F(FaceFeatureMigrationTest, ADailyRunWithoutAUsableKitEmptiesTheListAndAnnouncesIt) {
  auto c = Component();
  kits_.me = true;
  Seed(0, 3);
  ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
  EXPECT_EQ(Announced(), std::vector<std::string>{R"({"count":3})"});
  kits_.me = false;
  c->runDailyDetection(lib::Context());
  EXPECT_EQ(Announced(), std::vector<std::string>{R"({"count":0})"});
  kits_.me = true;
  EXPECT_TRUE(c->GetUsersWithMissingFeatures(lib::Context()).empty());
}

TEST_F(FaceFeatureMigrationTest, ReadsFacesInBatchesAndASecondDetectionAnswersAtOnce) {
  testing_support::LogCapture logs;
  auto c = Component();
  kits_.me = true;
  Seed(0, 250);
  // An unassigned face lists the empty user id once.
  AddFace({.id = "free-1", .feature = kNoMe});
  Assign("free-1", "");
  AddFace({.id = "free-2", .feature = kNoMe});
  Assign("free-2", "");
  // Lists u7 beforehand, so the detection started during the pause has a known list to answer
  // with.
  ASSERT_FALSE(c->CheckAndUpdateUserFeatureStatus(lib::Context(), "u7"));
  std::optional<lib::Result<std::vector<std::string>>> second;
  // Runs on the detecting thread in the middle of its run, so the overlap is certain and needs no
  // timing.
  pauses_->duringFirst = [&] { second = c->DetectUsersWithMissingFaceFeatures(lib::Context()); };

  auto got = c->DetectUsersWithMissingFaceFeatures(lib::Context());
  ASSERT_TRUE(got) << got.error().Text();
  // 250 users plus one empty id shared by the two unassigned faces.
  EXPECT_EQ(got->size(), 251u);
  EXPECT_EQ(std::count(got->begin(), got->end(), ""), 1);
  EXPECT_EQ(pauses_->Pauses(), (std::vector<std::chrono::nanoseconds>{100ms, 100ms}));
  ASSERT_TRUE(second && *second);
  // The outer run has not stored its findings at its first pause, so the answer is the list as it
  // was before.
  EXPECT_EQ(**second, std::vector<std::string>{"u7"});
  EXPECT_TRUE(logs.Has("Face feature detection is already running, skipping"));
  EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), 251);
}

TEST_F(FaceFeatureMigrationTest, TheServiceDetectsOnce180SecondsAfterItsStart) {
  Seed(0, 2);
  Report(*svc_, 1, 0);
  EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{180s});
  timers_->Advance(179s);
  EXPECT_EQ(svc_->GetMissingFaceFeaturesCount(lib::Context()), 0);
  timers_->Advance(1s);
  EXPECT_EQ(svc_->GetMissingFaceFeaturesCount(lib::Context()), 2);
  EXPECT_EQ(Sorted(svc_->GetUsersWithMissingFeatures(lib::Context())), (std::vector<std::string>{"u0", "u1"}));
  // No timer is left, so the detection does not repeat by this route.
  EXPECT_TRUE(timers_->Delays().empty());
}

TEST_F(FaceFeatureMigrationTest, TheDailyDetectionRunsAt2InTheConsolesZone) {
  auto berlin = lib::timezone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  svc_.reset();  // its scheduler would share the sleeper
  // The fake clock starts at 2023-11-14 22:13:20 UTC, 23:13:20 in Berlin; 02:00 there is 01:00 UTC.
  auto c = Component(*berlin);
  kits_.me = true;
  Seed(0, 2);
  // The scheduler must already be asleep, or the step could pass before it has worked out its
  // wake-up time.
  ASSERT_TRUE(sleeper_->WaitIdle());
  // 23:13:20 plus 2:46:39 is 01:59:59 in Berlin, one second short. A schedule kept in UTC would
  // not be due for another hour after that second.
  ASSERT_TRUE(sleeper_->Step(2h + 46min + 39s));
  EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), 0);
  ASSERT_TRUE(sleeper_->Step(1s));
  EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), 2);
  c->Stop();
}

TEST_F(FaceFeatureMigrationTest, StressOfChecksRemovalsCountsAndDetections) {
  auto c = Component();
  kits_.me = true;
  Seed(0, 8);
  testing_support::Watchdog dog("face feature list stress", 60s);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The threads start at u0, u3 and u6 and walk the same eight users, so checks and removals
        // meet: thread 0 checks u3 at i = 3, while thread 1 removes it at i = 0.
        const std::string u = "u" + std::to_string((t * 3 + i) % 8);
        if (i % 2)
          lib::IgnoreError(c->CheckAndUpdateUserFeatureStatus(lib::Context(), u), "never fails");
        else
          c->removeUserFromCache(u);
      }
    });
  ts.emplace_back([&] {
    while (!stop) {
      (void)c->GetMissingFaceFeaturesCount(lib::Context());
      (void)c->GetUsersWithMissingFeatures(lib::Context());
    }
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
  // Leaves out the last thread, the reader, which ends only after stop is set; joining it here
  // would hang.
  for (size_t i = 0; i + 1 < ts.size(); ++i) ts[i].join();
  stop = true;
  ts.back().join();
  // The next detection settles the list.
  ASSERT_TRUE(c->DetectUsersWithMissingFaceFeatures(lib::Context()));
  // Removals touch the list and not the faces, so all eight users still lack the feature however
  // the threads interleaved.
  EXPECT_EQ(c->GetMissingFaceFeaturesCount(lib::Context()), 8);
}

}  // namespace
}  // namespace service::face_service::face_test
