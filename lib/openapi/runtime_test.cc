/*
 * Checks the runtime from outside, mostly by submitting operations to a local HttpPeer and looking
 * at the requests it recorded. Small writers and a reader stand at both ends of Submit: the
 * writers feed in parameters, bodies and headers, and the reader returns the status and raw body.
 * Cases that must be refused also check that the peer received nothing, since an error alone would
 * not show that the request stayed unsent. Scheme choice and error texts are tested without a
 * peer.
 */
#include "lib/openapi/runtime.h"

#include <gtest/gtest.h>

#include "lib/restclient/client.h"
#include "testing/http_peer.h"

namespace lib::openapi {
namespace {

using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// Hands back the answer's status and body as an answer record.
struct Seen final : Answer {
  int code = 0;
  std::string body;
  // Only the code is shown, so a test can tell this text from the body: code 7 gives {"code":7}.
  std::string JSONText() const override { return "{\"code\":" + std::to_string(code) + "}"; }
};
class SeenReader final : public ClientResponseReader {
 public:
  // The consumer is ignored and the body is never decoded. Submit must still find a consumer for
  // the answer's content type before it gets here.
  lib::Result<AnswerPtr> ReadResponse(const ClientResponse& resp, const Consumer&) const override {
    auto s = std::make_shared<Seen>();
    s->code = resp.Code();
    s->body = resp.Body();
    return AnswerPtr(s);
  }
};

// Writes the path parameter and body it is given.
class Writer final : public ClientRequestWriter {
 public:
  std::map<std::string, std::string> path;
  std::optional<Payload> body;
  // Stops at the first refused parameter and hands that error to Submit. The body is copied, so
  // one writer can serve several submissions.
  lib::Error WriteToRequest(ClientRequest& r, const Formats&) const override {
    for (const auto& [k, v] : path)
      if (auto err = r.SetPathParam(k, v)) return err;
    if (body) return r.SetBodyParam(*body);
    return {};
  }
};

TEST(OpenAPIRuntimeTest, SchemeChoice) {
  struct Case {
    std::vector<std::string> transport, operation;
    std::string want;
  };
  // The row {"http"} against {"https"} shows that a transport list with an entry ends the choice.
  // The "ws" row shows that a scheme is passed on as it stands, without a check against known
  // ones.
  const std::vector<Case> cases = {
      {{}, {}, "http"},
      {{}, {"http"}, "http"},
      {{}, {"http", "https"}, "https"},
      {{"http"}, {"https"}, "http"},
      {{"https", "http"}, {}, "https"},
      {{"http", "https"}, {"http"}, "https"},
      {{"ws"}, {"https"}, "ws"},
  };
  for (const auto& c : cases) {
    Runtime rt("h", "/", c.transport);
    EXPECT_EQ(rt.PickScheme(c.operation), c.want)
        << testing::PrintToString(c.transport) << " " << testing::PrintToString(c.operation);
  }
}

TEST(OpenAPIRuntimeTest, ErrorTextShowsTheAnswer) {
  struct Failing final : Answer {
    std::optional<std::string> ErrorText() const override { return "it broke"; }
  };
  EXPECT_EQ(NewAPIError("op failed", std::make_shared<Failing>(), 409).Text(), "op failed (status 409): 'it broke'");
  // The two numbers differ on purpose: 201 is the error's own status, while 7 comes from the
  // record's JSON.
  auto seen = std::make_shared<Seen>();
  seen->code = 7;
  EXPECT_EQ(NewAPIError("odd", seen, 201).Text(), "odd (status 201): {\"code\":7}");
  EXPECT_EQ(NewAPIError("none", nullptr, 500).Text(), "none (status 500): null");
  // The error must still be found by type after another error has been wrapped around it, which is
  // how callers get at the status.
  EXPECT_NE(lib::As<APIError>(lib::Wrap(NewAPIError("x", nullptr, 1), "call")), nullptr);
}

TEST(OpenAPIRuntimeTest, BuildsTheURLFromBasePathAndTemplate) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, "{}"); });
  std::string host = "127.0.0.1:" + std::to_string(peer.Port());
  struct Case {
    std::string base, pattern, want;
  };
  // Each row varies where the slashes stand. "/api/" with "/x/{id}/" loses the doubled slash in
  // the middle but keeps the one at the end.
  const std::vector<Case> cases = {
      {"", "/x/{id}", "/x/a%2Fb"},        {"/", "x/{id}", "/x/a%2Fb"},
      {"api", "/x/{id}", "/api/x/a%2Fb"}, {"/api/", "/x/{id}/", "/api/x/a%2Fb/"},
      {"/a/b", "/{id}", "/a/b/a%2Fb"},
  };
  for (const auto& c : cases) {
    auto rt = New(host, c.base, {"http"});
    auto w = std::make_shared<Writer>();
    // The slash inside the value must arrive as %2F; left as it is, it would split the value into
    // two path segments.
    w->path = {{"id", "a/b"}};
    ClientOperation op{.ID = "Probe",
                       .Method = "GET",
                       .PathPattern = c.pattern,
                       .Params = w,
                       .Reader = std::make_shared<SeenReader>()};
    auto got = rt->Submit(op);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(peer.Last().target, c.want) << c.base << " + " << c.pattern;
    EXPECT_FALSE(peer.Last().HasHeader("Accept"));  // no produced types named
  }
}

TEST(OpenAPIRuntimeTest, BodiesNeedAWriterForTheirMediaType) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, "{}"); });
  auto rt = New("127.0.0.1:" + std::to_string(peer.Port()), "/", {"http"});
  auto w = std::make_shared<Writer>();
  w->body.emplace();
  w->body->write_json = [](lib::records::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("t");
    // A text with angle brackets, because a JSON writer that escapes for HTML would change it.
    jw.String("</script>");
    jw.EndObject();
  };
  // The empty consumed type is passed over, so text/csv is the one looked up, and the runtime has
  // no producer for it.
  ClientOperation op{.ID = "Probe",
                     .Method = "PUT",
                     .PathPattern = "/p",
                     .ConsumesMediaTypes = {"", "text/csv"},
                     .Params = w,
                     .Reader = std::make_shared<SeenReader>()};
  auto got = rt->Submit(op);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no body writer for media type \"text/csv\"");
  // The producer is looked up before anything is sent, so the peer has seen no request.
  EXPECT_TRUE(peer.Requests().empty());

  // No consumed type named: JSON, unescaped, with a line feed.
  op.ConsumesMediaTypes = {};
  op.ProducesMediaTypes = {"application/json", "text/plain"};
  got = rt->Submit(op);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(peer.Last().body, "{\"t\":\"</script>\"}\n");
  EXPECT_EQ(peer.Last().Header("Content-Type"), "application/json");
  EXPECT_EQ(peer.Last().Header("Accept"), "application/json, text/plain");

  // Everything else in the operation has just worked, so the missing reader alone causes this
  // failure.
  op.Reader = nullptr;
  EXPECT_FALSE(rt->Submit(op));
}

// Sets the query and header parameters it is given.
class ParamWriter final : public ClientRequestWriter, public ClientAuthInfoWriter {
 public:
  std::map<std::string, std::vector<std::string>> query, headers;
  lib::Error WriteToRequest(ClientRequest& r, const Formats&) const override {
    for (const auto& [k, v] : query)
      if (auto err = r.SetQueryParam(k, v)) return err;
    for (const auto& [k, v] : headers)
      if (auto err = r.SetHeaderParam(k, v)) return err;
    return {};
  }
  // Lets the same class act as the credentials writer, so both roles go through the same setters.
  lib::Error AuthenticateRequest(ClientRequest& r, const Formats& f) const override { return WriteToRequest(r, f); }
};

TEST(OpenAPIRuntimeTest, QueryAndHeaderParametersAndTheAuthenticationWriter) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, "{}"); });
  auto rt = New("127.0.0.1:" + std::to_string(peer.Port()), "/", {"http"});
  auto params = std::make_shared<ParamWriter>();
  // The space and the ampersand need escaping: "a b" arrives as a+b and "c&d" as c%26d. Both
  // values of q are sent under its name, after flag, since the map is sorted.
  params->query = {{"flag", {"true"}}, {"q", {"a b", "c&d"}}};
  params->headers = {{"x-one", {"1"}}, {"x-two", {"p"}}};
  auto auth = std::make_shared<ParamWriter>();
  // x-two is set by both writers, to show that the later one replaces the value and does not add a
  // second.
  auth->headers = {{"x-two", {"auth"}}, {"x-three", {"3", "4"}}};
  ClientOperation op{.ID = "Probe",
                     .Method = "GET",
                     .PathPattern = "/p",
                     .AuthInfo = auth,
                     .Params = params,
                     .Reader = std::make_shared<SeenReader>()};
  ASSERT_TRUE(rt->Submit(op));
  PeerRequest got = peer.Last();
  EXPECT_EQ(got.target, "/p?flag=true&q=a+b&q=c%26d");
  EXPECT_EQ(got.Header("x-one"), "1");
  EXPECT_EQ(got.Header("x-two"), "auth");  // the authentication writer runs last
  // Two values are expected as two header lines in their order. Either spelling of the name is
  // accepted, as the case may change on the way.
  std::vector<std::string> three;
  for (const auto& [k, v] : got.headers)
    if (k == "X-Three" || k == "x-three") three.push_back(v);
  EXPECT_EQ(three, (std::vector<std::string>{"3", "4"}));

  // Names and values that would end the header line are refused unsent.
  peer.Reset();
  // The NUL case gives its length, as a plain literal would end at the NUL and hold only "v".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"x-a", "v\r\nX-Injected: 1"}, {"x-a", "v\n"}, {"x-a", std::string("v\0w", 3)}, {"x a", "v"}, {"", "v"},
      {"x-a:", "v"}};
  for (const auto& [name, value] : bad) {
    auto w = std::make_shared<ParamWriter>();
    w->headers = {{name, {value}}};
    // The parameter writer stays valid, so the refusal must come from the authentication step.
    op.AuthInfo = w;
    EXPECT_FALSE(rt->Submit(op)) << name;
  }
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(OpenAPIRuntimeTest, HttpsPeersAreVerifiedAndLargeAnswersFail) {
  testing_support::TestAuthority authority;
  HttpPeer peer(testing_support::PeerOptions{.tls = &authority});
  // The body is 64 spaces and "{}", 66 bytes in all: harmless to the first calls, but well over
  // the limit of 16 set at the end.
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, std::string(64, ' ') + "{}"); });
  // With both schemes listed https is picked, so the call has to go through the certificate check.
  auto rt = New("127.0.0.1:" + std::to_string(peer.Port()), "/", {"http", "https"});
  ClientOperation op{.ID = "Probe", .Method = "GET", .PathPattern = "/p", .Reader = std::make_shared<SeenReader>()};
  // The runtime's own client knows only the system's roots: this peer's authority is not among them.
  auto got = rt->Submit(op);
  ASSERT_FALSE(got);
  EXPECT_TRUE(peer.Requests().empty()) << "the request went to an unverified peer";

  // A client that knows the peer's authority, passed in through the operation. The runtime and the
  // peer stay the same, so trust is the only difference from the failed call.
  auto trusting = lib::restclient::New();
  trusting->SetRootCertificateFromString(authority.CaPem());
  op.Client = trusting;
  got = rt->Submit(op);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::dynamic_pointer_cast<const Seen>(*got)->code, 200);

  // An answer over the client's limit fails the call rather than being cut.
  trusting->SetMaxResponseSize(16);
  got = rt->Submit(op);
  ASSERT_FALSE(got);
  // The client's error comes through Submit in a form that callers can still test for by identity.
  EXPECT_TRUE(lib::Is(got.error(), lib::restclient::ErrResponseTooLarge())) << got.error().Text();
}

}  // namespace
}  // namespace lib::openapi
