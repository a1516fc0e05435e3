// The reconcile of a pushed pass set on the test database: what each push
// writes (the statements recorded by the seam), answers and announces; the
// person check; the stored rows compared as they are; two pushes at once;
// the log lines of a push with failing writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::write_test {
namespace {

using ProvisionTest = KeyvaneWritesTest;
using ProvPushed = kbo::ProvisionKeyvane;
using data::model::Bundle;

// One day (86400 seconds) before the fixture's kWriteNow. The rendered rows show just that an
// activation is present, as " act", not its time.
constexpr int64_t kProvActivated = kWriteNow - 86400;

// Used for stored bundles alone; the pushed bundles of the same case leave the user id out, which
// shows that it does not count as a difference.
Bundle ProvWithUser(Bundle b, std::string user) {
  b.UserId = std::move(user);
  return b;
}

Bundle ProvWithToken(Bundle b, std::string token) {
  b.AccessToken = std::move(token);
  // The hash is derived from the bundle id, so "b1" gives "hash-b1".
  // LogLinesCarryNoTokenNameOrHash searches the log for exactly that text; with another prefix
  // here its search would find nothing whatever was logged.
  b.AccessTokenHash = "hash-" + b.BundleId;
  return b;
}

// The push that matches the stored pass as the fixture stores it.
ProvPushed ProvSame(const Pass& p) {
  ProvPushed out;
  out.UniqueId = p.id;
  out.UserId = p.user;
  out.Status = p.status;
  // A stored pass without a name is pushed with an empty one, and the equal-push case expects the
  // two to match without a write.
  out.CardName = p.name.value_or("");
  out.CardId = "card-" + p.id;
  out.CardType = "EMPLOYEE";
  out.Bundles = p.bundles;
  return out;
}

// The push is taken by value and edited as a copy, so a case spells out just the fields that
// differ from the stored pass.
ProvPushed ProvChanged(ProvPushed p, const std::function<void(ProvPushed&)>& f) {
  f(p);
  return p;
}

// The first word of each statement: "DELETE", "UPDATE", "INSERT".
Strings ProvVerbs(const Strings& statements) {
  Strings out;
  // A statement without a space comes through whole, since find then returns npos and substr runs
  // to the end.
  for (const auto& s : statements) out.push_back(s.substr(0, s.find(' ')));
  return out;
}

// Renders the whole table as sorted strings, so that one comparison checks the rows that should be
// there and the absence of others. It reads the table itself rather than through the service under
// test.
class ProvisionRows {
 public:
  explicit ProvisionRows(lib::pg::DBPtr db) : db_(std::move(db)) {}
  // Every row, marked ones too, by unique id: "p1 ACTIVE u1 act exp cfg=c2 b1=ACTIVE".
  Strings All() const {
    data::query::userAssetKeyvane t(db_.get());
    // Unscoped keeps soft-deleted rows in the result, where they show as " (marked)". An empty
    // expected list therefore means that the rows are really gone, not merely marked.
    auto rows = t.WithContext(lib::Context()).Unscoped().Find();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed read is
    // recorded as a test failure and then yields an empty list.
    EXPECT_TRUE(rows) << rows.error().Text();
    Strings out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      // The user id is appended after its space even when empty. An unassigned pass therefore
      // reads "p1 INACTIVE " with a trailing space, and with bundles it has two: "p2 ACTIVE
      // b1=DISABLED". The expected strings depend on this.
      std::string s = r.UniqueID + " " + r.Status.String() + " " + r.UserId;
      if (r.ActivatedAt) s += " act";
      if (r.ExpiredAt) s += " exp";
      // A configuration with an empty id is rendered like none at all.
      if (r.CardConfig && !r.CardConfig->CardConfigurationId.empty()) s += " cfg=" + r.CardConfig->CardConfigurationId;
      if (!r.Bundles.empty()) s += " " + StatusesOf(r.Bundles.items());
      if (r.DeletedAt) s += " (marked)";
      out.push_back(std::move(s));
    }
    // The query asks for no order, so the lines are sorted here; expected rows must be listed in
    // sorted order too.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  lib::pg::DBPtr db_;
};

// The defaults describe a push that changes nothing: answer false, no rows, no writes, no
// warnings. A case names what departs from that. Designated initialisers must follow the order of
// the fields here, so moving a field breaks the cases.
struct ProvisionCase {
  const char* name;
  std::vector<Pass> stored;
  std::vector<ProvPushed> push;
  // Also decides the announcement: true expects a single "data_changed", false expects none.
  bool answer = false;
  Strings rows;
  Strings writes;       // the verbs of the write statements, in order
  int warnings = 0;     // "provision equal!!!" lines
  std::string warning;  // the text of the first, when set
  std::string sql;      // run on the table after seeding
  // Unique id of the pass whose UPDATE the seam refuses during the push; empty refuses nothing.
  std::string refuseUpdateOf;
};

// Runs every case through the same steps: empty the table, seed it, forget what was recorded so
// far, push, then compare answer, write verbs, rows, announcements and warnings.
TEST_F(ProvisionTest, PushesWriteOnlyWhatDiffers) {
  props_->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(true));
  // "ghost" is left out on purpose: it is the unknown person of the case in which a pushed pass is
  // dropped.
  for (const char* id : {"u1", "u2"}) AddUser({.id = id});
  const Pass p1{.id = "p1"}, p2{.id = "p2", .status = "ACTIVE", .user = "u1"}, p3{.id = "p3"};
  // Both stored bundles carry the user id, and the pass has an activation, so a case can tell an
  // untouched row (" act" kept) from a rewritten one (" act" gone).
  const Pass twoBundles{
      .id = "p1",
      .status = "ACTIVE",
      .user = "u1",
      .name = "Ann's pass",
      .activated = kProvActivated,
      .bundles = {ProvWithUser(WriteBundle("b1", "ACTIVE"), "u1"), ProvWithUser(WriteBundle("b2", "ACTIVE"), "u1")}};
  const Pass activated{.id = "p1",
                       .status = "ACTIVE",
                       .user = "u1",
                       .activated = kProvActivated,
                       .bundles = {WriteBundle("b1", "ACTIVE")}};
  data::model::CardConfig config;
  config.CardConfigurationId = "c2";
  const ProvisionCase cases[] = {
      {.name = "an empty push deletes every pass",
       .stored = {p1, p2},
       .push = {},
       .answer = true,
       .rows = {},
       .writes = {"DELETE", "DELETE"}},
      {.name = "an empty push on an empty table changes nothing", .push = {}, .answer = false},
      {.name = "an equal push runs no write",
       .stored = {p1, p2},
       .push = {ProvSame(p1), ProvSame(p2)},
       .rows = {"p1 INACTIVE ", "p2 ACTIVE u1"}},
      {.name = "bundles in another order and without their user id are equal",
       .stored = {twoBundles},
       .push = {ProvChanged(ProvSame(twoBundles),
                            [](ProvPushed& p) {
                              // Reversed, and without the "u1" set on the stored bundles. Neither
                              // may cause a write, so the row must also keep its activation.
                              p.Bundles = {WriteBundle("b2", "ACTIVE"), WriteBundle("b1", "ACTIVE")};
                            })},
       .rows = {"p1 ACTIVE u1 act b1=ACTIVE b2=ACTIVE"}},
      {.name = "of a bundle id repeated in the push the later bundle counts",
       .stored = {activated},
       .push = {ProvChanged(ProvSame(activated),
                            [](ProvPushed& p) {
                              // The push names b1 twice, first DISABLED and then ACTIVE. With the
                              // later one counting, the set equals the stored b1=ACTIVE and
                              // nothing is written; with the first counting there would be an
                              // UPDATE.
                              p.Bundles = {WriteBundle("b1", "DISABLED"), WriteBundle("b1", "ACTIVE")};
                            })},
       .rows = {"p1 ACTIVE u1 act b1=ACTIVE"}},
      {.name = "a bundle more is a change",
       .stored = {activated},
       .push = {ProvChanged(ProvSame(activated),
                            [](ProvPushed& p) { p.Bundles.push_back(WriteBundle("b2", "ACTIVE")); })},
       .answer = true,
       .rows = {"p1 ACTIVE u1 b1=ACTIVE b2=ACTIVE"},
       .writes = {"UPDATE"}},
      {.name = "a card configuration alone updates without the warning, clearing the activation",
       .stored = {activated},
       .push = {ProvChanged(ProvSame(activated), [&](ProvPushed& p) { p.CardConfig = config; })},
       .answer = true,
       .rows = {"p1 ACTIVE u1 cfg=c2 b1=ACTIVE"},
       .writes = {"UPDATE"}},
      {.name = "a status change updates after a warning of ids and field names",
       .stored = {twoBundles},
       .push = {ProvChanged(ProvSame(twoBundles),
                            [](ProvPushed& p) {
                              // Two fields change at once so that the warning has to list both,
                              // "status, card_name", with neither their old nor their new values.
                              // The update also clears the activation: the expected row has no "
                              // act".
                              p.Status = "SUSPENDED";
                              p.CardName = "Renamed";
                            })},
       .answer = true,
       .rows = {"p1 SUSPENDED u1 b1=ACTIVE b2=ACTIVE"},
       .writes = {"UPDATE"},
       .warnings = 1,
       .warning = "provision equal!!! p1  \n p1 differs in status, card_name"},
      {.name = "a bundle change alone clears activation and expiry",
       .stored = {activated},
       .push = {ProvChanged(ProvSame(activated), [](ProvPushed& p) { p.Bundles = {WriteBundle("b1", "DISABLED")}; })},
       .answer = true,
       .rows = {"p1 ACTIVE u1 b1=DISABLED"},
       .writes = {"UPDATE"},
       .sql = "UPDATE user_radidi_keyvane SET expired_at = now() + interval '30 days'"},
      {.name = "an unknown person's pass is dropped and its stored pass deleted; one without user is kept",
       .stored = {{.id = "p1", .user = "ghost"}, p2},
       .push = {ProvSame({.id = "p1", .user = "ghost"}), ProvSame(p2), ProvSame(p3)},
       .answer = true,
       .rows = {"p2 ACTIVE u1", "p3 INACTIVE "},
       .writes = {"DELETE", "INSERT"}},
      {.name = "a marked row pushed again is created anew",
       .stored = {p1},
       .push = {ProvSame(p1)},
       .answer = true,
       .rows = {"p1 INACTIVE "},
       .writes = {"DELETE", "INSERT"},
       .sql = "UPDATE user_radidi_keyvane SET deleted_at = now()"},
      {.name = "of two pushed passes with one id the later counts",
       .push = {ProvChanged(ProvSame(p1), [](ProvPushed& p) { p.Status = "ACTIVE"; }),
                ProvChanged(ProvSame(p1), [](ProvPushed& p) { p.Status = "PENDING"; })},
       .answer = true,
       .rows = {"p1 PENDING "},
       .writes = {"INSERT"}},
      {.name = "one of three failing updates still answers true",
       .stored = {p1, {.id = "p2"}, p3},
       .push = {ProvChanged(ProvSame(p1), [](ProvPushed& p) { p.Status = "ACTIVE"; }),
                ProvChanged(ProvSame({.id = "p2"}), [](ProvPushed& p) { p.Status = "ACTIVE"; }),
                ProvChanged(ProvSame(p3), [](ProvPushed& p) { p.Status = "ACTIVE"; })},
       .answer = true,
       .rows = {"p1 ACTIVE ", "p2 INACTIVE ", "p3 ACTIVE "},
       .writes = {"UPDATE", "UPDATE", "UPDATE"},
       .warnings = 3,
       .refuseUpdateOf = "p2"},
      {.name = "an unlinked holder's active pass, an expired one and a disabled bundle are equal as stored",
       .stored = {{.id = "p1", .status = "ACTIVE", .user = "u2", .userStatus = "UNLINK"},
                  {.id = "p2", .status = "ACTIVE", .bundles = {WriteBundle("b1", "DISABLED")}},
                  {.id = "p3", .status = "ACTIVE", .user = "u1", .activated = kProvActivated}},
       .push = {ProvSame({.id = "p1", .status = "ACTIVE", .user = "u2", .userStatus = "UNLINK"}),
                ProvSame({.id = "p2", .status = "ACTIVE", .bundles = {WriteBundle("b1", "DISABLED")}}),
                ProvSame({.id = "p3", .status = "ACTIVE", .user = "u1", .activated = kProvActivated})},
       .rows = {"p1 ACTIVE u2", "p2 ACTIVE  b1=DISABLED", "p3 ACTIVE u1 act exp"},
       .sql = "UPDATE user_radidi_keyvane SET expired_at = now() - interval '1 day' WHERE unique_id = 'p3'"},
  };
  // One service serves all cases, so whatever it recorded, published or logged for one case must
  // be cleared before the next push.
  auto svc = MakeWith({.personValidator = true});
  ProvisionRows rows(db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain SQL delete also removes rows marked by an earlier case. It is an ASSERT because
    // leftovers would falsify the rows of every later case.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
    Add(c.stored);
    if (!c.sql.empty()) {
      // Runs after the seeding to set columns that the cases do not set through Pass, such as
      // expired_at and deleted_at.
      ASSERT_TRUE(db_->Exec(ctx_, c.sql));
    }
    // Set after the seeding and just before the push. In the case of three updates p2 is refused,
    // yet p1 and p3 are written and the answer stays true.
    if (!c.refuseUpdateOf.empty()) seam_->RefuseWriteOf("UPDATE", c.refuseUpdateOf);
    // The result is dropped: statements recorded up to here belong to the preparation and must not
    // be counted as writes of the push.
    seam_->TakeStatements();
    pub_->seen.Clear();
    logs_.Clear();

    auto got = svc->ProvisionKeyvaneData(ctx_, c.push);
    // Holds for the case with a refused update as well: a single failing write is no error of the
    // push.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.answer);
    // Compared as a sequence, so the order of the writes is checked too: with an unknown person's
    // pass and a new one, the DELETE comes before the INSERT.
    EXPECT_EQ(ProvVerbs(seam_->TakeWrites()), c.writes);
    EXPECT_EQ(rows.All(), c.rows);
    // One announcement per push, however many rows it wrote: two deletes or three updates still
    // give a single "data_changed".
    EXPECT_EQ(pub_->Topics(), c.answer ? Strings{"data_changed"} : Strings{});
    // Counted exactly, so a case that updates without the warning, such as the card configuration
    // alone, fails if the line appears.
    EXPECT_EQ(logs_.Count("provision equal!!!"), static_cast<size_t>(c.warnings));
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs_.Has(c.warning)) << testing::PrintToString(logs_.Messages());
    }
  }
}

TEST_F(ProvisionTest, ValidatorFailureKeepsThePushAndTheListAsksNoDirectory) {
  props_->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(true));
  // Neither "ghost" nor "u9" is added as a user in this test. If the check treated them as
  // unknown, their stored passes would be deleted, as in the "ghost" case of the table above.
  Add({{.id = "p1", .status = "ACTIVE", .user = "ghost"}, {.id = "p2", .status = "ACTIVE", .user = "u9"}});
  // Every directory read fails: the person check is skipped, and the list of
  // stored passes needs none.
  tovel_.Peer().AnswerError("user_getUserListByUniqueIds", -32000, "directory down");
  // Both the list lookup and the single lookup fail, so the result does not depend on which of
  // them a caller uses.
  tovel_.Peer().AnswerError("user_getUserInfoByUniqueId", -32000, "directory down");
  auto svc = MakeWith({.personValidator = true});
  seam_->TakeStatements();
  auto got = svc->ProvisionKeyvaneData(
      ctx_, {ProvSame({.id = "p1", .status = "ACTIVE", .user = "ghost"}),
             ProvSame({.id = "p2", .status = "ACTIVE", .user = "u9"}), ProvSame({.id = "p3", .user = "u9"})});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  // p1 and p2 equal their stored rows and p3 is new, hence one INSERT. A DELETE here would mean
  // that the failed check was taken for an unknown person.
  EXPECT_EQ(ProvVerbs(seam_->TakeWrites()), Strings{"INSERT"});
  EXPECT_EQ(ProvisionRows(db_).All(), (Strings{"p1 ACTIVE ghost", "p2 ACTIVE u9", "p3 INACTIVE u9"}));
  // Shows that the check was tried and failed; were it simply switched off, the rows would look
  // the same.
  EXPECT_TRUE(logs_.Has("[Keyvane Provision] Person validation service error, skipping validation and continuing"));
}

// The push is empty, which would normally delete every pass. That p1 survives shows that the run
// stopped at the purge.
TEST_F(ProvisionTest, AFailedPurgeOfMarkedRowsAnswersNoChange) {
  Add({{.id = "p1"}});
  auto svc = Make();
  // The first read after this update is the purge's: refused, nothing is
  // reconciled, written or announced.
  seam_->RefuseReadAfterNextUpdate();
  // The update is here to trigger the seam's refusal of the next read; the test does not look at
  // the value it writes.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE user_radidi_keyvane SET card_type = 'EMPLOYEE'"));
  // Drops the UPDATE just made, so that the later TakeWrites shows the push's own writes alone.
  seam_->TakeStatements();
  auto got = svc->ProvisionKeyvaneData(ctx_, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(ProvisionRows(db_).All(), Strings{"p1 INACTIVE "});
  EXPECT_EQ(pub_->Topics(), Strings{});
  EXPECT_TRUE(logs_.Has("clear soft deleted user assets keyvane failed"));
}

// Pushes the same pass twice under different names through one service and searches after each
// push, so a search that still answered from the first name would be caught.
TEST_F(ProvisionTest, TheNameSearchFollowsPushedNames) {
  auto svc = Make();
  auto named = [](std::string name) {
    ProvPushed p = ProvSame({.id = "p1"});
    p.CardName = std::move(name);
    return p;
  };
  // Returns the unique ids of the passes found. A failed search is recorded as a failure and gives
  // an empty list.
  auto found = [&](const std::string& text) {
    auto r = svc->SearchKeyvane(ctx_, text, {});
    EXPECT_TRUE(r) << r.error().Text();
    Strings ids;
    if (r)
      for (const auto& n : *r) ids.push_back(n.UniqueId);
    return ids;
  };
  ASSERT_TRUE(svc->ProvisionKeyvaneData(ctx_, {named("Zed Lobby")}));
  // The search text is lower case while the pushed name is "Zed Lobby", so matching has to ignore
  // case.
  EXPECT_EQ(found("zed"), Strings{"p1"});
  ASSERT_TRUE(svc->ProvisionKeyvaneData(ctx_, {named("Yak Gate")}));
  // After the rename the old word must find nothing; checking just the new one would miss a stale
  // entry.
  EXPECT_EQ(found("zed"), Strings{});
  EXPECT_EQ(found("yak"), Strings{"p1"});
}

// Two pushes of a pass not yet stored: the first is held at its insert. Were
// the runs not serialised, the second would list no pass and insert it too,
// and the table would hold it twice.
TEST_F(ProvisionTest, TwoPushesAtOnceStoreOnePass) {
  // Bounds the test to 30 seconds, since a deadlock between the pushes and the gate would
  // otherwise block in join for good.
  testing_support::Watchdog dog("TwoPushesAtOnceStoreOnePass", std::chrono::seconds(30));
  auto svc = Make();
  const ProvPushed pass = ProvSame({.id = "p1", .status = "ACTIVE"});
  // Armed before the thread starts; later, the insert could slip past the gate.
  gate_->Arm("INSERT", "user_radidi_keyvane");
  // A Result tests true when the call succeeded, and *result is its answer. The threads write
  // these two and the test reads them after the joins, so they need no lock.
  lib::Result<bool> first = false, second = false;
  // Atomic because the test polls it while the second thread may be setting it.
  std::atomic<bool> secondDone{false};
  std::thread a([&] { first = svc->ProvisionKeyvaneData(ctx_, {pass}); });
  // The second push starts once the first is known to be held at its insert, after it has found no
  // stored pass.
  ASSERT_TRUE(gate_->WaitHeld());
  std::thread b([&] {
    second = svc->ProvisionKeyvaneData(ctx_, {pass});
    secondDone = true;
  });
  // Long enough for an unserialised second push to finish.
  for (int i = 0; i < 100 && !secondDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // The loop above waits at most 100 times 3 ms, about 300 ms, and ends early if the second push
  // finishes, which is the failure looked for.
  EXPECT_FALSE(secondDone.load()) << "the second push ran while the first was writing";
  // Must come before the joins: the first push is held by the gate and the second waits for the
  // first.
  gate_->Release();
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*first);
  // By the time it runs the pass is stored as pushed, so the second push finds it equal, answers
  // false and adds no announcement.
  EXPECT_FALSE(*second);
  EXPECT_EQ(ProvisionRows(db_).All(), Strings{"p1 ACTIVE "});
  EXPECT_EQ(pub_->Topics(), Strings{"data_changed"});
}

// Clearing every pass while a push is at its update: the clear waits for the
// push, so the table ends empty. Were it not serialised, the push's create
// would run after the clear and leave a pass behind.
TEST_F(ProvisionTest, ClearingAllPassesWaitsForARunningPush) {
  testing_support::Watchdog dog("ClearingAllPassesWaitsForARunningPush", std::chrono::seconds(30));
  // p1 is stored so that the push has an update to be held at; p2 is not, so its create still lies
  // ahead when the clear is called.
  Add({{.id = "p1"}});
  auto svc = Make();
  gate_->Arm("UPDATE", "user_radidi_keyvane");
  lib::Result<bool> got = false;
  std::thread a([&] {
    got = svc->ProvisionKeyvaneData(
        ctx_,
        {ProvChanged(ProvSame({.id = "p1"}), [](ProvPushed& p) { p.Status = "ACTIVE"; }), ProvSame({.id = "p2"})});
  });
  ASSERT_TRUE(gate_->WaitHeld());
  // An Error tests true when it holds a failure, the reverse of a Result, hence the EXPECT_FALSE
  // below.
  lib::Error cleared;
  std::atomic<bool> clearDone{false};
  // On a thread of its own because the clear is expected to block until the gate is released.
  std::thread b([&] {
    cleared = svc->ClearAllAppleWallet(ctx_);
    clearDone = true;
  });
  // Long enough for an unserialised clear to finish.
  for (int i = 0; i < 100 && !clearDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_FALSE(clearDone.load()) << "the clear ran while the push was writing";
  gate_->Release();
  a.join();
  b.join();
  ASSERT_TRUE(got) << got.error().Text();
  // The push did change rows, so it answers true although the clear then empties the table.
  EXPECT_TRUE(*got);
  EXPECT_FALSE(cleared) << cleared.Text();
  EXPECT_EQ(ProvisionRows(db_).All(), Strings{});
}

// The pass is removed while the push is about to update it: the update
// changes no row, so the push answers no change and announces nothing.
TEST_F(ProvisionTest, OnlyWritesThatChangedARowCount) {
  testing_support::Watchdog dog("OnlyWritesThatChangedARowCount", std::chrono::seconds(30));
  Add({{.id = "p1"}});
  auto svc = Make();
  gate_->Arm("UPDATE", "user_radidi_keyvane");
  // Starts as true, so that the false expected below can only come from the push.
  lib::Result<bool> got = true;
  std::thread a([&] {
    got = svc->ProvisionKeyvaneData(ctx_,
                                    {ProvChanged(ProvSame({.id = "p1"}), [](ProvPushed& p) { p.Status = "ACTIVE"; })});
  });
  ASSERT_TRUE(gate_->WaitHeld());
  // Goes to the database directly, not through the service, so it does not wait for the running
  // push as ClearAllAppleWallet would.
  EXPECT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
  gate_->Release();
  a.join();
  ASSERT_TRUE(got) << got.error().Text();
  // An update that matches no row is a success without a change, not an error.
  EXPECT_FALSE(*got);
  EXPECT_EQ(ProvisionRows(db_).All(), Strings{});
  EXPECT_EQ(pub_->Topics(), Strings{});
}

// The request ends while the push is held at its update, after its delete
// committed: the push answers an error, yet the deletion is announced, so
// siblings do not keep a pass that a later, equal push would never report.
TEST_F(ProvisionTest, APushCutOffAfterACommittedWriteAnnouncesIt) {
  testing_support::Watchdog dog("APushCutOffAfterACommittedWriteAnnouncesIt", std::chrono::seconds(30));
  // The push below leaves p1 out, changes p2 and adds p3, which gives a delete, an update and an
  // insert in that order. The gate stops it between the first and the second.
  Add({{.id = "p1"}, {.id = "p2"}});
  auto svc = Make();
  // A derived context is cancelled, so the fixture's own ctx_ stays usable.
  auto [ctx, cancel] = ctx_.WithCancel();
  gate_->Arm("UPDATE", "user_radidi_keyvane");
  lib::Result<bool> got = true;
  std::thread a([&, c = ctx] {
    got = svc->ProvisionKeyvaneData(
        c, {ProvChanged(ProvSame({.id = "p2"}), [](ProvPushed& p) { p.Status = "ACTIVE"; }), ProvSame({.id = "p3"})});
  });
  ASSERT_TRUE(gate_->WaitHeld());
  // Cancelled while the update is still held, so that it goes on with a context that has already
  // ended.
  cancel();
  gate_->Release();
  a.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(logs_.Has("execute provision failed")) << testing::PrintToString(logs_.Messages());
  // p1 is gone by the committed delete, p2 keeps its old status and p3 was never inserted.
  EXPECT_EQ(ProvisionRows(db_).All(), Strings{"p2 INACTIVE "});
  EXPECT_EQ(pub_->Topics(), Strings{"data_changed"});
}

TEST_F(ProvisionTest, LogLinesCarryNoTokenNameOrHash) {
  // All tokens and names share a prefix and all bundles are b1, so the three search texts at the
  // end cover every value stored or pushed here.
  Add({{.id = "p1",
        .status = "ACTIVE",
        .name = "Secret Name One",
        .bundles = {ProvWithToken(WriteBundle("b1", "ACTIVE"), "tok-SECRET-1")}},
       {.id = "p2",
        .name = "Secret Name Two",
        .bundles = {ProvWithToken(WriteBundle("b1", "ACTIVE"), "tok-SECRET-2")}}});
  auto svc = Make();
  // A status change (the warning), a failing update and a failing insert.
  seam_->RefuseWriteOf("UPDATE", "p2");
  // p3 is not stored, so its push takes the create path and fails there.
  seam_->RefuseInsertOf("p3");
  auto got = svc->ProvisionKeyvaneData(
      ctx_, {ProvChanged(ProvSame({.id = "p1",
                                   .name = "Secret Name One",
                                   .bundles = {ProvWithToken(WriteBundle("b1", "ACTIVE"), "tok-SECRET-1")}}),
                         [](ProvPushed& p) { p.Status = "SUSPENDED"; }),
             ProvChanged(ProvSame({.id = "p2"}),
                         [](ProvPushed& p) {
                           // The name equals the stored one; what differs is the bundle, now
                           // DISABLED, which leads to the update that the seam refuses.
                           p.CardName = "Secret Name Two";
                           p.Bundles = {ProvWithToken(WriteBundle("b1", "DISABLED"), "tok-SECRET-2")};
                         }),
             ProvChanged(ProvSame({.id = "p3"}), [](ProvPushed& p) {
               p.CardName = "Secret Name Three";
               p.Bundles = {ProvWithToken(WriteBundle("b1", "ACTIVE"), "tok-SECRET-3")};
             })});
  ASSERT_TRUE(got) << got.error().Text();
  // The update of p1 went through, so the push answers true despite the two failed writes.
  EXPECT_TRUE(*got);
  // These three lines prove that the warning and both failure paths logged something; without them
  // the search below could pass on an empty log.
  EXPECT_TRUE(logs_.Has("provision equal!!! p1"));
  EXPECT_TRUE(logs_.Has("update unique_id p2 failed"));
  EXPECT_TRUE(logs_.Has("create unique_id p3 failed"));
  for (const auto& line : logs_.Lines()) {
    std::string all = line.message;
    // Structured fields are searched along with the message, since a secret could appear in
    // either.
    for (const auto& f : line.fields) all += " " + f.key + "=" + lib::log::FieldText(f.value);
    for (const char* secret : {"tok-SECRET", "Secret Name", "hash-b1"})
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace service::keyvane_service::write_test
