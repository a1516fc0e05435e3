/*
 * Runs the directory's HTTP client against an in-process fake server and checks both sides of each
 * exchange: the request that was sent and the result or error that came back. Each HTTP test
 * builds a Rig, puts users, scopes or links into its store or scripts a reply, makes a call, then
 * reads the recorded requests and the captured error lines. Replies and store data must be in
 * place before the call that needs them. The last test uses no fake server; it covers the
 * process-wide instance and clears it at both ends, because that state outlives a single test.
 */
#include "internal/service/tovel_rpc_service/tovel_api.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/fake_tovel_http.h"

namespace service::tovel_rpc_service {
namespace {

using namespace std::chrono_literals;
using model::co::user_co::UserSearchParams;
using testing_support::FakeTovelHttp;
using testing_support::FakeTovelStore;
using testing_support::PeerReply;

// A client on a fake directory whose store holds the users named.
struct Rig {
  // Must stay declared before http, which is built on a reference to it; members are destroyed in
  // reverse order, so the store also outlives the server.
  FakeTovelStore store;
  FakeTovelHttp http{store};
  std::vector<std::string> errorLines;
  std::mutex linesMu;
  ITovelAPIPtr api;

  // Without an argument the directory holds the single user u1. The errorLine callback captures
  // this, so a Rig has to stay where it was built.
  explicit Rig(std::vector<std::string> users = {"u1"}) {
    for (auto& id : users) AddUser(id);
    TovelAPIOptions o;
    // The added "/" exercises the trimming of the base URL: the tests compare whole targets, so a
    // slash left in place would show up as "//api/...".
    o.baseURL = http.Base() + "/";
    o.errorLine = [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(linesMu);
      // Stores a copy, since the string_view need not stay valid after the callback returns.
      errorLines.emplace_back(l);
    };
    api = NewTovelAPI(std::move(o));
  }
  // Takes store.mu itself, and a std::mutex is not recursive, so call it without holding that
  // lock. An empty name falls back to the id, and a repeated id rewrites the same entry.
  void AddUser(const std::string& id, std::string name = "", std::string status = "ACTIVE") {
    std::lock_guard<std::mutex> lock(store.mu);
    auto& u = store.users[id];
    u.UserId = id;
    u.UserName = name.empty() ? id : name;
    u.UserStatus = std::move(status);
  }
  // Returns a copy made under the lock, so the caller can compare it freely. Do not call it with
  // store.mu held. Scopes are keyed by "user:" plus the id, u1 being "user:u1", and an id without
  // scopes gives an empty set.
  std::set<std::string> Scopes(const std::string& id) {
    std::lock_guard<std::mutex> lock(store.mu);
    return store.scopes["user:" + id];
  }
};

// Maps "no error" to an empty text, so one comparison in a table covers success and failure alike.
std::string Text(const lib::Error& err) { return err ? err.Text() : ""; }

// Each row is one grant or withdrawal on a fresh Rig. The text reply {"code":1} still ends as code
// 0: the body is decoded only when it is served as JSON, so a success code inside plain text does
// not count.
TEST(TovelAPI, ScopeChanges) {
  const std::string appendPath = "/api/v2/user/u1/assignments/append";
  const std::string removePath = "/api/v2/user/u1/assignment/access:face-photo,access:face-photo-faceme";
  struct Case {
    const char* name;
    bool add;
    std::vector<std::string> scopes;
    std::optional<PeerReply> script;  // on the request's path; none: the store answers
    // Empty means that the call must succeed.
    std::string wantErr;
    std::string wantLine;  // the answer-body line of a failed exchange
  } cases[] = {
      {"granted", true, {"access:nfc"}, std::nullopt, "", ""},
      {"refused by code", true, {"access:nfc"}, FakeTovelHttp::Envelope(4, "x"), "WrongStatusCode: 4 msg:x", ""},
      {"server error", true, {"access:nfc"}, PeerReply::Text(500, "oops"), "WrongStatusCode: 500 oops", ""},
      {"not JSON reads as code 0", true, {"access:nfc"}, PeerReply::Text(200, R"({"code":1})"),
       "WrongStatusCode: 0 msg:", ""},
      {"withdrawn", false, {"access:face-photo", "access:face-photo-faceme"}, std::nullopt, "", ""},
      {"withdraw refused", false, {"access:face-photo", "access:face-photo-faceme"},
       FakeTovelHttp::Envelope(3, "busy"), "WrongStatusCode: 3 msg:busy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The reply is bound to method and path, so it only takes effect if the client builds exactly
    // that path; for a withdrawal this includes both scopes joined by a comma.
    if (c.script) rig.http.Script(c.add ? "POST" : "DELETE", c.add ? appendPath : removePath, *c.script);
    // A withdrawal needs something to remove. access:nfc is put in as a third scope that must
    // survive, and the block ends the lock before the request goes out.
    if (!c.add) {
      std::lock_guard<std::mutex> lock(rig.store.mu);
      rig.store.scopes["user:u1"] = {"access:face-photo", "access:face-photo-faceme", "access:nfc"};
    }
    auto err = c.add ? rig.api->AddAccessAssignment(lib::Context(), "u1", c.scopes)
                     : rig.api->RemoveAccessAssignment(lib::Context(), "u1", c.scopes);
    EXPECT_EQ(Text(err), c.wantErr);
    auto reqs = rig.http.Requests();
    // Exactly one request, also in the rows that fail: a 500 or a refusing code is not retried.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.add ? "POST" : "DELETE");
    EXPECT_EQ(reqs[0].target, c.add ? appendPath : removePath);
    // The Rig sets no user agent, so this is the default from TovelAPIOptions.
    EXPECT_EQ(reqs[0].Header("User-Agent"), "Zelvo-User-Radidi");
    if (c.add) {
      EXPECT_EQ(reqs[0].body, R"(["access:nfc"])");
      // Compares the start only, so a parameter such as a charset may follow the media type.
      EXPECT_EQ(reqs[0].Header("Content-Type").rfind("application/json", 0), 0u);
    } else {
      EXPECT_EQ(reqs[0].body, "");
    }
    // A refusal by code or status is reported in the returned error alone; the error line is kept
    // for exchanges in which the REST client itself fails.
    EXPECT_TRUE(rig.errorLines.empty());
    if (!c.script) {
      EXPECT_EQ(rig.Scopes("u1"), c.add ? std::set<std::string>{"access:nfc"} : std::set<std::string>{"access:nfc"});
    }
  }
}

TEST(TovelAPI, ScopeChangeFailuresAndNothingToSend) {
  Rig rig;
  // An empty list sends nothing, even with an id that would be refused.
  EXPECT_FALSE(rig.api->AddAccessAssignment(lib::Context(), "u1", {}));
  // The empty id passes because the empty list is noticed first; with a scope in the list the same
  // id is an error.
  EXPECT_FALSE(rig.api->RemoveAccessAssignment(lib::Context(), "", {}));
  EXPECT_TRUE(rig.http.Requests().empty());

  // A 200 JSON answer that does not decode is the client's failure; its body goes to the error log.
  rig.http.Script("POST", "/api/v2/user/u1/assignments/append", PeerReply::Json(200, "[not json"));
  // The reply has to be served as JSON to get here: a text reply is not decoded and would end as
  // "WrongStatusCode: 0 msg:" without an error line.
  auto err = rig.api->AddAccessAssignment(lib::Context(), "u1", {"access:nfc"});
  ASSERT_TRUE(err);
  ASSERT_EQ(rig.errorLines.size(), 1u);
  EXPECT_EQ(rig.errorLines[0], "[not json");

  // The caller's context bounds the request; nothing answered, the line is empty.
  rig.http.Script("DELETE", "/api/v2/user/u1/assignment/access:nfc", [] {
    PeerReply r = FakeTovelHttp::Envelope(1, "late");
    r.delay = 10s;
    return r;
  }());
  auto [ctx, cancel] = lib::Context().WithTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.api->RemoveAccessAssignment(ctx, "u1", {"access:nfc"}));
  // The limit lies between the 100 ms deadline and the 10 s reply delay, so a slow machine still
  // passes while a call that waited for the reply fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
  ASSERT_EQ(rig.errorLines.size(), 2u);
  EXPECT_EQ(rig.errorLines[1], "");

  // A user the directory does not know is refused by its envelope.
  rig.http.ClearScripts();
  EXPECT_EQ(Text(rig.api->AddAccessAssignment(lib::Context(), "nobody", {"access:nfc"})),
            "WrongStatusCode: 2 msg:user not found");
}

// Ids and scopes must not be able to change the route. "a/b" travels as a%2Fb and "a%b" as a%25b,
// while ":" and "," stay as they are. "../x" is allowed, because with its slash encoded it is no
// longer a dot segment.
TEST(TovelAPI, PathParametersAreOneEncodedSegment) {
  struct Case {
    std::string id, wantPath;
  } cases[] = {
      {"a/b", "/api/v2/user/a%2Fb/assignments/append"},
      {"a?b", "/api/v2/user/a%3Fb/assignments/append"},
      {"a%b", "/api/v2/user/a%25b/assignments/append"},
      {"../x", "/api/v2/user/..%2Fx/assignments/append"},
      {"u:1,2", "/api/v2/user/u:1,2/assignments/append"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Rig rig({c.id});
    EXPECT_FALSE(rig.api->AddAccessAssignment(lib::Context(), c.id, {"access:nfc"}));
    EXPECT_EQ(rig.http.Last().target, c.wantPath);
    EXPECT_EQ(rig.Scopes(c.id), std::set<std::string>{"access:nfc"});  // reached the user meant
  }

  Rig rig({"a/b"});
  // Each scope is encoded before the joining, so the bare comma remains the separator: "s/1" and
  // "s?2" become s%2F1,s%3F2.
  EXPECT_FALSE(rig.api->RemoveAccessAssignment(lib::Context(), "a/b", {"s/1", "s?2"}));
  EXPECT_EQ(rig.http.Last().target, "/api/v2/user/a%2Fb/assignment/s%2F1,s%3F2");
  {
    std::lock_guard<std::mutex> lock(rig.store.mu);
    rig.store.invitationLinks["a/b"].Link = "https://l";
  }
  auto link = rig.api->GetInvitationLink("a/b");
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(link->has_value());
  EXPECT_EQ((*link)->Link, "https://l");
  EXPECT_EQ(rig.http.Last().target, "/api/v2/identity/user/a%2Fb/invitation_link");

  // Empty ids and dot segments are refused before any request.
  rig.http.ResetRequests();
  for (std::string bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(rig.api->AddAccessAssignment(lib::Context(), bad, {"access:nfc"}));
    EXPECT_TRUE(rig.api->RemoveAccessAssignment(lib::Context(), bad, {"access:nfc"}));
    // The user is valid here; the scope alone is enough to refuse the call.
    EXPECT_TRUE(rig.api->RemoveAccessAssignment(lib::Context(), "a/b", {bad}));
    EXPECT_FALSE(rig.api->GetInvitationLink(bad).has_value());
  }
  EXPECT_TRUE(rig.http.Requests().empty());
  EXPECT_TRUE(rig.errorLines.empty());
}

TEST(TovelAPI, SearchUsers) {
  // Starts without the default user, so the three added below are the whole directory.
  Rig rig(std::vector<std::string>{});
  rig.AddUser("u1", "ann", "ACTIVE");
  rig.AddUser("u2", "anna", "DEACTIVATED");
  rig.AddUser("u3", "bob", "ACTIVE");
  {
    std::lock_guard<std::mutex> lock(rig.store.mu);
    rig.store.roles["r1"].SystemKey = "administrator";
    // Makes u2 the one administrator, which the only_admin row relies on.
    rig.store.userRoles["u2"] = {"r1"};
  }
  struct Case {
    UserSearchParams params;
    std::string wantTarget;
    std::vector<std::string> wantIds;
  } cases[] = {
      {{.Keyword = "ann", .PageNum = "1", .PageSize = "20"},
       "/api/v2/users/search?condition=ann&page_num=1&page_size=20", {"u1", "u2"}},
      {{.OnlyAdmin = "TRUE"}, "/api/v2/users/search", {"u1", "u2", "u3"}},
      {{.OnlyAdmin = "true"}, "/api/v2/users/search?only_admin=true", {"u2"}},
      {{.UserIds = {"u3", "u1"}, .UserNames = {"bob"}, .Statuses = {"ACTIVE", "PENDING"}},
       "/api/v2/users/search?status=ACTIVE&status=PENDING&user_ids=u3&user_ids=u1&user_names=bob", {"u3"}},
      {{.Keyword = "a&b=c d"}, "/api/v2/users/search?condition=a%26b%3Dc+d", {}},
      {{.PageNum = "2", .PageSize = "2"}, "/api/v2/users/search?page_num=2&page_size=2", {"u3"}},
  };
  // Unset parameters are left out of the query, and OnlyAdmin is sent only when it is exactly
  // "true"; "TRUE" gives an unfiltered search. Different filters must all match: u1 passes the id
  // and status filters but is not named bob, so only u3 remains. Pages count from 1, so page 2 of
  // size 2 over three users holds just u3. In a value "&" becomes %26 and a space "+".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantTarget);
    auto users = rig.api->SearchUsers(c.params);
    ASSERT_TRUE(users.has_value()) << users.error().Text();
    std::vector<std::string> ids;
    for (const auto& u : *users) ids.push_back(u.UserId);
    EXPECT_EQ(ids, c.wantIds);
    EXPECT_EQ(rig.http.Last().target, c.wantTarget);
    EXPECT_EQ(rig.http.Last().method, "GET");
  }

  // The full user comes through, and refusals read as an empty page.
  const std::string path = "/api/v2/users/search";
  rig.http.Script("GET", path, FakeTovelHttp::Envelope(1, "", R"([{"unique_id":"x","full_name":"X Y","login_time":7},null])"));
  auto full = rig.api->SearchUsers({});
  ASSERT_TRUE(full.has_value());
  // The scripted data has two elements; the null one is dropped instead of becoming an empty user.
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0].Name, "X Y");
  EXPECT_EQ((*full)[0].LoginTime, 7);

  struct Failure {
    PeerReply reply;
    bool wantErr;
    // Empty where only the presence of an error matters, as for data that is an object instead of
    // a list.
    std::string wantText;
  } failures[] = {
      {FakeTovelHttp::Envelope(0, "no", R"([{"unique_id":"x"}])"), false, ""},
      {PeerReply::Text(500, "down"), true, "WrongStatusCode: 500"},
      {FakeTovelHttp::Envelope(1, "", R"({"unique_id":"x"})"), true, ""},
  };
  for (const auto& f : failures) {
    rig.http.Script("GET", path, f.reply);
    auto got = rig.api->SearchUsers({});
    // The code 0 reply carries a user in its data, yet must give an empty list without an error.
    EXPECT_EQ(!got.has_value(), f.wantErr) << f.reply.body;
    if (got) {
      EXPECT_TRUE(got->empty());
    } else if (!f.wantText.empty()) {
      EXPECT_EQ(got.error().Text(), f.wantText);
    }
  }
  EXPECT_TRUE(rig.errorLines.empty());
}

TEST(TovelAPI, InvitationLinkAndManifest) {
  Rig rig;
  auto none = rig.api->GetInvitationLink("u1");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());  // 200 without data: no link, no error
  {
    std::lock_guard<std::mutex> lock(rig.store.mu);
    rig.store.invitationLinks["u1"] = {"i1", "https://link", "c1", "tok", "h", "10.0.0.2", 99};
  }
  auto link = rig.api->GetInvitationLink("u1");
  ASSERT_TRUE(link.has_value() && link->has_value());
  // The first dereference opens the Result, the second the optional link.
  EXPECT_EQ(**link, (model::bo::tovel_bo::InvitationLinkInfo{"i1", "https://link", "c1", "tok", "h", "10.0.0.2", 99}));
  // The envelope code is not looked at; the status is.
  rig.http.Script("GET", "/api/v2/identity/user/u1/invitation_link", FakeTovelHttp::Envelope(7, "odd"));
  // Only the outer Result is checked: code 7 with status 200 is no error here, whereas a scope
  // change fails on any code but 1.
  EXPECT_TRUE(rig.api->GetInvitationLink("u1").has_value());
  rig.http.Script("GET", "/api/v2/identity/user/u1/invitation_link", PeerReply::Text(403, "no"));
  auto refused = rig.api->GetInvitationLink("u1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "WrongStatusCode: 403");

  // No manifest has been stored yet, so the fake answers 404.
  auto missing = rig.api->GetTovelManifest();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "WrongStatusCode: 404");
  {
    std::lock_guard<std::mutex> lock(rig.store.mu);
    model::bo::tovel_bo::App app;
    app.Name = "users";
    app.Features = {"supportZelvoUserRadidiBackupRestore"};
    rig.store.manifest = model::bo::tovel_bo::DorvikManifest{{app}};
  }
  auto manifest = rig.api->GetTovelManifest();
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  ASSERT_EQ(manifest->Apps.size(), 1u);
  EXPECT_EQ(manifest->Apps[0].Features, std::vector<std::string>{"supportZelvoUserRadidiBackupRestore"});
  EXPECT_EQ(rig.http.Last().target, "/api/dorvik/manifest");
  EXPECT_TRUE(rig.errorLines.empty());
}

// Clearing first forces the eight threads to compete for building the instance. Each writes its
// own slot of a vector that is no longer resized, and all are joined before the slots are read.
TEST(TovelAPI, SharedInstanceIsMadeOnce) {
  SetTovelAPIInstance(nullptr);
  std::vector<ITovelAPIPtr> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&slot] { slot = TovelAPIInstance(); });
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  ASSERT_TRUE(got[0]);
  // A replacement is what later callers get.
  auto other = NewTovelAPI();
  SetTovelAPIInstance(other);
  EXPECT_EQ(TovelAPIInstance(), other);
  // Leaves no replacement behind for later tests in the same process.
  SetTovelAPIInstance(nullptr);
}

}  // namespace
}  // namespace service::tovel_rpc_service
