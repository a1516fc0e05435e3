// The credential cleanup on a seeded database of the shipped schema, with a
// person validator stand-in and a fake clock.
#include "internal/commands/cleanup_commands/cleanup_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/validation_service/validation_service.h"
#include "lib/format.h"
#include "testing/credential_rows.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace commands::cleanup_commands {
namespace {

using service::validation_service::PersonValidation;
using service::validation_service::PersonValidationError;
using service::validation_service::PersonValidationRequest;

// Knows a set of persons; users and visitors are checked, other types never
// reported. Can be switched off, fail, cancel a context or hold a call.
class FakeValidator final : public service::validation_service::PersonValidator {
 public:
  // The call is counted and its requests are stored before the answer is decided, so a failing or
  // cancelled check still shows in both. The answer is built after the callback, in a second lock
  // scope, from the fields as they stand by then.
  lib::Result<PersonValidation> ValidatePersonsForProvision(const lib::Context&,
                                                           const std::vector<PersonValidationRequest>& reqs) override {
    // Chosen under the lock but called after it is released: a hold that waits for another thread
    // would otherwise keep mu locked for the whole wait.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      for (const auto& r : reqs) requests.push_back(r);
      // The counter is already raised here, so the first check is number 1 and the default
      // cancelAt of 0 matches no call. On the first call a set hold replaces cancel.
      if (calls == cancelAt && cancel) hook = cancel;
      if (calls == 1 && hold) hook = hold;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> l(mu);
    if (fail) return lib::Fail(fail);
    PersonValidation v;
    // An id gets one failure however many requests name it. The plates la2 and la4 ask for gone as
    // USER and as VISITOR and get a single entry, yet the lpr task must remove both rows.
    std::set<std::string> failed;
    for (const auto& r : reqs) {
      // A request without a person is left out of the answer: neither found nor failed.
      if (r.UserID.empty()) continue;
      const std::string t = lower(r.UserType);
      // Switched off, every non-empty id counts as found, whatever its type. Otherwise an id of
      // another type lands in neither list, as x/ADMIN does, and its assignment pa5 has to
      // survive.
      if (off || (known.contains(r.UserID) && (t == "user" || t == "visitor"))) {
        v.Found[r.UserID] = true;
      } else if ((t == "user" || t == "visitor") && failed.insert(r.UserID).second) {
        v.Failures.push_back(PersonValidationError{r.UserID, r.UserType, "", "person_not_found"});
      }
    }
    return v;
  }
  static std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::mutex mu;
  std::set<std::string> known;
  bool off = false;
  lib::Error fail;
  int calls = 0;
  int cancelAt = 0;
  // Takes any callback, not just a context's cancel function: LastResults uses it to move the
  // clock from inside a check.
  std::function<void()> cancel;
  std::function<void()> hold;
  std::vector<PersonValidationRequest> requests;
};

// Notes whether every statement ran with change capture switched off.
struct HookSeam final : lib::pg::StatementSeam {
  // The empty error lets the statement go ahead. A context that carries no hook state counts as
  // captured too, so a statement run on a context that was never prepared shows up as well.
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx*, std::string_view, const lib::pg::Args&) override {
    auto h = pkg::db_hook_helper::GetHookCtx(ctx);
    std::lock_guard<std::mutex> l(mu);
    ++statements;
    if (!h || !h->Disabled()) ++captured;
    return {};
  }
  std::mutex mu;
  int statements = 0;
  int captured = 0;
};

// In the order the tasks run. The cancellation test relies on the positions: index 2 is the face
// task, the first one expected to fail there.
const std::vector<std::string> kTaskNames = {"pin_code", "nfc", "face", "orphaned_face", "lpr", "bt", "qr_code"};

class CleanupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run. Where a database is required,
    // the set-up goes on instead, so a missing one can't pass as a skip.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    seam_ = std::make_shared<HookSeam>();
    // The seam is in place from the moment the database is opened, so it also sees the seeding.
    // That is why SeedAll sets its counters back to zero at the end.
    db_ = data::testdb::OpenMigrated("cleanup_commands_test", 0, seam_);
    ASSERT_TRUE(db_);
    q_ = data::query::Use(db_.get());
    clock_ = std::make_shared<testing_support::FakeClock>();
    validator_ = std::make_shared<FakeValidator>();
    // The command reads the same fake clock that dates the assignment rows. Row ages are therefore
    // exact, and durations stay 0 ms unless a test advances the clock.
    cmd_ = NewCleanupCommand(q_, validator_, nullptr, clock_);
  }

  // The age is taken off the fake clock's present time, so a row with age 61 minutes is past the
  // one hour limit for unassigned faces without any waiting.
  void Assign(const std::string& uid, const std::string& assetId, const std::string& kind, const std::string& user,
              const std::string& type = "USER", std::chrono::minutes age = std::chrono::minutes(0)) {
    ASSERT_FALSE(testing_support::AddAssignment(q_, uid, assetId, kind, user, type, clock_->Now() - age));
  }
  void Card(const std::string& uid, int64_t status) { ASSERT_FALSE(testing_support::AddCard(q_, uid, status)); }
  void FaceRow(const std::string& uid) {
    data::model::UserAssetFace f;
    f.UniqueID = uid;
    f.Feature.Data = "{}";
    f.ResourcePath.Data = "/faces/" + uid;
    // The prefix keeps the token different from the unique id, so the requests show which of the
    // two a task sent as credential id.
    f.Token.Data = "tok-" + uid;
    ASSERT_FALSE(q_.UserAssetFace.Create(f));
  }
  void CommonRow(const std::string& uid, const std::string& kind) {
    data::model::UserAssetCommon c;
    c.UniqueID = uid;
    c.Type = kind;
    c.Token.Data = "tok-" + uid;
    c.Value.Data = "v";
    ASSERT_FALSE(q_.UserAssetCommon.Create(c));
  }
  void BtRow(const std::string& uid) {
    data::model::UserBt b;
    b.UniqueID = uid;
    b.Token = "tok-" + uid;
    b.BtType = "user_bt";
    ASSERT_FALSE(q_.UserBt.Create(b));
  }

  // The live assignment rows as "unique id=user/type".
  std::set<std::string> LiveAssignments() {
    auto rows = q_.UserAsset.Find();
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    // The conditional yields a temporary vector, a copy of the rows or an empty one, which the
    // loop keeps alive. A failed query is thus reported above and not dereferenced here.
    for (auto& r : rows ? *rows : std::vector<data::model::UserAsset>{})
      out.insert(r.UniqueID + "=" + r.UserID + "/" + r.UserType);
    return out;
  }
  // Works for any table object with a UniqueID column. A failed read gives a test failure and an
  // empty set.
  template <class T>
  std::set<std::string> Live(const T& table) {
    auto ids = table.Pluck(table.UniqueID);
    EXPECT_TRUE(ids);
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }
  std::map<std::string, int64_t> CardStatus() {
    auto states = testing_support::CardStates(q_);
    EXPECT_TRUE(states);
    return states ? *states : std::map<std::string, int64_t>{};
  }

  // Every kind with orphans, known and missing persons, other user types,
  // a missing credential row and two unassigned faces of different ages.
  void SeedAll() {
    for (auto p : {"p1", "p2", "p3", "p4", "p5"}) CommonRow(p, "pin_code");
    Assign("pa1", "p1", "pin_code", "", "");
    Assign("pa2", "p2", "pin_code", "k1");
    Assign("pa3", "p3", "pin_code", "gone");
    Assign("pa4", "p4", "pin_code", "gone", "ADMIN");  // grouped by id alone
    Assign("pa5", "p5", "pin_code", "x", "ADMIN");     // never reported
    Card("n1", 5);
    Card("n2", 1);
    Card("n3", 1);
    // An assignment row with no subject is the normal state of an unassigned card. The nfc task
    // neither counts nor removes it, and na3 must end up in the same form.
    Assign("na1", "n1", "nfc", "", "USER");
    Assign("na2", "n2", "nfc", "k1");
    Assign("na3", "n3", "nfc", "gone", "user");
    for (auto f : {"f1", "f2", "f3", "f4"}) FaceRow(f);
    Assign("fa1", "f1", "face", "gone");
    Assign("fa2", "f2", "face", "k1");
    // The two unassigned faces stand on either side of the one hour limit: 59 minutes must stay,
    // 61 minutes must go. Neither counts among the rows the face task examines.
    Assign("fa3", "f3", "face", "", "USER", std::chrono::minutes(59));
    Assign("fa4", "f4", "face", "", "USER", std::chrono::minutes(61));
    for (auto l : {"l1", "l2", "l3"}) CommonRow(l, "license");
    Assign("la1", "l1", "license", "", "");
    Assign("la2", "l2", "license", "gone");
    Assign("la3", "l3", "license", "k1");
    // The assignment names a plate that has no credential row. It must still be checked and
    // removed, with an empty credential id in the request.
    Assign("la4", "l-missing", "license", "gone", "VISITOR");
    BtRow("b1");
    BtRow("b2");
    Assign("ba1", "b1", "user_bt", "", "");
    Assign("ba2", "b2", "user_bt", "k1");
    CommonRow("q1", "qr_code");
    CommonRow("q2", "qr_code");
    // The mixed case type checks that the user type is compared without regard to case.
    Assign("qa1", "q1", "qr_code", "gone", "Visitor");
    Assign("qa2", "q2", "qr_code", "k1");
    validator_->known = {"k1"};
    std::lock_guard<std::mutex> l(seam_->mu);
    seam_->statements = seam_->captured = 0;  // the seeding's own statements
  }

  testing_support::LogCapture logs_;  // before the command: its logger is made at construction
  std::shared_ptr<HookSeam> seam_;
  // Members are destroyed in reverse order, so the command and the query root go before the
  // database handle they run on. Keep db_ declared ahead of both.
  lib::pg::DBPtr db_;
  data::query::Query q_;
  std::shared_ptr<testing_support::FakeClock> clock_;
  std::shared_ptr<FakeValidator> validator_;
  CleanupCommandPtr cmd_;
};

TEST_F(CleanupCommandTest, EachTaskRemovesWhatItOwns) {
  SeedAll();
  auto stats = cmd_->ExecuteAll(lib::Context());
  ASSERT_TRUE(stats);
  {
    std::lock_guard<std::mutex> l(seam_->mu);
    EXPECT_EQ(seam_->captured, 0);  // every statement of the run ran with capture switched off
    EXPECT_GT(seam_->statements, 0);
  }

  EXPECT_EQ(LiveAssignments(), (std::set<std::string>{"pa2=k1/USER", "pa5=x/ADMIN", "na1=/USER", "na2=k1/USER",
                                                      "na3=/USER", "fa2=k1/USER", "fa3=/USER", "la3=k1/USER",
                                                      "ba2=k1/USER", "qa2=k1/USER"}));
  // PIN rows stay; the card of the missing person stays, pending now.
  EXPECT_EQ(Live(q_.UserAssetCommon), (std::set<std::string>{"p1", "p2", "p3", "p4", "p5", "l3", "q2"}));
  EXPECT_EQ(CardStatus(), (std::map<std::string, int64_t>{{"n1", 5}, {"n2", 1}, {"n3", 5}}));
  EXPECT_EQ(Live(q_.UserAssetFace), (std::set<std::string>{"f2", "f3"}));
  EXPECT_EQ(Live(q_.UserBt), (std::set<std::string>{"b2"}));

  struct Want {
    int64_t checked, cleaned;
  };
  // For pin_code, five rows are examined and three go: pa1 has no subject, pa3 and pa4 name gone.
  // For nfc, na1 is not examined, which leaves two rows, and one of them is unassigned.
  const std::map<std::string, Want> want = {{"pin_code", {5, 3}}, {"nfc", {2, 1}}, {"face", {2, 1}},
                                            {"orphaned_face", {1, 1}}, {"lpr", {4, 3}}, {"bt", {2, 1}},
                                            {"qr_code", {2, 1}}};
  // Checked before the lookups, because operator[] adds an entry for a missing name and would hide
  // a task that left no result.
  ASSERT_EQ(stats->Tasks.size(), 7u);
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stats->Tasks[name], (CleanupTaskStat{w.checked, w.cleaned}));
  }
  EXPECT_EQ(stats->LastRunTimestamp, 1700000000);

  // Credential ids: the stored token where the task reads one, empty when
  // the credential row is missing.
  std::map<std::string, std::string> credentialIds;
  // Each request appends its id and a semicolon, so the text also shows how many requests there
  // were: "tok-l2;" is one request with a token, ";" is one with an empty id, and an empty text is
  // none.
  for (const auto& r : validator_->requests) credentialIds[r.CredentialType + "/" + r.UserID + "/" + r.UserType] += r.CredentialID + ";";
  EXPECT_EQ(credentialIds["license/gone/USER"], "tok-l2;");
  EXPECT_EQ(credentialIds["license/gone/VISITOR"], ";");
  // The PIN task sends the asset id p3 and not the token tok-p3.
  EXPECT_EQ(credentialIds["pin_code/gone/USER"], "p3;");
  EXPECT_EQ(credentialIds["nfc/gone/user"], "tok-n3;");
  EXPECT_EQ(credentialIds["bt/k1/USER"], "tok-b2;");
  // Six of the seven tasks ask once each, with all their persons in one batch.
  EXPECT_EQ(validator_->calls, 6);  // no person check for the orphaned faces

  EXPECT_TRUE(logs_.Has("[Cleanup] Deleted 3 PIN codes (1 orphaned, 2 deleted users)"));
  // This line counts persons, the one above counts rows: gone is one deleted user but owns two of
  // the removed rows. The person x, never reported, is in neither number.
  EXPECT_TRUE(logs_.Has("[Cleanup] PIN code validation: 1 valid users, 1 deleted users"));
  EXPECT_TRUE(logs_.Has("[Cleanup] Deassigned 1 NFC cards for deleted users"));
  EXPECT_TRUE(logs_.Has("[Cleanup] Deleted 1 orphaned faces (older than 1 hour)"));
  EXPECT_TRUE(logs_.Has("[Cleanup] Deleted 3 LPR records (1 orphaned, 2 deleted users)"));
  EXPECT_TRUE(logs_.Has("[Cleanup] Task bt completed successfully (checked: 2, cleaned: 1, duration: 0ms)"));
  EXPECT_TRUE(logs_.Has("[Cleanup] All cleanup tasks completed in 0ms"));
}

// With no rows to examine, a task must not call the directory at all, yet it still leaves a result
// of zeros.
TEST_F(CleanupCommandTest, NothingToDo) {
  auto stats = cmd_->ExecuteAll(lib::Context());
  ASSERT_TRUE(stats);
  for (const auto& n : kTaskNames) EXPECT_EQ(stats->Tasks[n], (CleanupTaskStat{0, 0})) << n;
  EXPECT_EQ(stats->Tasks.size(), 7u);
  EXPECT_EQ(validator_->calls, 0);
  EXPECT_FALSE(logs_.Has("[Cleanup] Deleted"));
}

// With every person found, what remains is the rows without a subject: pa1, fa4, la1 and ba1, one
// in each of four tasks. The nfc and qr_code tasks have none to remove.
TEST_F(CleanupCommandTest, ValidationOffRemovesOnlyOrphans) {
  SeedAll();
  validator_->off = true;
  auto stats = cmd_->ExecuteAll(lib::Context());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Tasks["nfc"].Cleaned, 0);
  EXPECT_EQ(stats->Tasks["face"].Cleaned, 0);
  EXPECT_EQ(stats->Tasks["orphaned_face"].Cleaned, 1);
  EXPECT_EQ(stats->Tasks["pin_code"].Cleaned, 1);
  EXPECT_EQ(stats->Tasks["lpr"].Cleaned, 1);
  EXPECT_EQ(stats->Tasks["bt"].Cleaned, 1);
  EXPECT_EQ(stats->Tasks["qr_code"].Cleaned, 0);
  EXPECT_EQ(Live(q_.UserAssetFace), (std::set<std::string>{"f1", "f2", "f3"}));
}

// A failed person check stops the whole task, including the removal of rows without a subject such
// as pa1 and la1, which need no directory answer. The old face fa4 goes because its task makes no
// person check.
TEST_F(CleanupCommandTest, DirectoryDownRemovesOnlyOldUnassignedFaces) {
  SeedAll();
  validator_->fail = lib::NewError("failed to validate users: directory down");
  const auto before = LiveAssignments();
  auto stats = cmd_->ExecuteAll(lib::Context());
  ASSERT_TRUE(stats);
  auto after = LiveAssignments();
  auto expected = before;
  expected.erase("fa4=/USER");
  EXPECT_EQ(after, expected);
  auto results = cmd_->GetLastResults();
  for (const auto& n : kTaskNames) EXPECT_EQ(results.Tasks[n].Cleaned, n == "orphaned_face" ? 1 : 0) << n;
  // The rows were counted before the check failed, so a failed task reports what it examined next
  // to a cleaned count of 0.
  EXPECT_EQ(stats->Tasks["lpr"].Checked, 4);
}

TEST_F(CleanupCommandTest, NoneKnownOfManyUsersRemovesNothing) {
  for (int i = 0; i < 25; ++i) {
    CommonRow("l" + std::to_string(i), "license");
    Assign("la" + std::to_string(i), "l" + std::to_string(i), "license", "gone" + std::to_string(i));
  }
  // The refusal covers this subjectless row too. It raises the checked count to 26, while the
  // error speaks of 25 users because the row names nobody.
  Assign("orphan", "lx", "license", "", "");
  auto stats = cmd_->ExecuteAll(lib::Context());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Tasks["lpr"], (CleanupTaskStat{26, 0}));
  EXPECT_EQ(LiveAssignments().size(), 26u);
  EXPECT_TRUE(logs_.Has("[Cleanup] Task lpr completed with error: the directory knows none of 25 users (checked: 26, "
                       "cleaned: 0, duration: 0ms)"));
}

// The validator cancels the context but still returns a normal answer, so the face task has to
// notice the cancellation itself before it removes anything. The run as a whole still returns its
// summary.
TEST_F(CleanupCommandTest, ACancelledContextEndsThatTaskAndTheLaterOnes) {
  SeedAll();
  auto [ctx, cancel] = lib::Context().WithCancel();
  validator_->cancelAt = 3;  // the face task's person check
  validator_->cancel = cancel;
  auto stats = cmd_->ExecuteAll(ctx);
  ASSERT_TRUE(stats);
  auto r = cmd_->GetLastResults();
  EXPECT_EQ(r.Tasks["pin_code"].Cleaned, 3);
  EXPECT_EQ(r.Tasks["nfc"].Cleaned, 1);
  EXPECT_EQ(r.Tasks["face"], (CleanupTaskStat{2, 0}));
  // The tasks after the cancellation examine nothing, so even their checked count is 0.
  EXPECT_EQ(r.Tasks["orphaned_face"], (CleanupTaskStat{0, 0}));
  EXPECT_EQ(Live(q_.UserAssetFace).size(), 4u);
  EXPECT_TRUE(LiveAssignments().contains("fa1=gone/USER"));
  EXPECT_TRUE(LiveAssignments().contains("la1=/USER"));
  EXPECT_EQ(validator_->calls, 3);
  // The face task and every later one record the context's error; the
  // earlier ones ran through.
  for (size_t i = 0; i < kTaskNames.size(); ++i) {
    SCOPED_TRACE(kTaskNames[i]);
    const std::string failed = "[Cleanup] Task " + kTaskNames[i] + " completed with error: context canceled";
    EXPECT_EQ(logs_.Has(failed), i >= 2);
    EXPECT_EQ(logs_.Has("[Cleanup] Task " + kTaskNames[i] + " completed successfully"), i < 2);
  }
}

// The guard counts distinct users; visitors are not guarded.
TEST_F(CleanupCommandTest, NoneKnownGuardCountsDistinctUsers) {
  struct Case {
    std::string name;
    int users, rowsEach;
    std::string type;
    bool refused;
  };
  // The limit lies between the second and third case: 20 unknown users are refused, 19 are not.
  // The 19 own 38 rows, so a guard that counted rows would refuse them wrongly.
  const std::vector<Case> cases = {
      {"25 users", 25, 1, "USER", true},
      {"20 users, lower case", 20, 1, "user", true},
      {"19 users with two rows each", 19, 2, "USER", false},
      {"25 visitors", 25, 1, "VISITOR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> uids;
    for (int u = 0; u < c.users; ++u)
      for (int r = 0; r < c.rowsEach; ++r) {
        const std::string id = lib::Sprintf("%s-%d-%d", c.type, u, r);
        CommonRow("l" + id, "license");
        // The person id leaves out the row number, so both rows of a user name the same person,
        // while the assignment and plate ids stay distinct.
        Assign("la" + id, "l" + id, "license", lib::Sprintf("gone-%s-%d", c.type, u), c.type);
        uids.push_back("la" + id);
      }
    // The visitors case looks for the absence of the very text that the first case logs, "none of
    // 25 users". Without clearing, that older line would make it fail.
    logs_.Clear();
    auto stats = cmd_->ExecuteAll(lib::Context());
    ASSERT_TRUE(stats);
    const int64_t rows = static_cast<int64_t>(uids.size());
    EXPECT_EQ(stats->Tasks["lpr"], (CleanupTaskStat{rows, c.refused ? 0 : rows}));
    EXPECT_EQ(logs_.Has(lib::Sprintf("[Cleanup] Task lpr completed with error: the directory knows none of %d users",
                                     c.users)),
              c.refused);
    EXPECT_EQ(LiveAssignments().size(), c.refused ? uids.size() : 0u);
    // Leave nothing behind for the next case.
    auto& ua = q_.UserAsset;
    ASSERT_TRUE(ua.Where(ua.UniqueID.In(uids)).Delete());
    // The plates too: the next case stores their tokens again.
    auto& uc = q_.UserAssetCommon;
    ASSERT_TRUE(uc.Where(uc.Type.Eq("license")).Delete());
  }
}

TEST_F(CleanupCommandTest, LastResults) {
  auto before = cmd_->GetLastResults();
  EXPECT_EQ(before.LastRunTimestamp, 0);
  EXPECT_EQ(before.LastRunDuration, 0);
  EXPECT_TRUE(before.Tasks.empty());

  SeedAll();
  // Each person check takes 7 s of the fake clock: tasks start in different seconds.
  validator_->hold = [] {};
  // The clock moves once, during the sixth check, when every task has already started. The run and
  // qr_code therefore last 7000 ms, the other tasks 0 ms, and all start seconds are equal.
  validator_->cancel = [this] { clock_->Advance(std::chrono::seconds(7)); };
  validator_->cancelAt = 6;  // the last task's check (qr_code)
  auto stats = cmd_->ExecuteAll(lib::Context());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->LastRunDuration, 7000);
  auto after = cmd_->GetLastResults();
  EXPECT_EQ(after.LastRunTimestamp, 1700000000);  // every task started in that second
  EXPECT_EQ(after.Tasks.size(), 7u);
  EXPECT_EQ(after.Tasks["lpr"], (CleanupTaskStat{4, 3}));
  // The duration of one task that started in that second, not the run's.
  EXPECT_TRUE(after.LastRunDuration == 0 || after.LastRunDuration == 7000) << after.LastRunDuration;
}

// The handle is fetched before the run and looked at after it, which shows that the run switches
// off the caller's own hook state and leaves it off on return.
TEST_F(CleanupCommandTest, TheCallersHookContextIsDisabledToo) {
  auto ctx = pkg::db_hook_helper::InitHookCtx(lib::Context());
  auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
  ASSERT_TRUE(hook);
  ASSERT_FALSE(hook->Disabled());
  ASSERT_TRUE(cmd_->ExecuteAll(ctx));
  EXPECT_TRUE(hook->Disabled());
  std::lock_guard<std::mutex> l(seam_->mu);
  EXPECT_EQ(seam_->captured, 0);
}

TEST_F(CleanupCommandTest, StressAnOverlappingRunIsRefused) {
  testing_support::Watchdog dog("overlapping cleanup runs", std::chrono::milliseconds(20000));
  SeedAll();
  std::promise<void> entered, released;
  auto release = released.get_future().share();
  // A promise can be set once, and a second set_value throws. This holds because the validator
  // calls hold on its first call alone, so the final run below passes without stopping.
  validator_->hold = [&] {
    entered.set_value();
    release.wait();
  };
  std::thread first([&] { EXPECT_TRUE(cmd_->ExecuteAll(lib::Context())); });
  // Waits until the first run is inside its PIN check. Without this, a call in the loop could
  // start before it and become the accepted run.
  entered.get_future().wait();
  // The first run is inside its first task: nothing is kept yet.
  for (int i = 0; i < 50; ++i) {
    auto again = cmd_->ExecuteAll(lib::Context());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "cleanup already running");
    EXPECT_TRUE(cmd_->GetLastResults().Tasks.empty());
  }
  // Must come before the join: the first run is blocked on this future and could not end
  // otherwise.
  released.set_value();
  first.join();
  EXPECT_EQ(cmd_->GetLastResults().Tasks.size(), 7u);
  // Shows that the guard is given back once a run ends.
  EXPECT_TRUE(cmd_->ExecuteAll(lib::Context()));
}

TEST(CleanupRecords, JsonForms) {
  CleanupResult r;
  r.TaskName = "lpr";
  r.Checked = 4;
  r.Cleaned = 3;
  r.Duration = 12;
  // The odd 123 ms show that the start time is written in UTC with its milliseconds.
  r.StartTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // A failed conversion turns into "?", which fails the comparison and does not touch a missing
  // value.
  EXPECT_EQ(r.MarshalJSON().value_or("?"),
            R"({"task_name":"lpr","checked":4,"cleaned":3,"duration_ms":12,"start_time":"2023-11-14T22:13:20.123Z"})");
  r.ErrorMessage = "context canceled";
  r.Cleaned = 0;
  EXPECT_EQ(r.MarshalJSON().value_or("?"),
            R"({"task_name":"lpr","checked":4,"cleaned":0,"duration_ms":12,"start_time":"2023-11-14T22:13:20.123Z",)"
            R"("error_message":"context canceled"})");
  CleanupStats s;
  s.LastRunTimestamp = 1700000000;
  s.LastRunDuration = 40;
  // The map sorts by name, so bt is written before nfc whatever the order of insertion or of the
  // run.
  s.Tasks["bt"] = {2, 1};
  s.Tasks["nfc"] = {0, 0};
  EXPECT_EQ(s.MarshalJSON().value_or("?"),
            R"({"last_run_timestamp":1700000000,"last_run_duration_ms":40,)"
            R"("tasks":{"bt":{"checked":2,"cleaned":1},"nfc":{"checked":0,"cleaned":0}}})");
}

}  // namespace
}  // namespace commands::cleanup_commands
