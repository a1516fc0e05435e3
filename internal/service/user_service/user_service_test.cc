// The person directory of both modes over in-test fakes of the hub, the user
// directory (JSON-RPC and HTTP) and the door-access application.
#include "internal/service/user_service/user_service.h"

#include <gtest/gtest.h>

#include "internal/service/access_service/api/access_api.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "testing/fake_brellin.h"
#include "testing/user_rpc_stub.h"
#include "wrapper/prop/keys.h"

namespace service::user_service {
namespace {

namespace tovel_bo = model::bo::tovel_bo;
namespace access_bo = model::bo::access_bo;
using spec::models::VisitorInfo;

// Sets the id and leaves the other fields at their defaults, so two users made from the same id
// compare equal.
tovel_bo::User U(const std::string& id) { return tovel_bo::User{.UserId = id}; }

// Notes each call, then answers with the canned error or the canned data. The asked ids do not
// influence the answer, so tests check the request through calls and the result through what they
// put in.
class FakeUserRPC final : public testing_support::UserRPCStub {
 public:
  std::vector<std::string> calls;
  lib::Error fail;
  std::optional<User> user;
  Users users;

  lib::Result<std::optional<User>> GetUserInfoByUniqueId(const lib::Context&, const std::string& id) override {
    // Recorded before the failure check, so a failing call leaves a trace too. The other fakes
    // here keep the same order.
    calls.push_back("GetUserInfoByUniqueId " + id);
    if (fail) return lib::Fail(fail);
    return user;
  }
  lib::Result<Users> GetUserListByUniqueIds(const lib::Context&, const std::vector<std::string>& ids) override {
    // Joins the ids with commas, so u1 and u2 are logged as "u1,u2".
    std::string all;
    for (const auto& id : ids) all += (all.empty() ? "" : ",") + id;
    calls.push_back("GetUserListByUniqueIds " + all);
    if (fail) return lib::Fail(fail);
    return users;
  }
};

// Keeps each search's parameters whole, so a test can compare the full struct and notice a field
// that should have stayed unset.
class FakeTovelAPI final : public tovel_rpc_service::ITovelAPI {
 public:
  std::vector<model::co::user_co::UserSearchParams> searches;
  lib::Error fail;
  std::vector<model::co::user_co::User> found;

  lib::Result<std::vector<model::co::user_co::User>> SearchUsers(
      const model::co::user_co::UserSearchParams& p) override {
    searches.push_back(p);
    if (fail) return lib::Fail(fail);
    return found;
  }
  // The service under test uses SearchUsers alone from this interface. The remaining methods fail
  // with a text of their own, so a stray call would surface as an unexpected error.
  lib::Error AddAccessAssignment(const lib::Context&, const std::string&, const std::vector<std::string>&) override {
    return lib::NewError("not asked");
  }
  lib::Result<std::optional<tovel_bo::InvitationLinkInfo>> GetInvitationLink(const std::string&) override {
    return lib::Fail(lib::NewError("not asked"));
  }
  lib::Result<tovel_bo::DorvikManifest> GetTovelManifest() override { return lib::Fail(lib::NewError("not asked")); }
  // Like the other methods that are not expected, it leaves no entry in searches.
  lib::Error RemoveAccessAssignment(const lib::Context&, const std::string&, const std::vector<std::string>&) override {
    return lib::NewError("not asked");
  }
};

// Stands in for the door-access application. Listing and searching return the same visitors,
// whatever was asked, so one setup serves both paths.
class FakeAccess final : public access_service::api::AccessAPI {
 public:
  // The id lists are stored unjoined, which lets a test tell a request with no ids from one that
  // was not made.
  std::vector<std::vector<std::string>> listed;
  std::vector<std::string> searched;  // "condition size number"
  lib::Error fail;
  std::vector<access_bo::VisitorInfo> visitors;

  lib::Result<std::vector<access_bo::VisitorInfo>> ListVisitors(const lib::Context&,
                                                                const std::vector<std::string>& ids) override {
    listed.push_back(ids);
    if (fail) return lib::Fail(fail);
    return visitors;
  }
  lib::Result<std::vector<access_bo::VisitorInfo>> SearchVisitors(const lib::Context&, const std::string& condition,
                                                                  int64_t size, int64_t number) override {
    // The numbers are written as size first and then page, so condition "bob" with size 100 and
    // page 1 reads "bob 100 1". Swapped arguments would change the text.
    searched.push_back(condition + " " + std::to_string(size) + " " + std::to_string(number));
    if (fail) return lib::Fail(fail);
    return visitors;
  }

  // From here on come the operations the person directory does not use. They exist because the
  // interface is abstract, and each fails through Unasked().
  lib::Error CancelFingerprintRegistration(const lib::Context&, const std::string&, const std::string&) override {
    return Unasked();
  }
  lib::Error CollectError(const lib::Context&, const std::vector<access_bo::ErrorEvent>&) override { return Unasked(); }
  lib::Result<std::optional<access_bo::FaceMigrationInfo>> GetFaceMigrationData(const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Result<spec::models::FaceSettings> GetFaceSettings(const lib::Context&) override { return lib::Fail(Unasked()); }
  lib::Result<std::optional<access_bo::PavixStatus>> GetPavixStatus(const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Result<std::optional<access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Result<std::optional<access_bo::NfcMigrationData>> ListNfcMigrationData(const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Result<std::optional<access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Result<std::optional<access_bo::UserBtMigrationData>> ListUserBtMigrationData(const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Result<std::optional<access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context&) override {
    return lib::Fail(Unasked());
  }
  lib::Error LocateDevice(const lib::Context&, const std::string&) override { return Unasked(); }
  lib::Result<bool> MigrationAPIExist(const lib::Context&, const std::string&) override { return lib::Fail(Unasked()); }
  lib::Error PushNotification(const lib::Context&, const model::bo::device_bo::PushNotificationParam&) override {
    return Unasked();
  }
  lib::Error RegisterFingerprint(const lib::Context&, const std::string&, const std::string&, const std::string&,
                                 int64_t) override {
    return Unasked();
  }
  lib::Error ReportMigratedCompleted(const lib::Context&, const std::string&) override { return Unasked(); }
  lib::Error SendEmail(const lib::Context&, const model::bo::device_bo::SendEmailParam&) override { return Unasked(); }

 private:
  // The text differs from the "source down" error of the failing runs, so an unexpected call
  // cannot pass for the expected failure.
  static lib::Error Unasked() { return lib::NewError("not asked"); }
};

// Builds a record whose names and email derive from the id: "v2" gives "v2@x", "Fv2" and "Lv2".
// Start 10 and end 20 differ on purpose of comparison, so mixing them up in a conversion shows.
access_bo::VisitorInfo AccessVisitor(const std::string& id) {
  return access_bo::VisitorInfo{.Email = id + "@x",
                                .EndTime = 20,
                                .FirstName = "F" + id,
                                .LastName = "L" + id,
                                .MobilePhone = "123",
                                .Remarks = "r",
                                .StartTime = 10,
                                .UniqueId = id,
                                .VisitorReason = "visit"};
}

// One fresh set of sources per instance. Tests keep the shared pointers and so can still change
// the answers or read the calls after Make has handed the fakes to a service.
struct Fakes {
  std::shared_ptr<testing_support::FakeBrellin> hub = std::make_shared<testing_support::FakeBrellin>();
  std::shared_ptr<FakeTovelAPI> tovel = std::make_shared<FakeTovelAPI>();
  std::shared_ptr<FakeUserRPC> rpc = std::make_shared<FakeUserRPC>();
  std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();

  // Uses a property object of its own, so the process-wide properties are not read or changed. All
  // four sources are passed in either mode; the provider decides which of them the service keeps.
  UserServicePtr Make(const char* serve) {
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    props->Set(wrapper::prop::keys::kUserAssetServe, serve);
    auto svc = UserServiceProvider(hub, tovel, rpc, access, props);
    EXPECT_TRUE(svc);
    // A failed provider yields null and a recorded failure, and not a read of a missing value.
    return svc ? *svc : nullptr;
  }
  // Every call any source saw, in one list.
  std::vector<std::string> Calls() const {
    // The list is grouped by source, not ordered by time. The hub's entries carry no prefix while
    // the others start with "rpc", "search" or "access", so an entry shows who was asked.
    std::vector<std::string> all = hub->calls;
    for (const auto& c : rpc->calls) all.push_back("rpc " + c);
    // An unset keyword appears as nothing before the first bar: "search |1|1" is a search without
    // keyword, size 1, page 1.
    for (const auto& s : tovel->searches) all.push_back("search " + s.Keyword + "|" + s.PageSize + "|" + s.PageNum);
    for (const auto& l : access->listed) {
      std::string ids;
      for (const auto& id : l) ids += (ids.empty() ? "" : ",") + id;
      all.push_back("access list " + ids);
    }
    for (const auto& s : access->searched) all.push_back("access search " + s);
    return all;
  }
};

// Each operation once, and the calls it makes, per mode.
TEST(UserServiceTest, ForwardsToTheSourceOfTheMode) {
  // v1 appears under two sites. In the default mode the sites are dropped and the ids are not
  // merged, so the request reads v1,v2,v1.
  const std::vector<VisitorQuery> queries = {{"v1", "site-a"}, {"v2", "site-a"}, {"v1", "site-b"}};
  using Op = std::function<lib::Error(UserService&, const lib::Context&)>;
  // Reduces a result of any type to its error, with an empty error for success, so operations with
  // different return types fit the one Op signature.
  auto drop = [](const auto& r) { return r ? lib::Error() : r.error(); };
  // An empty call list means that the operation must be answered without asking a source in that
  // mode.
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> hubCalls, defaultCalls;
  };
  // The lambdas hold drop and queries by reference; both live in the same scope as the table and
  // outlast the loops below.
  const Case cases[] = {
      {"GetAdminInfo", [&](UserService& s, const lib::Context& c) { return drop(s.GetAdminInfo(c, "sso-1")); },
       {"GetAdmin sso-1"}, {}},
      {"GetUserInfo", [&](UserService& s, const lib::Context& c) { return drop(s.GetUserInfo(c, "u1")); },
       {"GetUserInfo u1"}, {"rpc GetUserInfoByUniqueId u1"}},
      {"GetVisitor", [&](UserService& s, const lib::Context& c) { return drop(s.GetVisitor(c, "v1", "site-a")); },
       {"GetVisitor v1 site-a"}, {"access list v1"}},
      {"ListAdminsBySsoIds",
       [&](UserService& s, const lib::Context& c) { return drop(s.ListAdminsBySsoIds(c, {"a", "b"})); },
       {"ListAdmins a,b"}, {}},
      {"ListUserInfos", [&](UserService& s, const lib::Context& c) { return drop(s.ListUserInfos(c, {"u1", "u2"})); },
       {"ListUserInfos u1,u2"}, {"rpc GetUserListByUniqueIds u1,u2"}},
      {"ListVisitors", [&](UserService& s, const lib::Context& c) { return drop(s.ListVisitors(c, queries)); },
       {"ListVisitors"}, {"access list v1,v2,v1"}},
      {"SearchPageUsers",
       [&](UserService& s, const lib::Context& c) { return drop(s.SearchPageUsers(c, "ann", "g1", 100, 1)); },
       {"SearchPageUsers ann g1 100 1"}, {"search ann|100|1"}},
      {"SearchPageUsers without keyword",
       [&](UserService& s, const lib::Context& c) {
         return drop(s.SearchPageUsers(c, std::nullopt, std::nullopt, 1, 1));
       },
       {"SearchPageUsers <none> <none> 1 1"}, {"search |1|1"}},
      {"SearchVisitors", [&](UserService& s, const lib::Context& c) { return drop(s.SearchVisitors(c, "bob", 100, 1)); },
       {}, {"access search bob 100 1"}},
  };
  // Mode selection is case-sensitive: "Brellin" must act like the empty value. With three values,
  // two failure settings and nine operations the loops make 54 runs.
  for (const char* serve : {"brellin", "", "Brellin"}) {
    const bool hub = std::string(serve) == "brellin";
    for (bool failing : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(serve) + " / " + c.name + (failing ? " / failing" : ""));
        // New fakes for each run, so Calls() holds the calls of this one operation.
        Fakes f;
        const lib::Error down = lib::NewError("source down");
        // All sources fail with the same error, so the check does not depend on which one the
        // operation asks.
        if (failing) f.hub->fail = f.rpc->fail = f.tovel->fail = f.access->fail = down;
        auto svc = f.Make(serve);
        auto err = c.op(*svc, lib::Context());
        const auto& want = hub ? c.hubCalls : c.defaultCalls;
        // Also checked when the source fails: the calls must be the same as on success, which
        // rules out a retry or a second source.
        EXPECT_EQ(f.Calls(), want);
        // These outcomes do not depend on failing, since an armed source that is not asked cannot
        // affect them.
        if (want.empty()) {
          // Nothing asked: the administrators outside the hub fail, the hub's
          // visitor search is empty.
          if (hub)
            EXPECT_FALSE(err);
          else
            EXPECT_EQ(err.Text(), "to do implement");
        } else if (failing) {
          EXPECT_TRUE(lib::Is(err, down)) << err.Text();  // unchanged
        } else {
          EXPECT_FALSE(err) << err.Text();
        }
      }
    }
  }
}

// Nothing the hub returns may be reshaped: absent entries stay absent and fields the access
// conversion would leave out are kept.
TEST(UserServiceTest, HubAnswersComeBackAsTheyAre) {
  Fakes f;
  f.hub->user = U("u1");
  f.hub->users = {U("u1"), std::nullopt};
  f.hub->visitor = std::nullopt;
  VisitorInfo v;
  v.UniqueID = "v1";
  // The default mode's conversion does not fill the inviter, so this value would be lost if hub
  // visitors went through it.
  v.InviterName = "Ann";
  f.hub->visitors = {v, std::nullopt};
  auto svc = f.Make("brellin");
  lib::Context ctx;
  EXPECT_EQ(*svc->GetUserInfo(ctx, "u1"), U("u1"));
  // The unknown u9 comes back as an absent entry in second place; the service must not drop it to
  // shorten the list.
  EXPECT_EQ(*svc->ListUserInfos(ctx, {"u1", "u9"}), f.hub->users);
  EXPECT_EQ(*svc->SearchPageUsers(ctx, "", std::nullopt, 100, 1), f.hub->users);
  EXPECT_EQ(f.hub->calls.back(), "SearchPageUsers  <none> 100 1");  // the keyword as given
  EXPECT_EQ(*svc->ListVisitors(ctx, {{"v1", "s1"}}), f.hub->visitors);
  // In hub mode the site travels with the visitor id, unlike in the default mode.
  EXPECT_EQ(f.hub->queries, (std::vector<VisitorQuery>{{"v1", "s1"}}));
  auto none = svc->GetVisitor(ctx, "v9", "s1");
  ASSERT_TRUE(none);
  // The outer result is a success and the inner optional is absent. The default mode answers an
  // unknown visitor with a present but empty record instead.
  EXPECT_FALSE(*none);
  auto search = svc->SearchVisitors(ctx, "anything", 100, 1);
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->empty());
}

// Goes through the reshaping outside the hub: user searches wrapped into optional entries,
// visitors converted, and a missing visitor turned into an empty record.
TEST(UserServiceTest, DefaultModeReshapesTheAnswers) {
  Fakes f;
  f.rpc->users = {U("u1"), std::nullopt};
  f.rpc->user = std::nullopt;
  f.tovel->found = {U("u2"), U("u3")};
  // Stored as v2 then v1, the reverse of what is asked for below, so a service that reordered the
  // answer to match the queries would be noticed.
  f.access->visitors = {AccessVisitor("v2"), AccessVisitor("v1")};
  // A value that is neither empty nor a spelling of the hub's name also selects the default mode.
  auto svc = f.Make("standard");
  lib::Context ctx;

  EXPECT_EQ(*svc->ListUserInfos(ctx, {"u1", "u9"}), f.rpc->users);
  auto user = svc->GetUserInfo(ctx, "u9");
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);

  // Page numbers as texts, no keyword for an empty one, nothing else set.
  EXPECT_EQ(*svc->SearchPageUsers(ctx, "", "group-1", 100, 1), (tovel_bo::Users{U("u2"), U("u3")}));
  EXPECT_EQ(*svc->SearchPageUsers(ctx, "ann", std::nullopt, 1, 1), (tovel_bo::Users{U("u2"), U("u3")}));
  ASSERT_EQ(f.tovel->searches.size(), 2u);
  // Comparing the whole struct shows that "group-1" went nowhere and that the empty keyword left
  // its field at the default.
  EXPECT_EQ(f.tovel->searches[0], (model::co::user_co::UserSearchParams{.PageNum = "1", .PageSize = "100"}));
  EXPECT_EQ(f.tovel->searches[1],
            (model::co::user_co::UserSearchParams{.Keyword = "ann", .PageNum = "1", .PageSize = "1"}));

  // Visitors in the answer's order, converted: no inviter, no site.
  VisitorInfo want2 = convertAccessVisitor(AccessVisitor("v2"));
  auto listed = svc->ListVisitors(ctx, {{"v1", "s1"}, {"v2", "s1"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Expecting v2 first follows the source's answer, although v1 was queried first.
  EXPECT_EQ((*listed)[0], want2);
  EXPECT_EQ((*listed)[1]->UniqueID, "v1");
  auto searched = svc->SearchVisitors(ctx, "v", 100, 1);
  ASSERT_TRUE(searched);
  // Both lists start from the same canned records, so equality shows that listing and searching
  // convert alike.
  EXPECT_EQ(*searched, *listed);

  // GetVisitor: the first answered record; an unknown visitor is an empty record.
  auto first = svc->GetVisitor(ctx, "v2", "s1");
  // Checks two levels: the call succeeded, and the optional inside holds a record.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, want2);
  // From here the source knows nobody, which is the empty answer that GetVisitor turns into a
  // default record.
  f.access->visitors.clear();
  auto unknown = svc->GetVisitor(ctx, "v9", "s1");
  ASSERT_TRUE(unknown);
  ASSERT_TRUE(*unknown);
  EXPECT_EQ(**unknown, VisitorInfo{});
  auto empty = svc->ListVisitors(ctx, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With no queries the source is still asked, with an empty id list; the service has no shortcut
  // for that case.
  EXPECT_EQ(f.access->listed.back(), std::vector<std::string>{});
}

// Checks field by field against literal values, so a swap of two fields shows up.
TEST(UserServiceTest, ConvertAccessVisitorCopiesAllButInviterAndSite) {
  VisitorInfo got = convertAccessVisitor(AccessVisitor("v1"));
  EXPECT_EQ(got.UniqueID, "v1");
  EXPECT_EQ(got.Email, "v1@x");
  EXPECT_EQ(got.FirstName, "Fv1");
  EXPECT_EQ(got.LastName, "Lv1");
  EXPECT_EQ(got.MobilePhone, "123");
  EXPECT_EQ(got.Remarks, "r");
  EXPECT_EQ(got.StartTime, 10);
  EXPECT_EQ(got.EndTime, 20);
  EXPECT_EQ(got.VisitorReason, "visit");
  EXPECT_TRUE(got.InviterName.empty());
  EXPECT_FALSE(got.Site);
  // In the JSON form the unset inviter and site must be missing altogether, and not written as
  // empty or null values.
  auto json = got.MarshalBinary();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("inviter_name"), std::string::npos);
  EXPECT_EQ(json->find("site"), std::string::npos);
}

}  // namespace
}  // namespace service::user_service
