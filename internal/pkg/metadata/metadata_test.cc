#include "internal/pkg/metadata/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace pkg::metadata {
namespace {

using lib::metadata::IsLocalHostRequest;

class FakeRequest final : public lib::metadata::Request {
 public:
  FakeRequest(std::string remote, std::vector<std::pair<std::string, std::string>> headers)
      : remote_(std::move(remote)), headers_(std::move(headers)) {}
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/api/v1/nfc"; }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers_) {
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

// The HTTP front's own context step, as it stores the actor context (it too
// honours identity headers from local callers only).
void FrontStep(lib::metadata::Request& r, bool brellin) {
  auto actor = std::make_shared<ActorContext>();
  actor->Origin = kRequestOriginLocal;
  if (IsLocalHostRequest(r)) {
    std::string actor_id = r.Header("X-Actor-Id"), user_id = r.Header("X-UserId");
    if (brellin && !actor_id.empty())
      actor->Actor = std::make_shared<UserIdentity>(UserIdentity{"user", actor_id});
    else if (!user_id.empty())
      actor->Actor = std::make_shared<UserIdentity>(UserIdentity{"user", user_id});
    if (r.Header("X-From-VYRNE") == "true") actor->Origin = kRequestOriginVyrne;
  }
  r.SetCtx(AppendActorIdentityCtx(r.Ctx(), actor));
}

TEST(RequestMetadataTest, PrecedenceTable) {
  const std::string kLocal = "127.0.0.1:41000", kRemote = "192.0.2.7:41000";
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
  const H zelvo = {
      {"X-Zelvo-Lib-Actor-Id", "a1"}, {"X-Zelvo-Lib-Actor-Type", "user"}, {"X-Zelvo-Lib-Request-Id", "r1"}};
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
  auto step = lib::metadata::GenerateMetadataMiddleware(lib::metadata::DefaultExtractors());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest r(c.remote, c.headers);
    bool reached = false;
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
  EXPECT_EQ(GetActorIdentity(with), stored);
  // A missing actor context leaves the context as it was.
  lib::Context same = AppendActorIdentityCtx(with, nullptr);
  EXPECT_EQ(GetActorIdentity(same), stored);
  EXPECT_EQ(GetActorIdentity(AppendActorIdentityCtx(ctx, nullptr)), nullptr);

  // Metadata of another subject type leaves the stored actor context in charge.
  auto md_ctx = lib::metadata::AppendContext(with, {{"system", "unknown"}, ""});
  EXPECT_EQ(GetActorIdentity(md_ctx), stored);
}

}  // namespace
}  // namespace pkg::metadata
