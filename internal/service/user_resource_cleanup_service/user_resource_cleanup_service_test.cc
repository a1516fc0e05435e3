// The departed-user cleanup over the real assignment service, stateful
// stand-ins of the credential services and an in-process directory.
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/data/query/gen.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "internal/spec/models/user_asset.h"
#include "testing/fake_credentials.h"
#include "testing/fake_directory.h"
#include "testing/log_capture.h"
#include "testing/nfc_service_stub.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"

namespace service::user_resource_cleanup_service {
namespace {

using namespace testing_support;


// Holds the card listing until released, to keep a run going.
class HoldingNfc final : public testing_support::NfcServiceStub {
 public:
  // Wraps the real fake: both methods forward to inner, so a held run sees the same cards as an
  // unheld one once it is let go.
  explicit HoldingNfc(std::shared_ptr<nfc_service::NfcService> inner) : inner_(std::move(inner)) {}
  lib::Error BatchDeassignNfcByUserIds(const lib::Context& c, const std::vector<std::string>& ids) override {
    return inner_->BatchDeassignNfcByUserIds(c, ids);
  }
  // Blocks inside the listing itself, so the caller is stopped in the middle of a run with
  // whatever it has already claimed still claimed.
  lib::Result<model::bo::nfc_bo::ListNfcResult> ListNfc(const lib::Context& c,
                                                        const model::bo::nfc_bo::ListNfcRequest& r) override {
    // The status is tested first, so a listing with another status does not use up the hold. The
    // exchange then clears the flag in one step, so one listing takes the branch and later ones
    // pass straight through.
    if (r.Status == "assigned" && hold_.exchange(false)) {
      // A promise can be satisfied once; a second set_value would throw, which is why the branch
      // must be taken a single time per object.
      entered.set_value();
      release.wait();
    }
    return inner_->ListNfc(c, r);
  }
  // Call this at most once per object, because get_future throws on a second call. Call it before
  // the thread that runs the cleanup starts: release is a plain member, written here and read in
  // ListNfc without a lock.
  void Hold() {
    hold_ = true;
    release = releaser.get_future().share();
  }
  std::promise<void> entered;
  std::promise<void> releaser;
  std::shared_future<void> release;

 private:
  std::shared_ptr<nfc_service::NfcService> inner_;
  std::atomic<bool> hold_{false};  // the first listing only
};

// Every fake works on one shared CredentialStore, so a release made through the assignment service
// shows up in the same records that the cleanup lists, and the calls of all of them end up in one
// log. Tests fill the store and the directory, run the cleanup, then look at holders, calls and
// log lines.
class UserResourceCleanupTest : public ::testing::Test {
 protected:
  UserResourceCleanupTest() : store(std::make_shared<CredentialStore>()), directory(std::make_shared<FakeDirectory>()) {
    nfc = std::make_shared<HoldingNfc>(std::make_shared<FakeNfcService>(store));
    faces = std::make_shared<FakeFaceService>(store);
    fingerprints = std::make_shared<FakeFingerprintService>(store);
    // The ready-made dependencies bring their own credential fakes. The three replaced below are
    // the fixture's instances, so that the assignment service and the cleanup share them, and
    // Hold() acts on the object both use.
    auto d = FakeAssignmentDeps(store);
    d.nfcService = nfc;
    d.faceService = faces;
    d.fingerprintService = fingerprints;
    // Carries over just the face id, as the asset's UniqueID, and leaves the status provider
    // unused. The order and number of faces are kept.
    d.convertFace = [](const lib::Context&, const std::vector<FaceData>& fs, face_service::FaceSDKStatusProvider&) {
      user_radidi_service::UserAssets out;
      for (const auto& f : fs) {
        spec::models::UserAsset a;
        a.UniqueID = f.FaceId;
        out.push_back(a);
      }
      return out;
    };
    radidi = user_radidi_service::NewUserRadidiService(data::query::Use(nullptr), d);
    svc = NewUserResourceCleanupService(nfc, faces, fingerprints, radidi, directory);
  }
  // The calls that changed something.
  std::vector<std::string> Writes() {
    // Picks calls by their prefix and keeps the order in which the store logged them. The log
    // grows over the whole test, so a test with several runs must call ClearCalls between them or
    // count the earlier writes too.
    std::vector<std::string> out;
    for (const auto& c : store->Calls())
      if (c.starts_with("deassign/") || c.starts_with("DeassignByUserId") || c.starts_with("DeleteFingerprint"))
        out.push_back(c);
    return out;
  }

  LogCapture logs;  // before the services: their loggers are made at construction
  CredentialStorePtr store;
  std::shared_ptr<FakeDirectory> directory;
  std::shared_ptr<HoldingNfc> nfc;
  std::shared_ptr<FakeFaceService> faces;
  std::shared_ptr<FakeFingerprintService> fingerprints;
  user_radidi_service::UserRadidiServicePtr radidi;
  UserResourceCleanupServicePtr svc;
  lib::Context ctx;
};

// The directory knows u1 alone, so what u2 and u3 hold is released while u1's and the visitor's
// records stay.
TEST_F(UserResourceCleanupTest, ReleasesDepartedUsersOnly) {
  directory->Add("u1");
  store->cards = {Card("c1", "u1", "USER"), Card("c2", "u2", "user"), Card("c3", "v1", "VISITOR")};
  store->faces = {Face("f1", "u2", "user"), Face("f2", "u2", "user"), Face("f3", "u1", "USER")};
  store->fingerprints = {Fingerprint{"fp1", "u2", "user"}, Fingerprint{"fp2", "u1", "USER"}};
  // Covers the odd holders: l1 has neither user nor type and is left alone, while p1 has the type
  // USER but no user and is released.
  store->commons = {Common("l1", "license", "", ""), Common("p1", "pin_code", "", "USER"),
                    Common("p2", "pin_code", "u1", "USER"), Common("q1", "qr_code", "v1", "VISITOR"),
                    Common("q2", "qr_code", "u3", "USER")};
  ASSERT_FALSE(svc->CleanUserResources(ctx));

  // "USER" and "user" are asked about separately; visitors and the empty type never.
  auto asked = directory->Calls();
  // Sorts the calls, not the ids inside them, so the order of the type groups is free. In the USER
  // group u1 occurs four times and is asked about once, and p1's empty id is not asked about at
  // all.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"u1", "u3"}, {"u2"}}));
  // Cards go in one batch call, faces by user: f1 and f2 both belong to u2, hence two identical
  // calls. Shared credentials are released one by one with the holder they had, which for p1 is an
  // empty user.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"deassign/nfc [c2] /", "DeassignByUserId u2", "DeassignByUserId u2",
                                                "DeleteFingerprint fp1 auto=false", "deassign/common [p1] /USER",
                                                "deassign/common [q2] u3/USER"}));
  EXPECT_EQ(store->HolderOf("c2"), "");
  EXPECT_EQ(store->HolderOf("c3"), "v1");
  EXPECT_EQ(store->HolderOf("f3"), "u1");
  EXPECT_EQ(store->HolderOf("fp1"), "?");  // deleted
  EXPECT_EQ(store->HolderOf("q1"), "v1");
  // VISITOR is held by both c3 and q1 but logged once, so the message comes per type and not per
  // record.
  EXPECT_EQ(logs.Count("unknown user type: VISITOR"), 1u);
  // The text is a prefix of the VISITOR message as well, so the count of 2 is that line plus the
  // one for the empty type.
  EXPECT_EQ(logs.Count("unknown user type: "), 2u);  // "" and "VISITOR"
  // The second face call finds nothing left; logged, not returned.
  EXPECT_EQ(logs.Count("Deassign Face Asset failed, assetId: f2, userId: u2, userType: user, err: user asset not exist"),
            1u);
  EXPECT_TRUE(logs.Has("deassign pin_code asset succeeded, assetId: p1, userId: , userType: USER"));
  EXPECT_TRUE(logs.Has("remove resources for nfc done, len: 1"));
  EXPECT_TRUE(logs.Has("CleanUserResources done"));
}

// The directory is empty, so u1 and u2 would count as departed. With either the listing or the
// lookup failing, the run must return the wrapped error before it touches their credentials.
TEST_F(UserResourceCleanupTest, AFailureBeforeRemovalRemovesNothing) {
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::string err;
  };
  // The closures capture the fixture by reference and are run inside the loop, so each fault is
  // armed just before its own run.
  const std::vector<Case> cases = {
      {"face listing", [&] { store->Fail("ListAllFaces", lib::NewError("faces down")); },
       "failed to list resources for face: faces down"},
      {"directory", [&] { directory->Fail(lib::NewError("directory down")); },
       "failed to get user list for type USER: directory down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->cards = {Card("c1", "u1", "USER")};
    store->commons = {Common("l1", "license", "u2", "USER")};
    c.arm();
    logs.Clear();
    auto err = svc->CleanUserResources(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(logs.Has("failed to CleanUserResouces: " + c.err));
    // Both faults are cleared after each case; otherwise the face failure would still be armed
    // when the directory case runs.
    store->Heal("ListAllFaces");
    directory->Fail({});
  }
}

// 450 known users of one type are asked about as 200 + 200 + 50. All of them are still in the
// directory, so the run writes nothing.
TEST_F(UserResourceCleanupTest, AskedInBatches) {
  for (int i = 0; i < 450; ++i) {
    const std::string id = lib::Sprintf("u%03d", i);
    directory->Add(id);
    store->commons.push_back(Common("l" + id, "license", id, "USER"));
  }
  ASSERT_FALSE(svc->CleanUserResources(ctx));
  auto calls = directory->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 200u);
  EXPECT_EQ(calls[1].size(), 200u);
  EXPECT_EQ(calls[2].size(), 50u);
  EXPECT_TRUE(Writes().empty());
}

// An empty answer for many users is taken as a broken directory, not as everyone having left. The
// limit lies between 19 and 20: with 19 unknown users their pin codes are released, with 20 the
// run is refused.
TEST_F(UserResourceCleanupTest, NoneKnownOfManyIsADirectoryFailure) {
  struct Case {
    int users;
    bool refused;
  };
  for (const Case c : {Case{25, true}, Case{20, true}, Case{19, false}}) {
    SCOPED_TRACE(c.users);
    store->commons.clear();
    // Writes() reads the accumulated log, so it is emptied before every run. Without the same step
    // further down, the 19 releases of the last case would break the final check.
    store->ClearCalls();
    for (int i = 0; i < c.users; ++i) store->commons.push_back(Common("p" + std::to_string(i), "pin_code",
                                                                      "gone" + std::to_string(i), "USER"));
    auto err = svc->CleanUserResources(ctx);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), lib::Sprintf("failed to get user list for type USER: the directory knows none of %d users",
                                         c.users));
      EXPECT_TRUE(Writes().empty());
    } else {
      ASSERT_FALSE(err) << err.Text();
      // One release per pin code, each user holding exactly one.
      EXPECT_EQ(Writes().size(), 19u);
    }
  }

  // Twelve "USER" and twelve "user": each group is small, the run is not.
  store->commons.clear();
  store->ClearCalls();
  // Odd numbers get "USER" and even ones "user", giving 12 each. Both groups stay below 20, but
  // together they make 24, so a check on the whole run refuses it, and its message names no type.
  for (int i = 0; i < 24; ++i)
    store->commons.push_back(
        Common("p" + std::to_string(i), "pin_code", "gone" + std::to_string(i), i % 2 ? "USER" : "user"));
  auto err = svc->CleanUserResources(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to get user list: the directory knows none of 24 users");
  EXPECT_TRUE(Writes().empty());
}

TEST_F(UserResourceCleanupTest, AFailingItemIsLoggedAndTheRunGoesOn) {
  store->fingerprints = {Fingerprint{"fp1", "u2", "USER"}};
  store->commons = {Common("l1", "license", "u2", "USER")};
  // The failure hits the fingerprint alone. The license of the same user must still be released,
  // and the run itself reports success.
  store->Fail("DeleteFingerprint", lib::NewError("device busy"));
  ASSERT_FALSE(svc->CleanUserResources(ctx));
  EXPECT_TRUE(logs.Has("Delete Fingerprint Asset failed, assetId: fp1, userId: u2, userType: USER, err: device busy"));
  EXPECT_EQ(store->HolderOf("l1"), "");
  EXPECT_TRUE(logs.Has("deassign license asset succeeded, assetId: l1, userId: u2, userType: USER"));
}

// The first run is parked inside its card listing while the main thread tries 50 more. Each try
// must fail at once instead of waiting, since the parked run goes on only after the releaser is
// set further down.
TEST_F(UserResourceCleanupTest, StressASecondRunIsRefusedWhileOneRuns) {
  Watchdog dog("overlapping cleanups", std::chrono::milliseconds(20000));
  store->commons = {Common("l1", "license", "u2", "USER")};
  // Must come before the thread starts; otherwise the first run could finish without being held
  // and entered.wait() would block.
  nfc->Hold();
  auto entered = nfc->entered.get_future();
  std::thread first([&] { EXPECT_FALSE(svc->CleanUserResources(ctx)); });
  entered.wait();
  for (int i = 0; i < 50; ++i) {
    auto err = svc->CleanUserResources(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "CleanUserResources already running");
  }
  // The parked run has not got past listing and the refused ones did nothing, so there are no
  // writes yet.
  EXPECT_TRUE(Writes().empty());
  nfc->releaser.set_value();
  first.join();
  // A single release shows that the refused calls were dropped and not queued behind the first
  // run.
  EXPECT_EQ(Writes(), std::vector<std::string>{"deassign/common [l1] u2/USER"});
  // Free again once the run ended.
  EXPECT_FALSE(svc->CleanUserResources(ctx));
}

// The wait is 30 minutes by default and 60 seconds with the debug property set. The second check
// uses the same props object, so the delay is read at each call.
TEST(UserResourceCleanupDelay, ByDebugSwitch) {
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  EXPECT_EQ(CleanupDelay(props), std::chrono::minutes(30));
  props->Set(wrapper::prop::keys::kLogDebug, true);
  EXPECT_EQ(CleanupDelay(props), std::chrono::seconds(60));
}

// Types other than user give no function, which is how a run knows to skip them. The match ignores
// case, so "uSeR" is accepted, and the function returns the known ids out of those asked: {"b",
// "a"} gives {"a"}.
TEST(UserResourceCleanupUserList, OnlyForUsers) {
  auto directory = std::make_shared<FakeDirectory>();
  directory->Add("a");
  EXPECT_FALSE(getUserListFn(directory, "VISITOR"));
  EXPECT_FALSE(getUserListFn(directory, ""));
  auto fn = getUserListFn(directory, "uSeR");
  ASSERT_TRUE(fn);
  auto got = (*fn)(lib::Context(), {"b", "a"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace service::user_resource_cleanup_service
