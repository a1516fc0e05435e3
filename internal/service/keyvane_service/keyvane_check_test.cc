// The periodic pass check on the test database: what it tells the cloud for
// each holder state, what it writes back, its failures, one run at a time,
// the lookup of a user by e-mail address, the organisation-name push and
// what its log lines leave out.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "internal/service/user_service/user_service.h"
#include "testing/http_peer.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::write_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;

// A day before kWriteNow. A pass seeded with it counts as activated, which decides the branch: a
// gone holder's activated pass is unlinked or reassigned, while a pending one without it goes to
// INACTIVE.
constexpr int64_t kCheckActivated = kWriteNow - 86400;

// An activated pass whose holder the directory no longer knows and whose
// address nobody else has: due for an unlink.
Pass CheckUnlinkDue() {
  // The mark is left empty on purpose: the check unlinks when the row is not yet marked and the
  // holder is missing. A test that uses this pass must not add gone1 to the directory.
  return Pass{.id = "p1", .status = "ACTIVE", .user = "gone1", .activated = kCheckActivated, .email = "p1@example.com"};
}

// Turns the feature on, builds the service over the fakes and reads back what they recorded.
// TakeSent empties its record, while publications pile up over the whole test, so a count after a
// second run includes the first.
class PassCheckTest : public KeyvaneWritesTest {
 protected:
  void SetUp() override {
    KeyvaneWritesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it touches members the base may not have set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(cfg_->SetBool(ctx_, "support-keyvane", true));
    props_->Set(wrapper::prop::keys::kSupportKeyvane, "true");
    // The reconcile that opens every run has its own tests; here it finds
    // the cloud unreachable and leaves the rows as seeded.
    cloud_->Fail("FetchAllCards", lib::NewError("cloud list unavailable"));
  }

  // The service with the directory's HTTP side behind the user search.
  // search: the directory's HTTP side the user search asks, when not the fake's.
  std::shared_ptr<KeyvaneServiceImpl> MakeCheck(bool brellin = false, tovel_rpc_service::ITovelAPIPtr search = nullptr) {
    return MakeWith({.brellin = brellin, .search = search ? search : tovelAPI_});
  }

  // The requests of the last run by pass id.
  std::map<std::string, icbo::UpdateKeyvaneRequest> SentById() {
    // Taking the requests empties the record, so this is called once per run. Keying by pass id
    // loses the order of the calls but lets a table case look up its own request.
    std::map<std::string, icbo::UpdateKeyvaneRequest> out;
    for (auto& r : TakeSent()) {
      // The assignment below would silently replace an earlier request for the same pass, so a
      // duplicate is reported here first.
      EXPECT_FALSE(out.contains(r.WalletNfcId)) << "two requests for " << r.WalletNfcId;
      // The move is only a cast until the assignment runs, so the key is read and copied before r
      // is emptied.
      out[r.WalletNfcId] = std::move(r);
    }
    return out;
  }
  // "keyvane_update" publications naming the pass.
  size_t UpdatesOf(const std::string& id) {
    size_t n = 0;
    // The closing quote belongs to the search text: looking for p1 must not count the publications
    // of p10 to p19, which share its prefix.
    for (const auto& s : pub_->seen.Items())
      n += s.starts_with("keyvane_update ") && s.find("\"unique_id\":\"" + id + "\"") != std::string::npos;
    return n;
  }
  bool ScopeRemovedFor(const std::string& user) {
    // The same record also holds the user searches, hence the DELETE prefix. The slashes around
    // the id keep h1 from matching h11.
    for (const auto& r : ScopeRequests())
      if (r.starts_with("DELETE ") && r.find("/user/" + user + "/") != std::string::npos) return true;
    return false;
  }
  bool NoticeFor(const std::string& user) {
    // The quotes around the user id do the same work as in UpdatesOf: h1 must not be found in a
    // notice for h11.
    for (const auto& s : timeline_.Items())
      if (s.starts_with("notice ") && s.find("access_apple_pass_unassigned") != std::string::npos &&
          s.find("\"" + user + "\"") != std::string::npos)
        return true;
    return false;
  }
  size_t Published(const std::string& topic) {
    size_t n = 0;
    for (const auto& t : pub_->Topics()) n += t == topic;
    return n;
  }
};

// The holder states against the pass states, all in one run: the request
// each pass causes and what the run changes locally.
TEST_F(PassCheckTest, DecisionTable) {
  // The fields of a request that differ between cases; those with one value for the whole table
  // are compared in the loop. An empty status is the form an unlink takes, because the check
  // clears Status for it.
  struct Sent {
    std::string status, userStatus, reason, newUser;
    std::string profile;  // the profile's name; "-" for none
  };
  // Filled by position, so a new field goes at the end or every row shifts. Rows that stop early
  // get scopeRemoved false.
  struct Case {
    const char* name;
    Pass pass;
    std::optional<User> holder;     // none: gone from the directory
    std::optional<User> sameEmail;  // another directory user with the pass's address
    // Seeds a further pass for the same-address user, so that the count of passes held reaches 1
    // and the move is refused.
    bool sameEmailHoldsPass = false;
    std::optional<Sent> sent;
    // The row's UserStatus after the run. The check rewrites it just for a new unlink or the
    // removal of an UNLINK mark, so a reactivated pass such as p15 still reads DEACTIVATED.
    std::string markAfter;
    // Expected together with the notice, since both follow an accepted request with status
    // INACTIVE: p1, p2 and p11. The marked p10 is sent as PENDING instead and keeps its scope.
    bool scopeRemoved = false;
  };
  // Has no activation time, so the check takes the branch for passes never activated. The address
  // derives from the pass id, which lets a case name its same-address user without disturbing the
  // others.
  auto pending = [](std::string id, std::string user, std::string mark = "") {
    return Pass{.id = id, .status = "PENDING", .user = user, .userStatus = mark, .email = id + "@example.com"};
  };
  auto activated = [](std::string id, std::string status, std::string user, std::string mark = "") {
    return Pass{.id = id,
                .status = status,
                .user = user,
                .userStatus = mark,
                .activated = kCheckActivated,
                .email = id + "@example.com"};
  };
  auto user = [](std::string id, std::string status, std::string email = "") {
    return User{.id = id, .status = status, .userEmail = email, .name = "Name " + id};
  };
  // Three rows are easy to misread. p6: the move is refused, so the pass is unlinked, yet the
  // request still carries n6 and its profile, because the user was found. p7: removeMark is
  // settled while the holder state is still UNLINK, so the later reassignment leaves the mark in
  // place. p10: a pending pass has no UNLINK holder state, so its mark counts as outdated; the
  // target falls back from INACTIVE to PENDING and the mark goes.
  const Case cases[] = {
      {"gone, pending", pending("p1", "h1"), {}, {}, false,
       Sent{"INACTIVE", "", "UNLINK_USER", "", "-"}, "", true},
      {"gone, pending, a same-address user is not asked", pending("p2", "h2"), {}, user("n2", "ACTIVE", "p2@example.com"),
       false, Sent{"INACTIVE", "", "UNLINK_USER", "", "-"}, "", true},
      {"gone, never activated, not pending", Pass{.id = "p3", .status = "SUSPENDED", .user = "h3"}, {}, {}, false, {},
       ""},
      {"gone, activated, same-address user without pass", activated("p4", "ACTIVE", "h4"), {},
       user("n4", "ACTIVE", "p4@example.com"), false, Sent{"ACTIVE", "ACTIVE", "REASSIGN_USER", "n4", "Name n4"}, ""},
      {"gone, activated, no same-address user", activated("p5", "ACTIVE", "h5"), {}, {}, false,
       Sent{"", "UNLINK", "UNLINK_USER", "", "-"}, "UNLINK"},
      {"gone, activated, same-address user holding a pass", activated("p6", "SUSPENDED", "h6"), {},
       user("n6", "ACTIVE", "p6@example.com"), true, Sent{"", "UNLINK", "UNLINK_USER", "n6", "Name n6"}, "UNLINK"},
      {"gone, activated, marked, same-address user without pass", activated("p7", "ACTIVE", "h7", "UNLINK"), {},
       user("n7", "DEACTIVATED", "p7@example.com"), false,
       Sent{"ACTIVE", "DEACTIVATED", "REASSIGN_USER", "n7", "Name n7"}, "UNLINK"},
      {"gone, activated, marked, no same-address user", activated("p8", "ACTIVE", "h8", "UNLINK"), {}, {}, false, {},
       "UNLINK"},
      {"gone, activated, marked, same-address user holding a pass", activated("p9", "ACTIVE", "h9", "UNLINK"), {},
       user("n9", "ACTIVE", "p9@example.com"), true, {}, "UNLINK"},
      {"gone, pending, marked", pending("p10", "h10", "UNLINK"), {}, {}, false,
       Sent{"PENDING", "", "UNLINK_USER", "", "-"}, ""},
      {"deactivated, pending", pending("p11", "h11"), user("h11", "DEACTIVATED"), {}, false,
       Sent{"INACTIVE", "DEACTIVATED", "DEACTIVATE_USER", "", "Name h11"}, "", true},
      {"deactivated, activated", activated("p12", "ACTIVE", "h12"), user("h12", "DEACTIVATED"), {}, false,
       Sent{"SUSPENDED", "DEACTIVATED", "DEACTIVATE_USER", "", "Name h12"}, ""},
      {"deactivated, activated, already suspended", activated("p13", "SUSPENDED", "h13", "DEACTIVATED"),
       user("h13", "DEACTIVATED"), {}, false, {}, "DEACTIVATED"},
      {"deactivated, activated, marked", activated("p14", "ACTIVE", "h14", "UNLINK"), user("h14", "DEACTIVATED"), {},
       false, Sent{"ACTIVE", "DEACTIVATED", "DEACTIVATE_USER", "", "Name h14"}, ""},
      {"active again, suspended by deactivation", activated("p15", "SUSPENDED", "h15", "DEACTIVATED"),
       user("h15", "ACTIVE"), {}, false, Sent{"ACTIVE", "ACTIVE", "", "", "Name h15"}, "DEACTIVATED"},
      {"active again, suspended but never activated",
       Pass{.id = "p16", .status = "SUSPENDED", .user = "h16", .userStatus = "DEACTIVATED"}, user("h16", "ACTIVE"), {},
       false, {}, "DEACTIVATED"},
      {"active, activated", activated("p17", "ACTIVE", "h17", "ACTIVE"), user("h17", "ACTIVE"), {}, false, {},
       "ACTIVE"},
      {"active, pending", pending("p18", "h18"), user("h18", "ACTIVE"), {}, false, {}, ""},
      {"active, activated, marked", activated("p19", "ACTIVE", "h19", "UNLINK"), user("h19", "ACTIVE"), {}, false,
       Sent{"ACTIVE", "ACTIVE", "", "", "Name h19"}, ""},
      {"active, pending, marked", pending("p20", "h20", "UNLINK"), user("h20", "ACTIVE"), {}, false,
       Sent{"PENDING", "ACTIVE", "", "", "Name h20"}, ""},
      {"another holder state, marked", activated("p21", "ACTIVE", "h21", "UNLINK"), user("h21", "PENDING"), {}, false,
       Sent{"ACTIVE", "", "", "", "Name h21"}, ""},
      {"disabled pass of a gone holder", activated("p22", "DISABLED", "h22"), {}, {}, false, {}, ""},
  };
  std::vector<Pass> rows;
  for (const auto& c : cases) {
    rows.push_back(c.pass);
    // A case without a holder adds nobody, and that absence from the directory is what the check
    // reads as gone.
    if (c.holder) AddUser(*c.holder);
    if (c.sameEmail) {
      AddUser(*c.sameEmail);
      // This extra pass has an active holder and no mark, so it is not due itself; the loop at the
      // end verifies that no request names it.
      if (c.sameEmailHoldsPass) rows.push_back(activated("held-by-" + c.sameEmail->id, "ACTIVE", c.sameEmail->id));
    }
  }
  Add(rows);
  auto svc = MakeCheck();
  svc->CheckPassStatus(ctx_);
  // Drained before the records are read, so that work the run handed on has its effects in them.
  svc->Drain();

  auto sent = SentById();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = c.pass.id;
    auto it = sent.find(id);
    if (!c.sent) {
      EXPECT_EQ(it, sent.end());
    } else if (it == sent.end()) {
      // Reported without ending the case, so the row and the side effects below are still
      // compared.
      ADD_FAILURE() << "no request";
    } else {
      const auto& r = it->second;
      EXPECT_EQ(r.Status, c.sent->status);
      EXPECT_EQ(r.UserStatus, c.sent->userStatus);
      EXPECT_EQ(r.Reason, c.sent->reason);
      EXPECT_EQ(r.NewUserId, c.sent->newUser);
      // The dash tells a request without a profile from one whose profile has no name, which would
      // read as empty.
      EXPECT_EQ(r.UserProfile ? r.UserProfile->Name.value_or("") : "-", c.sent->profile);
      EXPECT_EQ(r.UserId, c.pass.user);
      EXPECT_EQ(r.UserType, "user");
      EXPECT_EQ(r.WalletNfcType, "wallet_nfc_apple");
      EXPECT_EQ(r.OpStatus, "update");
      EXPECT_EQ(cloud_->Decrypt(r.AccessInstanceId), "inst-1");
      // The check fills in neither this field nor the key below, so both must keep their defaults.
      EXPECT_FALSE(r.AdoptByNexil);
      EXPECT_TRUE(r.WalletNfcKey.empty());
      if (r.UserProfile) {
        EXPECT_EQ(r.UserProfile->OrganizationName.value_or(""), "console-1");
        // The start date depends on the pass, not on the holder: the deactivated h12 has one
        // through the activated p12, h11 with the pending p11 has none.
        EXPECT_TRUE(r.UserProfile->StartDate.has_value() == c.pass.activated.has_value());
      }
    }
    auto row = Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->UserStatus, c.markAfter);
    // A reassignment is only asked of the cloud here: p4 is sent with n4 as the new user while its
    // row still names h4.
    EXPECT_EQ(row->UserId, c.pass.user) << "the check never writes holders";
    const bool markChanged = c.markAfter != c.pass.userStatus;
    // Publications follow the mark, not the request: p4 is sent but publishes nothing, while p5
    // goes from no mark to UNLINK and publishes once.
    EXPECT_EQ(UpdatesOf(id), markChanged ? 1u : 0u);
    EXPECT_EQ(ScopeRemovedFor(c.pass.user), c.scopeRemoved);
    EXPECT_EQ(NoticeFor(c.pass.user), c.scopeRemoved);
  }
  // Only the check's own passes, one cloud call each, and one device notice.
  for (const auto& [id, r] : sent) EXPECT_FALSE(id.starts_with("held-by-")) << id;
  // The run notes that it sent something and notifies the devices once after the loop, however
  // many passes were sent.
  EXPECT_EQ(Published("device_notify_change"), 1u);
}

TEST_F(PassCheckTest, UnenrolledConsoleRunsNothing) {
  // The empty id ends the run before the reconcile as well, which is why even the cloud list must
  // not have been fetched.
  ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", ""));
  Add({CheckUnlinkDue()});
  auto svc = MakeCheck();
  svc->CheckPassStatus(ctx_);
  EXPECT_EQ(cloud_->Count("FetchAllCards"), 0u);
  EXPECT_EQ(cloud_->Count("UpdateWalletNfc"), 0u);
  EXPECT_EQ(tovel_.Count("user_getUserListByUniqueIds"), 0u);
  EXPECT_EQ(Row("p1")->UserStatus, "");
}

TEST_F(PassCheckTest, SecondRunAfterUnlinkSendsNothing) {
  Add({CheckUnlinkDue()});
  auto svc = MakeCheck();
  svc->CheckPassStatus(ctx_);
  ASSERT_EQ(TakeSent().size(), 1u);
  ASSERT_EQ(Row("p1")->UserStatus, "UNLINK");
  // The row is now marked, so unlink is false, and the target equals the stored status ACTIVE;
  // with nothing to change, the pass is passed over before a request is built.
  svc->CheckPassStatus(ctx_);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Published("device_notify_change"), 1u) << "the second run sent nothing";
}

TEST_F(PassCheckTest, FailedRequestLeavesTheRowForTheNextRun) {
  Add({CheckUnlinkDue(), Pass{.id = "p2", .status = "PENDING", .user = "gone2"}});
  auto svc = MakeCheck();
  // Stays in force for both passes, until the empty error further down lets the calls succeed
  // again.
  cloud_->Fail("UpdateWalletNfc", lib::NewError("cloud down"));
  svc->CheckPassStatus(ctx_);
  svc->Drain();
  EXPECT_EQ(cloud_->Count("UpdateWalletNfc"), 2u) << "one failure does not stop the others";
  EXPECT_EQ(Row("p1")->UserStatus, "");
  EXPECT_EQ(UpdatesOf("p1"), 0u);
  // The scope may go only once the cloud has accepted INACTIVE; after a refusal the loop moves on
  // before the removal.
  EXPECT_FALSE(ScopeRemovedFor("gone2"));
  EXPECT_EQ(Published("device_notify_change"), 1u) << "requests were sent, if refused";
  EXPECT_TRUE(logs_.Has("UpdateWalletNfc failed:cloud down"));

  cloud_->Fail("UpdateWalletNfc", lib::Error());
  svc->CheckPassStatus(ctx_);
  svc->Drain();
  // The two refused requests must not be on record: SentById would report them as duplicates of
  // the ones sent now.
  auto sent = SentById();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(Row("p1")->UserStatus, "UNLINK");
  EXPECT_TRUE(ScopeRemovedFor("gone2"));
}

TEST_F(PassCheckTest, DirectoryFailureChangesNothing) {
  Add({CheckUnlinkDue(), Pass{.id = "p2", .status = "PENDING", .user = "gone2"}});
  auto svc = MakeCheck();
  // The run has to end here. If it went on with an empty user list, both holders would look gone,
  // p1 would be unlinked and p2 set to INACTIVE.
  tovel_.Peer().AnswerError("user_getUserListByUniqueIds", -32000, "directory down");
  svc->CheckPassStatus(ctx_);
  svc->Drain();
  EXPECT_EQ(cloud_->Count("UpdateWalletNfc"), 0u);
  EXPECT_EQ(Row("p1")->UserStatus, "");
  EXPECT_TRUE(ScopeRequests().empty());
  EXPECT_EQ(Published("device_notify_change"), 0u);
  EXPECT_TRUE(logs_.Has("GetUserListByUniqueIds failed:"));
}

TEST_F(PassCheckTest, CallDuringARunReturnsAtOnce) {
  testing_support::Watchdog dog("CallDuringARunReturnsAtOnce", 30s);
  Add({CheckUnlinkDue()});
  auto svc = MakeCheck();
  // Holds the first run at its read of the pass table, which comes after it has taken the running
  // flag.
  gate_->Arm("SELECT", "user_radidi_keyvane");
  std::thread first([&] { svc->CheckPassStatus(ctx_); });
  // Without this wait the call below could come first and take the flag itself.
  ASSERT_TRUE(gate_->WaitHeld());
  svc->CheckPassStatus(ctx_);  // returns while the first run is held
  EXPECT_TRUE(logs_.Has("CheckPassStatus already running, skipped"));
  gate_->Release();
  first.join();
  EXPECT_EQ(TakeSent().size(), 1u);
  EXPECT_EQ(logs_.Count("CheckPassStatus start"), 1u);
  // The run is over: the next call runs.
  svc->CheckPassStatus(ctx_);
  // The flag is released by a destructor when the run returns, so early returns free it too.
  EXPECT_EQ(logs_.Count("CheckPassStatus start"), 2u);
}

// The lookup by e-mail behind the move of a departed holder's activated
// pass: the search page as the directory answers it, the user taken.
TEST_F(PassCheckTest, SameAddressUserLookup) {
  // Builds the JSON by hand without escaping, so names and addresses in the cases must hold no
  // quotes. The status is fixed to ACTIVE whatever the user says. A length above 1 means something
  // already follows the bracket, so a comma is due.
  auto answer = [](std::vector<User> users) {
    std::string data = "[";
    for (const auto& u : users) {
      if (data.size() > 1) data += ",";
      data += R"({"unique_id":")" + u.id + R"(","full_name":")" + u.name + R"(","status":"ACTIVE","user_email":")" +
              u.userEmail + R"(","email":")" + u.email + R"("})";
    }
    return data + "]";
  };
  struct Case {
    const char* name;
    std::string passEmail;
    // An empty list and no list differ: the first is a successful search without matches, the
    // second a 500 answer. Both end in an unlink.
    std::optional<std::vector<User>> page;  // none: the search fails
    std::string taken;                      // empty: none, the pass is unlinked
    bool searched = true;
  };
  const Case cases[] = {
      {"a name holding the address is not the address", "ann@example.com",
       std::vector<User>{{.id = "decoy", .userEmail = "bob@example.com", .name = "ann@example.com fan"}}, ""},
      {"letter case does not matter, past a first match that differs", "Ann@Example.COM",
       std::vector<User>{{.id = "decoy", .userEmail = "joann@example.com"},
                         {.id = "ann", .userEmail = "ann@example.com"}},
       "ann"},
      {"the directory address when the user address is empty", "ann@example.com",
       std::vector<User>{{.id = "ann", .email = "ANN@example.com"}}, "ann"},
      {"the user address first", "ann@example.com",
       std::vector<User>{{.id = "other", .userEmail = "other@example.com", .email = "ann@example.com"}}, ""},
      {"an empty page", "ann@example.com", std::vector<User>{}, ""},
      {"a failed search", "ann@example.com", std::nullopt, ""},
      {"no address, no search", "", std::vector<User>{{.id = "ann", .userEmail = "ann@example.com"}}, "", false},
  };
  auto svc = MakeCheck();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    // The activation time is needed: a pass never activated is not looked up by address at all.
    Pass p{.id = id, .status = "ACTIVE", .user = "gone-" + id, .activated = kCheckActivated};
    if (!c.passEmail.empty()) p.email = c.passEmail;
    Add({p});
    // Scripts and requests are cleared per case, so an earlier answer cannot serve this one and
    // the search count starts at zero.
    tovel_.Http().ClearScripts();
    tovel_.Http().ResetRequests();
    if (c.page)
      tovel_.Http().Script("GET", "/api/v2/users/search",
                           testing_support::FakeTovelHttp::Envelope(1, "success", answer(*c.page)));
    else
      tovel_.Http().Script("GET", "/api/v2/users/search", testing_support::PeerReply::Json(500, "{}"));
    svc->CheckPassStatus(ctx_);
    auto sent = SentById();
    ASSERT_TRUE(sent.contains(id));
    const auto& r = sent[id];
    EXPECT_EQ(r.NewUserId, c.taken);
    EXPECT_EQ(r.Reason, c.taken.empty() ? "UNLINK_USER" : "REASSIGN_USER");
    auto searches = ScopeRequests();
    // Exactly one: the lookup reads a single page and does not go on to a second when nobody
    // matches.
    EXPECT_EQ(searches.size(), c.searched ? 1u : 0u);
    if (c.searched && !searches.empty()) {
      const auto& target = tovel_.Http().Last().target;
      EXPECT_NE(target.find("page_size=20"), std::string::npos) << target;
      EXPECT_NE(target.find("page_num=1"), std::string::npos) << target;
    }
    if (!c.page) {
      EXPECT_TRUE(logs_.Has("SearchKeyvane fail: "));
    }
    // Reassigned or unlinked, the pass leaves the next case's run alone.
    data::query::userAssetKeyvane t(db_.get());
    // The check skips disabled rows. Left as it was, a reassigned pass would be sent again, since
    // its row is unchanged, and an unlinked one would be searched for again and spoil the next
    // case's count.
    ASSERT_TRUE(t.WithContext(ctx_).Where(t.UniqueID.Eq(id)).UpdateSimple({t.Status.Value(std::string("DISABLED"))}));
  }
}

TEST_F(PassCheckTest, OrganisationNameChangePushesTheSettingsOnce) {
  {
    auto svc = MakeCheck();
    EXPECT_FALSE(svc->CheckOrgNameChange(ctx_));
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 1u) << "the first name after a start";
    EXPECT_FALSE(svc->CheckOrgNameChange(ctx_));
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 1u) << "the same name";
    host_->SetHostname(std::string("console-2"));
    cloud_->Fail("UpdateBillingSetting", lib::NewError("cloud down"));
    EXPECT_TRUE(svc->CheckOrgNameChange(ctx_)) << "the push's error";
    // The name was stored before the push failed, so it now equals the current one and the call
    // returns without an error. The count of 2 below includes the failed attempt.
    EXPECT_FALSE(svc->CheckOrgNameChange(ctx_)) << "a failed push waits for the next change";
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 2u);
    cloud_->Fail("UpdateBillingSetting", lib::Error());
    host_->SetHostname(std::string(""));
    EXPECT_FALSE(svc->CheckOrgNameChange(ctx_));
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 2u) << "an empty name";
  }
  {
    // A restart forgets the name: the same one pushes again.
    auto svc = MakeCheck();
    // The previous block left the host name empty, which would end the call before any comparison.
    host_->SetHostname(std::string("console-2"));
    EXPECT_FALSE(svc->CheckOrgNameChange(ctx_));
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 3u);
  }
  {
    // The hub's information has no organisation.
    auto svc = MakeCheck(true);
    // The host name is still console-2 here, so a push would show that the name was taken from the
    // host instead of the hub.
    cloud_->orgName = "";
    EXPECT_FALSE(svc->CheckOrgNameChange(ctx_));
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 3u);
  }
}

TEST_F(PassCheckTest, UpdateKeyvaneAPIAnswersTheReconcileError) {
  auto svc = MakeCheck();
  auto err = svc->UpdateKeyvaneAPI(ctx_);
  // The error comes from the failing card list of SetUp. CheckPassStatus ignores the same error
  // and carries on with the rows as they are; this call hands it to the caller.
  EXPECT_TRUE(err);
  EXPECT_EQ(cloud_->Count("FetchAllCards"), 1u);
}

// The request lines and the lookup lines name passes and users by id only.
TEST_F(PassCheckTest, LogLinesKeepProfilesAndAddressesOut) {
  AddUser({.id = "h1", .status = "DEACTIVATED", .userEmail = "harriet.holder@example.com", .name = "Harriet Holder"});
  AddUser({.id = "n2", .userEmail = "nora.newcomer@example.com", .name = "Nora Newcomer"});
  // One pass for each kind of line: p1 is suspended and logs a request with a profile, p2 moves to
  // n2 and logs the match, p3 finds nobody and logs the failed lookup.
  Add({
      Pass{.id = "p1", .status = "ACTIVE", .user = "h1", .activated = kCheckActivated,
           .email = "harriet.holder@example.com"},
      Pass{.id = "p2", .status = "ACTIVE", .user = "gone", .activated = kCheckActivated,
           .email = "nora.newcomer@example.com"},
      Pass{.id = "p3", .status = "ACTIVE", .user = "gone3", .activated = kCheckActivated,
           .email = "nobody.known@example.com"},
  });
  auto svc = MakeCheck();
  svc->CheckPassStatus(ctx_);
  svc->Drain();
  ASSERT_EQ(cloud_->Count("UpdateWalletNfc"), 3u);
  // The lines have to exist before their content is searched, or the loop below would pass without
  // having seen them.
  ASSERT_TRUE(logs_.Has("updateWalletNfcRequest: "));
  ASSERT_TRUE(logs_.Has("[CheckPassStatus]an unlinked Keyvane with the same email:"));
  ASSERT_TRUE(logs_.Has("not find the user email keyvane:"));
  for (const auto& line : logs_.Messages()) {
    for (const char* secret : {"harriet.holder@example.com", "nora.newcomer@example.com", "nobody.known@example.com",
                               "Harriet Holder", "Nora Newcomer", "E-h1", "E-n2"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// A search that fails on the way (nothing listens) names the address neither
// in the service's lines nor in the REST client's own lines on stderr.
TEST_F(PassCheckTest, FailedSearchKeepsTheAddressOut) {
  Add({Pass{.id = "p1", .status = "ACTIVE", .user = "gone", .activated = kCheckActivated,
            .email = "harriet.holder@example.com"}});
  std::string dead;
  {
    testing_support::HttpPeer closed;
    // The peer closes at the end of this block and leaves an address where nothing listens, so the
    // search fails at the connection.
    dead = closed.Base();
  }
  auto svc = MakeCheck(false, tovel_rpc_service::NewTovelAPI({.baseURL = dead}));
  ::testing::internal::CaptureStderr();
  svc->CheckPassStatus(ctx_);
  svc->Drain();
  // Taken after the drain, so that late output is captured, and before the assertions.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(logs_.Has("SearchKeyvane fail: ")) << "the search did not fail";
  // Searches for the first name alone, because a URL may encode the at sign and the full address
  // would then not be found.
  EXPECT_EQ(err.find("harriet"), std::string::npos) << err;
  for (const auto& line : logs_.Messages()) EXPECT_EQ(line.find("harriet"), std::string::npos) << line;
}

}  // namespace
}  // namespace service::keyvane_service::write_test
