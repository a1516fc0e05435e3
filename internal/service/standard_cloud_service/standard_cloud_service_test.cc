/*
 * Drives the cloud client against a TLS peer in the same process, with a fake directory handing
 * out host and tokens and a fake sleeper recording the waits. The fixture wires these together,
 * and a test changes the peer's or the directory's answers before it sends. Results are then
 * checked from both ends: the error returned to the caller, and the requests, token fetches and
 * waits that were recorded. Most of the cases concern what is retried, what the breaker counts and
 * what must not leave the client.
 */
#include "internal/service/standard_cloud_service/standard_cloud_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/standard_cloud_service/client.h"
#include "lib/errors/errors.h"
#include "testing/envelope_peer.h"
#include "testing/fake_clock.h"
#include "testing/fake_tovel.h"
#include "testing/fake_tovel_client.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "testing/user_rpc_stub.h"
#include "testing/watchdog.h"
#include "wrapper/prop/prop.h"

namespace service::standard_cloud_service {
namespace {

using namespace std::chrono_literals;
using testing_support::CodeName;
using testing_support::FakeTovel;
using testing_support::HttpPeer;
using testing_support::PeerOptions;
using testing_support::PeerReply;
using testing_support::PeerRequest;
using testing_support::TestAuthority;

constexpr char kEmailPath[] = "/standard/api/v1/email/send";

SendEmailParam Email() {
  SendEmailParam p;
  p.Email = "a@example.com";
  p.Template = "pass_activation";
  return p;
}

PushNotificationParam Push(std::string mac) {
  PushNotificationParam p;
  p.EventType = "pass_assigned";
  p.UserIds = {"u1"};
  p.MacHash = std::move(mac);
  p.Title = "t";
  return p;
}

// The cloud on a loopback TLS peer, the directory a FakeTovel that names it
// and hands out numbered tokens ("tok-1", "tok-2", ...).
class CloudTest : public ::testing::Test {
 protected:
  CloudTest() : cloud(PeerOptions{&ca}) {
    {
      std::lock_guard<std::mutex> lock(tovel.Store().mu);
      tovel.Store().standardHost = cloud.Base();
    }
    tovel.Peer().Handle("token_getAccessToken", [this](const auto& conn, const auto& msg) {
      // The counter is raised first, so the first token is "tok-1". The inner quotes make the
      // reply a JSON string.
      lib::IgnoreError(conn->Reply(msg, "\"tok-" + std::to_string(++tokens) + "\""), "test peer");
    });
    directory = testing_support::DialFakeTovel(tovel);
    rpc = directory.user;
    // Success is the default, so a test that sets no answer of its own expects its sends to work.
    Answer(200, R"({"code":1})");
  }

  // The breaker compares its drop ratio with this draw. The default of 1.0 keeps it out of the way
  // of the other tests, while 0.0 makes it refuse as soon as the ratio rises above zero.
  ClientOptions Options(double breakerDraw = 1.0) {
    ClientOptions o;
    o.caFile = ca.CaFile();
    o.sleeper = sleeper;
    o.random = [](int64_t n) { return n - 1; };  // the longest wait of each step
    o.breaker = {pkg::breaker::WithRandom([breakerDraw] { return breakerDraw; })};
    // A separate property set for each call, so that a test changing the mode does not touch the
    // process-wide one.
    o.props = std::make_shared<wrapper::prop::PropsImpl>();
    return o;
  }
  CloudApiPtr Api(ClientOptions o) { return NewCloudApi(NewClient(rpc, std::move(o))); }
  CloudApiPtr Api() { return Api(Options()); }

  void Answer(int status, std::string body, std::string type = "application/json") {
    // Captured by value, because the handler runs after Answer has returned.
    cloud.Handle([status, body, type](const PeerRequest&) { return PeerReply::Text(status, body, type); });
  }

  std::atomic<int> tokens{0};  // before the peers whose threads count on it
  // Declared before cloud, whose construction takes its address; members are initialised in the
  // order of declaration.
  TestAuthority ca;
  HttpPeer cloud;
  FakeTovel tovel;
  testing_support::FakeTovelClient directory;
  tovel_rpc_service::UserRPCInterfacePtr rpc;
  std::shared_ptr<testing_support::FakeSleeper> sleeper = std::make_shared<testing_support::FakeSleeper>();
  testing_support::LogCapture logs;
  lib::Context ctx;
};

TEST_F(CloudTest, OnlyStatus200WithASuccessfulEnvelopeSucceeds) {
  // The rows separate three places of failure. A bad status fails in parseStep before the envelope
  // counts, as the 403 with code 1 shows; a failing envelope gives a coded error; and the 201 gets
  // through parseStep but is turned down by CloudApi::post. "CODE_SUCCESS" is no success code,
  // unlike 1 and "SUCCESS".
  struct Case {
    int status;
    std::string body, type;
    std::string want;      // "" for success; else the error's text or code name
    bool coded;
  } cases[] = {
      {200, R"({"code":1,"msg":"","data":{"x":1}})", "application/json", "", false},
      {200, R"({"code":"SUCCESS"})", "application/json", "", false},
      {200, R"({"code":"CODE_SUCCESS","msg":"no"})", "application/json", "CODE_SUCCESS", true},
      {200, R"({"code":"E_OTHER"})", "application/json", "E_OTHER", true},
      {201, R"({"code":1})", "application/json", "invalid status code", false},
      {403, R"({"code":1})", "application/json", "CLOUD_API_FORBIDDEN", false},
      {404, "not here", "text/plain", "CLOUD_API_INVALID_STATUS_CODE", false},
      {500, "oops", "text/plain", "CLOUD_API_INVALID_STATUS_CODE", false},
      // Not JSON: nothing is decoded, the empty envelope's code 0 fails.
      {200, "fine", "text/plain", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Answer(c.status, c.body, c.type);
    cloud.Reset();
    // A new client for each row brings a new breaker and token, so that earlier failures do not
    // influence later rows.
    lib::Error err = Api()->SendEmail(ctx, Email());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.coded) {
      EXPECT_EQ(CodeName(err), c.want) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
      // The missing code is what keeps retryCondition from trying again.
      EXPECT_FALSE(lib::errors::AsCode(err));
    }
    // None of these is retried.
    EXPECT_EQ(cloud.Requests().size(), 1u);
  }
  EXPECT_TRUE(logs.Has("call cloud api"));
}

TEST_F(CloudTest, SendsTheRecordWithTheBearerTokenToTheStandardPath) {
  // A lib::Error is true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(Api()->SendEmail(ctx, Email()));
  PeerRequest got = cloud.Last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, kEmailPath);
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // The arguments were left unset in Email() and are sent as null instead of being omitted.
  EXPECT_EQ(got.body, R"({"email":"a@example.com","template":"pass_activation","args":null})");
  // The token is a secret: never in a log line.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("tok-1"), std::string::npos) << m;
}

TEST_F(CloudTest, PushGoesToTheConsolePathWithTheHashAsOneSegment) {
  auto api = Api();
  ASSERT_FALSE(api->PushNotification(ctx, Push("0a1b2c")));
  EXPECT_EQ(cloud.Last().target, "/standard/api/v1/console/0a1b2c/push");
  EXPECT_EQ(cloud.Last().body,
            R"({"event_type":"pass_assigned","event_params":null,"user_ids":["u1"],"mac_hash":"0a1b2c",)"
            R"("title":"t","body":"","click_action":"","source":""})");
  // The slashes become %2F and the question mark %3F, while the dots stay, so "a/../b?c" arrives
  // as one segment and cannot climb out of the console path.
  ASSERT_FALSE(api->PushNotification(ctx, Push("a/../b?c")));
  EXPECT_EQ(cloud.Last().target, "/standard/api/v1/console/a%2F..%2Fb%3Fc/push");
  cloud.Reset();
  // Escaping cannot help with these: an empty segment or a dot segment would change the path
  // itself, so the call fails before sending.
  for (std::string bad : {"", ".", ".."}) EXPECT_TRUE(api->PushNotification(ctx, Push(bad))) << bad;
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(CloudTest, ExpiredTokenOnEveryTryMakesThreeTriesWithTwoRenewals) {
  // The answer ignores the token, so a renewal cannot cure it and the call runs until its tries
  // are used up.
  Answer(200, R"({"code":"E_U_ACCESS_TOKEN_EXPIRED","msg":"expired"})");
  lib::Error err = Api()->SendEmail(ctx, Email());
  EXPECT_EQ(CodeName(err), "E_U_ACCESS_TOKEN_EXPIRED") << err.Text();
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer tok-3");
  EXPECT_EQ(tovel.Count("token_getAccessToken"), 3u);  // the first request's, then two renewals
  auto waits = sleeper->Sleeps();
  ASSERT_EQ(waits.size(), 2u);
  // The first wait equals the configured minimum. The second may have grown, so only its bounds
  // are checked.
  EXPECT_EQ(waits[0], 1s);
  EXPECT_GE(waits[1], 1s);
  EXPECT_LE(waits[1], 2s);
}

TEST_F(CloudTest, ARenewedTokenIsUsedByTheNextTryAndKept) {
  cloud.Handle([](const PeerRequest& r) {
    return PeerReply::Json(200, r.Header("Authorization") == "Bearer tok-1" ? R"({"code":"E_U_UNAUTHORIZED"})"
                                                                            : R"({"code":1})");
  });
  auto api = Api();
  EXPECT_FALSE(api->SendEmail(ctx, Email()));
  EXPECT_FALSE(api->SendEmail(ctx, Email()));
  // The first call takes two requests, tok-1 refused and tok-2 accepted. The second call starts
  // with tok-2 and needs one, which makes three.
  EXPECT_EQ(cloud.Requests().size(), 3u);
  EXPECT_EQ(cloud.Last().Header("Authorization"), "Bearer tok-2");
  // One fetch before the first request and one renewal; the second call asks for no token.
  EXPECT_EQ(tovel.Count("token_getAccessToken"), 2u);
}

TEST_F(CloudTest, AFailedRenewalRetriesWithTheOldTokenUnlessItIsCoded) {
  Answer(200, R"({"code":"E_U_ACCESS_TOKEN_INVALID"})");
  // A directory error is not coded: the tries go on with the old (here: no) token.
  tovel.Peer().AnswerError("token_getAccessToken", -32000, "down");
  auto api = Api();
  lib::Error err = api->SendEmail(ctx, Email());
  EXPECT_EQ(CodeName(err), "E_U_ACCESS_TOKEN_INVALID");
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The fetch before the first try failed as well, so the client had no old token to send.
  for (const auto& r : reqs) EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_TRUE(logs.Has("failed to get auth token"));

  // A coded failure of the renewal stops at once.
  struct CodedRenewal : testing_support::UserRPCStub {
    std::string host;
    std::atomic<int> calls{0};
    lib::Result<std::string> GetStandardCloudHost(const lib::Context&) override { return host; }
    lib::Result<std::string> GetStandardAccessToken(const lib::Context&) override {
      // The first call is the fetch made by R, and the second is the renewal after the cloud's
      // refusal, which fails with a code.
      if (++calls == 1) return std::string("tok-a");
      return lib::Fail(lib::errors::NewCode(std::make_shared<lib::errors::StringCode>("E_DEVICE_AUTH"), "no"));
    }
  };
  auto stub = std::make_shared<CodedRenewal>();
  stub->host = cloud.Base();
  cloud.Reset();
  // The sleeper is shared with the first half of the test, so its count is compared with this
  // starting value.
  auto before = sleeper->Sleeps().size();
  err = NewCloudApi(NewClient(stub, Options()))->SendEmail(ctx, Email());
  // The caller sees the cloud's refusal, not the "E_DEVICE_AUTH" error of the renewal.
  EXPECT_EQ(CodeName(err), "E_U_ACCESS_TOKEN_INVALID") << err.Text();
  EXPECT_EQ(cloud.Requests().size(), 1u);
  EXPECT_EQ(stub->calls.load(), 2);
  // retryAfter fails before any wait begins, so no sleep is added.
  EXPECT_EQ(sleeper->Sleeps().size(), before);
}

TEST_F(CloudTest, TheHostIsAskedAgainAfterAFailureAndKeptAfterSuccess) {
  tovel.Peer().AnswerError("info_getStandardHost", -32000, "not ready");
  auto api = Api();
  // The failed lookup leaves the base address empty, and the https step stops the request.
  EXPECT_TRUE(api->SendEmail(ctx, Email()));
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_TRUE(logs.Has("failed to get cloud host"));
  tovel.Peer().Answer("info_getStandardHost", "\"" + cloud.Base() + "\"");
  EXPECT_FALSE(api->SendEmail(ctx, Email()));
  EXPECT_FALSE(api->SendEmail(ctx, Email()));
  // One failed lookup and one successful one; the third send uses the stored address.
  EXPECT_EQ(tovel.Count("info_getStandardHost"), 2u);
  EXPECT_EQ(cloud.Requests().size(), 2u);
}

TEST_F(CloudTest, APlainHttpHostIsRefusedAndNothingIsSent) {
  HttpPeer plain;
  plain.Handle([](const PeerRequest&) { return PeerReply::Json(200, R"({"code":1})"); });
  // The peer would accept the message if asked, so an empty request list shows that the refusal
  // came from the client.
  tovel.Peer().Answer("info_getStandardHost", "\"" + plain.Base() + "\"");
  auto api = Api();
  EXPECT_TRUE(api->SendEmail(ctx, Email()));
  EXPECT_TRUE(api->PushNotification(ctx, Push("ab")));
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_TRUE(logs.Has("not an https address"));

  // Nor does the token follow a redirect away from https.
  tovel.Peer().Answer("info_getStandardHost", "\"" + cloud.Base() + "\"");
  cloud.Handle([&plain](const PeerRequest&) {
    PeerReply r;
    // A 307 keeps the method and the body, so following it would repeat the whole POST at the
    // plain address.
    r.status = 307;
    r.headers = {{"Location", plain.Base() + "/standard/api/v1/email/send"}};
    return r;
  });
  EXPECT_TRUE(Api()->SendEmail(ctx, Email()));
  // The cloud got the original request; the redirect policy refused the next one.
  EXPECT_EQ(cloud.Requests().size(), 1u);
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(CloudTest, AnUntrustedCertificateFailsTheCall) {
  ClientOptions o = Options();
  o.caFile.clear();  // the system's roots do not know the test authority
  EXPECT_TRUE(Api(o)->SendEmail(ctx, Email()));
  // The TLS handshake fails before an HTTP request is sent, so the peer has nothing to record.
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(CloudTest, TheBreakerOpensOnFailuresButNotOnRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    size_t reached;  // of ten calls, how many got past the breaker
  };
  Case cases[] = {
      // 4xx answers are neutral: nothing counts, nothing is refused.
      {"403", [&] { Answer(403, "{}"); }, 10},
      // Server errors and failing envelopes count as failures: with a draw of
      // 0 the seventh call is refused ((6 - 5 - 0) / 7 > 0).
      {"500", [&] { Answer(500, "down", "text/plain"); }, 6},
      {"envelope", [&] { Answer(200, R"({"code":"E_BAD"})"); }, 6},
      // The parse step never sees an answer that cannot be decoded.
      {"undecodable", [&] { Answer(200, "{not json", "application/json"); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    cloud.Reset();
    // A new client for each case starts with an empty breaker; the draw of 0.0 makes the point of
    // refusal predictable.
    auto api = Api(Options(0.0));
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
      lib::Error err = api->SendEmail(ctx, Email());
      ASSERT_TRUE(err);
      // Counted apart from the other errors, because all ten calls fail in every case. With six
      // requests let through, the other four must be refusals.
      if (lib::Is(err, pkg::breaker::ErrServiceUnavailable())) ++refused;
    }
    EXPECT_EQ(cloud.Requests().size(), c.reached);
    EXPECT_EQ(refused, static_cast<int>(10 - c.reached));
  }
}

TEST_F(CloudTest, AnUnreachableCloudIsRejectedUntilTheBreakerRefuses) {
  // Nothing listens on this port, so the connection fails and no answer reaches parseStep. The
  // rejection then has to come from SettleUnjudged.
  std::string host = "https://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
  tovel.Peer().Answer("info_getStandardHost", "\"" + host + "\"");
  auto api = Api(Options(0.0));
  // After five failures the ratio for the sixth call is (5 - 5) / 6 = 0, which is not above the
  // draw of 0. After six it is (6 - 5) / 7, so the seventh call is refused.
  for (int i = 0; i < 6; ++i) {
    lib::Error err = api->SendEmail(ctx, Email());
    ASSERT_TRUE(err);
    EXPECT_FALSE(lib::Is(err, pkg::breaker::ErrServiceUnavailable())) << i << ": " << err.Text();
  }
  lib::Error err = api->SendEmail(ctx, Email());
  EXPECT_TRUE(lib::Is(err, pkg::breaker::ErrServiceUnavailable())) << err.Text();
  EXPECT_EQ(err.Text(), "circuit breaker is open");
  EXPECT_TRUE(logs.Has("breaker allow error"));
}

TEST_F(CloudTest, BrellinModeSendsNothing) {
  ClientOptions o = Options();
  // props is a shared pointer, so setting it here also affects the copy of the options passed to
  // the service.
  o.props->Set("user.asset.serve", "brellin");
  auto svc = NewStandardCloudService(rpc, o);
  EXPECT_FALSE(svc->SendEmail(ctx, Email()));
  EXPECT_FALSE(svc->PushNotification(ctx, Push("ab")));
  EXPECT_TRUE(cloud.Requests().empty());
  // The switch comes before CloudApi, so not even the host is looked up.
  EXPECT_EQ(tovel.Count("info_getStandardHost"), 0u);

  // New options are needed, since the old ones still share the properties set to "brellin".
  o = Options();
  o.props->Set("user.asset.serve", "Brellin");  // only the exact text selects the mode
  EXPECT_FALSE(NewStandardCloudService(rpc, o)->SendEmail(ctx, Email()));
  EXPECT_EQ(cloud.Requests().size(), 1u);
}

TEST_F(CloudTest, ConcurrentCallsRenewTheTokenSafely) {
  testing_support::Watchdog dog("concurrent cloud renewals", 20s);
  // Every token but the first is good; all threads start on the expired one.
  cloud.Handle([](const PeerRequest& r) {
    // Only the first token is refused, so one renewal is enough for a call to succeed within its
    // three tries.
    return PeerReply::Json(200, r.Header("Authorization") == "Bearer tok-1" ? R"({"code":"E_U_ACCESS_TOKEN_EXPIRED"})"
                                                                            : R"({"code":1})");
  });
  auto client = NewClient(rpc, Options());
  (void)client->R();  // fetches tok-1
  auto api = NewCloudApi(client);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  // Six threads with three calls each send 18 messages through one client, sharing its token,
  // address and breaker.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (auto err = api->SendEmail(ctx, Email())) ++failed;
    });
  for (auto& t : threads) t.join();
  // A call refused with tok-1 must recover by itself, whichever thread stored the newer token
  // first.
  EXPECT_EQ(failed.load(), 0);
  // Just a lower bound: several threads may be refused with tok-1 and each renew, so the exact
  // number depends on timing.
  EXPECT_GE(tovel.Count("token_getAccessToken"), 2u);
  // Checks that a request sent during a renewal still carries a whole token, old or new.
  for (const auto& r : cloud.Requests()) EXPECT_TRUE(r.Header("Authorization").starts_with("Bearer tok-")) << r.Header("Authorization");
}

TEST_F(CloudTest, RequestsFetchATokenOnlyWhileTheClientHasNone) {
  auto client = NewClient(rpc, Options());
  ASSERT_TRUE(client->RWithError().has_value());
  (void)client->R();
  // RWithError fetched the token and the R after it found one stored, so the directory was asked
  // once.
  EXPECT_EQ(tovel.Count("token_getAccessToken"), 1u);
  client->ResetToken();
  (void)client->R();
  EXPECT_EQ(tovel.Count("token_getAccessToken"), 2u);
  // The host carries the "/standard" suffix that getEndpoint adds to the directory's answer.
  EXPECT_EQ(client->Rest().HostURL(), cloud.Base() + "/standard");

  // Without a token R still gives a request; RWithError gives the error.
  client->ResetToken();
  tovel.Peer().AnswerError("token_getAccessToken", -32000, "no token");
  (void)client->R();
  // The failed fetch stores an empty token, so the next request tries the directory again.
  EXPECT_TRUE(client->Rest().Token().empty());
  auto r = client->RWithError();
  ASSERT_FALSE(r.has_value());
  // The directory's own message survives in the error, so the caller can see why no token came.
  EXPECT_NE(r.error().Text().find("no token"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(logs.Has("failed to get access token"));
}

}  // namespace
}  // namespace service::standard_cloud_service
