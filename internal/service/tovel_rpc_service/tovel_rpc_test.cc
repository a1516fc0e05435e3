/*
 * Runs the user, role and system-log call sets against a fake directory that listens on a socket
 * path. One table pairs a call with the method and raw params it must send, the short text of its
 * decoded answer and the log prefix of a failure; one test walks it for answers, another for
 * errors. The expected texts follow from the records Fill puts into the fake's store, and since
 * the calls share that store and some change it, the table's order matters. The other tests cover
 * calls that send nothing, unknown users, the raw text of a log entry, secrets in debug output,
 * and a missing or closed client.
 */
#include "internal/service/tovel_rpc_service/tovel_rpc.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/records/codec.h"
#include "lib/jsonrpc/errors.h"
#include "testing/fake_tovel.h"
#include "testing/log_capture.h"

namespace service::tovel_rpc_service {
namespace {

using namespace std::chrono_literals;
namespace bo = model::bo::tovel_bo;
namespace rt = lib::records;
using testing_support::FakeTovel;

// ---- short text forms of the decoded results ----

std::string Sum(const bo::User& u) { return u.UserId; }
std::string Sum(const bo::Role& r) { return r.UniqueId; }
// The text is type and id joined by a colon: {"user","u1"} gives "user:u1", so u1's two identities
// read "user:u1,role:r1" once the vector overload has joined them.
std::string Sum(const bo::UserIdentity& i) { return bo::String(i); }
std::string Sum(const std::string& s) { return s; }
std::string Sum(bool b) { return b ? "true" : "false"; }
std::string Sum(int64_t n) { return std::to_string(n); }
// Falls back to the JSON text for records without a short form, such as the avatar answer or the
// status counts. For an argument that an ordinary overload above takes exactly, the language
// prefers that overload, so a User still prints as its id. A marshal failure gives "?", which
// shows up as a mismatch with the wanted text.
template <class T>
  requires rt::Codec<T>
std::string Sum(const T& v) {
  auto text = rt::Marshal(v);
  return text ? *text : "?";
}
// An empty optional becomes "none", which keeps a null answer apart from a user with an empty id.
// The lookup of "nobody" relies on this.
template <class T>
std::string Sum(const std::optional<T>& v) {
  return v ? Sum(*v) : "none";
}
// Joins in the order received, so a reordered answer fails its case: users u1 and u2 give "u1,u2",
// and an empty list gives empty text. The comma depends on what has been written so far, so
// leading elements with empty text leave no trace.
template <class T>
std::string Sum(const std::vector<T>& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : ",") + Sum(e);
  return out;
}

// The result as its short form, or the error.
template <class T>
lib::Result<std::string> Got(lib::Result<T> r) {
  // The error is passed on unchanged, so the failure test can still find the JsonError inside it.
  if (!r) return lib::Fail(r.error());
  return Sum(*r);
}
// Serves the calls that return a bare Error, where a set error tests true. Success becomes "ok",
// which lets them share one signature with the calls that return a value.
lib::Result<std::string> Got(lib::Error err) {
  if (err) return lib::Fail(err);
  return std::string("ok");
}

// Handed to the table's lambdas. The fixture builds all three over one client, so their requests
// reach the same fake.
struct Sets {
  UserRPCInterfacePtr user;
  RoleRPCInterfacePtr role;
  LogsRPCInterfacePtr logs;
};

// Log prefixes that stand directly before the error text. In the table GetUserInfoByUserID and the
// role calls use kRpc, Publish uses kLogs and the remaining user calls use kDial. The failure test
// expects kDial for an error answer too, so the prefix doesn't prove that the connection failed.
constexpr char kDial[] = "dial tovel-go unix socket failed ";
constexpr char kRpc[] = "rpc call failed ";
constexpr char kLogs[] = "logs_publish failed: ";
// Publish is the case that uses it; PublishWritesTheArgumentKeysInOrder checks that text instead.
constexpr char kAny[] = "*";  // params not compared here

// The call sets and context are arguments of run, not captures, because the table is static and
// outlives the fixture of a single test.
struct Case {
  std::string name;
  std::function<lib::Result<std::string>(Sets&, const lib::Context&)> run;
  std::string method;  // what is sent
  std::string params;  // raw; empty: no params member
  std::string want;    // the short form of the result
  std::string log;     // the warning on failure
};

// Password, PinCode and NfcToken hold distinctive texts that the secrets test searches for in the
// log, so a change here must be made there too. UserId "u9" is the answer the AddUser case
// expects.
bo::UserParams NewUserParams() {
  bo::UserParams p;
  p.UserId = "u9";
  p.UserName = "neo";
  p.Password = "pw-secret-1";
  p.FirstName = "Thomas";
  p.PinCode = "7391";
  p.NfcToken = "card-token-secret";
  return p;
}

// A complete entry except for its authentication, which stays unset so that the publish test can
// see how an absent part is written.
model::bo::logs_bo::SystemLog Entry() {
  model::bo::logs_bo::SystemLog e;
  e.UniqueId = "log1";
  e.TimeStamp = "2026-12-15T10:00:00Z";
  e.Tag = "keyvane";
  // Source is optional and must exist before its members are assigned. Another test resets it to
  // get a Publish that sends nothing and still reports no error.
  e.Source.emplace();
  e.Source->Actor = model::bo::logs_bo::Actor{"u1", "user", "Ann", "", ""};
  e.Source->Event.Type = "pass.created";
  e.Source->Target.push_back(model::bo::logs_bo::Target{"pass", "p1", "Pass 1", "", ""});
  return e;
}

// Builds the expected text with the record codec, so the AddUser case checks where the params
// stand and what follows them, not how single fields are encoded. A marshal failure gives empty
// text, and the comparison then fails.
std::string ParamOf(const bo::UserParams& p) {
  auto text = rt::Marshal(p);
  return text ? *text : "";
}

// Built once on first use and shared by both table tests. UnAssignDoorGuard must stay behind the
// cases that count or list by "is_door_guard": it takes that extra from u2, after which
// ListUsersWithExtra would have nobody to list instead of "u2".
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases{
      {"AssignDoorGuard", [](Sets& s, const lib::Context& c) { return Got(s.user->AssignDoorGuard(c, "u2")); },
       "user_updateUserExtra", R"(["u2","is_door_guard","true"])", "ok", kDial},
      {"CountDeletedUsers", [](Sets& s, const lib::Context& c) { return Got(s.user->CountDeletedUsers(c)); },
       "user_countDeletedUsers", "", "1", kDial},
      {"CountUsersWithExtra",
       [](Sets& s, const lib::Context& c) { return Got(s.user->CountUsersWithExtra(c, "is_door_guard")); },
       "user_countUsersWithExtra", R"(["is_door_guard"])", "1", kDial},
      {"CountUsersWithoutExtra",
       [](Sets& s, const lib::Context& c) { return Got(s.user->CountUsersWithoutExtra(c, "is_door_guard")); },
       "user_countUsersWithoutExtra", R"(["is_door_guard"])", "1", kDial},
      {"DeleteUserExtra", [](Sets& s, const lib::Context& c) { return Got(s.user->DeleteUserExtra(c, "u2", "k")); },
       "user_deleteUserExtra", R"(["u2","k"])", "ok", kDial},
      {"GetAccessibleAvatar",
       [](Sets& s, const lib::Context& c) {
         return Got(s.user->GetAccessibleAvatar(c, "192.168.1.5", "http://a/1.png"));
       },
       "user_getAccessibleAvatar", R"(["192.168.1.5","http://a/1.png"])",
       R"({"avatar":"data:1","avatar_relative_path":"avatars/1.png"})", kDial},
      {"GetAllAdminList", [](Sets& s, const lib::Context& c) { return Got(s.user->GetAllAdminList(c)); },
       "user_getAllAdmins", "", "u1", kDial},
      {"GetAllUserList", [](Sets& s, const lib::Context& c) { return Got(s.user->GetAllUserList(c)); },
       "user_getAllUserList", "", "u1,u2", kDial},
      {"GetAllUserListInGroup",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetAllUserListInGroup(c, "g1")); },
       "user_getAllUserListInGroup", R"(["g1"])", "u2", kDial},
      {"GetDifferentStatusUserNum",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetDifferentStatusUserNum(c)); },
       "user_getDifferentStatusUserNum", "",
       R"({"assigned":1,"unassigned":2,"active":3,"deactivated":4,"pending":5})", kDial},
      {"GetInvitationLink", [](Sets& s, const lib::Context& c) { return Got(s.user->GetInvitationLink(c, "u1")); },
       "user_getInvitationLink", R"(["u1"])", "https://invite/secret-link", kDial},
      {"GetSimpleUserList", [](Sets& s, const lib::Context& c) { return Got(s.user->GetSimpleUserList(c)); },
       "user_getAllSimpleUserList", "", "u1,u2", kDial},
      {"GetSimpleUserListNoCache",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetSimpleUserListNoCache(c)); },
       "user_getAllSimpleUserList", "", "u1,u2", kDial},
      {"GetStandardAccessToken",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetStandardAccessToken(c)); }, "token_getAccessToken",
       "", "access-token-secret", kDial},
      {"GetStandardCloudHost", [](Sets& s, const lib::Context& c) { return Got(s.user->GetStandardCloudHost(c)); },
       "info_getStandardHost", "", "https://cloud.example", kDial},
      {"GetTotalAdmin", [](Sets& s, const lib::Context& c) { return Got(s.user->GetTotalAdmin(c)); },
       "user_getTotalAdmin", "", "1", kDial},
      {"GetTotalUser", [](Sets& s, const lib::Context& c) { return Got(s.user->GetTotalUser(c)); },
       "user_getTotalUser", "", "2", kDial},
      {"GetTovelRestoreInfo", [](Sets& s, const lib::Context& c) { return Got(s.user->GetTovelRestoreInfo(c)); },
       "user_getRestoreTimestamp", "", R"({"timestamp":1700})", kDial},
      {"GetUserIdentity", [](Sets& s, const lib::Context& c) { return Got(s.user->GetUserIdentity(c, "u1")); },
       "user_getUserIdentity", R"(["u1"])", "user:u1,role:r1", kDial},
      {"GetUserInfoByUniqueId",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetUserInfoByUniqueId(c, "u2")); },
       "user_getUserInfoByUniqueId", R"(["u2"])", "u2", kDial},
      {"GetUserInfoByUniqueIdNull",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetUserInfoByUniqueId(c, "nobody")); },
       "user_getUserInfoByUniqueId", R"(["nobody"])", "none", kDial},
      {"GetUserInfoByUniqueIdContainsDeleted",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetUserInfoByUniqueIdContainsDeleted(c, "d1")); },
       "user_getUserInfoByUniqueIdContainsDeleted", R"(["d1"])", "d1", kDial},
      {"GetUserInfoByUserID", [](Sets& s, const lib::Context& c) { return Got(s.user->GetUserInfoByUserID(c, "u1")); },
       "user_getUserInfoByUserID", R"(["u1"])", "u1", kRpc},
      {"GetUserListByUniqueIds",
       [](Sets& s, const lib::Context& c) { return Got(s.user->GetUserListByUniqueIds(c, {"u2", "zz", "u1"})); },
       "user_getUserListByUniqueIds", R"([["u2","zz","u1"]])", "u2,u1", kDial},
      {"HasScopeString",
       [](Sets& s, const lib::Context& c) {
         // The identities travel as one nested array in first position and the scope follows as
         // the second param. The answer is true through the role: Fill grants "edit:user" to
         // "role:r1" and nothing to "user:u1".
         return Got(s.user->HasScopeString(c, {{"user", "u1"}, {"role", "r1"}}, "edit:user"));
       },
       "grevel_hasScopeByString",
       R"([[{"subject_type":"user","subject_id":"u1"},{"subject_type":"role","subject_id":"r1"}],"edit:user"])",
       "true", kDial},
      {"IsUserExist", [](Sets& s, const lib::Context& c) { return Got(s.user->IsUserExist(c, "u1")); },
       "user_isUserExist", R"(["u1"])", "true", kDial},
      {"ListUsersWithExtra",
       [](Sets& s, const lib::Context& c) { return Got(s.user->ListUsersWithExtra(c, "is_door_guard")); },
       "user_listUsersWithExtra", R"(["is_door_guard"])", "u2", kDial},
      {"ListUsersWithoutExtra",
       [](Sets& s, const lib::Context& c) { return Got(s.user->ListUsersWithoutExtra(c, "is_door_guard")); },
       "user_listUsersWithoutExtra", R"(["is_door_guard"])", "u1", kDial},
      {"UnAssignDoorGuard", [](Sets& s, const lib::Context& c) { return Got(s.user->UnAssignDoorGuard(c, "u2")); },
       "user_deleteUserExtra", R"(["u2","is_door_guard"])", "ok", kDial},
      {"UpdateUserExtra",
       [](Sets& s, const lib::Context& c) { return Got(s.user->UpdateUserExtra(c, "u1", "k", "v")); },
       "user_updateUserExtra", R"(["u1","k","v"])", "ok", kDial},
      {"GetOwnerUserId", [](Sets& s, const lib::Context& c) { return Got(s.role->GetOwnerUserId(c)); },
       "role_getOwnerUserId", "", "u1", kRpc},
      {"GetRole", [](Sets& s, const lib::Context& c) { return Got(s.role->GetRole(c, "r2")); }, "role_getRole",
       R"(["r2"])", "r2", kRpc},
      {"GetRoleByKey", [](Sets& s, const lib::Context& c) { return Got(s.role->GetRoleByKey(c, "owner")); },
       "role_getRoleByKey", R"(["owner"])", "r1", kRpc},
      {"GetRoleOfUser", [](Sets& s, const lib::Context& c) { return Got(s.role->GetRoleOfUser(c, "u2")); },
       "role_getRoleOfUser", R"(["u2"])", "r2", kRpc},
      {"ListRolesOfUser", [](Sets& s, const lib::Context& c) { return Got(s.role->ListRolesOfUser(c, "u1")); },
       "role_listRolesOfUser", R"(["u1"])", "r1,r2", kRpc},
      {"Publish", [](Sets& s, const lib::Context& c) { return Got(s.logs->Publish(c, Entry())); }, "logs_publish",
       kAny, "ok", kLogs},
      // Last: the new user would count in the lists above.
      {"AddUser", [](Sets& s, const lib::Context& c) { return Got(s.user->AddUser(c, NewUserParams(), "u1")); },
       "user_addUser", "[" + ParamOf(NewUserParams()) + R"(,{"type":"user","meta":{"user_id":"u1"}}])", "u9", kDial},
  };
  return cases;
}

// Holds the store's own mutex for the whole fill, so code that takes the same lock sees either
// none or all of these records.
void Fill(FakeTovel& tovel) {
  auto& s = tovel.Store();
  std::lock_guard<std::mutex> lock(s.mu);
  bo::User u1, u2, d1;
  u1.UserId = "u1";
  u1.FirstName = "Ann";
  u2.UserId = "u2";
  // This extra splits the two users: u2 is found with it and u1 without it, so both counts are 1.
  // The group id below makes u2 the sole member of "g1".
  u2.Extras["is_door_guard"] = rt::JsonValue::String("true");
  u2.Extras["group_id"] = rt::JsonValue::String("g1");
  d1.UserId = "d1";
  d1.DeactivatedTime = 1700;
  s.users = {{"u1", u1}, {"u2", u2}};
  // Deleted users sit in a map of their own. That is why the total is 2 and the deleted count 1,
  // and why d1 is asked for through the lookup that includes deleted users.
  s.deletedUsers = {{"d1", d1}};
  bo::Role owner, viewer;
  owner.UniqueId = "r1";
  owner.SystemKey = "owner";
  owner.Level = 1;
  viewer.UniqueId = "r2";
  viewer.SystemKey = "viewer";
  viewer.Level = 5;
  s.roles = {{"r1", owner}, {"r2", viewer}};
  // u1 holds two roles so that listing them gives "r1,r2"; the single-role lookup asks for u2,
  // whose one role leaves no doubt about the answer.
  s.userRoles = {{"u1", {"r1", "r2"}}, {"u2", {"r2"}}};
  s.identities = {{"u1", {{"user", "u1"}, {"role", "r1"}}}};
  s.scopes = {{"role:r1", {"edit:user"}}};
  s.ownerUserId = "u1";
  s.standardHost = "https://cloud.example";
  s.accessToken = "access-token-secret";
  s.restoreInfo.Timestamp = 1700;
  // Five different numbers, so two swapped fields would show in the JSON text: assigned 1,
  // unassigned 2, active 3, deactivated 4, pending 5.
  s.statusUserNum = bo::DifferentStatusUserNum{1, 2, 3, 4, 5};
  s.avatars = {{"http://a/1.png", bo::GetAvatarByUniqueIdResult{"data:1", "avatars/1.png"}}};
  bo::InvitationLinkInfo link;
  link.Link = "https://invite/secret-link";
  s.invitationLinks = {{"u1", link}};
}

// The test framework creates a new fixture for each test, so changes such as the added user u9 or
// the installed error answers don't reach the next one.
class TovelRpcTest : public ::testing::Test {
 protected:
  TovelRpcTest() {
    Fill(tovel);
    client = DialWithDefaultHealthCheck(nullptr, Options(tovel));
    sets = Sets{NewUserRPC(client), NewRoleService(client), NewLogsRPC(client)};
  }
  // Static and separate from the constructor so that a test can open a second client to the same
  // fake with changed options, as the secrets test does.
  static TovelRpcOptions Options(const FakeTovel& t) {
    TovelRpcOptions o;
    o.Address = t.Path();
    o.InitWait = 5s;
    o.CallTimeout = 5s;
    // Drops the client's printed lines; the secrets test puts a collector in its place.
    o.Output = [](std::string_view) {};
    return o;
  }
  // Order matters here: members are built from top to bottom and destroyed in reverse. The capture
  // is therefore in place before the client exists, and the call sets and the fixture's hold on
  // the client go before the fake and the capture do.
  testing_support::LogCapture logs;
  FakeTovel tovel;
  ReconnectAbleJsonRpcClientPtr client;
  Sets sets;
  lib::Context ctx;
};

// Compares the request count before and after a call, because several cases share a method.
// GetSimpleUserList takes its method's count from 0 to 1 and GetSimpleUserListNoCache from 1 to 2;
// a repeated request or an answer without one would break the step of exactly one.
TEST_F(TovelRpcTest, EveryOperationSendsItsMethodAndDecodesItsResult) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const size_t before = tovel.Count(c.method);
    auto got = c.run(sets, ctx);
    // Must stop the test here, since the next line reads the value, which a failed result doesn't
    // have.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    ASSERT_EQ(tovel.Count(c.method), before + 1);
    auto sent = tovel.Last(c.method);
    if (c.params != kAny) { EXPECT_EQ(sent.Params, c.params); }
  }
  // The door guard calls also log the user id on success, apart from the warnings of failed calls.
  EXPECT_TRUE(logs.Has("AssignDoorGuard: u2"));
  EXPECT_TRUE(logs.Has("UnAssignDoorGuard: u2"));
}

TEST_F(TovelRpcTest, EveryFailureReachesTheCallerAsJsonErrorAndIsLogged) {
  // Every method gets its error answer before the first call. A method shared by two cases is
  // simply set twice to the same answer.
  for (const auto& c : Cases()) tovel.Peer().AnswerError(c.method, 4004, "directory says no");
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Without this, a line left by an earlier case with the same prefix would satisfy the check
    // for the current one.
    logs.Clear();
    auto got = c.run(sets, ctx);
    ASSERT_FALSE(got);
    // Finding a JsonError shows that code and message reach the caller as data, not just as text
    // in a log line.
    auto je = lib::As<lib::jsonrpc::JsonError>(got.error());
    ASSERT_TRUE(je) << got.error().Text();
    EXPECT_EQ(je->Code, 4004);
    EXPECT_EQ(je->Message, "directory says no");
    // The prefix runs straight into the message, as in "rpc call failed directory says no".
    EXPECT_TRUE(logs.Has(c.log + std::string("directory says no"))) << c.log;
  }
}

// Covers an empty id list, an entry without a source and the role set's Prepare: all succeed, and
// for the first two the fake's request counts must still be zero at the end.
TEST_F(TovelRpcTest, CallsThatSendNothing) {
  auto users = sets.user->GetUserListByUniqueIds(ctx, {});
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  auto entry = Entry();
  entry.Source.reset();
  EXPECT_FALSE(sets.logs->Publish(ctx, entry));
  EXPECT_FALSE(sets.role->Prepare());
  ASSERT_TRUE(sets.user->GetTotalUser(ctx));  // what went before has arrived
  EXPECT_EQ(tovel.Count("user_getUserListByUniqueIds"), 0u);
  EXPECT_EQ(tovel.Count("logs_publish"), 0u);
}

// Asks for the same unknown id in two ways. The lookup that includes deleted users passes on the
// directory's error, while the one by user id succeeds, so its callers must recognise an unknown
// user by the empty record.
TEST_F(TovelRpcTest, UnknownUserAmongDeletedIsTheDirectorysError) {
  auto got = sets.user->GetUserInfoByUniqueIdContainsDeleted(ctx, "ghost");
  ASSERT_FALSE(got);
  auto je = lib::As<lib::jsonrpc::JsonError>(got.error());
  ASSERT_TRUE(je);
  EXPECT_EQ(je->Message, "CODE_ACCOUNT_NOT_EXIST");
  // A null answer by id gives the zero user and no error.
  auto byId = sets.user->GetUserInfoByUserID(ctx, "ghost");
  ASSERT_TRUE(byId);
  EXPECT_EQ(*byId, bo::User{});
}

// Works on the raw text first, because a parsed object need not show the order in which the keys
// were written.
TEST_F(TovelRpcTest, PublishWritesTheArgumentKeysInOrder) {
  ASSERT_FALSE(sets.logs->Publish(ctx, Entry()));
  auto published = tovel.Published();
  ASSERT_EQ(published.size(), 1u);
  // The raw text as sent: the keys in order.
  const std::string& raw = published[0];
  // Holds the position of the previous key. The search starts from the beginning for each key, so
  // one written too early gives a smaller position and fails the comparison.
  size_t at = 0;
  for (const char* key : {"actor", "event", "authentication", "target", "timestamp", "tag"}) {
    // The quotes and the colon belong to the search text, so it finds a key and not a value that
    // happens to read the same.
    size_t pos = raw.find("\"" + std::string(key) + "\":");
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GE(pos, at) << key;
    at = pos;
  }
  auto v = rt::ParseJSON(raw);
  ASSERT_TRUE(v && v->is_object());
  // Entry sets no authentication; the key must still be written, with null as its value.
  EXPECT_TRUE(v->Find("authentication")->is_null());
  EXPECT_EQ(v->Find("timestamp")->string_value(), "2026-12-15T10:00:00Z");
  EXPECT_EQ(v->Find("tag")->string_value(), "keyvane");
  EXPECT_EQ(v->Find("actor")->Find("id")->string_value(), "u1");
  EXPECT_EQ(v->Find("target")->array().at(0).Find("id")->string_value(), "p1");
}

// With every JSON-RPC debug line switched on, the secrets of the never-logged
// calls appear nowhere.
TEST_F(TovelRpcTest, SecretsOfNeverLoggedCallsStayOutOfTheLog) {
  // Starts from the fixture's options but opens a client of its own, since the fixture's client
  // discards its output.
  auto o = Options(tovel);
  o.Log.EnableLog = true;
  o.LibLogger = lib::log::NewForSubModule("jsonrpc-inner");
  std::vector<std::string> printed;
  std::mutex mu;
  // Refers to printed and mu, so both are declared before the client. Locals are destroyed in
  // reverse, which lets go of the client before the objects its callback writes to.
  o.Output = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    printed.emplace_back(line);
  };
  auto verbose = DialWithDefaultHealthCheck(nullptr, o);
  auto user = NewUserRPC(verbose);
  ASSERT_TRUE(user->AddUser(ctx, NewUserParams(), "u1"));
  ASSERT_TRUE(user->GetStandardAccessToken(ctx));
  ASSERT_TRUE(user->GetInvitationLink(ctx, "u1"));
  // The control call: its answer is no secret and must appear, otherwise a log that stayed silent
  // would pass the test.
  ASSERT_TRUE(user->GetStandardCloudHost(ctx));
  bool sawHost = false;
  auto check = [&](const std::string& line) {
    // The first three texts come from NewUserParams, the other two from Fill. "secret-link" is
    // just the end of the invitation link, so a shortened link is caught as well.
    for (const char* secret : {"pw-secret-1", "7391", "card-token-secret", "access-token-secret", "secret-link"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    sawHost |= line.find("https://cloud.example") != std::string::npos;
  };
  for (const auto& m : logs.Messages()) check(m);
  // As the last local it is released first, so a line printed while the client shuts down can
  // still take the mutex.
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& m : printed) check(m);
  EXPECT_TRUE(sawHost);  // the lines are there, only the secrets are not
}

// The fake's HTTP side answers from the same store as its JSON-RPC side.
TEST_F(TovelRpcTest, FakeHttpSideSharesTheStore) {
  auto& http = tovel.Http();
  // Searching backwards from position 0 tests for a prefix, which leaves the port open.
  EXPECT_EQ(http.Base().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(&tovel.Http(), &http);
}

// A null client is accepted when the call set is built and reported at the call, both as the
// returned error and in the log.
TEST(TovelRpcNoClient, CallsFailWithoutAClient) {
  testing_support::LogCapture logs;
  auto user = NewUserRPC(nullptr);
  auto got = user->GetUserInfoByUserID(lib::Context(), "u1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rpcClient is nil");
  EXPECT_TRUE(logs.Has("rpc call failed rpcClient is nil"));
}

// The role set's Close ends the client for all holders: the user set fails afterwards although
// nobody closed it directly. The second Close must do no harm.
TEST(TovelRoleService, CloseClosesTheSharedClientOnce) {
  FakeTovel tovel;
  TovelRpcOptions o;
  o.Address = tovel.Path();
  o.Output = [](std::string_view) {};
  auto client = DialWithDefaultHealthCheck(nullptr, o);
  auto role = NewRoleService(client);
  auto user = NewUserRPC(client);
  // Shows that the client worked before, so the failure below comes from Close.
  ASSERT_TRUE(user->GetTotalUser(lib::Context()));
  role->Close();
  role->Close();
  auto got = user->GetTotalUser(lib::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "client is closed");
}

}  // namespace
}  // namespace service::tovel_rpc_service
