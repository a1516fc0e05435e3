// Batch assignment, batch reassignment and the recovery of unlinked passes,
// on the test database: the requests the cloud gets, the rows, the
// announcements, the follow-up thread's order on a recording sleeper, a
// single and a batch assignment at once, and what the log holds.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/records/json.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::write_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;
namespace ops = spec::restapi::operations::keyvane;

// One day before kWriteNow, in seconds. The date checks below expect a start date of clock_->Now()
// minus 24 hours, so they hold only while the fixture's clock stands at kWriteNow. Move the two
// together.
constexpr int64_t kBatchActivated = kWriteNow - 86400;
// Thirty days after kWriteNow, matching the end date of clock_->Now() plus 24 * 30 hours that the
// recovery test expects.
constexpr int64_t kBatchExpires = kWriteNow + 86400 * 30;

bool BatchHasCode(const lib::Error& err, const char* code) { return pkg::error::CodeIs(code, err); }

// Writes each wait to the timeline ("sleep 200ms"), returns at once, and
// runs the hook armed for a wait of that length first.
class TimelineSleeper final : public lib::Sleeper {
 public:
  // Only a reference is kept, so the recorder has to outlive the sleeper and any service that
  // still holds it.
  explicit TimelineSleeper(testing_support::Recorder& timeline) : timeline_(timeline) {}
  // No time passes here. The wait is cut down to whole milliseconds, and that number is the key
  // for both hooks and stops, so a wait of 200.7 ms would match what was armed for 200. A stopped
  // wait is still written to the timeline before false is returned.
  bool Sleep(const lib::Context&, std::chrono::nanoseconds d) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    std::function<void()> hook;
    {
      // The hook is moved out and erased under the lock, then run after the lock is released. That
      // makes it fire once, and lets it call Before or StopAt itself without locking mu_ twice.
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = hooks_.find(ms); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
    }
    if (hook) hook();
    timeline_.Add("sleep " + std::to_string(ms) + "ms");
    std::lock_guard<std::mutex> l(mu_);
    // erase returns 1 if a stop was armed for this length and removes it. After StopAt(200) the
    // first 200 ms wait returns false and the second returns true again.
    return stops_.erase(ms) == 0;
  }
  void Before(int64_t ms, std::function<void()> hook) {
    std::lock_guard<std::mutex> l(mu_);
    // One hook is held per length: arming the same length again before the wait comes replaces the
    // earlier hook.
    hooks_[ms] = std::move(hook);
  }
  // The next wait of that length ends as a stopped one.
  void StopAt(int64_t ms) {
    std::lock_guard<std::mutex> l(mu_);
    // Stops are a set, not a count, so arming the same length twice before a wait still stops just
    // one wait.
    stops_.insert(ms);
  }

 private:
  testing_support::Recorder& timeline_;
  std::mutex mu_;
  std::map<int64_t, std::function<void()>> hooks_;
  std::set<int64_t> stops_;
};

class BatchTest : public KeyvaneWritesTest {
 public:
  // As Make, with the recording sleeper.
  std::shared_ptr<KeyvaneServiceImpl> MakeBatch() { return MakeWith({.sleeper = sleeps_}); }

  // Emails maps a user id to the address to use for that user. Left empty, no address is
  // overridden by the request.
  static ops::BatchAssignKeyvaneParams Params(Strings ids, std::map<std::string, std::string> emails = {}) {
    ops::BatchAssignKeyvaneParams p;
    p.Body.emplace();
    p.Body->Ids = std::move(ids);
    p.Body->Emails = std::move(emails);
    return p;
  }
  // The passes as the HTTP front hands them in, in the given order.
  kbo::WalletNfcs HandIn(KeyvaneServiceImpl& svc, const Strings& ids) {
    // Each record is a snapshot of its pass at this moment; tests that change a row afterwards
    // rely on it going stale. A pass that cannot be read is reported and skipped, so the result
    // can be shorter than ids. EXPECT is used because a fatal ASSERT needs a function returning
    // void.
    kbo::WalletNfcs out;
    for (const auto& id : ids) {
      auto n = svc.GetKeyvane(ctx_, id);
      EXPECT_TRUE(n) << id;
      if (n) out.push_back(std::move(*n));
    }
    return out;
  }
  // The "keyvane_update" payloads, in order, parsed.
  std::vector<lib::records::JsonValue> Updates() {
    // The prefix with its trailing space is 15 characters, which is where the JSON begins. Other
    // topics are skipped, so an index into the result counts pass announcements only.
    std::vector<lib::records::JsonValue> out;
    for (const auto& s : pub_->seen.Items())
      if (s.rfind("keyvane_update ", 0) == 0) out.push_back(*lib::records::ParseJSON(s.substr(15)));
    return out;
  }
  // A missing member and one that is not a string both read as "". A check against "" therefore
  // also passes when the member is absent.
  static std::string Str(const lib::records::JsonValue& v, const char* key) {
    const auto* m = v.Find(key);
    return m && m->is_string() ? m->string_value() : std::string();
  }
  // The timeline entries with their kind only ("email u1" for an e-mail).
  Strings Steps() {
    // Reduces payloads to the part that shows order and recipients: an e-mail to its address, a
    // push or notice to its list of user ids as dumped JSON. A list that is null prints as "push
    // null", not "push []". Sleeps pass through unchanged, so the whole follow-up can be compared
    // as one list.
    Strings out;
    for (const auto& s : timeline_.Items()) {
      if (s.rfind("email ", 0) == 0) {
        auto v = lib::records::ParseJSON(s.substr(6));
        out.push_back("email " + Str(*v, "email"));
      } else if (s.rfind("push ", 0) == 0) {
        auto v = lib::records::ParseJSON(s.substr(5));
        out.push_back("push " + v->Find("user_ids")->Dump());
      } else if (s.rfind("notice ", 0) == 0) {
        auto v = lib::records::ParseJSON(s.substr(7));
        out.push_back("notice " + v->Find("user_ids")->Dump());
      } else {
        out.push_back(s);
      }
    }
    return out;
  }

  // timeline_ belongs to the base class, so it is built before this initializer runs and destroyed
  // after this member.
  std::shared_ptr<TimelineSleeper> sleeps_ = std::make_shared<TimelineSleeper>(timeline_);
};

// ---- recovery

TEST_F(BatchTest, RecoveryMovesOnlyWhenTheOldHolderIsGone) {
  // This user is the one old holder the directory knows. "gone" is never added, which is what
  // makes the other passes free to move.
  AddUser({.id = "holder-active", .status = "ACTIVE"});
  Add({
      {.id = "p-kept", .status = "ACTIVE", .user = "holder-active", .userStatus = "UNLINK", .activated = kBatchActivated,
       .email = "kept@corp.example"},
      {.id = "p-disabled", .status = "DISABLED", .user = "gone", .userStatus = "UNLINK", .email = "off@corp.example"},
      {.id = "p-down", .status = "ACTIVE", .user = "gone", .userStatus = "UNLINK", .email = "down@corp.example"},
      {.id = "p-100019", .status = "ACTIVE", .user = "gone", .userStatus = "UNLINK", .email = "code@corp.example"},
      {.id = "p-cloud", .status = "ACTIVE", .user = "gone", .userStatus = "UNLINK", .email = "cloud@corp.example"},
  });
  auto svc = MakeBatch();
  // All cases run on the same rows and service, so a case that moves a pass uses one no later case
  // needs. An empty pass means no row is checked, a null warning means the log is not checked, and
  // a null before means nothing is prepared.
  struct Case {
    const char* name;
    std::string status, email;
    std::function<void()> before;
    size_t lookups;  // the announcement of a moved pass reads its holder too
    bool moved;      // the request sent and the mark cleared
    std::string pass;
    const char* warning;
  } cases[] = {
      {"not ACTIVE", "DEACTIVATED", "down@corp.example", nullptr, 0, false, "p-down", nullptr},
      {"no user_email", "ACTIVE", "", nullptr, 0, false, "", nullptr},
      {"no unlinked pass of the address", "ACTIVE", "none@corp.example", nullptr, 0, false, "",
       "the user email keyvane not find"},
      {"the old holder is still ACTIVE", "ACTIVE", "kept@corp.example", nullptr, 1, false, "p-kept",
       "the user keyvane is already exist"},
      {"a DISABLED pass", "ACTIVE", "off@corp.example", nullptr, 0, false, "p-disabled",
       "the user keyvane is disabled"},
      {"the directory fails", "ACTIVE", "down@corp.example",
       [this] { tovel_.Peer().AnswerError("user_getUserInfoByUniqueId", -32000, "directory down"); }, 1, false,
       "p-down", "GetUserInfoByUniqueId failed:"},
      {"an error holding 100019", "ACTIVE", "code@corp.example",
       [this] { tovel_.Peer().AnswerError("user_getUserInfoByUniqueId", 100019, "account 100019 missing"); }, 2,
       true, "p-100019", nullptr},
      {"the cloud fails: the mark stays for a later event", "ACTIVE", "cloud@corp.example",
       [this] { cloud_->Fail("UpdateWalletNfc", lib::NewError("cloud down")); }, 1, false, "p-cloud",
       "UpdateWalletNfc failed:cloud down"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // The counters and logs run on through all cases, so a baseline is taken here and the log and
    // statement records are emptied. For "an error holding 100019" the difference is 2: one lookup
    // of the old holder, one for the announcement after the move.
    const size_t lookups = tovel_.Count("user_getUserInfoByUniqueId");
    logs_.Clear();
    seam_->TakeStatements();
    model::bo::tovel_bo::User u;
    // Each event comes from a new user, new-1 to new-8, so no case meets a user that an earlier
    // one has already given a pass.
    u.UserId = "new-" + std::to_string(++n);
    u.UserStatus = c.status;
    u.UserEmail = c.email;
    svc->recoverUnlinkedKeyvaneAfterEmailUpdated(u);
    if (c.status != "ACTIVE" || c.email.empty()) {
      EXPECT_EQ(seam_->TakeStatements(), Strings{}) << "no pass is read for such a user";
    }
    EXPECT_EQ(tovel_.Count("user_getUserInfoByUniqueId") - lookups, c.lookups);
    EXPECT_EQ(TakeSent().size(), c.moved ? 1u : 0u);
    if (!c.pass.empty()) {
      // A failed cloud call must leave UNLINK in place. It is the mark that recovery searches by,
      // so clearing it early would put the pass out of reach of later events.
      EXPECT_EQ(Row(c.pass)->UserStatus, c.moved ? "" : "UNLINK");
    }
    if (c.warning) {
      EXPECT_TRUE(logs_.Has(c.warning));
    }
  }
}

TEST_F(BatchTest, RecoverySendsTheReassignmentAndClearsTheMark) {
  AddUser({.id = "new", .userEmail = "ann@corp.example", .name = "Ann Lee"});
  Add({{.id = "p1", .status = "ACTIVE", .user = "gone", .userStatus = "UNLINK", .activated = kBatchActivated,
        .email = "ann@corp.example"}});
  {
    // The expiry is written straight to the row because the request's EndDate is checked against
    // it further down.
    data::query::userAssetKeyvane t(db_.get());
    ASSERT_TRUE(t.WithContext(ctx_).Where(t.UniqueID.Eq("p1")).UpdateSimple({t.ExpiredAt.Value(WriteAt(kBatchExpires))}));
  }
  auto svc = MakeBatch();

  // Not enrolled: nothing is looked up or sent.
  ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", ""));
  model::bo::tovel_bo::User u;
  u.UserId = "new";
  u.Name = "Ann Lee";
  u.UserStatus = "ACTIVE";
  u.UserEmail = "ann@corp.example";
  u.EmployeeNumber = "E-new";
  seam_->TakeWrites();
  svc->recoverUnlinkedKeyvaneAfterEmailUpdated(u);
  EXPECT_TRUE(cloud_->Calls().empty());
  EXPECT_EQ(tovel_.Count("user_getUserInfoByUniqueId"), 0u);
  EXPECT_EQ(Row("p1")->UserStatus, "UNLINK");

  // The service object is the same as before, so this also shows that the setting is read at each
  // event and not kept from construction.
  ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", "inst-1"));
  svc->recoverUnlinkedKeyvaneAfterEmailUpdated(u);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  // A move names both sides: UserId is the holder being replaced and NewUserId the one who takes
  // over. Both status fields stay empty here, whereas the batch reassignment below sends the new
  // user's status.
  EXPECT_EQ(r.UserId, "gone");
  EXPECT_EQ(r.NewUserId, "new");
  EXPECT_EQ(r.UserType, "user");
  EXPECT_EQ(r.WalletNfcId, "p1");
  EXPECT_EQ(r.WalletNfcType, "wallet_nfc_apple");
  EXPECT_EQ(r.Status, "");
  EXPECT_EQ(r.UserStatus, "");
  EXPECT_EQ(r.Reason, "REASSIGN_USER");
  EXPECT_EQ(r.OpStatus, "update");
  ASSERT_TRUE(r.UserProfile);
  EXPECT_EQ(r.UserProfile->Name, "Ann Lee");
  EXPECT_EQ(r.UserProfile->Email, "ann@corp.example");
  EXPECT_EQ(r.UserProfile->EmployeeId, "E-new");
  EXPECT_EQ(r.UserProfile->OrganizationName, "console-1");
  ASSERT_TRUE(r.UserProfile->StartDate);
  EXPECT_EQ(r.UserProfile->StartDate->ToTimePoint(), clock_->Now() - std::chrono::hours(24));
  ASSERT_TRUE(r.UserProfile->EndDate);
  EXPECT_EQ(r.UserProfile->EndDate->ToTimePoint(), clock_->Now() + std::chrono::hours(24 * 30));
  auto row = Row("p1");
  EXPECT_EQ(row->UserStatus, "");
  EXPECT_EQ(row->UserId, "gone");  // the reconcile brings the new holder
  // A recovered pass is announced by itself and then as a device change. Batch reassignment
  // publishes only the second.
  EXPECT_EQ(pub_->Topics(), (Strings{"keyvane_update", "device_notify_change"}));
  EXPECT_EQ(Str(Updates().at(0), "unique_id"), "p1");

  // The mark is gone: a second event moves nothing.
  svc->recoverUnlinkedKeyvaneAfterEmailUpdated(u);
  EXPECT_TRUE(TakeSent().empty());
}

// ---- batch reassignment

TEST_F(BatchTest, BatchReassignmentWritesWhatTheCloudWasTold) {
  AddUser({.id = "u1", .userEmail = "ann@corp.example"});
  AddUser({.id = "u2", .status = "DEACTIVATED"});
  AddUser({.id = "twice"});
  Add({{.id = "p1", .status = "ACTIVE", .user = "old1"},
       {.id = "p2", .status = "ACTIVE", .user = "old2"},
       {.id = "pa", .status = "ACTIVE", .user = "olda"},
       {.id = "pb", .status = "ACTIVE", .user = "oldb"},
       {.id = "p-ghost", .status = "ACTIVE", .user = "oldg"}});
  auto svc = MakeBatch();
  seam_->TakeWrites();

  // An empty list returns before the cloud is reached. That differs from a list whose users are
  // all unknown, which still makes one call with an empty array.
  ASSERT_FALSE(svc->BatchReAssignKeyvane(ctx_, {}));
  EXPECT_TRUE(cloud_->Calls().empty());

  // Six pairs give three requests: p1 and p2 go through, "no-row" has no pass, "ghost" is not in
  // the directory, and of pa and pb, both meant for "twice", one is dropped.
  ASSERT_FALSE(svc->BatchReAssignKeyvane(
      ctx_, {{"p1", "u1"}, {"p2", "u2"}, {"no-row", "u1x"}, {"pa", "twice"}, {"pb", "twice"}, {"p-ghost", "ghost"}}));
  auto sent = TakeSent();
  // Indexed by pass so that the checks do not depend on the order of the requests.
  std::map<std::string, icbo::UpdateKeyvaneRequest> byPass;
  for (auto& r : sent) byPass[r.WalletNfcId] = r;
  ASSERT_EQ(sent.size(), 3u);  // no row, an unknown user, and one of "twice"'s two
  const auto& r1 = byPass.at("p1");
  EXPECT_EQ(r1.UserId, "old1");
  EXPECT_EQ(r1.NewUserId, "u1");
  EXPECT_EQ(r1.UserStatus, "ACTIVE");
  EXPECT_EQ(r1.Reason, "REASSIGN_USER");
  EXPECT_EQ(r1.OpStatus, "update");
  ASSERT_TRUE(r1.UserProfile);
  EXPECT_EQ(r1.UserProfile->Email, "ann@corp.example");
  EXPECT_FALSE(r1.UserProfile->StartDate);
  // A deactivated user is accepted here and the status is passed on to the cloud. Batch assignment
  // refuses the whole batch for such a user.
  EXPECT_EQ(byPass.at("p2").UserStatus, "DEACTIVATED");
  // Either of the two passes may win. What matters is that the row which changes hands is the one
  // the cloud was told about, and that the other keeps its old holder.
  EXPECT_EQ(byPass.count("pa") + byPass.count("pb"), 1u);
  EXPECT_EQ(seam_->TakeWrites().size(), 3u);
  EXPECT_EQ(Row("p1")->UserId, "u1");
  EXPECT_EQ(Row("p2")->UserId, "u2");
  EXPECT_EQ(Row(byPass.count("pa") ? "pa" : "pb")->UserId, "twice");
  EXPECT_EQ(Row(byPass.count("pa") ? "pb" : "pa")->UserId, byPass.count("pa") ? "oldb" : "olda");
  EXPECT_EQ(Row("p-ghost")->UserId, "oldg");
  EXPECT_EQ(Row("p1")->UserStatus, "");
  EXPECT_EQ(pub_->Topics(), (Strings{"device_notify_change"}));

  // Users the directory does not know: one empty call, nothing written.
  ASSERT_FALSE(svc->BatchReAssignKeyvane(ctx_, {{"p1", "ghost1"}, {"p2", "ghost2"}}));
  // The count is 2 because the six-pair call above was the first; the empty list before it made
  // none.
  EXPECT_EQ(cloud_->Count("ActivateWalletNfc"), 2u);
  EXPECT_EQ(cloud_->Calls().back().args, "[]");
  EXPECT_EQ(seam_->TakeWrites(), Strings{});

  // A refused cloud call changes nothing; so does a failed directory.
  cloud_->Fail("ActivateWalletNfc", lib::NewError("cloud down"));
  // The cloud is asked before any row is written, so its error can be returned as it is with
  // nothing to undo. "p1" still belongs to u1 afterwards, from the first reassignment.
  auto err = svc->BatchReAssignKeyvane(ctx_, {{"p1", "u2"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cloud down");
  tovel_.Peer().AnswerError("user_getUserListByUniqueIds", -32000, "directory down");
  EXPECT_TRUE(svc->BatchReAssignKeyvane(ctx_, {{"p1", "u2"}}));
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(Row("p1")->UserId, "u1");
}

// ---- batch assignment

TEST_F(BatchTest, BatchAssignmentRefusalsChangeNothing) {
  AddUser({.id = "ok"});
  AddUser({.id = "off", .status = "DEACTIVATED"});
  AddUser({.id = "holder"});
  // "old" is DISABLED but still names "holder", and that is enough to count as assigned. The two
  // free passes match the two users, so a shortage of passes cannot be the cause of a refusal.
  Add({{.id = "free1"}, {.id = "free2"}, {.id = "old", .status = "DISABLED", .user = "holder"}});
  auto svc = MakeBatch();
  seam_->TakeWrites();
  struct Case {
    const char* name;
    Strings ids;
    const char* code;
  } cases[] = {
      {"a deactivated user", {"ok", "off"}, pkg::error::CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST},
      {"a user named by any row", {"ok", "holder"}, pkg::error::CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cards = HandIn(*svc, {"free1", "free2"});
    // The service fills the handed-in records in place, so a copy is needed to show that a refusal
    // leaves them alone. In both cases "ok" alone would be acceptable; one bad user refuses the
    // batch for everyone.
    auto before = cards;
    auto err = svc->BatchAssignKeyvane(Params(c.ids), cards);
    ASSERT_TRUE(err);
    EXPECT_TRUE(BatchHasCode(err, c.code)) << err.Text();
    EXPECT_EQ(cards, before);
  }
  cloud_->Fail("ActivateWalletNfc", lib::NewError("cloud down"));
  auto cards = HandIn(*svc, {"free1"});
  auto err = svc->BatchAssignKeyvane(Params({"ok"}), cards);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cloud down");
  // Draining first gives a wrongly started follow-up the chance to show up. Without it, the empty
  // timeline below could merely mean that the thread had not run yet.
  svc->Drain();
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(pub_->Topics(), Strings{});
  EXPECT_TRUE(timeline_.Items().empty());
}

TEST_F(BatchTest, BatchAssignmentDealsPassesAndGivesDepartedHoldersPassesBack) {
  AddUser({.id = "back", .userEmail = "ann@corp.example", .name = "Ann Lee"});
  AddUser({.id = "u2", .userEmail = "", .email = "bob@mail.example", .name = "Bob Ray"});
  AddUser({.id = "u3", .userEmail = "cy@corp.example", .name = "Cy Dee"});
  Add({
      {.id = "kept", .status = "ACTIVE", .user = "departed", .activated = kBatchActivated, .email = "ann@corp.example"},
      {.id = "free1", .name = "Card 1"},
      {.id = "unlinked", .status = "SUSPENDED", .user = "gone", .userStatus = "UNLINK", .activated = kBatchActivated},
      {.id = "leftover", .name = "Card 3", .email = "left@corp.example"},
  });
  auto svc = MakeBatch();
  seam_->TakeWrites();
  // "kept" is not handed in: the service finds it by the address of "back", whose former holder
  // "departed" is not in the directory. That leaves free1 for u2 and unlinked for u3, and the
  // third pass is not needed.
  auto cards = HandIn(*svc, {"free1", "unlinked", "leftover"});
  const kbo::WalletNfc leftover = cards[2];
  // "u2" named twice still gets one pass.
  ASSERT_FALSE(
      svc->BatchAssignKeyvane(Params({"back", "u2", "ghost", "u3", "u2"}, {{"u2", "bob@corp.example"}}), cards));
  svc->Drain();

  // One call, in user order; "ghost" is not in the directory.
  ASSERT_EQ(cloud_->Count("ActivateWalletNfc"), 1u);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].WalletNfcId, "kept");
  EXPECT_EQ(sent[0].UserId, "departed");
  // A pass with an earlier holder is sent as a reassignment, old holder in UserId and new one in
  // NewUserId. A pass nobody held is a provision, with the new user in UserId and NewUserId empty,
  // as for free1 below.
  EXPECT_EQ(sent[0].NewUserId, "back");
  EXPECT_EQ(sent[0].Reason, "REASSIGN_USER");
  EXPECT_EQ(sent[0].OpStatus, "update");
  // No dates go out for the reused pass although its row has an activation time; the unlinked pass
  // below does carry its own.
  EXPECT_FALSE(sent[0].UserProfile->StartDate);
  EXPECT_EQ(sent[1].WalletNfcId, "free1");
  EXPECT_EQ(sent[1].UserId, "u2");
  EXPECT_EQ(sent[1].NewUserId, "");
  EXPECT_EQ(sent[1].Reason, "ASSIGN_USER");
  EXPECT_EQ(sent[1].OpStatus, "provision");
  EXPECT_EQ(sent[2].WalletNfcId, "unlinked");
  EXPECT_EQ(sent[2].UserId, "gone");
  EXPECT_EQ(sent[2].NewUserId, "u3");
  EXPECT_EQ(sent[2].Reason, "REASSIGN_USER");
  ASSERT_TRUE(sent[2].UserProfile->StartDate);  // the pass's own dates
  EXPECT_EQ(sent[2].UserProfile->StartDate->ToTimePoint(), clock_->Now() - std::chrono::hours(24));
  for (const auto& r : sent) {
    EXPECT_EQ(r.UserStatus, "ACTIVE");
    EXPECT_EQ(r.WalletNfcKey, "");  // no key set in a batch
    EXPECT_EQ(r.UserProfile->OrganizationName, "console-1");
  }

  // The records in place and the rows.
  EXPECT_EQ(cards[0].UserId, "u2");
  EXPECT_EQ(cards[0].Status, "PENDING");
  EXPECT_EQ(cards[0].UserName, "Bob Ray");
  EXPECT_EQ(cards[0].Email, "bob@mail.example");
  EXPECT_EQ(cards[0].UserEmail, "bob@corp.example");  // from the request's emails
  EXPECT_EQ(cards[2], leftover);
  EXPECT_EQ(Row("kept")->UserId, "back");
  EXPECT_EQ(Row("kept")->Status.String(), "PENDING");
  EXPECT_EQ(Row("free1")->UserId, "u2");
  EXPECT_EQ(Row("free1")->UserEmail.String(), "bob@corp.example");
  EXPECT_EQ(Row("unlinked")->UserId, "u3");
  EXPECT_EQ(Row("unlinked")->Status.String(), "PENDING");
  EXPECT_EQ(Row("unlinked")->UserStatus, "UNLINK");  // not written here
  EXPECT_EQ(Row("leftover")->UserId, "");
  EXPECT_EQ(Row("leftover")->Status.String(), "INACTIVE");
  EXPECT_EQ(Row("leftover")->UserEmail.String(), "left@corp.example");
  // Each record of the result list is written, the leftover with its own values.
  EXPECT_EQ(seam_->TakeWriteArgs(), (std::vector<Strings>{{"u2", "PENDING", "free1"},
                                                           {"u3", "PENDING", "unlinked"},
                                                           {"", "INACTIVE", "leftover"},
                                                           {"back", "PENDING", "kept"}}));

  // Every record of the result list, the reused one last with its four members.
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(Str(updates[0], "unique_id"), "free1");
  EXPECT_EQ(Str(updates[2], "unique_id"), "leftover");
  EXPECT_EQ(Str(updates[2], "user_id"), "");
  const auto& reused = updates[3];
  EXPECT_EQ(Str(reused, "unique_id"), "kept");
  EXPECT_EQ(Str(reused, "user_id"), "back");
  EXPECT_EQ(Str(reused, "status"), "PENDING");
  EXPECT_EQ(Str(reused, "user_email"), "ann@corp.example");
  // These two hold because Str gives "" for a missing member; the reused pass is announced without
  // a card id or a user name.
  EXPECT_EQ(Str(reused, "card_id"), "");
  EXPECT_EQ(Str(reused, "user_name"), "");
  EXPECT_EQ(pub_->Topics().back(), "device_notify_change");

  // The follow-up: the notice names every id, the grants 100 ms apart, 5 s,
  // then each e-mail 200 ms after the last, and one push.
  EXPECT_EQ(Steps(), (Strings{R"(notice ["back","u2","ghost","u3","u2"])", "sleep 100ms", "sleep 100ms", "sleep 5000ms",
                              "sleep 200ms", "email bob@corp.example", "sleep 200ms", "email cy@corp.example",
                              "sleep 200ms", "email ann@corp.example", R"(push ["u2","u3","back"])"}));
  EXPECT_EQ(ScopeRequests(),
            (Strings{"POST /api/v2/user/u2/assignments/append", "POST /api/v2/user/u3/assignments/append",
                     "POST /api/v2/user/back/assignments/append"}));
}

TEST_F(BatchTest, BatchAssignmentWithNoKnownUserStillCallsTheCloud) {
  Add({{.id = "free1"}, {.id = "free2"}});
  auto svc = MakeBatch();
  auto cards = HandIn(*svc, {"free1", "free2"});
  seam_->TakeWrites();
  ASSERT_FALSE(svc->BatchAssignKeyvane(Params({"ghost1", "ghost2"}), cards));
  svc->Drain();
  // One call with no requests in it: the count is 1 while the list of sent requests is empty.
  ASSERT_EQ(cloud_->Count("ActivateWalletNfc"), 1u);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Updates().size(), 2u);
  // With nobody to deal to, both passes are left over and are written back with the values they
  // already had.
  EXPECT_EQ(seam_->TakeWriteArgs(), (std::vector<Strings>{{"", "INACTIVE", "free1"}, {"", "INACTIVE", "free2"}}));
  EXPECT_EQ(Row("free1")->UserId, "");
  EXPECT_EQ(Row("free2")->Status.String(), "INACTIVE");
  // No grants means no 100 ms waits, but the 5 s wait and the push still happen, the push with a
  // null list.
  EXPECT_EQ(Steps(), (Strings{R"(notice ["ghost1","ghost2"])", "sleep 5000ms", "push null"}));
}

TEST_F(BatchTest, AFailedEmailEndsTheFollowUpWithoutPush) {
  for (const char* id : {"u1", "u2", "u3"}) AddUser({.id = id, .userEmail = std::string(id) + "@corp.example"});
  Add({{.id = "p1"}, {.id = "p2"}, {.id = "p3"}});
  auto svc = MakeBatch();
  auto cards = HandIn(*svc, {"p1", "p2", "p3"});
  // The second invitation finds no user in the directory.
  sleeps_->Before(5000, [this] {
    // Runs inside the 5 s wait, after the grants and before the first e-mail. u2 is thus known
    // when the pass is assigned and gone when the invitation looks it up. The store's mutex is
    // taken because the hook runs on the follow-up's thread.
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    tovel_.Store().users.erase("u2");
  });
  ASSERT_FALSE(svc->BatchAssignKeyvane(Params({"u1", "u2", "u3"}), cards));
  svc->Drain();
  // The last 200 ms wait belongs to u2, whose e-mail fails. u3 is never reached although nothing
  // is wrong with it, and the assignment itself has already returned success.
  EXPECT_EQ(Steps(), (Strings{R"(notice ["u1","u2","u3"])", "sleep 100ms", "sleep 100ms", "sleep 5000ms",
                              "sleep 200ms", "email u1@corp.example", "sleep 200ms"}));
  EXPECT_TRUE(logs_.Has("[BatchAssignWalletNfcs] failed to send email to user: u2"));
}

// A wait that ends stopped ends the follow-up there: no e-mail after it, no push.
TEST_F(BatchTest, AStoppedWaitEndsTheFollowUp) {
  for (const char* id : {"u1", "u2"}) AddUser({.id = id, .userEmail = std::string(id) + "@corp.example"});
  Add({{.id = "p1"}, {.id = "p2"}, {.id = "p3"}, {.id = "p4"}});
  auto svc = MakeBatch();
  struct Case {
    const char* name;
    int64_t stopAt;
    Strings handed;
    Strings steps;
  } cases[] = {
      {"the wait for the cloud", 5000, {"p1", "p2"},
       {R"(notice ["u1","u2"])", "sleep 100ms", "sleep 5000ms"}},
      {"the wait before an e-mail", 200, {"p3", "p4"},
       {R"(notice ["u1","u2"])", "sleep 100ms", "sleep 5000ms", "sleep 200ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.Clear();
    // Each case stops one wait length. Stopping at 200 lets the 5000 ms wait pass normally and
    // ends the follow-up at the first wait before an e-mail.
    sleeps_->StopAt(c.stopAt);
    auto cards = HandIn(*svc, c.handed);
    ASSERT_FALSE(svc->BatchAssignKeyvane(Params({"u1", "u2"}), cards));
    svc->Drain();
    EXPECT_EQ(Steps(), c.steps);
    // Free the users for the next case.
    data::query::userAssetKeyvane t(db_.get());
    // Without this the next case would be refused, since a user named by a row already has a pass.
    // The passes keep their other values, which is why each case hands in its own pair.
    ASSERT_TRUE(t.WithContext(ctx_).Where(t.UniqueID.In(c.handed)).UpdateSimple({t.UserId.Value(std::string())}));
  }
}

// A handed-in pass whose status changed after it was listed (an administrator
// disabled it) fails the batch: writing the listed record back would undo it.
// One left over keeps what its row holds, not the status it was shown with.
TEST_F(BatchTest, BatchAssignmentRefusesAPassChangedSinceListed) {
  AddUser({.id = "u0"});
  AddUser({.id = "u1"});
  Add({{.id = "free0"},
       {.id = "unl", .status = "ACTIVE", .user = "gone", .userStatus = "UNLINK", .activated = kBatchActivated},
       {.id = "free1"},
       {.id = "free2"}});
  auto svc = MakeBatch();
  {
    auto cards = HandIn(*svc, {"free0", "unl"});
    // The record says DISABLED while the row says ACTIVE. This difference comes from how an
    // unlinked pass is shown, so it must not count as a change since listing.
    ASSERT_EQ(cards[1].Status, "DISABLED");  // as an unlinked pass is shown
    seam_->TakeWrites();
    ASSERT_FALSE(svc->BatchAssignKeyvane(Params({"u0"}), cards));
    svc->Drain();
    // The leftover "unl" is written with the row's holder and ACTIVE. Writing the shown status
    // back would have disabled the pass.
    EXPECT_EQ(seam_->TakeWriteArgs(), (std::vector<Strings>{{"u0", "PENDING", "free0"}, {"gone", "ACTIVE", "unl"}}));
    EXPECT_EQ(Row("unl")->Status.String(), "ACTIVE");
    EXPECT_EQ(Row("unl")->UserStatus, "UNLINK");
  }
  const size_t calls = cloud_->Count("ActivateWalletNfc");
  auto cards = HandIn(*svc, {"free1", "free2"});
  data::query::userAssetKeyvane t(db_.get());
  // Goes straight to the row, past the service, so the record in cards still has the old status.
  // With one user, free1 would be dealt and free2 left over: a changed leftover is enough to fail
  // the batch.
  ASSERT_TRUE(t.WithContext(ctx_).Where(t.UniqueID.Eq("free2")).UpdateSimple({t.Status.Value(std::string("DISABLED"))}));
  seam_->TakeWrites();
  auto err = svc->BatchAssignKeyvane(Params({"u1"}), cards);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "this card have bean assigned");
  svc->Drain();
  // The status check comes before the cloud call, so a refused batch has nothing to take back
  // there.
  EXPECT_EQ(cloud_->Count("ActivateWalletNfc"), calls);
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(Row("free2")->Status.String(), "DISABLED");
  EXPECT_EQ(Row("free1")->UserId, "");
  EXPECT_TRUE(logs_.Has("free2:status changed meanwhile"));
}

// Each writer is held at its first row write while the other runs; the lock
// parks the second until the first has written, and its checks then see it.
TEST_F(BatchTest, SingleAndBatchAssignmentAtOnce) {
  // A mistake in the lock or the gate would leave a join waiting for ever; the watchdog puts a
  // limit of 60 s on that.
  testing_support::Watchdog dog("SingleAndBatchAssignmentAtOnce", 60s);
  for (const char* id : {"u1", "u2", "u3", "u4"}) AddUser({.id = id});
  Add({{.id = "a1"}, {.id = "a2"}, {.id = "b1"}, {.id = "b2"}, {.id = "c1"}, {.id = "c2"}});
  auto svc = MakeBatch();
  struct Race {
    const char* name;
    bool batchFirst;
    std::string single, singlePass;
    Strings batch, handed;
    const char* loserText;
  } races[] = {
      {"the single first, same user", false, "u1", "a1", {"u1"}, {"a2"}, "The user has already been assigned a keyvane"},
      {"the batch first, same user", true, "u2", "b2", {"u2"}, {"b1"}, "The user has already been assigned a keyvane"},
      {"the single takes a handed-in pass", false, "u3", "c1", {"u4"}, {"c1"}, "this card have bean assigned"},
  };
  for (const auto& c : races) {
    SCOPED_TRACE(c.name);
    auto cards = HandIn(*svc, c.handed);
    // Holds the first UPDATE on the pass table, which catches the first writer after its checks
    // but before its row has changed. That is the moment when a second assignment could wrongly
    // pass the same checks.
    gate_->Arm("UPDATE", "user_radidi_keyvane");
    // Both results start as failures, so an assignment that never ran cannot be taken for a
    // success.
    lib::Result<kbo::WalletNfc> single = lib::Fail(lib::NewError("not run"));
    lib::Error batch = lib::NewError("not run");
    std::atomic<bool> secondDone{false};
    auto runSingle = [&] { single = svc->AssignKeyvane(ctx_, c.single, c.singlePass); };
    auto runBatch = [&] { batch = svc->BatchAssignKeyvane(Params(c.batch), cards); };
    std::thread first(c.batchFirst ? std::function<void()>(runBatch) : std::function<void()>(runSingle));
    ASSERT_TRUE(gate_->WaitHeld());
    std::thread second([&] {
      (c.batchFirst ? std::function<void()>(runSingle) : std::function<void()>(runBatch))();
      secondDone = true;
    });
    // Waits at most 250 times 2 ms, about half a second, and leaves early if the second assignment
    // finishes. Finishing here would mean it got past the lock while the first was still
    // unwritten.
    for (int i = 0; i < 250 && !secondDone; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(secondDone.load()) << "the second assignment passed its checks while the first was unwritten";
    // The gate opens before the joins: the first thread is stopped at it, and the second waits for
    // the first.
    gate_->Release();
    first.join();
    second.join();
    // The one that started second has to lose. In the third race the users differ, u3 and u4, so
    // it is the shared pass c1 that decides and not an assignment the user already has.
    const lib::Error loser = c.batchFirst ? (single ? lib::Error() : single.error()) : batch;
    const bool winnerOk = c.batchFirst ? !batch : static_cast<bool>(single);
    EXPECT_TRUE(winnerOk);
    ASSERT_TRUE(loser);
    EXPECT_NE(loser.Text().find(c.loserText), std::string::npos) << loser.Text();
  }
  svc->Drain();
  data::query::userAssetKeyvane t(db_.get());
  for (const char* user : {"u1", "u2", "u3", "u4"}) {
    auto n = t.WithContext(ctx_).Where(t.UserId.Eq(user)).Count();
    ASSERT_TRUE(n);
    // u1, u2 and u3 each end with one pass, also where two assignments ran for the same user. u4
    // took part only in the third race, as the loser, and has none.
    EXPECT_EQ(*n, std::string(user) == "u4" ? 0 : 1) << user;
  }
  EXPECT_EQ(Row("c1")->UserId, "u3");
}

// Addresses and profiles stay out of the log on every path here, also on
// failed writes and failed e-mails.
TEST_F(BatchTest, LogsHoldNoAddressOrProfile) {
  AddUser({.id = "back", .userEmail = "ann@corp.example", .email = "ann.lee@mail.example", .name = "Ann Lee"});
  AddUser({.id = "u2", .userEmail = "bob@corp.example", .name = "Bob Ray"});
  AddUser({.id = "u3", .userEmail = "cy@corp.example", .name = "Cy Dee"});
  Add({
      {.id = "kept", .status = "ACTIVE", .user = "departed", .activated = kBatchActivated, .email = "ann@corp.example"},
      {.id = "free1"},
      {.id = "unl", .status = "ACTIVE", .user = "gone", .userStatus = "UNLINK", .email = "cy@corp.example"},
      {.id = "re1", .status = "ACTIVE", .user = "old"},
  });
  auto svc = MakeBatch();
  model::bo::tovel_bo::User u3;
  u3.UserId = "u3";
  u3.Name = "Cy Dee";
  u3.UserStatus = "ACTIVE";
  u3.UserEmail = "cy@corp.example";
  // Recovery and batch reassignment run first so that their log lines are among those searched at
  // the end.
  svc->recoverUnlinkedKeyvaneAfterEmailUpdated(u3);
  ASSERT_FALSE(svc->BatchReAssignKeyvane(ctx_, {{"re1", "u3"}}));
  identity_->emailError = lib::NewError("mail down");
  // The batch's write of one row fails in the database.
  ASSERT_TRUE(db_->Exec(ctx_, R"(CREATE FUNCTION refuse_free1() RETURNS trigger AS $$
    BEGIN IF NEW.unique_id = 'free1' THEN RAISE EXCEPTION 'write refused'; END IF; RETURN NEW; END $$
    LANGUAGE plpgsql)"));
  // The trigger refuses updates of free1 alone, so the write for "kept" still succeeds. The batch
  // below returns no error all the same: once the cloud has accepted, a failed row write is only
  // logged.
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TRIGGER refuse_free1 BEFORE UPDATE ON user_radidi_keyvane "
                              "FOR EACH ROW EXECUTE FUNCTION refuse_free1()"));
  auto cards = HandIn(*svc, {"free1"});
  ASSERT_FALSE(svc->BatchAssignKeyvane(Params({"back", "u2"}), cards));
  svc->Drain();
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER refuse_free1 ON user_radidi_keyvane"));
  // This and the next checks prove that the failure paths did write their lines. Otherwise the
  // search for addresses below could pass on a log that is simply empty.
  EXPECT_TRUE(logs_.Has("WalletNfc UpdateByUserId card :{\"unique_id\":\"free1\",\"user_id\":\"u2\""));
  svc->Drain();
  EXPECT_TRUE(logs_.Has("updateWalletNfcRequest: "));
  EXPECT_TRUE(logs_.Has("User back already has an activated pass kept, reusing it"));
  EXPECT_TRUE(logs_.Has("[BatchAssignWalletNfcs] failed to send email to user: "));
  // "user_profile" is the member name and not a value, so a dumped request is caught even if it
  // holds none of the names or addresses listed.
  const Strings secrets = {"ann@corp.example", "ann.lee@mail.example", "bob@corp.example", "cy@corp.example",
                           "user_profile", "Ann Lee", "Bob Ray", "Cy Dee"};
  for (const auto& m : logs_.Messages())
    for (const auto& s : secrets) EXPECT_EQ(m.find(s), std::string::npos) << s << " in: " << m;
}

}  // namespace
}  // namespace service::keyvane_service::write_test
