// The pass's reactions to user changes, on the test database with the fake
// directory and the in-process pass cloud: what each reaction leaves behind,
// the handlers' mode tests and action choice, the unenrolled console, the
// audit entry of a deletion, ids that name no user, the order of one user's
// reactions on the executor, and what the log never shows.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/service/keyvane_service/keyvane_sync_fixture.h"
#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "lib/format.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::write_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;

// A day (86400 seconds) before kWriteNow. Any non-zero past time would do to make a pass count as
// activated; the insight test further down shows that the epoch and a missing time both count as
// never activated.
constexpr int64_t kReactActivated = kWriteNow - 86400;
constexpr char kReactEmail[] = "ann@example.com";

// The text value of a JSON member, found by its key; "" when absent.
std::string ReactMember(const std::string& json, const std::string& key) {
  // The pattern takes in the value's opening quote, so a number or null under the same key is not
  // matched and gives "".
  const std::string k = "\"" + key + "\":\"";
  auto at = json.find(k);
  if (at == std::string::npos) return "";
  auto end = json.find('"', at + k.size());
  // Traced on {"user_status":"ACTIVE"}: the pattern is 15 characters long and is found at 1, so
  // the value starts at 16, the closing quote is at 22, and the length is 22 - 15 - 1 = 6.
  return json.substr(at + k.size(), end - at - k.size());
}

// Runs a reaction against the fakes and then reads what it left in their recorders. Reading a
// trace also empties it, so a test calls Clear() once its setup is done and reads a trace once per
// step; a second read shows only what came later.
class ReactTest : public KeyvaneWritesTest {
 public:
  // Builds a new service from the fixture's present state, so config, cloud_ and workers_ must be
  // set before the call. The audit log and the devices are the test's own objects, which lets the
  // test read what the service posted to them.
  std::shared_ptr<KeyvaneServiceImpl> MakeReact(bool brellin = false) {
    return MakeWith({.brellin = brellin, .adjust = [this](KeyvaneServiceDeps& d, KeyvaneServiceOptions& o) {
                       d.logsRPC = logsRPC_;
                       d.deviceService = devices_;
                       // The hook reports operation names; the prefix keeps just the reactions, so
                       // Reactions() can be compared whole without other operations mixed in. It
                       // captures the fixture, which must outlive the service's work.
                       o.onCall = [this](std::string_view op) {
                         if (op.starts_with("onUser")) reactions_.Add(std::string(op));
                       };
                     }});
  }

  // One line per request the cloud got: pass, user, the status fields, the
  // reason, the new holder, whether a profile (its name) rode along and the
  // de-duplication flag.
  Strings Requests() {
    // A profile update that sends no status and no reason reads "p1 u1 status= user_status=ACTIVE
    // reason= profile=Ann Lee dedupe". The empty fields stay in the line, so an unexpected value
    // in one of them fails the comparison.
    Strings out;
    for (const auto& r : TakeSent()) {
      std::string line = r.WalletNfcId + " " + r.UserId + " status=" + r.Status + " user_status=" + r.UserStatus +
                         " reason=" + r.Reason;
      // The new holder and the dedupe flag appear just when set, so an expected line without them
      // also asserts that they were not sent.
      if (!r.NewUserId.empty()) line += " new=" + r.NewUserId;
      line += r.UserProfile ? " profile=" + r.UserProfile->Name.value_or("") : " no-profile";
      if (r.EnableDedupe) line += " dedupe";
      out.push_back(line);
    }
    return out;
  }
  // "keyvane_update <pass> user_status=<s>" and "device_notify_change", in order.
  Strings Events() {
    // Items have the form "topic json". For topics other than keyvane_update the body is dropped,
    // so the tests fix that a device notification went out and when, not what it says.
    Strings out;
    for (const auto& item : pub_->seen.Items()) {
      const std::string topic = item.substr(0, item.find(' '));
      if (topic == "keyvane_update")
        out.push_back(topic + " " + ReactMember(item, "unique_id") + " user_status=" + ReactMember(item, "user_status"));
      else
        out.push_back(topic);
    }
    pub_->seen.Clear();
    return out;
  }
  // Copies the names before clearing the recorder, so the next call starts from the reactions that
  // follow.
  Strings Reactions() {
    Strings out = reactions_.Items();
    reactions_.Clear();
    return out;
  }
  // "RESULT reason" of the last audit entry posted.
  std::string LastResult() {
    // Needs an entry to have been posted, since it reads through last.Source. It still answers
    // after logsRPC_->Take(), and the tests rely on that: they take the entries first and ask for
    // the result second.
    const auto& s = *logsRPC_->last.Source;
    return s.Event.Result + (s.Event.Reason.empty() ? "" : " " + s.Event.Reason);
  }
  // The reaction runs on the service's executor, so Drain() is what makes its requests, writes and
  // events complete before the test reads them. It must not be used while a gate holds a write,
  // because the drain would wait for that write.
  void Change(KeyvaneServiceImpl& svc, const std::string& action, const std::string& user) {
    svc.OnKeyvaneUserChange(ctx_, action, user);
    svc.Drain();
  }
  // Sets the address through user_email and leaves the rest to AddUser's defaults, which the tests
  // see as the name "Ann Lee" and the employee number "E-u1".
  void AddAnn(const std::string& status = "ACTIVE") {
    AddUser({.id = "u1", .status = status, .userEmail = kReactEmail});
  }
  // Called after the rows are added and the service is built, so that the traces of the setup are
  // not counted as the reaction's. It leaves logs_ alone; tests that count messages clear it
  // themselves.
  void Clear() {
    TakeSent();
    Events();
    seam_->TakeWrites();
    logsRPC_->Take();
    tovel_.Http().ResetRequests();
    Reactions();
  }

  std::shared_ptr<sync_test::SyncLogs> logsRPC_ = std::make_shared<sync_test::SyncLogs>();
  std::shared_ptr<sync_test::SyncDevices> devices_ = std::make_shared<sync_test::SyncDevices>();
  testing_support::Recorder reactions_;
};

// The unlinked pass of a departed holder with Ann's address: what the
// recovery gives back to her.
const Pass kReactUnlinked = {.id = "p-old",
                             .status = "ACTIVE",
                             .user = "gone",
                             .userStatus = "UNLINK",
                             .name = "Old card",
                             .activated = kReactActivated,
                             .email = kReactEmail};
// The request still names the departed holder as the user and carries Ann as the new one, with her
// profile. The empty user_status in the matching event shows that the UNLINK mark is gone from the
// pass as announced.
const Strings kReactRecovered = {"p-old gone status= user_status= reason=REASSIGN_USER new=u1 profile=Ann Lee"};
const Strings kReactRecoveredEvents = {"keyvane_update p-old user_status=", "device_notify_change"};

// Each case puts one user and one pass in place, sends one action and compares all traces
// together, so an extra request, write or event fails as surely as a missing one. Ann holds no
// pass in the cases that expect kReactRecovered, and recovery finds the unlinked one by her
// address.
TEST_F(ReactTest, WhatEachReactionLeavesBehind) {
  const Pass active = {.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann card", .activated = kReactActivated};
  Pass suspended = active;
  // Suspended because of the holder's deactivation: this is the state in which a reactivation
  // sends status=ACTIVE with a reason. For a pass that is ACTIVE already, the same action sends
  // what a profile update sends.
  suspended.status = "SUSPENDED";
  suspended.userStatus = "DEACTIVATED";
  // Has no activation time, which is why its deletion sends nothing to the cloud and announces
  // nothing, while the audit entry is still posted as SUCCESS.
  const Pass pending = {.id = "p1", .status = "PENDING", .user = "u1", .name = "Ann card"};
  const std::string scopeRemoval = "DELETE /api/v2/user/u1/assignment/access:apple-pass";
  const std::string unlinkEntry =
      "access.wallet_nfc.disable|access.keyvane.disabled.user-deleted|Admin Activity|user:u1:Ann Lee,"
      "wallet_nfc:p1:Ann card";
  struct Case {
    const char* name;
    std::string userStatus;  // the directory's
    Pass pass;
    std::string action;
    Strings cloud;
    // Counts UPDATE statements. Where it is 0 the reaction told the cloud and left the row alone;
    // recovery and deactivation write the row once.
    size_t rowWrites;
    Strings events;
    Strings other;  // audit entries, then scope requests
  } cases[] = {
      {"create", "ACTIVE", kReactUnlinked, "CREATE", kReactRecovered, 1, kReactRecoveredEvents, {}},
      {"profile update, pass found",
       "ACTIVE",
       active,
       "UPDATE",
       {"p1 u1 status= user_status=ACTIVE reason= profile=Ann Lee dedupe"},
       0,
       {"keyvane_update p1 user_status=", "device_notify_change"},
       {}},
      {"profile update, no pass", "ACTIVE", kReactUnlinked, "UPDATE", kReactRecovered, 1, kReactRecoveredEvents, {}},
      {"reactivation, suspended pass",
       "ACTIVE",
       suspended,
       "ACTIVE",
       {"p1 u1 status=ACTIVE user_status=ACTIVE reason=ACTIVE_USER profile=Ann Lee"},
       0,
       {"keyvane_update p1 user_status=ACTIVE", "device_notify_change"},
       {}},
      {"reactivation, other pass",
       "ACTIVE",
       active,
       "ACTIVE",
       {"p1 u1 status= user_status=ACTIVE reason= profile=Ann Lee dedupe"},
       0,
       {"keyvane_update p1 user_status=", "device_notify_change"},
       {}},
      {"reactivation, no pass", "ACTIVE", kReactUnlinked, "ACTIVE", kReactRecovered, 1, kReactRecoveredEvents, {}},
      {"deactivation",
       "DEACTIVATED",
       active,
       "DEACTIVATED",
       {"p1 u1 status=SUSPENDED user_status=DEACTIVATED reason=DEACTIVATE_USER profile=Ann Lee"},
       1,
       {"keyvane_update p1 user_status=DEACTIVATED", "device_notify_change"},
       {scopeRemoval}},
      {"deletion, activated pass",
       "ACTIVE",
       active,
       "DELETE",
       {"p1 u1 status= user_status=UNLINK reason=DELETE_USER no-profile"},
       0,
       {"keyvane_update p1 user_status=", "device_notify_change"},
       {unlinkEntry + " SUCCESS"}},
      {"deletion, other pass", "ACTIVE", pending, "DELETE", {}, 0, {}, {unlinkEntry + " SUCCESS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass of the previous case must go: after "create", for example, p-old belongs to u1, and
    // the next case would find two passes for her.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
    AddAnn(c.userStatus);
    Add({c.pass});
    auto svc = MakeReact();
    Clear();
    Change(*svc, c.action, "u1");
    EXPECT_EQ(Requests(), c.cloud);
    size_t updates = 0;
    // starts_with gives a bool, so an UPDATE adds 1 and other writes add 0.
    for (const auto& w : seam_->TakeWrites()) updates += w.starts_with("UPDATE");
    EXPECT_EQ(updates, c.rowWrites);
    EXPECT_EQ(Events(), c.events);
    Strings other;
    auto entries = logsRPC_->Take();
    // LastResult() describes the last entry alone. That is enough here because no case expects
    // more than one entry.
    for (const auto& e : entries) other.push_back(e + " " + LastResult());
    for (const auto& r : ScopeRequests()) other.push_back(r);
    EXPECT_EQ(other, c.other);
  }
}

// The fields the table above leaves out: what every request carries, and the
// holder's profile (the directory's user_email, not email; the pass's dates).
TEST_F(ReactTest, EveryRequestCarriesTheSharedFieldsAndTheHoldersProfile) {
  // Thirty days after kWriteNow, 30 * 86400 = 2592000 seconds, so the pass has not expired at the
  // time of the test. It must come back as the profile's EndDate.
  constexpr int64_t kExpires = kWriteNow + 30 * 86400;
  // Set before the service is built; the profile's OrganizationName is checked against it below.
  host_->SetHostname(std::string("console-7"));
  struct Case {
    const char* action;
    std::string passStatus, userStatus;
    bool profile;
  } cases[] = {{"UPDATE", "ACTIVE", "ACTIVE", true},
               {"ACTIVE", "SUSPENDED", "ACTIVE", true},
               {"DEACTIVATED", "ACTIVE", "DEACTIVATED", true},
               {"DELETE", "ACTIVE", "ACTIVE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
    // The two addresses differ, so the check on the profile's Email shows which of them was sent.
    AddUser({.id = "u1", .status = c.userStatus, .userEmail = kReactEmail, .email = "ann.private@example.com"});
    Add({{.id = "p1", .status = c.passStatus, .user = "u1", .name = "Ann card", .activated = kReactActivated}});
    // The expiry goes into the row directly after the insert, so the reaction has to read it from
    // the database to be able to send it.
    ASSERT_TRUE(db_->Exec(ctx_, lib::Sprintf("UPDATE user_radidi_keyvane SET expired_at = to_timestamp(%d) "
                                             "WHERE unique_id = 'p1'",
                                             kExpires)));
    auto svc = MakeReact();
    Clear();
    Change(*svc, c.action, "u1");
    auto sent = TakeSent();
    // An assertion rather than an expectation, because sent[0] is read next and an empty list
    // would be read out of bounds.
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0];
    EXPECT_EQ(r.UserId, "u1");
    EXPECT_EQ(r.UserType, "user");
    EXPECT_EQ(r.WalletNfcId, "p1");
    EXPECT_EQ(r.WalletNfcType, "wallet_nfc_apple");
    EXPECT_EQ(r.OpStatus, "update");
    EXPECT_EQ(cloud_->Decrypt(r.AccessInstanceId), "inst-1");  // the client seals it
    EXPECT_EQ(r.PreviousStatus, "");
    EXPECT_EQ(r.WalletNfcKey, "");
    EXPECT_EQ(r.NewUserId, "");
    EXPECT_TRUE(r.Bundles.empty());
    EXPECT_FALSE(r.AdoptByNexil);
    ASSERT_EQ(r.UserProfile.has_value(), c.profile);
    // A deletion sends no profile, so the case ends here; the dereference below needs one to be
    // present.
    if (!c.profile) continue;
    const auto& p = *r.UserProfile;
    // The "-" stands for an absent field, so a failure tells a field that was not sent from one
    // sent empty.
    EXPECT_EQ(p.Name.value_or("-"), "Ann Lee");
    EXPECT_EQ(p.Email.value_or("-"), kReactEmail);
    EXPECT_EQ(p.EmployeeId.value_or("-"), "E-u1");
    EXPECT_EQ(p.OrganizationName.value_or("-"), "console-7");
    // Both dates must be present before they are dereferenced below.
    ASSERT_TRUE(p.StartDate && p.EndDate);
    EXPECT_EQ(p.StartDate->Unix(), kReactActivated);
    EXPECT_EQ(p.EndDate->Unix(), kExpires);
    EXPECT_FALSE(p.Classification);
  }
}

// Calls the three directory handlers in each mode. Outside QX mode the update and the deletion
// stop at a log line, while the creation still reaches its reaction.
TEST_F(ReactTest, HandlersReactOnlyInQXModeButCreationAlways) {
  AddAnn();
  Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .activated = kReactActivated}});
  tovel_bo::User before;
  before.UserId = "u1";
  before.Name = "Ann Lee";
  before.UserStatus = "ACTIVE";
  tovel_bo::User after = before;
  // The name has to change: two equal records would be skipped for having no relevant change, and
  // the test would then say nothing about the mode.
  after.Name = "Ann Smith";
  struct Mode {
    const char* name;
    const char* flag;  // a setup that ends QX mode; none: QX mode
  } modes[] = {{"QX mode", nullptr}, {"pavix setup", "pavix-setup"}, {"vyrne setup", "vyrne-setup"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    // Both flags are written in each round, so the one set in the round before is turned off
    // again. For QX mode m.flag is null and the && stops before the comparison, which makes both
    // flags false.
    for (const char* f : {"pavix-setup", "vyrne-setup"}) ASSERT_FALSE(cfg_->SetBool(ctx_, f, m.flag && std::string_view(f) == m.flag));
    auto svc = MakeReact();
    Clear();
    logs_.Clear();
    EXPECT_FALSE(svc->OnUserCreated(ctx_, after, nullptr));
    EXPECT_FALSE(svc->OnUserUpdated(ctx_, {before, after}, nullptr));
    EXPECT_FALSE(svc->OnUserDeleted(ctx_, after, nullptr));
    svc->Drain();
    if (!m.flag) {
      // The three reactions concern one user, so they run in the order in which the handlers were
      // called.
      EXPECT_EQ(Reactions(), (Strings{"onUserCreate", "onUserProfileUpdate", "onUserDelete"}));
    } else {
      // The creation reaction runs but sends nothing, as the request check below shows: the
      // table's one pass is held by Ann herself, so there is no unlinked pass to give back.
      EXPECT_EQ(Reactions(), (Strings{"onUserCreate"}));
      EXPECT_EQ(logs_.Count("OnUserUpdated, skip in not QXMode"), 1u);
      EXPECT_EQ(logs_.Count("OnUserDeleted, skip in not QXMode"), 1u);
      EXPECT_TRUE(Requests().empty());
    }
  }
}

// The handler takes a before and an after record. The status pair is what picks activation or
// deactivation; otherwise a change in a field the pass carries gives a profile update, and no such
// change gives no reaction.
TEST_F(ReactTest, TheUpdateHandlerChoosesTheAction) {
  // Two records made with the same arguments are equal in the fields checked here, so each case
  // differs just in what it names.
  auto rec = [](std::string status, std::string name = "Ann Lee") {
    tovel_bo::User u;
    u.UserId = "u1";
    u.Name = std::move(name);
    u.UserStatus = std::move(status);
    u.UserEmail = kReactEmail;
    u.EmployeeNumber = "E-u1";
    return u;
  };
  struct Case {
    const char* name;
    std::vector<tovel_bo::User> users;
    Strings reactions;
  };
  std::vector<Case> cases;
  cases.push_back({"ACTIVE to DEACTIVATED", {rec("ACTIVE"), rec("DEACTIVATED")}, {"onUserDeactivated"}});
  cases.push_back({"DEACTIVATED to ACTIVE", {rec("DEACTIVATED"), rec("ACTIVE")}, {"onUserActive"}});
  cases.push_back({"PENDING to ACTIVE", {rec("PENDING"), rec("ACTIVE")}, {"onUserActive"}});
  // The user is deactivated, yet this is not the deactivation reaction: that one is expected for a
  // user who was ACTIVE before. The next test shows what the profile update sends instead.
  cases.push_back({"PENDING to DEACTIVATED", {rec("PENDING"), rec("DEACTIVATED")}, {"onUserProfileUpdate"}});
  cases.push_back({"ACTIVE to ACTIVE, another name", {rec("ACTIVE"), rec("ACTIVE", "Ann Smith")}, {"onUserProfileUpdate"}});
  {
    // Phone and alias are not among the fields that count, so the handler logs the skip and queues
    // nothing.
    auto a = rec("ACTIVE"), b = rec("ACTIVE");
    b.Phone = "555-0100";
    b.Alias = "annie";
    cases.push_back({"other fields only", {a, b}, {}});
  }
  {
    // Email is empty in both records, so the comparison falls to user_email and sees the change.
    auto a = rec("ACTIVE"), b = rec("ACTIVE");
    b.UserEmail = "ann.lee@example.com";
    cases.push_back({"email empty on both sides, user_email differs", {a, b}, {"onUserProfileUpdate"}});
  }
  {
    // Here Email is filled and equal on both sides, and it is the one compared. The different
    // user_email goes unnoticed, unlike in the case above.
    auto a = rec("ACTIVE"), b = rec("ACTIVE");
    a.Email = "same@example.com";
    b.Email = "same@example.com";
    b.UserEmail = "ann.lee@example.com";
    cases.push_back({"email equal, only user_email differs", {a, b}, {}});
  }
  {
    auto a = rec("ACTIVE"), b = rec("ACTIVE");
    b.EmployeeNumber = "E-9";
    cases.push_back({"employee number", {a, b}, {"onUserProfileUpdate"}});
  }
  // Fewer than two records leave nothing to compare: the handler warns and still returns no error.
  cases.push_back({"one record", {rec("ACTIVE")}, {}});
  cases.push_back({"no record", {}, {}});
  AddAnn();
  auto svc = MakeReact();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    logs_.Clear();
    EXPECT_FALSE(svc->OnUserUpdated(ctx_, c.users, nullptr));
    svc->Drain();
    EXPECT_EQ(Reactions(), c.reactions);
    if (c.users.size() < 2) {
      // The comma belongs to the count: the message about no relevant change starts "OnUserUpdated
      // skip", without one, and is not matched.
      EXPECT_EQ(logs_.Count("OnUserUpdated, "), 1u);  // the warning alone
    } else if (c.reactions.empty()) {
      EXPECT_EQ(logs_.Count("OnUserUpdated skip KeyvaneUserChange (UPDATE), no keyvane relevant field change, "
                            "userId=u1"),
                1u);
    }
  }
}

// A profile update sends the directory's present user status but no status for the pass, and it
// writes nothing to the row. The pass therefore stays PENDING here, with an empty user status.
TEST_F(ReactTest, PendingToDeactivatedSendsTheUserStatusWithoutSuspending) {
  AddAnn("DEACTIVATED");
  Add({{.id = "p1", .status = "PENDING", .user = "u1"}});
  auto svc = MakeReact();
  Clear();
  tovel_bo::User before, after;
  before.UserId = after.UserId = "u1";
  // The records carry no name, yet the expected request says "Ann Lee": the profile is read from
  // the directory when the reaction runs, not taken from the event.
  before.UserStatus = "PENDING";
  after.UserStatus = "DEACTIVATED";
  ASSERT_FALSE(svc->OnUserUpdated(ctx_, {before, after}, nullptr));
  svc->Drain();
  EXPECT_EQ(Requests(), (Strings{"p1 u1 status= user_status=DEACTIVATED reason= profile=Ann Lee dedupe"}));
  EXPECT_EQ(Row("p1")->Status.String(), "PENDING");
  EXPECT_EQ(Row("p1")->UserStatus, "");
}

// A pass that was never activated is sent as INACTIVE, where an activated one is sent as
// SUSPENDED. The insight entry records the step from PENDING to INACTIVE, so a pass that is
// INACTIVE already gets none.
TEST_F(ReactTest, DeactivatingANeverActivatedPassSendsInactiveAndRecordsTheInsight) {
  struct Case {
    const char* name;
    std::string status;
    // Zero is a stored time at the epoch and nullopt is no time at all. Both must be treated as
    // never activated.
    std::optional<int64_t> activated;
    Strings cloud;
    Strings entries;
  } cases[] = {
      {"pending, activated at the epoch",
       "PENDING",
       0,
       {"p1 u1 status=INACTIVE user_status=DEACTIVATED reason=DEACTIVATE_USER profile=Ann Lee"},
       {"access.pass.status.pending_to_inactive|access.insights.pass.status.pending_to_inactive|pass_insights|"
        "wallet_nfc:p1:Ann card,user:u1:Ann Lee,from_status::PENDING,to_status::INACTIVE"}},
      {"pending, never activated",
       "PENDING",
       std::nullopt,
       {"p1 u1 status=INACTIVE user_status=DEACTIVATED reason=DEACTIVATE_USER profile=Ann Lee"},
       {"access.pass.status.pending_to_inactive|access.insights.pass.status.pending_to_inactive|pass_insights|"
        "wallet_nfc:p1:Ann card,user:u1:Ann Lee,from_status::PENDING,to_status::INACTIVE"}},
      {"inactive, never activated",
       "INACTIVE",
       std::nullopt,
       {"p1 u1 status=INACTIVE user_status=DEACTIVATED reason=DEACTIVATE_USER profile=Ann Lee"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
    AddAnn("DEACTIVATED");
    Add({{.id = "p1", .status = c.status, .user = "u1", .name = "Ann card", .activated = c.activated}});
    auto svc = MakeReact();
    Clear();
    Change(*svc, "DEACTIVATED", "u1");
    EXPECT_EQ(Requests(), c.cloud);
    EXPECT_EQ(logsRPC_->Take(), c.entries);
    auto row = Row("p1");
    ASSERT_TRUE(row);
    // The row takes the user's status at once, while its own status keeps the value it had before
    // the reaction.
    EXPECT_EQ(row->UserStatus, "DEACTIVATED");
    EXPECT_EQ(row->Status.String(), c.status);  // the status follows with the cloud's list
  }
}

TEST_F(ReactTest, RestActionsDeleteAndPending) {
  // The %s is the holder's name. When the directory no longer knows the user it is empty, giving
  // "user:u1:,wallet_nfc:p1:Ann card".
  const std::string entry =
      "access.wallet_nfc.disable|access.keyvane.disabled.user-deleted|Admin Activity|user:u1:%s,wallet_nfc:p1:Ann card";
  // The second round shows that a deletion does not depend on the directory: the pass is still
  // unlinked and the entry posted when the user is already gone there.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "the directory knows the user" : "the directory forgot the user");
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
    {
      // Ann from the first round would still be known in the second if the store were not emptied.
      // The lock is held for the clearing alone and released at the end of the block.
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      tovel_.Store().users.clear();
    }
    if (known) AddAnn();
    Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann card", .activated = kReactActivated}});
    auto svc = MakeReact();
    Clear();
    Change(*svc, "PENDING", "u1");
    Change(*svc, "NO_SUCH_ACTION", "u1");
    EXPECT_TRUE(Reactions().empty());
    EXPECT_TRUE(Requests().empty());
    // Checks all statements rather than just the writes: these two actions end before they even
    // read the pass.
    EXPECT_TRUE(seam_->TakeStatements().empty());

    Change(*svc, "DELETE", "u1");
    EXPECT_EQ(Requests(), (Strings{"p1 u1 status= user_status=UNLINK reason=DELETE_USER no-profile"}));
    EXPECT_EQ(logsRPC_->Take(), (Strings{lib::Sprintf(entry, known ? "Ann Lee" : "")}));
  }
}

// Each of the four actions that react must stop at one warning. The pass starts SUSPENDED with a
// user status already set, so the last check can show that the row came through all of them
// unchanged.
TEST_F(ReactTest, AnUnenrolledConsoleSendsNothing) {
  ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", ""));
  AddAnn();
  Add({{.id = "p1", .status = "SUSPENDED", .user = "u1", .userStatus = "DEACTIVATED", .name = "Ann card",
        .activated = kReactActivated}});
  auto svc = MakeReact();
  for (const char* action : {"UPDATE", "ACTIVE", "DEACTIVATED", "DELETE"}) {
    SCOPED_TRACE(action);
    Clear();
    logs_.Clear();
    Change(*svc, action, "u1");
    EXPECT_TRUE(Requests().empty());
    // Requests() lists what the fake accepted, so a refused call would not show there. The call
    // count covers attempts as well and proves that none was made.
    EXPECT_EQ(cloud_->Count("UpdateWalletNfc"), 0u);
    EXPECT_TRUE(seam_->TakeWrites().empty());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(logs_.Count("console not enrolled with the pass cloud"), 1u);
  }
  // The deletion's audit entry is still posted.
  EXPECT_EQ(logsRPC_->Take().size(), 1u);
  // Sending nothing for want of enrolment is not a failure in the audit log. Clear() at the start
  // of each round leaves just the entry of the last one, the deletion.
  EXPECT_EQ(LastResult(), "SUCCESS");
  EXPECT_EQ(Row("p1")->UserStatus, "DEACTIVATED");
}

// The entry is posted once the cloud has answered, because its result depends on that answer: a
// refusal gives FAILURE with the cloud's text as the reason, and the change is not announced.
TEST_F(ReactTest, TheDeletionEntryFollowsTheCloudCall) {
  AddAnn();
  Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann card", .activated = kReactActivated}});
  cloud_->Fail("UpdateWalletNfc", lib::NewError("cloud says no"));
  auto svc = MakeReact();
  Clear();
  Change(*svc, "DELETE", "u1");
  EXPECT_EQ(logsRPC_->Take().size(), 1u);
  EXPECT_EQ(LastResult(), "FAILURE cloud says no");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(logs_.Count("UpdateWalletNfc failed:cloud says no"), 1u);
}

// A refused cloud request ends the reaction before any write or
// announcement; a refused row write ends the deactivation before it is
// announced or the scope removed.
TEST_F(ReactTest, AFailureEndsTheReaction) {
  const Pass active = {.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann card", .activated = kReactActivated};
  Pass suspended = active;
  suspended.status = "SUSPENDED";
  struct Case {
    const char* name;
    std::string action, userStatus;
    Pass pass;
    bool cloudFails;  // else the row write fails
    Strings cloud;
  } cases[] = {
      {"profile update, cloud", "UPDATE", "ACTIVE", active, true, {}},
      {"reactivation, cloud", "ACTIVE", "ACTIVE", suspended, true, {}},
      {"deactivation, cloud", "DEACTIVATED", "DEACTIVATED", active, true, {}},
      {"deactivation, row write",
       "DEACTIVATED",
       "DEACTIVATED",
       active,
       false,
       {"p1 u1 status=SUSPENDED user_status=DEACTIVATED reason=DEACTIVATE_USER profile=Ann Lee"}},
  };
  // The function refuses inside the database, so the service meets a real failing write. It does
  // nothing until the row-write case attaches it as a trigger.
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE OR REPLACE FUNCTION react_refuse_update() RETURNS trigger AS $$ BEGIN "
                        "RAISE EXCEPTION 'update refused'; END $$ LANGUAGE plpgsql"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken off before each case so that a trigger left from an earlier one cannot refuse its
    // updates. IF EXISTS lets the first case pass, when there is none yet.
    ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER IF EXISTS react_refuse_update ON user_radidi_keyvane"));
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane"));
    AddAnn(c.userStatus);
    Add({c.pass});
    // A new fake carries no failure over from the case before and starts with an empty list of
    // requests, so the fixture's read position has to go back to 0 with it. Both must happen
    // before MakeReact() hands the cloud to the service.
    cloud_ = std::make_shared<testing_support::FakeIdentityCloudService>();
    sentSeen_ = 0;
    if (c.cloudFails)
      cloud_->Fail("UpdateWalletNfc", lib::NewError("cloud says no"));
    else
      ASSERT_TRUE(db_->Exec(ctx_,
                            "CREATE TRIGGER react_refuse_update BEFORE UPDATE ON user_radidi_keyvane "
                            "FOR EACH ROW EXECUTE FUNCTION react_refuse_update()"));
    auto svc = MakeReact();
    Clear();
    logs_.Clear();
    Change(*svc, c.action, "u1");
    if (c.cloudFails) {
      // The attempt is counted even though it was refused, and it is made once: the reaction does
      // not retry.
      EXPECT_EQ(cloud_->Count("UpdateWalletNfc"), 1u);
      EXPECT_EQ(logs_.Count("UpdateWalletNfc failed:cloud says no"), 1u);
      EXPECT_TRUE(seam_->TakeWrites().empty());
    } else {
      // The cloud is told before the row is written, so this case still expects the request in
      // c.cloud although the write is refused.
      EXPECT_EQ(logs_.Count("UpdateClosByUniqueId failed:"), 1u);
    }
    EXPECT_EQ(Requests(), c.cloud);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(ScopeRequests().empty());
    EXPECT_EQ(Row("p1")->UserStatus, c.pass.userStatus);
  }
  // Leaves the table without the trigger for whatever uses the database next.
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER IF EXISTS react_refuse_update ON user_radidi_keyvane"));
}

TEST_F(ReactTest, ADeletionWithoutAValidUserIdChangesNothing) {
  // An unassigned activated pass: what a filter on an empty holder would find.
  Add({{.id = "free", .status = "ACTIVE", .name = "Free card", .activated = kReactActivated}});
  auto svc = MakeReact();
  // Both ways in are tried for both ids, the directory handler and the direct call. Neither may
  // run a statement, not even a read.
  for (const char* id : {"", "0"}) {
    SCOPED_TRACE(std::string("id \"") + id + "\"");
    Clear();
    tovel_bo::User user;
    user.UserId = id;
    EXPECT_FALSE(svc->OnUserDeleted(ctx_, user, nullptr));
    svc->Drain();
    Change(*svc, "DELETE", id);
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(seam_->TakeStatements().empty());
    EXPECT_TRUE(logsRPC_->Take().empty());
    EXPECT_TRUE(Events().empty());
  }
  EXPECT_EQ(Row("free")->UserStatus, "");
}

TEST_F(ReactTest, OneUsersReactionsRunInArrivalOrderOthersAlongside) {
  testing_support::Watchdog dog("ReactTest ordering", std::chrono::seconds(60));
  // Two workers are needed: one is blocked by Ann's held write and the other must be free for Bo.
  // Set before the service is built.
  workers_ = 2;
  AddAnn("DEACTIVATED");
  AddUser({.id = "u2", .name = "Bo Ek"});
  Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .activated = kReactActivated},
       {.id = "p2", .status = "ACTIVE", .user = "u2", .activated = kReactActivated}});
  auto svc = MakeReact();
  Clear();
  // Ann's deactivation is held at its row write.
  gate_->Arm("UPDATE", "user_radidi_keyvane");
  // Queued directly and not through Change(), whose drain would wait for the write the gate is
  // holding.
  svc->OnKeyvaneUserChange(ctx_, "DEACTIVATED", "u1");
  // The deactivation calls the cloud before it writes the row, so once the write is held its
  // request has been sent and is sure to come first in the list below.
  ASSERT_TRUE(gate_->WaitHeld());
  svc->OnKeyvaneUserChange(ctx_, "UPDATE", "u1");
  svc->OnKeyvaneUserChange(ctx_, "UPDATE", "u2");
  // Bo's update goes through on the other worker; Ann's waits behind her first.
  // A loaded machine may take seconds to get there: the watchdog bounds the wait.
  for (int i = 0; i < 4000 && cloud_->Count("UpdateWalletNfc") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 4000 * 10 ms = 40 seconds, inside the watchdog's 60, so a stuck
  // run fails here with both lists shown. Ann's second request must be missing at this point.
  EXPECT_EQ(Requests(), (Strings{"p1 u1 status=SUSPENDED user_status=DEACTIVATED reason=DEACTIVATE_USER profile=Ann Lee",
                                 "p2 u2 status= user_status=ACTIVE reason= profile=Bo Ek dedupe"}));
  // The gate must open before the drain, which otherwise could not finish.
  gate_->Release();
  svc->Drain();
  EXPECT_EQ(Requests(), (Strings{"p1 u1 status= user_status=DEACTIVATED reason= profile=Ann Lee dedupe"}));
}

// Three users with eight reactions apiece compete for four workers. The order between users is
// left open; within one user the deactivations and updates must alternate exactly as they were
// queued.
TEST_F(ReactTest, ABurstKeepsEachUsersOrder) {
  testing_support::Watchdog dog("ReactTest burst", std::chrono::seconds(60));
  workers_ = 4;
  const Strings users = {"u1", "u2", "u3"};
  std::vector<Pass> rows;
  for (const auto& u : users) {
    AddUser({.id = u, .status = "DEACTIVATED", .name = "Name " + u});
    rows.push_back({.id = "p-" + u, .status = "ACTIVE", .user = u, .activated = kReactActivated});
  }
  Add(rows);
  auto svc = MakeReact();
  Clear();
  constexpr int kPairs = 4;
  for (int i = 0; i < kPairs; ++i)
    for (const auto& u : users) {
      svc->OnKeyvaneUserChange(ctx_, "DEACTIVATED", u);
      svc->OnKeyvaneUserChange(ctx_, "UPDATE", u);
    }
  svc->Drain();
  std::map<std::string, Strings> reasons;
  // Grouped by user because requests of different users may interleave freely. A profile update
  // has no reason, so the word "update" stands in for it.
  for (const auto& r : TakeSent()) reasons[r.UserId].push_back(r.Reason.empty() ? "update" : r.Reason);
  Strings want;
  for (int i = 0; i < kPairs; ++i) {
    want.push_back("DEACTIVATE_USER");
    want.push_back("update");
  }
  for (const auto& u : users) EXPECT_EQ(reasons[u], want) << u;
}

TEST_F(ReactTest, TheLogShowsNoProfileOrToken) {
  AddUser({.id = "u1", .userEmail = kReactEmail, .email = "ann.private@example.com"});
  AddUser({.id = "u2", .userEmail = "bo@example.com", .name = "Bo Ek"});
  data::model::Bundle b = WriteBundle("b1", "ACTIVE");
  // Both passes carry the bundle with this token, so each reaction below handles a row that
  // contains it.
  b.AccessToken = "tok-SECRET-123";
  Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann card", .activated = kReactActivated,
        .bundles = {b}},
       {.id = "p2", .status = "ACTIVE", .user = "u2", .name = "Bo card", .activated = kReactActivated,
        .bundles = {b}},
       kReactUnlinked});
  auto svc = MakeReact();
  tovel_bo::User before, after;
  before.UserId = after.UserId = "u1";
  before.Name = "Ann Lee";
  after.Name = "Ann Smith";
  before.UserStatus = after.UserStatus = "ACTIVE";
  before.UserEmail = after.UserEmail = kReactEmail;
  before.EmployeeNumber = after.EmployeeNumber = "E-u1";
  // The recovery's read of the pass it re-linked fails.
  seam_->RefuseReadAfterNextUpdate();
  EXPECT_FALSE(svc->OnUserCreated(ctx_, after, nullptr));
  EXPECT_FALSE(svc->OnUserUpdated(ctx_, {before, after}, nullptr));
  svc->Drain();
  // Shows that the failing read really happened, so the search at the end covers the message of
  // that error path too.
  EXPECT_EQ(logs_.Count("GetKeyvane failed:read refused by the seam"), 1u);
  Change(*svc, "DEACTIVATED", "u1");
  Change(*svc, "ACTIVE", "u2");
  // A failing cloud write.
  cloud_->Fail("UpdateWalletNfc", lib::NewError("refused for u2"));
  Change(*svc, "DELETE", "u2");
  EXPECT_EQ(LastResult(), "FAILURE refused for u2");
  // Proves that messages are being recorded and that they name users by id; without it, an empty
  // log would pass the search below.
  EXPECT_GT(logs_.Count("onUserDeactivated u1"), 0u);
  // The log is not cleared in this test, so the search covers the successful and the failing
  // reactions alike. Shortened texts such as "ann.private" also catch a value that was logged cut
  // off.
  for (const auto& m : logs_.Messages())
    for (const char* secret : {"Ann Lee", "Ann Smith", "Bo Ek", kReactEmail, "ann.private", "bo@example.com", "E-u1",
                               "E-u2", "tok-SECRET"})
      EXPECT_EQ(m.find(secret), std::string::npos) << secret << " in: " << m;
}

TEST_F(ReactTest, BatchCreationRecoversEachUserOnTheCallersThread) {
  AddAnn();
  Add({kReactUnlinked});
  auto svc = MakeReact();
  Clear();
  tovel_bo::User ann;
  ann.UserId = "u1";
  ann.Name = "Ann Lee";
  ann.UserStatus = "ACTIVE";
  ann.UserEmail = kReactEmail;
  // A batch reacts to creation alone and needs at least one user: this UPDATE and the empty CREATE
  // after it must leave no request.
  svc->OnKeyvaneBatchUserChange(ctx_, "UPDATE", {ann});
  svc->OnKeyvaneBatchUserChange(ctx_, "CREATE", {});
  EXPECT_TRUE(Requests().empty());
  svc->OnKeyvaneBatchUserChange(ctx_, "CREATE", {ann});  // no drain: done on return
  EXPECT_EQ(Requests(), kReactRecovered);
  // Counted over the whole test: neither of the two calls without effect may log this line.
  EXPECT_EQ(logs_.Count("OnKeyvaneBatchUserChange: action=CREATE, count=1"), 1u);
}

}  // namespace
}  // namespace service::keyvane_service::write_test
