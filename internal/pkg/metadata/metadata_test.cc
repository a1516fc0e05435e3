#include "internal/pkg/metadata/metadata.h"

#include "lib/metadata/local.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace pkg::metadata {
namespace {

using lib::metadata::IsLocalHostRequest;

// A request held in memory: the peer address and headers are fixed at construction, while the
// context can be replaced, which is how the steps pass on their results. Unless a test says
// otherwise it names localhost as its host, so that only the peer and the headers decide.
class FakeRequest final : public lib::metadata::Request {
 public:
  FakeRequest(std::string remote, std::vector<std::pair<std::string, std::string>> headers,
              std::string host = "localhost:9780")
      : remote_(std::move(remote)), headers_(std::move(headers)) {
    headers_.emplace_back("Host", std::move(host));
  }
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/api/v1/nfc"; }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers_) {
      // Names match without regard to case, and every matching value is returned in order, so
      // "x-forwarded-for" and "X-Forwarded-For" give two values. The sizes are compared first
      // because std::equal reads as many characters of name as k has.
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        out.push_back(v);
    }
    return out;
  }
  std::string RemoteAddr() const override { return remote_; }
  const lib::Context& Ctx() const override { return ctx_; }
  void SetCtx(lib::Context ctx) override { ctx_ = std::move(ctx); }

 private:
  std::string remote_;
  std::vector<std::pair<std::string, std::string>> headers_;
  lib::Context ctx_;
};

TEST(LoopbackRuleTest, Table) {
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool local;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:5000", {}, true},
      {"127.8.9.10:5000", {}, true},
      {"[::1]:5000", {}, true},
      {"[::ffff:127.0.0.1]:5000", {}, true},
      {"localhost:80", {}, true},
      {"127.0.0.1", {}, false},  // no port: no host
      {"10.0.0.5:5000", {}, false},
      {"[::ffff:10.0.0.5]:5000", {}, false},
      {"[fe80::1]:5000", {}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-Host", "localhost"}}, true},
      {"127.0.0.1:5000", {{"X-Forwarded-Host", "127.0.0.1"}}, true},
      {"127.0.0.1:5000", {{"X-Forwarded-Host", "console.example"}}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-Host", "localhost:8080"}}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "127.0.0.1, ::1"}}, true},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "127.0.0.1, 203.0.113.9"}}, false},
      {"127.0.0.1:5000", {{"x-forwarded-for", "127.0.0.1"}, {"X-Forwarded-For", "198.51.100.1"}}, false},
      {"127.0.0.1:5000", {{"X-Real-IP", "198.51.100.1"}}, false},
      {"127.0.0.1:5000", {{"Forwarded", "for=127.0.0.1;proto=http"}}, true},
      {"127.0.0.1:5000", {{"Forwarded", "for=\"[::1]:4711\", for=127.0.0.2"}}, true},
      {"127.0.0.1:5000", {{"Forwarded", "for=127.0.0.1, For=192.0.2.60;by=127.0.0.1"}}, false},
      {"127.0.0.1:5000", {{"Forwarded", "for=unknown"}}, false},
      {"10.0.0.5:5000", {{"X-Forwarded-For", "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    FakeRequest r(c.remote, c.headers);
    EXPECT_EQ(IsLocalHostRequest(r), c.local) << c.remote << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// A loopback peer is local only under a name of this machine: a page that
// rebinds its own name to 127.0.0.1 still sends that name.
TEST(LoopbackRuleTest, HostMustNameThisMachine) {
  // Configured names count without case or port: "Kiosk.Lan:8080" also admits "kiosk.lan". IPv6
  // addresses are compared by value, so "2001:db8:0::5" matches "2001:db8::5".
  lib::metadata::LocalHosts hosts({"console.example", "Kiosk.Lan:8080", "192.0.2.10", "[2001:db8::5]"});
  // Refused rows include names that merely begin with an accepted one, such as
  // "localhost.evil.example", and an empty host.
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost:9780", true},   {"LOCALHOST.", true},        {"127.0.0.1:9780", true},
      {"127.3.4.5", true},        {"[::1]:9780", true},        {"::1", true},
      {"console.example", true},  {"Console.Example:9780", true}, {"kiosk.lan", true},
      {"192.0.2.10:9780", true},  {"[2001:db8:0::5]:9780", true},
      {"evil.example", false},    {"evil.example:9780", false}, {"localhost.evil.example", false},
      {"console.example.evil", false}, {"192.0.2.11", false},  {"", false},
  };
  for (const auto& c : cases) {
    // The peer is loopback in every row, so the host name alone decides the outcome.
    FakeRequest r("127.0.0.1:5000", {}, c.host);
    EXPECT_EQ(IsLocalHostRequest(r, c.host, hosts), c.local) << c.host;
  }
  // A remote peer stays remote under any name.
  FakeRequest remote("192.0.2.7:5000", {}, "localhost");
  EXPECT_FALSE(IsLocalHostRequest(remote, "localhost", hosts));

  // The machine's own host name counts without configuration.
  char name[256] = {};
  // The size passed leaves the last byte of the zeroed array alone, so the name stays terminated
  // even if it is cut short.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  auto machine = lib::metadata::LocalHosts::ForThisMachine({});
  EXPECT_TRUE(machine->Allows(std::string(name) + ":9780")) << name;
  EXPECT_FALSE(machine->Allows("console.example"));

  // The decision is taken once and later checks read it.
  FakeRequest r("127.0.0.1:5000", {}, "evil.example");
  EXPECT_FALSE(IsLocalHostRequest(r));
  // MarkLocal judges with a list that admits this name and keeps the answer with the request; the
  // same check that failed above then succeeds.
  lib::metadata::MarkLocal(r, "evil.example", lib::metadata::LocalHosts({"evil.example"}));
  EXPECT_TRUE(IsLocalHostRequest(r));
}

// The HTTP front's own context step, as it stores the actor context (it too
// honours identity headers from local callers only).
void FrontStep(lib::metadata::Request& r, bool brellin) {
  auto actor = std::make_shared<ActorContext>();
  // The origin starts as "local" for every caller, a remote one included; only a local caller's
  // header can change it.
  actor->Origin = kRequestOriginLocal;
  if (IsLocalHostRequest(r)) {
    std::string actor_id = r.Header("X-Actor-Id"), user_id = r.Header("X-UserId");
    // In brellin mode X-Actor-Id goes before X-UserId; outside it, only X-UserId is used here.
    if (brellin && !actor_id.empty())
      actor->Actor = std::make_shared<UserIdentity>(UserIdentity{"user", actor_id});
    else if (!user_id.empty())
      actor->Actor = std::make_shared<UserIdentity>(UserIdentity{"user", user_id});
    if (r.Header("X-From-VYRNE") == "true") actor->Origin = kRequestOriginVyrne;
  }
  // The new context is a child of the current one, so the metadata stored by the earlier step
  // stays readable.
  r.SetCtx(AppendActorIdentityCtx(r.Ctx(), actor));
}

TEST(RequestMetadataTest, PrecedenceTable) {
  const std::string kLocal = "127.0.0.1:41000", kRemote = "192.0.2.7:41000";
  // md is what the metadata step must store; actor and origin are what GetActorIdentity must then
  // answer. An empty origin shows that the metadata user won, while "local" or "vyrne" shows that
  // the stored actor context answered.
  struct Case {
    const char* what;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool brellin;
    lib::metadata::Metadata md;
    std::string actor;  // "" for an absent actor
    std::string origin;
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  // The full set of identity headers; rows take single entries from it to leave out the type or
  // the request id.
  const H zelvo = {
      {"X-Zelvo-Lib-Actor-Id", "a1"}, {"X-Zelvo-Lib-Actor-Type", "user"}, {"X-Zelvo-Lib-Request-Id", "r1"}};
  // With both user headers in brellin mode, the metadata step records u1 and FrontStep stores v1;
  // the metadata user wins, giving u1 with no origin. With the type "device" the metadata is no
  // user, so the stored v1 answers with its origin "local". X-Actor-Id outside brellin mode still
  // gives v1, because the metadata step reads that header itself.
  std::vector<Case> cases = {
      {"no headers", kLocal, {}, false, {{"system", "unknown"}, ""}, "", "local"},
      {"X-UserId", kLocal, {{"x-userid", "u1"}}, false, {{"user", "u1"}, ""}, "u1", ""},
      {"X-UserId remote", kRemote, {{"X-UserId", "u1"}}, false, {{"system", "unknown"}, ""}, "", "local"},
      {"zelvo local", kLocal, zelvo, false, {{"user", "a1"}, "r1"}, "a1", ""},
      {"zelvo remote", kRemote, zelvo, false, {{"system", "unknown"}, ""}, "", "local"},
      {"zelvo, forwarded host elsewhere",
       kLocal,
       {zelvo[0], zelvo[1], zelvo[2], {"X-Forwarded-Host", "console.example:443"}},
       false,
       {{"system", "unknown"}, ""},
       "",
       "local"},
      {"zelvo, forwarded for elsewhere",
       kLocal,
       {zelvo[0], zelvo[1], {"X-UserId", "u1"}, {"X-Forwarded-For", "203.0.113.9"}},
       false,
       {{"system", "unknown"}, ""},
       "",
       "local"},
      {"zelvo, forwarded for loopback",
       kLocal,
       {zelvo[0], zelvo[1], {"X-Forwarded-For", "127.0.0.1"}},
       false,
       {{"user", "a1"}, ""},
       "a1",
       ""},
      {"zelvo id without type", kLocal, {zelvo[0], {"X-UserId", "u2"}}, false, {{"user", "u2"}, ""}, "u2", ""},
      {"vyrne origin only", kLocal, {{"X-From-VYRNE", "true"}}, false, {{"system", "unknown"}, ""}, "", "vyrne"},
      {"both user headers in brellin mode",
       kLocal,
       {{"X-UserId", "u1"}, {"X-Actor-Id", "v1"}},
       true,
       {{"user", "u1"}, ""},
       "u1",
       ""},
      {"zelvo device type: the stored actor answers",
       kLocal,
       {{"X-Zelvo-Lib-Actor-Id", "d1"}, {"X-Zelvo-Lib-Actor-Type", "device"}, {"X-Actor-Id", "v1"}},
       true,
       {{"device", "d1"}, ""},
       "v1",
       "local"},
      {"X-Actor-Id outside brellin", kLocal, {{"X-Actor-Id", "v1"}}, false, {{"user", "v1"}, ""}, "v1", ""},
      {"IPv6 loopback", "[::1]:41000", {{"X-UserId", "u6"}}, false, {{"user", "u6"}, ""}, "u6", ""},
  };
  // One step serves all rows; what differs between them lives in each row's own request.
  auto step = lib::metadata::GenerateMetadataMiddleware(lib::metadata::DefaultExtractors());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest r(c.remote, c.headers);
    bool reached = false;
    // FrontStep runs inside the continuation, so the metadata is already in the context when it
    // adds the actor.
    step(r, [&](lib::metadata::Request& req) {
      reached = true;
      FrontStep(req, c.brellin);
    });
    ASSERT_TRUE(reached);  // the step never refuses
    auto md = lib::metadata::FromContext(r.Ctx());
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->Actor.SubjectType, c.md.Actor.SubjectType);
    EXPECT_EQ(md->Actor.SubjectId, c.md.Actor.SubjectId);
    EXPECT_EQ(md->RequestId, c.md.RequestId);
    auto got = GetActorIdentity(r.Ctx());
    // Never null here, even without a user: FrontStep stores an actor context for every request,
    // if need be with an absent Actor.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Actor ? got->Actor->SubjectId : "", c.actor);
    if (got->Actor) {
      EXPECT_EQ(got->Actor->SubjectType, "user");
    }
    EXPECT_EQ(got->Origin, c.origin);
  }
}

TEST(RequestMetadataTest, ContextHelpers) {
  lib::Context ctx;
  EXPECT_FALSE(lib::metadata::FromContext(ctx).has_value());
  EXPECT_EQ(GetActorIdentity(ctx), nullptr);
  EXPECT_FALSE(GetUserIdentities(ctx).has_value());

  auto stored = std::make_shared<ActorContext>();
  stored->Origin = kRequestOriginNexil;
  lib::Context with = AppendActorIdentityCtx(ctx, stored);
  // Compares pointers: the stored object itself comes back, not a copy, with its origin intact.
  EXPECT_EQ(GetActorIdentity(with), stored);
  // A missing actor context leaves the context as it was.
  lib::Context same = AppendActorIdentityCtx(with, nullptr);
  EXPECT_EQ(GetActorIdentity(same), stored);
  // With nothing stored before, a null actor adds nothing to find either.
  EXPECT_EQ(GetActorIdentity(AppendActorIdentityCtx(ctx, nullptr)), nullptr);

  // Metadata of another subject type leaves the stored actor context in charge.
  auto md_ctx = lib::metadata::AppendContext(with, {{"system", "unknown"}, ""});
  EXPECT_EQ(GetActorIdentity(md_ctx), stored);
}

}  // namespace
}  // namespace pkg::metadata
