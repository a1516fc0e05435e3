/*
 * Checks the directory records' rules and their exact JSON text. Rule tests run small tables of
 * cases, with null entries, empty values and near misses beside the plain ones. The JSON tests go
 * through three helpers: Json writes a value to text, Read parses text and returns the error, and
 * Parse builds on Read and expects success. Comparing whole texts fixes the key order, the nulls
 * and the omitted keys at once, so a change to a field list usually calls for a change here.
 * Identity lists and the search result's user from user_co are covered as well.
 */
#include "internal/model/bo/tovel_bo/tovel_bo.h"

#include <gtest/gtest.h>

#include "internal/model/co/user_co/user_co.h"
#include "lib/records/codec.h"

namespace model::bo::tovel_bo {
namespace {

namespace rt = lib::records;
using model::co::user_co::UserIdentities;

// Sets just the two members the role rules look at; the others keep their defaults.
Role R(std::string key, int64_t level = 0) {
  Role r;
  r.SystemKey = std::move(key);
  r.Level = level;
  return r;
}

// Records and lists of them alike.
template <class T>
std::string Json(const T& v) {
  rt::JsonWriter w;
  rt::Write(w, v);
  auto text = w.Finish();
  // A non-fatal check, because gtest's ASSERT macros need a function returning void. The next line
  // therefore has to handle a missing text itself.
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// A syntax error is returned before out is touched. The error tests true on failure, so callers
// expect false for a good read.
template <class T>
lib::Error Read(std::string_view text, T& out) {
  auto doc = rt::ParseJSON(text);
  if (!doc) return doc.error();
  return rt::Read(*doc, out, rt::FieldRef{});
}

// On a failed read the test is marked as failed but goes on with whatever out holds by then, so
// later checks may fail as a consequence.
template <class T>
T Parse(std::string_view text) {
  T out{};
  auto err = Read(text, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(TovelRoles, RankOwnerAndKeyLookup) {
  // Levels 1 and 2 are tried in both orders, then a tie, then absent roles on either side. With
  // both absent the answer is false, since a missing role outranks nothing.
  struct Case {
    std::optional<Role> self, other;
    bool want;
  } rank[] = {
      {R("", 1), R("", 2), true},  {R("", 2), R("", 1), false}, {R("", 2), R("", 2), false},
      {R("", 2), std::nullopt, true}, {std::nullopt, R("", 2), false}, {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : rank) {
    // The message shows -1 for an absent role.
    EXPECT_EQ(HigherRankThan(c.self, c.other), c.want)
        << (c.self ? c.self->Level : -1) << " vs " << (c.other ? c.other->Level : -1);
  }

  // The two owners differ in level, 1 and 9, so the level checked below tells which one was
  // returned.
  Roles roles{R("custom", 5), std::nullopt, R("owner", 1), R("owner", 9)};
  auto owner = GetByKey(roles, "owner");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->Level, 1);  // the first match, past the null entry
  EXPECT_FALSE(GetByKey(roles, "viewer").has_value());
  // A null entry must not pass for a role whose key is empty.
  EXPECT_FALSE(GetByKey(Roles{std::nullopt}, "").has_value());

  // An administrator alone does not qualify, and a null entry ahead of the owner must not end the
  // search.
  struct OwnerCase {
    Roles roles;
    bool want;
  } owners[] = {
      {{}, false},
      {{R("super_administrator")}, true},
      {{R("administrator")}, false},
      {{std::nullopt, R("viewer"), R("owner")}, true},
      {{R("Owner")}, false},  // exact, case-sensitive
  };
  for (size_t i = 0; i < std::size(owners); ++i) EXPECT_EQ(IsOwnerOrSuperAdmin(owners[i].roles), owners[i].want) << i;
  EXPECT_FALSE(IsOwner(std::nullopt));
  EXPECT_TRUE(IsViewer(R("viewer")));
  EXPECT_TRUE(IsAdmin(R("administrator")));
}

TEST(TovelUser, SitePrivilegeEmailAndExtras) {
  const std::string limited = "only_if_current_user_is_admin_of_site";
  // All rows ask about site "s1". The third wraps the condition in other text and has no sites, so
  // it is false only if the substring is recognised; the last has no condition, so its list
  // without "s1" does not matter.
  struct Case {
    std::string condition;
    std::vector<std::string> sites;
    bool want;
  } sites[] = {
      {limited, {"s2"}, false},
      {limited, {"s1", "s2"}, true},
      {"x," + limited + ",y", {}, false},
      {"", {}, true},
      {"", {"s2"}, true},
  };
  for (const auto& c : sites) {
    NexilPrivilege p;
    p.ConditionKey = c.condition;
    p.ResourceIds = c.sites;
    EXPECT_EQ(p.IsAllowedInSite("s1"), c.want) << c.condition << " " << c.sites.size();
  }

  // The middle row has both addresses and expects Email to win; with neither, the result is empty,
  // not an error.
  struct EmailCase {
    std::string email, userEmail, want;
  } emails[] = {{"", "b@x", "b@x"}, {"a@x", "b@x", "a@x"}, {"", "", ""}};
  for (const auto& c : emails) {
    User u;
    u.Email = c.email;
    u.UserEmail = c.userEmail;
    EXPECT_EQ(u.GetEmail(), c.want);
  }

  // Holds one extra of each JSON kind but an object. 12.50 would lose its last zero if it went
  // through a floating-point value, and the list must come back as compact JSON. A null and a
  // missing key both give empty text.
  auto u = Parse<User>(R"({"extras":{"t":"yes","b":true,"f":false,"n":12.50,"l":[1,"a"],"z":null}})");
  struct ExtraCase {
    std::string key, want;
  } extras[] = {{"t", "yes"}, {"b", "true"}, {"f", "false"}, {"n", "12.50"}, {"l", "[1,\"a\"]"},
                {"z", ""},    {"missing", ""}};
  for (const auto& c : extras) EXPECT_EQ(u.GetExtraString(c.key), c.want) << c.key;

  // The set member separates an extra that is missing from one that is present and false. The
  // first row holds the text "true", which must not count as a flag, and the last shows that a
  // true flag is worth nothing without an SSO id.
  struct NexilCase {
    std::string ssoId;
    rt::JsonValue flag;
    bool set, want;
  } nexil[] = {
      {"n1", rt::JsonValue::String("true"), true, false},
      {"n1", rt::JsonValue::Bool(true), true, true},
      {"n1", rt::JsonValue::Bool(false), true, false},
      {"n1", {}, false, false},
      {"", rt::JsonValue::Bool(true), true, false},
  };
  for (const auto& c : nexil) {
    User n;
    n.NexilSsoId = c.ssoId;
    if (c.set) n.Extras["nexil_from_current_console"] = c.flag;
    EXPECT_EQ(n.IsNexilUserImportedFromCurrentConsole(), c.want) << c.ssoId << " " << c.flag.Dump();
  }
}

TEST(TovelIdentities, StringsOrderAndJson) {
  UserIdentities ids{UserIdentity{"user", "2"}, UserIdentity{"role", "1"}, std::nullopt, UserIdentity{"user", "10"}};
  // Both users come before the role although the role is second in the input, and the null entry
  // is dropped. Plain text order would give "role:1", "user:10", "user:2", so a simple sort fails
  // here.
  EXPECT_EQ(model::co::user_co::GetStrings(ids), (std::vector<std::string>{"user:2", "user:10", "role:1"}));
  EXPECT_EQ(String(UserIdentity{"user", "42"}), "user:42");

  // The identity's JSON form, also inside lists with null entries.
  EXPECT_EQ(Json(ids), R"([{"subject_type":"user","subject_id":"2"},{"subject_type":"role","subject_id":"1"},)"
                       R"(null,{"subject_type":"user","subject_id":"10"}])");
  // The input has its keys in the opposite order and an unknown "x", so members must be matched by
  // name, not by position.
  std::vector<std::optional<UserIdentity>> back;
  ASSERT_FALSE(Read(R"([{"subject_id":"7","subject_type":"user","x":1},null])", back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (UserIdentity{"user", "7"}));
  EXPECT_FALSE(back[1].has_value());
  EXPECT_TRUE(Read(R"([{"subject_id":7}])", back));  // a wrong type fails the read
}

TEST(TovelUserParams, AbsentMembersAreNullAndNfcRule) {
  UserParams p;
  p.UserId = "u1";
  // Only the id is set, so this shows each kind of unset member: null for optionals, "" for texts,
  // [] for the list, {} for the map and false for the flag.
  EXPECT_EQ(Json(p),
            R"({"user_id":"u1","username":null,"password":null,"first_name":"","last_name":"","email":"",)"
            R"("user_email":"","phone":"","avatar":null,"avatar_format":null,"avatar_url":null,)"
            R"("employee_number":"","onboard_time":null,"role_id":"","role_system_key":"","group_ids":[],)"
            R"("nfc_id":null,"nfc_token":null,"force_add_nfc":false,"status":null,"pin_code":null,)"
            R"("nexil_sso_id":null,"nexil_sso_account":null,"extras":{}})");
  p.OnboardTime = 0;  // present zero is written, unlike the user's onboard_time
  // A present but empty password is written as "", not as null, so the two remain distinct for the
  // receiver.
  p.Password = "";
  EXPECT_NE(Json(p).find(R"("password":"",)"), std::string::npos);
  EXPECT_NE(Json(p).find(R"("onboard_time":0,)"), std::string::npos);

  // Presence decides, not content: two empty texts are both present, so the last row expects
  // false.
  struct Case {
    std::optional<std::string> id, token;
    bool want;
  } nfc[] = {{std::nullopt, std::nullopt, true}, {"n", std::nullopt, true}, {std::nullopt, "t", true},
             {"n", "t", false}, {"", "", false}};
  for (const auto& c : nfc) {
    UserParams q;
    q.NfcId = c.id;
    q.NfcToken = c.token;
    EXPECT_EQ(q.NeedToUpdateNfc(), c.want) << c.id.value_or("-") << " " << c.token.value_or("-");
  }
}

// A directory user with every field set, in the order the record writes them.
constexpr char kFullUser[] =
    R"({"unique_id":"u1","username":"ann","first_name":"Ann","last_name":"Lee","alias":"al",)"
    R"("full_name":"Ann Lee","email":"a@x","email_status":"VERIFIED","phone":"+1","avatar_relative_path":"av/u1",)"
    R"("status":"ACTIVE","sso_account":"sa","sso_uuid":"su","sso_username":"sn","sso_picture":"sp",)"
    R"("create_time":1700000000123,"local_account_exist":true,"nexil_sso_id":"n1","nexil_sso_account":"na",)"
    R"("nexil_account_status":"ns","nexil_site_id":"s1","nexil_site_name":"Site",)"
    R"("nexil_privileges":[{"privilege_const_key":"k","privilege_condition_const_key":"c",)"
    R"("privilege_condition_params":"p","resource_ids":["s1","s2"]},null],"only_local_account":true,)"
    R"("password_revision":3,"extras":{"is_door_guard":"true","n":1.0},"employee_number":"E7",)"
    R"("onboard_time":11,"deactivated_time":12,"login_time":13,"user_email":"b@x","org_user_id":"o1"})";

TEST(TovelUser, JsonFormRoundTrips) {
  // A search result's user holds every field of the directory's user.
  auto u = Parse<model::co::user_co::User>(kFullUser);
  EXPECT_EQ(u.UserId, "u1");
  EXPECT_EQ(u.Name, "Ann Lee");
  EXPECT_EQ(u.UserStatus, "ACTIVE");
  EXPECT_EQ(u.JoinTime, 1700000000123);
  // A fatal check, as the lines below index both entries.
  ASSERT_EQ(u.NexilPrivileges.size(), 2u);
  EXPECT_EQ(u.NexilPrivileges[0]->ResourceIds, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_FALSE(u.NexilPrivileges[1].has_value());
  EXPECT_EQ(u.LoginTime, 13);
  // The null privilege and the digits of 1.0 in extras must survive too. A key added to the user's
  // list without kOmitEmpty also has to be added to kFullUser, at the same position.
  EXPECT_EQ(Json(u), kFullUser);  // every key read and written back, numbers with their digits

  // Zero times are left out; unknown keys are ignored.
  auto z = Parse<User>(R"({"unique_id":"u2","onboard_time":0,"deactivated_time":0,"surprise":{"a":1}})");
  // onboard_time and deactivated_time were given as 0 and login_time not at all; the three must
  // vanish alike, while create_time, also missing from the input, is still written as 0.
  std::string text = Json(z);
  for (const char* key : {"onboard_time", "deactivated_time", "login_time", "surprise"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_NE(text.find(R"("create_time":0)"), std::string::npos);

  // Lists of users keep their null entries; the look-up skips them.
  auto users = Parse<Users>(R"([null,{"unique_id":"u2"},{"unique_id":"u1","username":"first"},{"unique_id":"u1"}])");
  ASSERT_EQ(users.size(), 4u);
  EXPECT_FALSE(users[0].has_value());
  // Two entries share the id "u1"; only the earlier one has a user name, which shows that it was
  // chosen.
  EXPECT_EQ(GetByUserId(users, "u1")->UserName, "first");
  EXPECT_FALSE(GetByUserId(users, "u9").has_value());
  EXPECT_EQ(Json(users).substr(0, 5), "[null");
}

TEST(TovelRecords, SmallRecordsKeysAndOmissions) {
  App a;
  a.Name = "users";
  // Of the 19 keys, the 11 marked kOmitEmpty are gone and the other 8 remain, even where they are
  // 0, empty or false.
  EXPECT_EQ(Json(a), R"({"name":"users","port":0,"version":"","type":"","requireAuth":false,)"
                     R"("isConfigured":false,"isInstalled":false,"isRunning":false})");
  auto m = Parse<DorvikManifest>(
      R"({"apps":[{"name":"users","port":9080,"features":["supportZelvoUserRadidiBackupRestore"],)"
      R"("skipLoader":true,"swaiVersion":2,"uiCdn":"c"}]})");
  ASSERT_EQ(m.Apps.size(), 1u);
  EXPECT_EQ(m.Apps[0].Features, (std::vector<std::string>{"supportZelvoUserRadidiBackupRestore"}));
  // "features" came third in the input but is written last: the field list sets the order, not the
  // text that was read.
  EXPECT_EQ(Json(m), R"({"apps":[{"name":"users","port":9080,"version":"","type":"","requireAuth":false,)"
                     R"("isConfigured":false,"isInstalled":false,"isRunning":false,"skipLoader":true,)"
                     R"("swaiVersion":2,"uiCdn":"c","features":["supportZelvoUserRadidiBackupRestore"]}]})");

  auto link = Parse<InvitationLinkResponse>(R"({"code":1,"codeS":"OK","msg":"m"})");
  EXPECT_FALSE(link.Data.has_value());
  EXPECT_EQ(Json(link), R"({"code":1,"codeS":"OK","msg":"m","data":null})");
  // The inner record is read through its own field list; its missing keys, such as "code", are no
  // error.
  link = Parse<InvitationLinkResponse>(R"({"data":{"id":"i","link":"l","shared_token":"s","expire_at":5}})");
  ASSERT_TRUE(link.Data.has_value());
  EXPECT_EQ(link.Data->ExpireAt, 5);

  ActorData actor{"user", {{"user_id", "u9"}}};
  EXPECT_EQ(Json(actor), R"({"type":"user","meta":{"user_id":"u9"}})");
  // Five different numbers are used so that two keys bound to the same member would lose one of
  // them and change the text.
  EXPECT_EQ(Json(Parse<DifferentStatusUserNum>(R"({"assigned":1,"unassigned":2,"active":3,"deactivated":4,"pending":5})")),
            R"({"assigned":1,"unassigned":2,"active":3,"deactivated":4,"pending":5})");
  EXPECT_EQ(Json(Parse<AdminBO>(R"({"firstName":"A","displayName":"D"})")),
            R"({"id":"","email":"","username":"","avatar":"","firstName":"A","lastName":"","role":"",)"
            R"("status":"","displayName":"D"})");
  User notObject;
  // A list where a record is expected must give an error rather than a user with default values.
  EXPECT_TRUE(rt::Unmarshal("[1]", notObject));
}

}  // namespace
}  // namespace model::bo::tovel_bo
