// Assignment, unassignment and the invitations, on the test database: the
// checks, the cloud request, the row, the follow-up on fake time, two
// assignments at once, the invitation link, the push record and the resend.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/error/error.h"
#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::write_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;

// Runs the assignment calls against seeded rows and then compares three records: the requests the
// cloud fake took, the writes and rows of the test database, and the timeline that lists notices,
// grants, e-mails and pushes in order. Follow-up work runs on a queue, so a test drains the
// service before it reads the timeline, and the invitation also needs the fake clock advanced.
// Fakes and worker count are set before Make, which builds the service from them. A gate at the
// row write holds one assignment open where two have to meet.
constexpr int64_t kActivated = kWriteNow - 86400;

bool HasCode(const lib::Error& err, const char* code) { return pkg::error::CodeIs(code, err); }

using AssignTest = KeyvaneWritesTest;

// The directory client with each scope grant also written to a log.
class LoggedGrants final : public tovel_rpc_service::ITovelAPI {
 public:
  // The recorder is held by reference and must outlive this client; here it is the fixture's
  // timeline.
  LoggedGrants(tovel_rpc_service::ITovelAPIPtr inner, testing_support::Recorder& log)
      : inner_(std::move(inner)), log_(log) {}
  lib::Error AddAccessAssignment(const lib::Context& ctx, const std::string& userId,
                                 const std::vector<std::string>& scopes) override {
    // Logged before the call, so the timeline shows the grant at the moment it is tried, whatever
    // the directory answers.
    log_.Add("grant " + userId);
    return inner_->AddAccessAssignment(ctx, userId, scopes);
  }
  lib::Result<std::optional<model::bo::tovel_bo::InvitationLinkInfo>> GetInvitationLink(
      const std::string& userId) override {
    return inner_->GetInvitationLink(userId);
  }
  lib::Result<model::bo::tovel_bo::DorvikManifest> GetTovelManifest() override { return inner_->GetTovelManifest(); }
  lib::Error RemoveAccessAssignment(const lib::Context& ctx, const std::string& userId,
                                    const std::vector<std::string>& scopes) override {
    return inner_->RemoveAccessAssignment(ctx, userId, scopes);
  }
  lib::Result<std::vector<model::co::user_co::User>> SearchUsers(
      const model::co::user_co::UserSearchParams& params) override {
    return inner_->SearchUsers(params);
  }

 private:
  tovel_rpc_service::ITovelAPIPtr inner_;
  testing_support::Recorder& log_;
};

// A refused assignment must leave nothing behind, so one check after the loop covers all cases: no
// cloud request, no write, no event.
TEST_F(AssignTest, AssignmentRefusals) {
  AddUser({.id = "off", .status = "DEACTIVATED"});
  for (const char* id : {"u1", "u2", "u3", "u4"}) AddUser({.id = id});
  // The rows reach different checks. "activated" is stopped first, since it is not suspended;
  // "taken" names a user and is not unlinked, so the holder check stops it; "pending" has no
  // holder and gets as far as the status check.
  Add({
      {.id = "unlinked-held", .status = "INACTIVE", .user = "u2", .userStatus = "UNLINK"},
      {.id = "disabled-held", .status = "DISABLED", .user = "u3"},
      {.id = "activated", .activated = kActivated},
      {.id = "taken", .status = "INACTIVE", .user = "other"},
      {.id = "pending", .status = "PENDING"},
      {.id = "free"},
  });
  auto svc = Make();
  seam_->TakeWrites();
  struct Case {
    const char* name;
    std::string user, pass;
    const char* code;  // or the plain error's text below
    std::string text;
  } cases[] = {
      {"a deactivated user", "off", "free", pkg::error::CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST,
       "Cannot assign credential to deactivated user"},
      {"a user named by an UNLINK row", "u2", "free", pkg::error::CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED,
       "The user has already been assigned a keyvane"},
      {"a user named by a DISABLED row", "u3", "free", pkg::error::CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED, ""},
      {"a user the directory does not return", "ghost", "free", pkg::error::CODE_NOT_EXIST, "user not found"},
      {"an activated INACTIVE pass", "u1", "activated", nullptr, "activated keyvane cannot be reassigned"},
      {"a pass held by another user", "u1", "taken", nullptr, "this card have bean assigned"},
      {"a pass neither INACTIVE nor SUSPENDED", "u1", "pending", nullptr, "must assign to an inactive card"},
      {"an unknown pass", "u1", "nope", nullptr, "record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc->AssignKeyvane(ctx_, c.user, c.pass);
    ASSERT_FALSE(got);
    if (c.code) {
      EXPECT_TRUE(HasCode(got.error(), c.code)) << got.error().Text();
    }
    if (!c.text.empty()) {
      EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(pub_->Topics(), Strings{});
}

// Covers the three kinds of pass that may be given out: a free one, a suspended one without holder
// and an unlinked one that still names a user.
TEST_F(AssignTest, AssignmentSendsTheRequestAndStoresThePendingPass) {
  // The two addresses differ so that a mix-up would show: the cloud profile and the row must carry
  // userEmail, not email.
  AddUser({.id = "u1", .userEmail = "ann@corp.example", .email = "ann.lee@mail.example"});
  AddUser({.id = "u2"});
  AddUser({.id = "u3"});
  Add({
      {.id = "free", .email = "old@corp.example"},
      {.id = "suspended", .status = "SUSPENDED", .activated = kActivated},
      {.id = "unlinked", .user = "gone", .userStatus = "UNLINK"},
  });
  // Each setting holds its own name in its value, so a key read into the wrong member would show
  // after decryption.
  for (const char* key : {"apple_nfc_secure_key_00", "apple_nfc_secure_key_01", "apple_nfc_express_key_00",
                          "apple_nfc_express_key_01"})
    ASSERT_FALSE(cfg_->SetString(ctx_, key, std::string("value-of-") + key));
  auto svc = Make();

  auto got = svc->AssignKeyvane(ctx_, "u1", "free");
  ASSERT_TRUE(got) << got.error().Text();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.UserId, "u1");
  EXPECT_EQ(r.NewUserId, "");
  EXPECT_EQ(r.UserType, "user");
  EXPECT_EQ(r.WalletNfcId, "free");
  EXPECT_EQ(r.WalletNfcType, "wallet_nfc_apple");
  EXPECT_FALSE(r.AdoptByNexil);
  EXPECT_EQ(r.UserStatus, "ACTIVE");
  EXPECT_EQ(r.Status, "");
  EXPECT_EQ(r.PreviousStatus, "");
  // AssignKeyvane sets neither Reason nor OpStatus for a pass without former holder, so these
  // values are the ones a plain assignment ends up with.
  EXPECT_EQ(r.Reason, "ASSIGN_USER");
  EXPECT_EQ(r.OpStatus, "provision");
  EXPECT_TRUE(r.Bundles.empty());
  ASSERT_TRUE(r.UserProfile);
  EXPECT_EQ(r.UserProfile->Name, "Ann Lee");
  EXPECT_EQ(r.UserProfile->Email, "ann@corp.example");
  EXPECT_FALSE(r.UserProfile->StartDate);
  EXPECT_FALSE(r.UserProfile->EndDate);
  EXPECT_EQ(r.UserProfile->EmployeeId, "E-u1");
  EXPECT_EQ(r.UserProfile->OrganizationName, "console-1");
  EXPECT_FALSE(r.UserProfile->Classification);
  // The request carries the key set sealed, so it is opened with the same properties the service
  // sealed it with.
  auto keys = pkg::crypto::DecryptWalletNfcKey(r.WalletNfcKey, props_.get());
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->AppleNfcSecureKey00, "value-of-apple_nfc_secure_key_00");
  EXPECT_EQ(keys->AppleNfcExpressKey01, "value-of-apple_nfc_express_key_01");
  auto row = Row("free");
  EXPECT_EQ(row->UserId, "u1");
  EXPECT_EQ(row->Status.String(), "PENDING");
  EXPECT_EQ(row->UserEmail.String(), "ann@corp.example");
  // The answer keeps the address the row had when it was read.
  EXPECT_EQ(got->UserEmail, "old@corp.example");
  EXPECT_EQ(got->Status, "PENDING");
  EXPECT_TRUE(got->ButtonSettings.SupportUnassigned);
  EXPECT_EQ(pub_->Topics(), (Strings{"keyvane_update", "device_notify_change"}));

  // A suspended pass without holder, though activated.
  auto suspended = svc->AssignKeyvane(ctx_, "u2", "suspended");
  ASSERT_TRUE(suspended) << suspended.error().Text();
  // The activated pass gets through because it is suspended, and with no holder or unlink mark it
  // counts as a plain assignment.
  EXPECT_EQ(TakeSent().at(0).Reason, "ASSIGN_USER");

  // An unlinked pass goes over from its former holder.
  auto unlinked = svc->AssignKeyvane(ctx_, "u3", "unlinked");
  ASSERT_TRUE(unlinked) << unlinked.error().Text();
  auto re = TakeSent();
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0].UserId, "gone");
  EXPECT_EQ(re[0].NewUserId, "u3");
  EXPECT_EQ(re[0].Reason, "REASSIGN_USER");
  EXPECT_EQ(re[0].OpStatus, "update");
  EXPECT_EQ(Row("unlinked")->UserStatus, "UNLINK");  // until the cloud's list says otherwise
  EXPECT_EQ(Row("unlinked")->UserId, "u3");
}

// u5 asks for "asked", but "kept" stores the same address under a user not added to the directory,
// so "kept" is given out although it is ACTIVE and activated.
TEST_F(AssignTest, AnEmailMatchTakesOverTheDepartedHoldersPass) {
  AddUser({.id = "u5", .userEmail = "ann@corp.example"});
  Add({
      {.id = "kept", .status = "ACTIVE", .user = "departed", .activated = kActivated, .email = "ann@corp.example"},
      {.id = "asked"},
  });
  auto svc = Make();
  auto got = svc->AssignKeyvane(ctx_, "u5", "asked");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->UniqueId, "kept");
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].WalletNfcId, "kept");
  EXPECT_EQ(sent[0].UserId, "departed");
  EXPECT_EQ(sent[0].NewUserId, "u5");
  EXPECT_EQ(sent[0].Reason, "REASSIGN_USER");
  EXPECT_EQ(Row("kept")->UserId, "u5");
  EXPECT_EQ(Row("asked")->UserId, "");
}

TEST_F(AssignTest, TheFollowUpRunsInOrderOnTheClock) {
  AddUser({.id = "u1", .userEmail = "ann@corp.example", .email = "ann.lee@mail.example"});
  Add({{.id = "free"}});
  // Two workers, as in service: the order must not rest on a single queue.
  workers_ = 2;
  // Wrapped before Make, because the service works with the client it is built with. Notices and
  // grants then share one timeline, which is what makes their order visible.
  tovelAPI_ = std::make_shared<LoggedGrants>(tovelAPI_, timeline_);
  auto svc = Make();
  ASSERT_TRUE(svc->AssignKeyvane(ctx_, "u1", "free"));
  // Runs the queued step only; the invitation is still waiting on the fake clock.
  svc->Drain();
  auto items = timeline_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rfind("notice ", 0), 0u) << items[0];
  EXPECT_NE(items[0].find(R"("reason":"access_apple_pass_assigned")"), std::string::npos) << items[0];
  EXPECT_EQ(items[1], "grant u1");
  EXPECT_EQ(ScopeRequests(), (Strings{"POST /api/v2/user/u1/assignments/append"}));
  // One millisecond short of the five seconds, so the invitation must not be out yet; the next
  // step reaches 5000 ms exactly.
  timers_->Advance(4999ms);
  svc->Drain();
  EXPECT_EQ(timeline_.Items().size(), 2u);
  timers_->Advance(1ms);
  // The timer only queues the sending, so without a drain the timeline might show nothing yet.
  svc->Drain();
  items = timeline_.Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].rfind("email ", 0), 0u);
  EXPECT_NE(items[2].find(R"("email":"ann.lee@mail.example")"), std::string::npos) << items[2];
  EXPECT_NE(items[2].find(R"("FirstName":"Ann")"), std::string::npos) << items[2];
  EXPECT_EQ(items[3].rfind("push ", 0), 0u);
  EXPECT_NE(items[3].find(R"("user_ids":["u1"])"), std::string::npos) << items[3];
}

TEST_F(AssignTest, Unassignment) {
  AddUser({.id = "u1"});
  // "activated" is PENDING, so it passes the status check and is stopped by the activation check
  // behind it. "pending" has bundles in two different states to show that both are switched off.
  Add({
      {.id = "active", .status = "ACTIVE", .user = "u1"},
      {.id = "activated", .status = "PENDING", .user = "u1", .activated = kActivated},
      {.id = "pending", .status = "PENDING", .user = "u1", .email = "ann@corp.example",
       .bundles = {WriteBundle("b1", "ACTIVE"), WriteBundle("b2", "SUSPENDED")}},
      {.id = "reread", .status = "PENDING", .user = "u1"},
  });
  auto svc = Make();
  struct Refusal {
    const char* pass;
    const char* text;
  } refusals[] = {{"active", "Only pending pass are allowed to be unassigned"},
                  {"activated", "activated keyvane cannot be unassigned"}};
  for (const auto& c : refusals) {
    auto got = svc->UnassignKeyvane(ctx_, c.pass);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
  }
  EXPECT_TRUE(TakeSent().empty());

  auto got = svc->UnassignKeyvane(ctx_, "pending");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, "INACTIVE");
  EXPECT_EQ(got->UserId, "");
  // The answer lists no bundles although the row keeps both, now DISABLED.
  EXPECT_TRUE(got->Bundles.empty());
  auto row = Row("pending");
  EXPECT_EQ(row->Status.String(), "INACTIVE");
  EXPECT_EQ(row->UserId, "");
  EXPECT_EQ(StatusesOf(row->Bundles.items()), "b1=DISABLED b2=DISABLED");
  // The stored address outlives the holder, because the update does not touch it.
  EXPECT_EQ(row->UserEmail.String(), "ann@corp.example");
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The cloud is told whom the pass is taken from, even though the row no longer names that user.
  EXPECT_EQ(sent[0].UserId, "u1");
  EXPECT_EQ(sent[0].Status, "INACTIVE");
  EXPECT_EQ(sent[0].Reason, "UNASSIGN_USER");
  ASSERT_TRUE(sent[0].UserProfile);
  // Present but blank: the request must carry an empty profile, not leave it out.
  EXPECT_EQ(*sent[0].UserProfile, icbo::UserProfile{});
  svc->Drain();
  EXPECT_EQ(ScopeRequests(), (Strings{"DELETE /api/v2/user/u1/assignment/access:apple-pass"}));
  EXPECT_NE(timeline_.Items().at(0).find("access_apple_pass_unassigned"), std::string::npos);

  // The change is done when the re-read fails: success with what was written.
  seam_->RefuseReadAfterNextUpdate();
  // The read is refused only after the update, so the service's first read of the pass still works
  // and GetKeyvane is the one that fails.
  auto reread = svc->UnassignKeyvane(ctx_, "reread");
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(reread->UniqueId, "reread");
  EXPECT_EQ(reread->Status, "INACTIVE");
  EXPECT_EQ(logs_.Count("GetKeyvane failed:read refused by the seam"), 1u);
  EXPECT_EQ(Row("reread")->Status.String(), "INACTIVE");
}

// The second writer runs while the first is held at its row write; the
// assignment lock parks it until the first has written.
TEST_F(AssignTest, ConcurrentAssignmentsGiveOnePassOneHolder) {
  testing_support::Watchdog dog("ConcurrentAssignmentsGiveOnePassOneHolder", 60s);
  for (const char* id : {"u1", "u2", "u3"}) AddUser({.id = id});
  Add({{.id = "p1"}, {.id = "p2"}, {.id = "p3"}});
  auto svc = Make();
  struct Race {
    const char* name;
    std::string firstUser, firstPass, secondUser, secondPass, secondError;
  } races[] = {{"one pass, two users", "u1", "p1", "u2", "p1", "this card have bean assigned"},
               {"two free passes, one user", "u3", "p2", "u3", "p3", "The user has already been assigned a keyvane"}};
  for (const auto& c : races) {
    SCOPED_TRACE(c.name);
    // Stops the first assignment at its UPDATE, when it has passed all checks and still holds the
    // assignment lock.
    gate_->Arm("UPDATE", "user_radidi_keyvane");
    // Both start as failures, so a thread that never ran cannot pass for a success.
    lib::Result<kbo::WalletNfc> a = lib::Fail(lib::NewError("not run")), b = a;
    std::atomic<bool> secondDone{false};
    std::thread first([&] { a = svc->AssignKeyvane(ctx_, c.firstUser, c.firstPass); });
    // The second thread may start only now; earlier, either of them could reach the lock first.
    ASSERT_TRUE(gate_->WaitHeld());
    std::thread second([&] {
      b = svc->AssignKeyvane(ctx_, c.secondUser, c.secondPass);
      secondDone = true;
    });
    // Gives the second call up to 250 times 2 ms, half a second, to get past the lock wrongly; the
    // loop ends early if that happens.
    for (int i = 0; i < 250 && !secondDone; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(secondDone.load()) << "the second assignment passed its checks while the first was unwritten";
    gate_->Release();
    first.join();
    second.join();
    EXPECT_TRUE(a) << a.error().Text();
    ASSERT_FALSE(b);
    // Once released, the second call reads what the first wrote. In the first race p1 is PENDING
    // and names u1, so the holder check refuses it; in the second the count for u3 is 1, so p3 is
    // never looked at.
    EXPECT_NE(b.error().Text().find(c.secondError), std::string::npos) << b.error().Text();
  }
  EXPECT_EQ(Row("p1")->UserId, "u1");
  EXPECT_EQ(Row("p2")->UserId, "u3");
  EXPECT_EQ(Row("p3")->UserId, "");
}

// ---- invitations

TEST_F(AssignTest, InvitationLinks) {
  auto svc = Make();
  // A link that cannot be parsed comes back unchanged. Otherwise desktop is dropped, src and uid
  // are added behind values already there, and the query is written anew with its names sorted:
  // desktop=1&desktop=2&code=7 becomes code=7&src=kv&uid=u1.
  struct Case {
    const char* name;
    std::string link, user, want;
  } cases[] = {
      {"not a URL", "://no-scheme", "u1", "://no-scheme"},
      {"a bad escape", "https://app.example/%zz?a=1", "u1", "https://app.example/%zz?a=1"},
      {"desktop goes with all its values", "https://app.example/i?desktop=1&desktop=2&code=7", "u1",
       "https://app.example/i?code=7&src=kv&uid=u1"},
      {"an existing uid keeps its value first", "https://app.example/i?uid=old#top", "u1",
       "https://app.example/i?src=kv&uid=old&uid=u1#top"},
      {"src added after the existing one, names sorted", "https://app.example/i?src=web&b=2&a=1", "u1",
       "https://app.example/i?a=1&b=2&src=web&src=kv&uid=u1"},
      {"a space is written +", "https://app.example/i?n=a%20b&m=c+d", "u 1",
       "https://app.example/i?m=c+d&n=a+b&src=kv&uid=u+1"},
      {"no query", "https://app.example/i", "u1", "https://app.example/i?src=kv&uid=u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc->alterInvitationLink(c.link, c.user), c.want);
  }
  // The two links that cannot be parsed are the ones logged; a link without a query is no failure.
  EXPECT_EQ(logs_.Count("Parse invitationLink failed:"), 2u);
}

TEST_F(AssignTest, PushRecordPerMode) {
  {
    auto svc = Make();
    ASSERT_FALSE(svc->pushApplePassAssignNotification(ctx_, {"u1", "u2"}));
    // mac_hash: SHA-256 of "SN-42", the serial upper-cased.
    EXPECT_EQ(timeline_.Items().at(0),
              R"(push {"event_type":"door_access.apple_pass","event_params":null,"user_ids":["u1","u2"],)"
              R"("mac_hash":"5e23e66fe3a898644ee443a29204fafe7426b716b2eb8ba38d624c6adae0334f",)"
              R"("title":"Activate Your Keyvane","body":"You have been assigned a Keyvane.",)"
              R"("click_action":"assign","source":"access"})");
  }
  auto svc = Make(/*brellin=*/true);
  ASSERT_FALSE(svc->pushApplePassAssignNotification(ctx_, {"u1"}));
  // The timeline runs on from the first service, so this push is entry 1.
  const std::string brellin = timeline_.Items().at(1);
  EXPECT_NE(brellin.find(R"("event_type":"door_access.apple_pass")"), std::string::npos) << brellin;
  EXPECT_NE(brellin.find(R"("attributes":{"click_action":"assign","collapse_key":"","payload":""})"),
            std::string::npos)
      << brellin;
  EXPECT_NE(brellin.find(R"("content_available":false)"), std::string::npos) << brellin;
  EXPECT_NE(brellin.find(R"("title":"Activate Your Keyvane")"), std::string::npos) << brellin;
  // In this mode the texts sit in nested members, and the plain ones used by the other mode stay
  // empty.
  EXPECT_NE(brellin.find(R"("mac_hash":"","title":"","body":"","click_action":"","source":"")"), std::string::npos)
      << brellin;
}

spec::models::SendKeyvaneInvitationRequest Resend(std::string user, std::string pass, std::string email) {
  spec::models::SendKeyvaneInvitationRequest r;
  r.UserID = std::move(user);
  r.KeyvaneID = std::move(pass);
  r.Email = std::move(email);
  return r;
}

TEST_F(AssignTest, Resend) {
  AddUser({.id = "u1", .email = "dir@mail.example"});
  // "theirs" exists but names u2, which tells a pass of someone else from one that does not exist.
  Add({{.id = "mine", .status = "PENDING", .user = "u1"}, {.id = "theirs", .status = "PENDING", .user = "u2"}});
  auto svc = Make();
  auto other = svc->SendKeyvaneInvitation(ctx_, Resend("u1", "theirs", "ann@corp.example"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other.Text(), "user has not assigned the related keyvane");
  auto missing = svc->SendKeyvaneInvitation(ctx_, Resend("u1", "nope", "ann@corp.example"));
  EXPECT_TRUE(HasCode(missing, pkg::error::CODE_NOT_EXIST));
  EXPECT_TRUE(timeline_.Items().empty());

  identity_->link.Link = "";
  auto empty = svc->SendKeyvaneInvitation(ctx_, Resend("u1", "mine", "ann@corp.example"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Text(), "empty invitationLink");
  // The host name is not asked for, so the empty link is caught before the e-mail is put together.
  EXPECT_EQ(host_->Calls("GetHostname"), 0);

  // desktop=1 must be gone from the link in the e-mail, which shows that a resend rewrites the
  // link as in InvitationLinks.
  identity_->link = {"inv-1", "https://app.example/i?desktop=1", "hash", ""};
  ASSERT_FALSE(svc->SendKeyvaneInvitation(ctx_, Resend("u1", "mine", "ann@corp.example")));
  svc->Drain();
  auto items = timeline_.Items();
  ASSERT_EQ(items.size(), 2u);
  // To the request's address; without a code, no VerificationCode.
  EXPECT_EQ(items[0],
            R"(email {"email":"ann@corp.example","template":"activate_keyvane","args":{"ActivateLink":)"
            R"("https://app.example/i?src=kv&uid=u1","FirstName":"Ann","SiteName":"console-1"}})");
  EXPECT_EQ(items[1].rfind("push ", 0), 0u);

  identity_->link.Code = "824193";
  model::bo::tovel_bo::User hubUser;
  hubUser.UserId = "u1";
  hubUser.FirstName = "Ann";
  hubUser.UserStatus = "ACTIVE";
  brellin_->user = hubUser;
  brellin_->users = {brellin_->user};
  auto hub = Make(/*brellin=*/true);
  ASSERT_FALSE(hub->SendKeyvaneInvitation(ctx_, Resend("u1", "mine", "ann@corp.example")));
  hub->Drain();
  items = timeline_.Items();
  ASSERT_EQ(items.size(), 3u);  // the e-mail, and no push
  EXPECT_NE(items[2].find(R"("VerificationCode":"824193")"), std::string::npos) << items[2];
}

// Addresses, profiles and key sets stay out of the log, also on failures.
TEST_F(AssignTest, LogsHoldNoAddressProfileOrKeys) {
  AddUser({.id = "u1", .userEmail = "ann@corp.example", .email = "ann.lee@mail.example"});
  AddUser({.id = "u2", .userEmail = "bob@corp.example", .name = "Bob Ray"});
  Add({{.id = "kept", .status = "ACTIVE", .user = "departed", .activated = kActivated, .email = "ann@corp.example"},
       {.id = "free"}});
  ASSERT_FALSE(cfg_->SetString(ctx_, "apple_nfc_secure_key_00", "S3CRETKEY00"));
  auto svc = Make();
  cloud_->Fail("ActivateWalletNfc", lib::NewError("cloud down"));
  // The cloud fails before the row is written, so "free" can still be assigned to u2 further down.
  ASSERT_FALSE(svc->AssignKeyvane(ctx_, "u2", "free"));
  // An empty error means success and lifts the failure set above.
  cloud_->Fail("ActivateWalletNfc", lib::Error());
  ASSERT_TRUE(svc->AssignKeyvane(ctx_, "u1", "free"));  // takes over "kept" by its address
  ASSERT_TRUE(svc->AssignKeyvane(ctx_, "u2", "free"));
  timers_->Advance(5s);
  svc->Drain();
  // Still PENDING and never activated, so it may be taken back, and the update request gets
  // logged.
  ASSERT_TRUE(svc->UnassignKeyvane(ctx_, "free"));
  ASSERT_FALSE(svc->SendKeyvaneInvitation(ctx_, Resend("u1", "kept", "ann@corp.example")));
  svc->Drain();
  // These lines prove that the paths that handle private data did log; without them the search
  // below could pass on an empty log.
  EXPECT_TRUE(logs_.Has("UnAssignWalletNfc updateWalletNfcRequest: "));
  EXPECT_TRUE(logs_.Has("ActivateWalletNfc fail: cloud down"));
  EXPECT_TRUE(logs_.Has("[SendKeyvaneInvitation] Successfully sent invitation email to user: u1"));
  Strings secrets = {"ann@corp.example", "ann.lee@mail.example", "bob@corp.example", "user_profile", "Ann Lee",
                     "Bob Ray", "S3CRETKEY00"};
  // The sealed key sets count as secrets as well and are collected from the requests the cloud
  // got.
  for (const auto& r : cloud_->Sent())
    if (!r.WalletNfcKey.empty()) secrets.push_back(r.WalletNfcKey);
  // Seven strings are listed above, so more than seven means that at least one sealed key set was
  // added.
  ASSERT_GT(secrets.size(), 7u);
  for (const auto& m : logs_.Messages())
    for (const auto& s : secrets) EXPECT_EQ(m.find(s), std::string::npos) << s << " in: " << m;
}

}  // namespace
}  // namespace service::keyvane_service::write_test
