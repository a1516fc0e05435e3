// The privilege check behind the real request chain: who passes, who is
// refused, what fails with 500, and who the request's actor becomes.
#include "internal/server/http/privileges.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/metadata/metadata.h"
#include "internal/server/http/server.h"
#include "internal/server/http/testutil.h"
#include "internal/spec/runtime/binder.h"
#include "lib/records/media.h"
#include "lib/metadata/metadata.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/user_rpc_stub.h"
#include "tools/apigen/ops/operations.h"

namespace server::http {
namespace {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
using service::dorvik_service::DorvikAPIIntf;
using service::dorvik_service::DorvikAPIPtr;
using service::tovel_rpc_service::UserRPCInterface;
using Identity = model::bo::tovel_bo::UserIdentity;

constexpr char kRemote[] = "192.0.2.7:40000";
constexpr char kLocal[] = "127.0.0.1:40000";
// Compared as a whole body, so the key order of the refusal writer (code, then msg) and the
// newline at the end are both part of what is pinned.
const std::string kRefusal =
    R"({"code":"CODE_UNAUTHORIZED","msg":"user has no permission to access this resource"})" "\n";

// The user directory: who has which identities and which scopes they hold.
class FakeDirectory final : public testing_support::UserRPCStub {
 public:
  // The user id picks the outcome. An error and a throw must both end as 500, the throw by way of
  // the catch in Wrap, while an empty list is a valid answer that ends as a refusal. Any other id
  // gets one identity with that same id, even "u-none", which holds no scope, so its refusal comes
  // from the scope question.
  lib::Result<std::vector<Identity>> GetUserIdentity(const lib::Context&, const std::string& userId) override {
    if (userId == "u-broken") return std::unexpected(lib::NewError("rpc call failed: connection refused"));
    if (userId == "u-throws") throw std::runtime_error("directory reply out of shape");
    if (userId == "u-empty") return std::vector<Identity>{};
    return std::vector<Identity>{{"user", userId}};
  }
  lib::Result<bool> HasScopeString(const lib::Context&, const std::vector<Identity>& ids,
                                   const std::string& scope) override {
    // front() needs a non-empty list. checkPrivileges keeps to that by refusing an empty identity
    // list before it asks for scopes.
    const std::string& who = ids.front().SubjectId;
    if (who == "u-scope-broken") return std::unexpected(lib::NewError("rpc call failed: time-out"));
    // One scope per user, matched exactly: "u-edit" asked for "view:user" finds "edit:user" and
    // gets false, and "u-none" is not in the map and gets false too. Neither is an error, so both
    // lead to a refusal and not to a 500.
    auto it = scopes_.find(who);
    return it != scopes_.end() && it->second == scope;
  }

 private:
  std::map<std::string, std::string> scopes_ = {{"u-view", "view:user"}, {"u-edit", "edit:user"}};
};

// The platform: session tokens and their users; when down, every lookup
// fails with a text that names the token, as a transport error would.
class FakePlatform final : public DorvikAPIIntf {
 public:
  explicit FakePlatform(bool down) : down_(down) {}
  // Both kinds of failure, platform down and token unknown, make userOfToken return "", so the
  // caller is refused. Only the text in the log tells them apart.
  lib::Result<service::dorvik_service::User> GetUserByToken(const lib::Context&, const std::string& token) override {
    if (down_) return std::unexpected(lib::NewError("Get \"http://127.0.0.1:11081/api/users/token/" + token +
                                                    "\": connection refused"));
    auto it = users_.find(token);
    if (it == users_.end()) return std::unexpected(lib::NewError("WrongStatusCode: 404"));
    // "secret-tok-blank" succeeds with an empty UserId. The check has to treat that like no user
    // at all, or an empty id would go on to the directory.
    return service::dorvik_service::User{.UserId = it->second};
  }
  // The interface demands this and the next two; the privilege check calls GetUserByToken alone.
  lib::Result<service::dorvik_service::CloudStatus> GetCloudStatus(const lib::Context&) override { return {}; }
  lib::Result<service::dorvik_service::Controllers> GetControllers(const lib::Context&) override { return {}; }
  lib::Result<service::dorvik_service::Devices> GetDevices(const lib::Context&, const std::string&) override {
    return {};
  }

 private:
  bool down_;
  std::map<std::string, std::string> users_ = {
      {"secret-tok-view", "u-view"},     {"secret-tok-edit", "u-edit"},     {"secret-tok-none", "u-none"},
      {"secret-tok-empty", "u-empty"},   {"secret-tok-broken", "u-broken"}, {"secret-tok-throws", "u-throws"},
      {"secret-tok-scope-broken", "u-scope-broken"}, {"secret-tok-blank", ""}};
};

// The type lists and the codec maps must use the same key: the refusal is negotiated against
// produces, and a type listed there needs its producer in the map.
rt::RouteInfoPtr Route(std::string method, std::string path, std::string id, rt::RouteInfo::ScopeKind kind,
                       std::string scope) {
  auto r = std::make_shared<rt::RouteInfo>();
  r->method = std::move(method);
  r->path_pattern = std::move(path);
  r->operation_id = std::move(id);
  r->scope_kind = kind;
  r->scope = std::move(scope);
  r->consumes = {std::string(rec::kJSONMime)};
  r->produces = {std::string(rec::kJSONMime)};
  r->consumers[std::string(rec::kJSONMime)] = rec::JSONConsumer();
  r->producers[std::string(rec::kJSONMime)] = rec::JSONProducer();
  return r;
}

// A hand-made route table; counts its lookups.
class Routes final : public rt::RouteContext {
 public:
  Routes() {
    using K = rt::RouteInfo::ScopeKind;
    // These two carry different scopes, so a token good for one is refused on the other: "u-view"
    // may list but not assign, "u-edit" the reverse.
    Add(Route("GET", "/api/v1/user_radidi/nfc", "ListNfcCards", K::kText, "view:user"));
    Add(Route("POST", "/api/v1/user_radidi/nfc/t1/assign", "AssignNfcCard", K::kText, "edit:user"));
    // Absent here, not a text at "/odd" and an empty text at "/blank" are the three ways to lack a
    // usable scope. checkPrivileges refuses a remote caller for each of them, before it looks at
    // the token.
    Add(Route("GET", "/api/v1/check", "HealthCheck", K::kAbsent, ""));
    // Health and info have no scope either, yet remote callers pass, because checkPrivileges lets
    // these two paths through before its scope test.
    Add(Route("GET", "/api/v1/health", "GetHealth", K::kAbsent, ""));
    Add(Route("GET", "/api/v1/info", "GetInfo", K::kAbsent, ""));
    Add(Route("GET", "/api/v1/odd", "OddScope", K::kNotText, ""));
    Add(Route("GET", "/api/v1/blank", "BlankScope", K::kText, ""));
  }
  // Matches the literal path, with no patterns. A null result makes Wrap hand the request to the
  // next handler unchecked, which here answers 404.
  rt::RouteInfoPtr LookupRoute(std::string_view method, std::string_view path) const override {
    ++lookups;
    auto it = routes_.find(std::string(method) + " " + std::string(path));
    return it == routes_.end() ? nullptr : it->second;
  }
  // Mutable because LookupRoute is const. Front::Send sets it back to 0, so it holds the count of
  // the latest request only.
  mutable int lookups = 0;

 private:
  void Add(rt::RouteInfoPtr r) {
    std::string path = r->method == "POST" ? "/api/v1/user_radidi/nfc/t1/assign" : r->path_pattern;
    // The key is method, space, path, as in "GET /api/v1/check", the same form LookupRoute builds.
    // std::move(r) is only a cast here: the pointer is emptied in the assignment itself, after the
    // key has been read from it.
    routes_[r->method + " " + path] = std::move(r);
  }
  std::map<std::string, rt::RouteInfoPtr> routes_;
};

using testutil::TestRequest;
using TestWriter = testutil::MemoryWriter;

// One request to send; a body is sent with its length.
struct Call {
  // Path, peer and headers come first because Req fills them by position; a field put before or
  // between them would shift the values.
  std::string path;
  std::string peer;
  std::vector<HeaderField> headers;
  std::string method = "GET";
  std::string body;
  // A name of this machine, since a loopback peer counts as local only under such a name. With a
  // foreign default the kLocal cases would be held to the scopes.
  std::string host = "localhost:9780";
};

Call Req(std::string path, std::string peer, std::vector<HeaderField> headers = {}) {
  return Call{std::move(path), std::move(peer), std::move(headers)};
}

// Tests set fields by designated initializer, which C++ accepts only in the order of declaration,
// so keep the order when adding one.
struct Setup {
  bool brellin = false;
  bool directory = true;
  // kDown gives a client whose lookups fail; kAbsent gives no provider at all. These take
  // different branches of userOfToken.
  enum { kUp, kDown, kAbsent } platform = kUp;
  std::vector<std::string> allowedHosts = {};
  lib::ClockPtr clock = nullptr;
};

// What reached the operation.
struct Reached {
  std::string operation;
  std::string mdActor;     // request metadata's actor id
  std::string ctxActor;    // actor context's actor id, "" when none
  bool assignBound = false;
};

// The chain of a server in test mode, the check, and behind it a stand-in
// router that serves the route the check attached.
class Front {
 public:
  // The handlers made here capture this, so a Front must stay where it was built; the tests
  // construct each one in place and never move it.
  explicit Front(Setup s = {}) {
    service::dorvik_service::DorvikAPIProvider platform;
    // down is captured as a value because s is gone once the constructor returns, while the
    // provider makes its client only when a token is first looked up. For kAbsent the provider
    // stays empty.
    if (s.platform != Setup::kAbsent)
      platform = service::dorvik_service::OnFirstUse(
          [down = s.platform == Setup::kDown]() -> DorvikAPIPtr { return std::make_shared<FakePlatform>(down); });
    // check is a local variable, but the handler Wrap returns holds a shared pointer to the
    // middleware, so it lives on inside the server.
    auto check = NewSwaggerPrivilegesMiddleware(s.directory ? std::make_shared<FakeDirectory>() : nullptr, routes,
                                                std::move(platform));
    assign = std::make_shared<apigen_ops::nfc::AssignNfcCard>(
        routes, std::make_shared<apigen_ops::nfc::AssignNfcCardHandlerFunc>(
                    [this](apigen_ops::nfc::AssignNfcCardParams) -> rt::ResponderPtr {
                      // Dereferencing reached relies on Router having filled it before calling
                      // ServeHTTP. This line runs only once the parameters are bound, so the flag
                      // tells an admitted request from one that also had a good body.
                      reached->assignBound = true;
                      return std::make_unique<apigen_ops::nfc::AssignNfcCardOK>();
                    }));
    ServerDeps d;
    d.apiHandler = check->Wrap([this](Request& r, ResponseWriter& w) { Router(r, w); });
    ServerOptions o = testutil::TestOptions();
    o.testMode = true;
    o.brellin = s.brellin;
    o.allowedHosts = s.allowedHosts;
    o.clock = s.clock;
    auto server = NewHttpServer(o, d);
    // The conditional keeps error() from being called on a result that holds a server.
    EXPECT_TRUE(server) << (server ? "" : server.error().Text());
    if (server) {
      server_ = *server;
      handler_ = server_->GetHttpHandler();
    }
  }

  TestWriter Send(const Call& c) {
    TestRequest r;
    r.method = c.method;
    r.path = c.path;
    r.peer = c.peer;
    r.host = c.host;
    for (const auto& h : c.headers) r.headers.Add(h.name, h.value);
    // The length follows from the body, so a Call without one is sent with length 0.
    r.length = c.body.size();
    r.body = NewMemoryBody(c.body);
    // Cleared before each request together with the lookup count, so what a test reads after Send
    // describes that request alone. Without this, a refused request would still show what the one
    // before it reached.
    reached.reset();
    routes->lookups = 0;
    TestWriter w;
    handler_(r, w);
    return w;
  }

  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  std::optional<Reached> reached;

 private:
  void Router(Request& r, ResponseWriter& w) {
    // Takes the route the check stored in the request context and does no lookup of its own, which
    // is why one match per request is enough.
    rt::RouteInfoPtr route = rt::RouteFrom(r.Ctx());
    if (!route) {
      w.WriteHeader(404);
      return;
    }
    Reached got;
    got.operation = route->operation_id;
    // The actor is read from both places because checkPrivileges writes both, the request metadata
    // and the actor context; a change that kept only one of them would show up as a mismatch in
    // Expect.
    if (auto md = lib::metadata::FromContext(r.Ctx())) got.mdActor = md->Actor.SubjectId;
    if (auto a = pkg::metadata::GetStoredActorContext(r.Ctx()); a && a->Actor) got.ctxActor = a->Actor->SubjectId;
    // Must be set before the assign handler runs, since that handler writes assignBound into it.
    reached = got;
    if (route->operation_id == "AssignNfcCard") {
      assign->ServeHTTP(w, r);
      return;
    }
    w.Write("reached");
  }

  std::shared_ptr<apigen_ops::nfc::AssignNfcCard> assign;
  ServerPtr server_;
  Handler handler_;
};

// A pass and a refusal both answer 200, so status alone cannot tell them apart: Expect also looks
// at the body and at whether the operation was reached.
enum class Want { kPass, kRefused, k500, kUnrouted };

struct Case {
  std::string name;
  Call req;
  Want want;
  std::string actor = "";  // on a pass: who the operation sees acting
};

void Expect(Front& f, std::vector<Case>& cases) {
  for (auto& k : cases) {
    TestWriter w = f.Send(k.req);
    switch (k.want) {
      case Want::kPass:
        EXPECT_EQ(w.status, 200) << k.name << ": " << w.body;
        // An ASSERT, not an EXPECT, because the next lines dereference reached. A failure leaves
        // Expect at once, so the cases after it do not run.
        ASSERT_TRUE(f.reached) << k.name;
        // An empty actor in the case means nobody was named: the metadata then says "unknown",
        // while the actor context holds no actor and reads as "". Remote health is such a pass.
        EXPECT_EQ(f.reached->mdActor, k.actor.empty() ? "unknown" : k.actor) << k.name;
        EXPECT_EQ(f.reached->ctxActor, k.actor) << k.name;
        break;
      case Want::kRefused:
        EXPECT_EQ(w.status, 200) << k.name;
        // The full body is compared, so every reason for a refusal gives the same answer and the
        // caller cannot learn which one applied.
        EXPECT_EQ(w.body, kRefusal) << k.name;
        EXPECT_EQ(w.h.Get("Content-Type"), "application/json") << k.name;
        EXPECT_FALSE(f.reached) << k.name;
        break;
      case Want::k500:
        EXPECT_EQ(w.status, 500) << k.name;
        // Only the code is searched for, because the message differs with the failure.
        EXPECT_NE(w.body.find(R"("code":500)"), std::string::npos) << k.name << ": " << w.body;
        EXPECT_FALSE(f.reached) << k.name;
        break;
      case Want::kUnrouted:
        EXPECT_EQ(w.status, 404) << k.name;
        EXPECT_FALSE(f.reached) << k.name;
        break;
    }
    EXPECT_LE(f.routes->lookups, 1) << k.name << ": the check and the router share one match";
  }
}

const std::string kNfc = "/api/v1/user_radidi/nfc";

TEST(SwaggerPrivileges, WhoPassesAndWhoIsRefused) {
  // Declared before the Front so that capture is in place when the server and the check are built
  // and make their loggers.
  testing_support::LogCapture logs;
  Front f;
  std::vector<Case> cases = {
      {"scope held", Req(kNfc, kRemote, {{"X-Token", "secret-tok-view"}}), Want::kPass, "u-view"},
      {"scope not held", Req(kNfc, kRemote, {{"X-Token", "secret-tok-none"}}), Want::kRefused},
      {"other scope held", Req(kNfc, kRemote, {{"X-Token", "secret-tok-edit"}}), Want::kRefused},
      {"no identities", Req(kNfc, kRemote, {{"X-Token", "secret-tok-empty"}}), Want::kRefused},
      {"remote X-UserId is ignored", Req(kNfc, kRemote, {{"X-UserId", "u-view"}}), Want::kRefused},
      {"token wins over X-UserId", Req(kNfc, kRemote, {{"X-UserId", "u-none"}, {"X-Token", "secret-tok-view"}}),
       Want::kPass, "u-view"},
      {"unknown token", Req(kNfc, kRemote, {{"X-Token", "secret-tok-unknown"}}), Want::kRefused},
      {"token of no user", Req(kNfc, kRemote, {{"X-Token", "secret-tok-blank"}}), Want::kRefused},
      {"no name at all", Req(kNfc, kRemote), Want::kRefused},
      {"no scope, remote", Req("/api/v1/check", kRemote, {{"X-Token", "secret-tok-view"}}), Want::kRefused},
      {"no scope, local", Req("/api/v1/check", kLocal, {{"X-UserId", "u-local"}}), Want::kPass, "u-local"},
      {"scope not a text", Req("/api/v1/odd", kRemote, {{"X-Token", "secret-tok-view"}}), Want::kRefused},
      {"scope empty", Req("/api/v1/blank", kRemote, {{"X-Token", "secret-tok-view"}}), Want::kRefused},
      {"health, remote", Req("/api/v1/health", kRemote), Want::kPass},
      {"info, remote", Req("/api/v1/info", kRemote), Want::kPass},
      {"no operation, remote", Req("/nope", kRemote), Want::kUnrouted},
      // Locality: the socket peer, and every forwarding header.
      {"loopback", Req(kNfc, kLocal), Want::kPass},
      {"IPv6 loopback", Req(kNfc, "[::1]:40000"), Want::kPass},
      {"mapped loopback", Req(kNfc, "[::ffff:127.0.0.1]:40000"), Want::kPass},
      {"forwarded for loopback", Req(kNfc, kLocal, {{"X-Forwarded-For", "127.0.0.1"}}), Want::kPass},
      {"forwarded, remote last", Req(kNfc, kLocal, {{"X-Forwarded-For", "127.0.0.1, 192.0.2.9"}}), Want::kRefused},
      {"forwarded, remote first", Req(kNfc, kLocal, {{"X-Forwarded-For", "192.0.2.9, 127.0.0.1"}}), Want::kRefused},
      {"Forwarded header", Req(kNfc, kLocal, {{"Forwarded", "for=192.0.2.9"}}), Want::kRefused},
      {"X-Real-IP", Req(kNfc, kLocal, {{"X-Real-IP", "192.0.2.9"}}), Want::kRefused},
      {"X-Forwarded-Host", Req(kNfc, kLocal, {{"X-Forwarded-Host", "console.example"}}), Want::kRefused},
      {"forwarded remote with token", Req(kNfc, kLocal, {{"X-Forwarded-For", "192.0.2.9"}, {"X-Token", "secret-tok-view"}}),
       Want::kPass, "u-view"},
      // The directory fails: answered 500, never a pass nor a refusal.
      {"identities fail", Req(kNfc, kRemote, {{"X-Token", "secret-tok-broken"}}), Want::k500},
      {"scope question fails", Req(kNfc, kRemote, {{"X-Token", "secret-tok-scope-broken"}}), Want::k500},
      {"directory throws", Req(kNfc, kRemote, {{"X-Token", "secret-tok-throws"}}), Want::k500},
  };
  Expect(f, cases);

  // The directory's error text reaches the client unchanged, since checkPrivileges returns that
  // error as it is and Wrap passes it to the error writer.
  EXPECT_EQ(f.Send(Req(kNfc, kRemote, {{"X-Token", "secret-tok-broken"}})).body, R"({"code":500,"message":"rpc call failed: connection refused"})");
  for (const auto& line : logs.Lines()) {
    // All tokens in FakePlatform, and the unknown one sent above, start with "secret-tok", so this
    // one search covers every case. Structured fields are searched as well, as a token could sit
    // there and not in the message.
    EXPECT_EQ(line.message.find("secret-tok"), std::string::npos) << line.message;
    for (const auto& field : line.fields) EXPECT_EQ(lib::log::FieldText(field.value).find("secret-tok"), std::string::npos);
  }
  // That request did carry a token, but the missing scope is found first, so the token is never
  // looked up.
  EXPECT_TRUE(logs.Has("x-scope not set, reject GET /api/v1/check"));
  EXPECT_TRUE(logs.Has("hasScopeString not passed: view:user"));
}

// A platform that is absent or down leaves the caller without a name, which is a refusal; a
// missing directory means the question cannot be asked, which is a 500. Local callers pass in
// either case because they are let through before any client is used.
TEST(SwaggerPrivileges, MissingOrFailingClientsFailClosed) {
  testing_support::LogCapture logs;
  {
    Front down({.platform = Setup::kDown});
    std::vector<Case> cases = {{"platform down", Req(kNfc, kRemote, {{"X-Token", "secret-tok-view"}}), Want::kRefused}};
    Expect(down, cases);
    // The failing client's text holds the whole token, "secret-tok-view"; Masked turns those 15
    // characters into three stars and leaves the rest of the URL readable.
    EXPECT_TRUE(logs.Has("getUserByToken failed: Get \"http://127.0.0.1:11081/api/users/token/***\""));
  }
  {
    Front absent({.platform = Setup::kAbsent});
    std::vector<Case> cases = {{"no platform client", Req(kNfc, kRemote, {{"X-Token", "secret-tok-view"}}), Want::kRefused},
                               {"local needs none", Req(kNfc, kLocal), Want::kPass}};
    Expect(absent, cases);
  }
  {
    Front noDirectory({.directory = false});
    std::vector<Case> cases = {{"no directory client", Req(kNfc, kRemote, {{"X-Token", "secret-tok-view"}}), Want::k500},
                               {"local needs none", Req(kNfc, kLocal), Want::kPass}};
    Expect(noDirectory, cases);
  }
  // The one capture spans all three setups, so this covers their log messages together.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("secret-tok"), std::string::npos) << m;
}

Call WithHost(Call c, std::string host) {
  c.host = std::move(host);
  return c;
}

// A loopback peer counts as local only under a name of this machine: a page
// that rebinds its own name to 127.0.0.1 sends that name and is held to the
// scopes, and its identity headers are not taken.
TEST(SwaggerPrivileges, LoopbackPeerUnderAForeignNameIsRemote) {
  char name[256] = {};
  // One byte less than the zeroed buffer, so the name ends in a null even if it is cut short;
  // POSIX does not promise a terminator in that case.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  // Configured in lower case, while the case below sends "Console.Example", so the match has to
  // ignore case.
  Front f({.allowedHosts = {"console.example"}});
  std::vector<Case> cases = {
      {"rebound name", WithHost(Req(kNfc, kLocal, {{"X-UserId", "u-view"}}), "evil.example"), Want::kRefused},
      {"rebound name with port", WithHost(Req("/api/v1/check", kLocal), "evil.example:9780"), Want::kRefused},
      {"rebound name, a token still counts", WithHost(Req(kNfc, kLocal, {{"X-Token", "secret-tok-view"}}), "evil.example"),
       Want::kPass, "u-view"},
      {"localhost", WithHost(Req(kNfc, kLocal, {{"X-UserId", "u-local"}}), "localhost:9780"), Want::kPass, "u-local"},
      {"loopback address", WithHost(Req(kNfc, kLocal), "127.0.0.1:9780"), Want::kPass},
      {"IPv6 loopback", WithHost(Req(kNfc, "[::1]:40000"), "[::1]:9780"), Want::kPass},
      {"machine's host name", WithHost(Req(kNfc, kLocal), std::string(name) + ":9780"), Want::kPass},
      {"configured name", WithHost(Req(kNfc, kLocal), "Console.Example"), Want::kPass},
      {"no Host", WithHost(Req(kNfc, kLocal), ""), Want::kRefused},
  };
  Expect(f, cases);
}

// A flood of refusals keeps its lines to the first 20 of a minute, then one
// line a minute with the count, so it cannot rotate the log away.
TEST(SwaggerPrivileges, RefusalLinesAreLimitedPerPeer) {
  testing_support::LogCapture logs;
  // Time moves only when the test advances it, so the minute boundaries fall at exact requests.
  auto clock = std::make_shared<testing_support::FakeClock>();
  Front f({.clock = clock});
  // Counts only the request lines of the chain's logger. The summaries name the peer too and would
  // otherwise be added to its total.
  auto linesFrom = [&](std::string_view peer) {
    size_t n = 0;
    for (const auto& l : logs.Lines())
      if (l.logger == "http/LoggerMiddleware" && l.message.find(peer) != std::string::npos) ++n;
    return n;
  };
  // 2,000 refusals over five minutes, 400 a minute.
  for (int i = 0; i < 2000; ++i) {
    // The answer stays the full refusal even when its log line is held back: the limit touches the
    // log, not the response. The ASSERT ends the test at the first wrong answer instead of
    // reporting up to 2,000 of them.
    ASSERT_EQ(f.Send(Req("/api/v1/check", kRemote)).body, kRefusal);
    clock->Advance(std::chrono::milliseconds(150));
  }
  // The loop ends exactly at 300 seconds (2,000 times 150 ms); the extra second puts the next
  // request clearly past the fifth minute.
  clock->Advance(std::chrono::seconds(1));
  // Another peer is logged in full, and its refusal ends the first peer's last minute.
  f.Send(Req("/api/v1/check", "198.51.100.4:5000"));

  // 21 is the first peer's 20 plus one from the second peer. One refusal writes this line in
  // checkPrivileges and the next one in Wrap, and equal counts show that both follow the same
  // decision for a request.
  EXPECT_EQ(logs.Count("x-scope not set, reject GET /api/v1/check"), 21u);
  EXPECT_EQ(logs.Count("checkPrivileges failed"), 21u);
  EXPECT_EQ(linesFrom("192.0.2.7"), 20u);
  EXPECT_EQ(linesFrom("198.51.100.4"), 1u);
  std::vector<std::string> summaries;
  for (const auto& m : logs.Messages())
    if (m.find("more refused requests") != std::string::npos) summaries.push_back(m);
  // The first minute has 400 refusals with 20 logged, leaving 380; in the four later minutes all
  // 400 are held back. 20 + 380 + 4 x 400 makes the 2,000 sent.
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "380 more refused requests from 192.0.2.7 in the last minute, not logged",
                           "400 more refused requests from 192.0.2.7 in the last minute, not logged",
                           "400 more refused requests from 192.0.2.7 in the last minute, not logged",
                           "400 more refused requests from 192.0.2.7 in the last minute, not logged",
                           "400 more refused requests from 192.0.2.7 in the last minute, not logged",
                       }));

  // A minute with nothing held back: the peer is logged in full again.
  clock->Advance(std::chrono::minutes(2));
  f.Send(Req("/api/v1/check", "198.51.100.4:5000"));
  f.Send(Req("/api/v1/check", kRemote));
  // The 20 from before plus the one just sent.
  EXPECT_EQ(linesFrom("192.0.2.7"), 21u);
  // Local callers that pass are never counted.
  for (int i = 0; i < 30; ++i) f.Send(Req(kNfc, kLocal));
  // The 21 from above plus one for each peer since the pause.
  EXPECT_EQ(logs.Count("x-scope not set"), 23u);
  // Nor are the error answers of local callers; those of remote ones are.
  size_t local = linesFrom("127.0.0.1");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(f.Send(Req("/api/v1/nope", kLocal)).status, 404);
  // 30 is more than the 20 a remote peer gets in a minute, so a limit applied to local callers
  // would show here.
  EXPECT_EQ(linesFrom("127.0.0.1"), local + 30);
}

// Brellin mode skips the check for local callers only; the chain there takes
// "X-Actor-Id" as the actor of a local call, never of a remote one.
TEST(SwaggerPrivileges, BrellinModeChecksRemoteCallers) {
  Front f({.brellin = true});
  std::vector<Case> cases = {
      {"local", Req(kNfc, kLocal, {{"X-Actor-Id", "a-local"}}), Want::kPass, "a-local"},
      {"local, no scope", Req("/api/v1/check", kLocal), Want::kPass},
      {"remote", Req(kNfc, kRemote, {{"X-Actor-Id", "u-view"}}), Want::kRefused},
      {"remote, no scope", Req("/api/v1/check", kRemote, {{"X-Token", "secret-tok-view"}}), Want::kRefused},
      {"remote with token", Req(kNfc, kRemote, {{"X-Token", "secret-tok-view"}}), Want::kPass, "u-view"},
  };
  // The remote caller sends "u-view" as X-Actor-Id, a user who does hold the scope, and is still
  // refused: only a token can name a remote caller.
  Expect(f, cases);
}

// The check runs before binding: a refused caller never learns what is wrong
// with its body, and an admitted one reaches the operation's own binding.
TEST(SwaggerPrivileges, RefusalComesBeforeBinding) {
  Front f;
  auto post = [](std::string peer, std::string token, std::string body) {
    Call c = Req("/api/v1/user_radidi/nfc/t1/assign", std::move(peer), {{"Content-Type", "application/json"}});
    // An empty token means no header at all, so that row is refused for want of a name and not for
    // an unknown token.
    if (!token.empty()) c.headers.push_back({"X-Token", token});
    c.method = "POST";
    c.body = std::move(body);
    return c;
  };
  struct Row {
    std::string name;
    Call req;
    int status;
    std::string body;
    bool bound;
  } rows[] = {
      {"refused, broken body", post(kRemote, "secret-tok-view", "{"), 200, kRefusal, false},
      {"refused, no body", post(kRemote, "", ""), 200, kRefusal, false},
      {"admitted, broken body", post(kRemote, "secret-tok-edit", "{"), 400,
       R"({"code":400,"message":"parsing assignNfcRequest body from \"\" failed, because unexpected end of JSON input"})",
       false},
      {"admitted, good body", post(kRemote, "secret-tok-edit", "{}"), 200, "", true},
      {"local, good body", post(kLocal, "", "{}"), 200, "", true},
  };
  // The same body "{" gives the refusal with the view token and a 400 with the edit token, which
  // shows the scope is settled before the body is parsed.
  for (auto& k : rows) {
    TestWriter w = f.Send(k.req);
    EXPECT_EQ(w.status, k.status) << k.name;
    // An empty expected body means it is not compared, not that the answer must be empty.
    if (!k.body.empty()) {
      EXPECT_EQ(w.body, k.body) << k.name;
    }
    // A refused request leaves reached empty. A broken body reaches the operation but fails to
    // bind, so there reached is set and only the flag is false.
    EXPECT_EQ(f.reached && f.reached->assignBound, k.bound) << k.name;
    // Exactly one, also for requests that go through the generated operation: its ServeHTTP is
    // given the route table too, yet must use the match already attached.
    EXPECT_EQ(f.routes->lookups, 1) << k.name;
  }
}

}  // namespace
}  // namespace server::http
