/*
 * Drives the identity operations over real HTTP against a loopback peer and checks both
 * directions: the request the peer recorded, and the record or error the call gave back. The
 * fixture's handler returns whatever reply is current, so a test sets the reply first and then
 * calls. Failures fall into separate kinds that the tests keep apart: a default record for an
 * error status, an APIError around the default record for an undeclared success, decoding errors,
 * and transport errors. Later tests cover time limits, call options, replacing the transport and
 * parallel first use.
 */
#include "internal/pkg/cloud_api/sentrel/client/sentrel_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/restclient/client.h"
#include "testing/http_peer.h"

namespace pkg::cloud_api::sentrel::client {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;
namespace id = identity;

// The call's error; a stand-in error when the call succeeded, so that a test
// expecting a failure fails cleanly.
template <class R>
lib::Error ErrOf(const R& result) {
  return result ? lib::NewError("the call succeeded") : result.error();
}

std::string HostOf(const HttpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.Port()); }

// The camera's identity API on loopback: every answer comes from `reply`,
// which the peer's threads read under the lock.
class SentrelClientTest : public ::testing::Test {
 protected:
  // The handler reads reply anew for each request, so Reply or Answer takes effect from the next
  // request on, without registering a handler again.
  void SetUp() override {
    peer.Handle([this](const PeerRequest&) {
      std::lock_guard lock(mu);
      return reply;
    });
  }
  void Reply(PeerReply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  void Answer(int status, std::string body) { Reply(PeerReply::Json(status, std::move(body))); }
  SentrelPtr ClientWith(oa::RuntimeOptions options) {
    return NewHTTPClientWithConfig(nullptr, TransportConfig{HostOf(peer), "/api", {"http"}}, options);
  }
  id::ClientService& api() { return *sentrel->Identity; }

  HttpPeer peer;
  std::mutex mu;
  // An empty 204 satisfies the operations without content, so tests of those need not set a reply
  // first.
  PeerReply reply = PeerReply::Json(204, "");
  // Must stay below peer: members are initialised in declaration order, and ClientWith reads the
  // peer's port through HostOf.
  SentrelPtr sentrel = ClientWith({});
  lib::Context ctx;
};

// A record made with a context has no time-out of its own, so the runtime's fallback bounds the
// call unless the context has a deadline or the test calls SetTimeout.
auto Locate(lib::Context ctx, std::string mac) {
  auto p = id::NewPostIdentityDeviceMacLocateParamsWithContext(std::move(ctx));
  p->SetMac(std::move(mac));
  return p;
}
auto DeleteSession(lib::Context ctx, std::string session) {
  auto p = id::NewDeleteIdentityNfcSessionSessionIDParamsWithContext(std::move(ctx));
  p->SetSessionID(std::move(session));
  return p;
}

// These operations declare only 204. Another success status is read with the default record, but
// that record is not returned as the error itself, as it is for a 404; it comes inside an
// APIError, so the caller can tell an odd success from a refusal.
TEST_F(SentrelClientTest, NoContentOperationsAnswered200FailAsUnexpectedSuccess) {
  struct Case {
    std::string name;
    std::function<lib::Error()> call;
    std::string text;
  };
  std::vector<Case> cases = {
      {"delete session", [&] { return ErrOf(api().DeleteIdentityNfcSessionSessionID(DeleteSession(ctx, "s1"))); },
       "unexpected success response: content available as default response in error (status 200): "
       "'[DELETE /identity/nfc/session/{sessionId}][200] DeleteIdentityNfcSessionSessionID default "
       "{\"error\":null,\"name\":null}'"},
      {"locate", [&] { return ErrOf(api().PostIdentityDeviceMacLocate(Locate(ctx, "aa:bb"))); },
       "unexpected success response: content available as default response in error (status 200): "
       "'[POST /identity/device/{mac}/locate][200] PostIdentityDeviceMacLocate default "
       "{\"error\":null,\"name\":null}'"},
  };
  // With an empty body the default record stays unfilled, hence the null error and name in both
  // expected texts.
  Answer(200, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error err = c.call();
    auto api_err = lib::As<oa::APIError>(err);
    ASSERT_NE(api_err, nullptr) << err.Text();
    EXPECT_EQ(api_err->Code, 200);
    EXPECT_EQ(err.Text(), c.text);
    ASSERT_NE(api_err->Response, nullptr);
    // The record's own text is the part between the apostrophes. For "ab'cd'" the size is 6 and
    // the first apostrophe is at 2, so substr(3, 6 - 2 - 2) gives "cd": the 2 accounts for both
    // apostrophes.
    EXPECT_EQ(api_err->Response->ErrorText(),
              c.text.substr(c.text.find('\'') + 1, c.text.size() - c.text.find('\'') - 2));
  }
  // The default record rides in the error as the answer.
  Answer(202, R"({"error":"later","name":"Busy"})");
  auto err = ErrOf(api().PostIdentityDeviceMacLocate(Locate(ctx, "aa:bb")));
  auto api_err = lib::As<oa::APIError>(err);
  ASSERT_NE(api_err, nullptr) << err.Text();
  // The APIError holds the answer through a base pointer, so the payload is reachable only after a
  // cast to the operation's own default record.
  auto def = std::dynamic_pointer_cast<const id::PostIdentityDeviceMacLocateDefault>(api_err->Response);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Code(), 202);
  EXPECT_TRUE(def->IsSuccess());
  EXPECT_EQ(def->GetPayload()->Error, "later");
}

TEST_F(SentrelClientTest, NoContentSucceedsWithoutReadingTheBody) {
  // A body that no reader could decode: it must not be looked at. The
  // transport drops what a peer sends after a 204, so the reader is asked too.
  id::PostIdentityDeviceMacLocateReader reader(&oa::Formats::Default());
  oa::ClientResponse raw(204, "204 No Content", {}, "{not json");
  auto read = reader.ReadResponse(raw, *lib::records::JSONConsumer());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_NE(std::dynamic_pointer_cast<const id::PostIdentityDeviceMacLocateNoContent>(*read), nullptr);
  // The counterpart: the same bytes given to an operation whose 200 has a body must fail. This
  // shows that the success above came from skipping the body and not from a lenient decoder.
  oa::ClientResponse raw_ok(200, "200 OK", {}, "{not json");
  EXPECT_FALSE(
      id::PostIdentityNfcRegisterReader(&oa::Formats::Default()).ReadResponse(raw_ok, *lib::records::JSONConsumer()));

  // HTTP allows no body on a 204, so on a kept connection these bytes would be taken for the start
  // of the next response; close_after asks the peer to end the connection instead.
  Reply(PeerReply{
      .status = 204, .headers = {{"Content-Type", "application/json"}}, .body = "{not json", .close_after = true});
  auto located = api().PostIdentityDeviceMacLocate(Locate(ctx, "aa:bb"));
  ASSERT_TRUE(located) << located.error().Text();
  EXPECT_EQ((*located)->Code(), 204);
  EXPECT_TRUE((*located)->IsCode(204));
  EXPECT_FALSE((*located)->IsClientError());
  // Declared answers print the operation with a lower-case first letter and the answer's suffix;
  // the default record prints the name as it is, followed by "default".
  EXPECT_EQ((*located)->Error(), "[POST /identity/device/{mac}/locate][204] postIdentityDeviceMacLocateNoContent");

  // The reply with the undecodable body is still in force, so the remaining operations without
  // content are held to the same rule.
  auto quit = id::NewPostIdentityFingerprintQuitParamsWithContext(ctx);
  auto q = api().PostIdentityFingerprintQuit(quit);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ((*q)->String(), "[POST /identity/fingerprint/quit][204] postIdentityFingerprintQuitNoContent");
  auto del = api().DeleteIdentityNfcSessionSessionID(DeleteSession(ctx, "s1"));
  ASSERT_TRUE(del) << del.error().Text();
  auto configs = id::NewPostIdentityDeviceConfigsParams();
  ASSERT_TRUE(api().PostIdentityDeviceConfigs(configs));
  auto mac_configs = id::NewPostIdentityDeviceMacConfigsParams();
  // Needed even though the test is about answers: an empty path parameter fails before anything is
  // sent.
  mac_configs->SetMac("aa");
  ASSERT_TRUE(api().PostIdentityDeviceMacConfigs(mac_configs));
  ASSERT_TRUE(api().PostIdentityFingerprintRegister(id::NewPostIdentityFingerprintRegisterParamsWithContext(ctx)));
}

TEST_F(SentrelClientTest, CardEnrolmentAnswers) {
  Answer(200, R"({"session_id":"sess-1"})");
  auto ok = api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParamsWithContext(ctx));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_NE((*ok)->GetPayload(), nullptr);
  EXPECT_EQ((*ok)->GetPayload()->SessionID, "sess-1");
  EXPECT_EQ((*ok)->Error(), "[POST /identity/nfc/register][200] postIdentityNfcRegisterOK {\"session_id\":\"sess-1\"}");

  // An empty body is no error: the record comes without a session id.
  Answer(200, "");
  ok = api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParamsWithContext(ctx));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_NE((*ok)->GetPayload(), nullptr);
  EXPECT_EQ((*ok)->GetPayload()->SessionID, std::nullopt);

  // The enrolment result: every field, and a result outside the three values unchanged.
  Answer(200, R"({"deviceMac":"aa:bb","nfcId":"n1","result":"half_done","sessionId":"s1","token":"t",)"
              R"("cardV2PubKey":"pk","qxCardId":"q"})");
  auto params = id::NewGetIdentityNfcSessionSessionIDParamsWithContext(ctx);
  params->SetSessionID("s1");
  auto got = api().GetIdentityNfcSessionSessionID(params);
  ASSERT_TRUE(got) << got.error().Text();
  const auto& body = *(*got)->GetPayload();
  EXPECT_EQ(body.Result, "half_done");
  EXPECT_EQ(body.NfcID, "n1");
  EXPECT_EQ(body.CardV2PubKey, "pk");
  EXPECT_EQ(body.QxCardID, "q");
  // Absent from the reply and read as an empty string, whereas the missing session id of the
  // enrolment record above is nullopt. Code that checks for absence has to treat the two records
  // differently.
  EXPECT_EQ(body.SysID, "");
  EXPECT_EQ(peer.Last().method, "GET");
  // The client's base path comes first, then the operation's pattern with {sessionId} replaced by
  // the parameter.
  EXPECT_EQ(peer.Last().target, "/api/identity/nfc/session/s1");
}

// For a status outside the success range the default record is itself the error, so lib::As finds
// it directly, with no APIError around it.
TEST_F(SentrelClientTest, ErrorStatusesGiveTheDefaultRecord) {
  Answer(404, "");
  auto err = ErrOf(api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParamsWithContext(ctx)));
  auto def = lib::As<id::PostIdentityNfcRegisterDefault>(err);
  ASSERT_NE(def, nullptr) << err.Text();
  EXPECT_EQ(def->Code(), 404);
  EXPECT_TRUE(def->IsClientError());
  EXPECT_FALSE(def->IsSuccess() || def->IsServerError() || def->IsRedirect());
  ASSERT_NE(def->GetPayload(), nullptr);
  // An empty error body is accepted and leaves the payload equal to a default-constructed one. Its
  // text shows error and name as null but leaves out the unset cause.
  EXPECT_EQ(*def->GetPayload(), models::GenericError{});
  EXPECT_EQ(err.Text(),
            "[POST /identity/nfc/register][404] PostIdentityNfcRegister default {\"error\":null,\"name\":null}");

  // Cause first, its numbers exactly as sent.
  Answer(500, R"({"name":"Internal","error":"boom","cause":{"retry":1.50,"id":123456789012345678901234567890}})");
  auto params = id::NewGetIdentityNfcSessionSessionIDParamsWithContext(ctx);
  params->SetSessionID("s1");
  err = ErrOf(api().GetIdentityNfcSessionSessionID(params));
  auto server = lib::As<id::GetIdentityNfcSessionSessionIDDefault>(err);
  ASSERT_NE(server, nullptr) << err.Text();
  EXPECT_TRUE(server->IsServerError());
  EXPECT_TRUE(server->IsCode(500));
  // Going through a double would turn 1.50 into 1.5 and round the 30-digit id. The keys come out
  // sorted at both levels: id precedes retry although the peer sent retry first.
  EXPECT_EQ(
      err.Text(),
      "[GET /identity/nfc/session/{sessionId}][500] GetIdentityNfcSessionSessionID default "
      "{\"cause\":{\"id\":123456789012345678901234567890,\"retry\":1.50},\"error\":\"boom\",\"name\":\"Internal\"}");

  // A redirect status without a Location is just another default record.
  Answer(304, "");
  err = ErrOf(api().PostIdentityDeviceMacLocate(Locate(ctx, "aa")));
  ASSERT_NE(lib::As<id::PostIdentityDeviceMacLocateDefault>(err), nullptr) << err.Text();
  EXPECT_TRUE(lib::As<id::PostIdentityDeviceMacLocateDefault>(err)->IsRedirect());
}

// Separates a call that failed with the peer's answer from one whose answer could not be read. The
// second kind must not look like a default record, because its fields would then seem to be what
// the peer said.
TEST_F(SentrelClientTest, BodyReadersByMediaType) {
  struct Case {
    std::string name;
    PeerReply reply;
    bool ok;          // the call succeeds
    bool is_default;  // it fails with the default record
  };
  // The status alone does not decide the outcome. A text body "Internal Server Error" on a 500 is
  // a decoding error, while an empty text body on a 503 still yields the default record, with its
  // fields unset.
  const std::vector<Case> cases = {
      {"no content type reads as JSON", PeerReply{.status = 200, .headers = {}, .body = R"({"session_id":"a"})"}, true,
       false},
      {"type in other case, with parameters",
       PeerReply::Text(200, R"({"session_id":"a"})", "Application/JSON; charset=utf-8"), true, false},
      {"text error body is a decoding error", PeerReply::Text(500, "Internal Server Error"), false, false},
      {"empty text error body is the default record", PeerReply::Text(503, ""), false, true},
      {"unknown media type", PeerReply::Text(200, "\x89PNG", "image/png"), false, false},
      {"unknown media type on an error", PeerReply::Text(500, "<html/>", "text/html"), false, false},
      {"not a media type", PeerReply::Text(200, "{}", "json"), false, false},
      {"JSON that does not fit the record", PeerReply::Json(200, R"({"session_id":7})"), false, false},
      {"broken JSON", PeerReply::Json(400, R"({"error":)"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    auto got = api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParamsWithContext(ctx));
    EXPECT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().Text());
    if (!got) {
      EXPECT_EQ(lib::As<id::PostIdentityNfcRegisterDefault>(got.error()) != nullptr, c.is_default)
          << got.error().Text();
      // An APIError stands for a success status the operation does not declare. The successes in
      // this table are all 200, which card enrolment declares, so none may appear even when the
      // body is unreadable.
      EXPECT_EQ(lib::As<oa::APIError>(got.error()), nullptr);
    }
  }
  Reply(PeerReply::Text(200, "x", "image/png"));
  EXPECT_EQ(ErrOf(api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParams())).Text(),
            "no body reader for media type \"image/png\"");
  // The text error body fails in the text reader, which cannot fill an error record.
  Reply(PeerReply::Text(500, "Internal Server Error"));
  auto text_err = ErrOf(api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParams()));
  EXPECT_NE(text_err.Text().find("models.GenericError"), std::string::npos) << text_err.Text();
  EXPECT_NE(text_err.Text().find("not supported by the TextConsumer"), std::string::npos) << text_err.Text();
}

TEST_F(SentrelClientTest, RequestsAsTheCameraExpectsThem) {
  // Path parameters: one segment each, colons kept, a slash encoded.
  ASSERT_TRUE(api().PostIdentityDeviceMacLocate(Locate(ctx, "aa:bb:cc:dd:ee:ff")));
  PeerRequest r = peer.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/identity/device/aa:bb:cc:dd:ee:ff/locate");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(api().PostIdentityDeviceMacLocate(Locate(ctx, "a/b c")));
  // Left as it is, the slash would split the value into two path segments and address another
  // resource; encoded, "a/b c" becomes the single segment a%2Fb%20c.
  EXPECT_EQ(peer.Last().target, "/api/identity/device/a%2Fb%20c/locate");
  // A bare question mark would end the path, leaving session "s:1" with the query "x".
  ASSERT_TRUE(api().DeleteIdentityNfcSessionSessionID(DeleteSession(ctx, "s:1?x")));
  EXPECT_EQ(peer.Last().method, "DELETE");
  EXPECT_EQ(peer.Last().target, "/api/identity/nfc/session/s:1%3Fx");

  // Card enrolment: no body, no Content-Type; with one, snake case and a line feed.
  Answer(200, R"({"session_id":"s"})");
  ASSERT_TRUE(api().PostIdentityNfcRegister(id::NewPostIdentityNfcRegisterParamsWithContext(ctx)));
  r = peer.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/identity/nfc/register");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("Accept"), "application/json");
  models::PostIdentityNfcRegisterParamsBodyP0 card;
  card.DeviceMac = "aa:bb<&>";
  auto with_body = id::NewPostIdentityNfcRegisterParamsWithContext(ctx);
  // The card body is optional, and setting it is what brings in the Content-Type header; the call
  // above without it sent neither.
  with_body->SetBody(card);
  ASSERT_TRUE(api().PostIdentityNfcRegister(with_body));
  EXPECT_EQ(peer.Last().body, "{\"device_mac\":\"aa:bb<&>\"}\n");
  EXPECT_EQ(peer.Last().Header("Content-Type"), "application/json");

  // Fingerprint bodies: camel case.
  Answer(204, "");
  auto reg = id::NewPostIdentityFingerprintRegisterParamsWithContext(ctx);
  // Here Body is a plain member, not an optional as in card enrolment, so its fields are filled in
  // place.
  reg->Body.DeviceMac = "m";
  reg->Body.FpID = 7;
  reg->Body.SessionID = "s";
  reg->Body.TimeoutSeconds = 120;
  reg->Body.UserID = "u";
  ASSERT_TRUE(api().PostIdentityFingerprintRegister(reg));
  EXPECT_EQ(peer.Last().target, "/api/identity/fingerprint/register");
  EXPECT_EQ(peer.Last().body,
            "{\"deviceMac\":\"m\",\"fpId\":7,\"sessionId\":\"s\",\"timeoutSeconds\":120,\"userId\":\"u\"}\n");
  auto quit = id::NewPostIdentityFingerprintQuitParamsWithContext(ctx);
  quit->Body.DeviceMac = "m";
  quit->Body.SessionID = "s";
  ASSERT_TRUE(api().PostIdentityFingerprintQuit(quit));
  EXPECT_EQ(peer.Last().target, "/api/identity/fingerprint/quit");
  EXPECT_EQ(peer.Last().body, "{\"deviceMac\":\"m\",\"sessionId\":\"s\"}\n");

  // Beacon settings: the body, then the path parameter.
  auto mac_configs = id::NewPostIdentityDeviceMacConfigsParams();
  // WithMac returns the record, so the body can be reached in the same expression. Ibeacon starts
  // empty and has to be created before Major is assigned through it.
  mac_configs->WithMac("aa:bb").Body.Ibeacon.emplace();
  mac_configs->Body.Ibeacon->Major = 1;
  ASSERT_TRUE(api().PostIdentityDeviceMacConfigs(mac_configs));
  EXPECT_EQ(peer.Last().target, "/api/identity/device/aa:bb/configs");
  // Fields of the beacon that were left unset are sent as null, not omitted.
  EXPECT_EQ(peer.Last().body, "{\"ibeacon\":{\"major\":1,\"minor\":null,\"uuid\":null}}\n");
}

// Dot segments are resolved away in URLs: with ".." as the mac, /identity/device/../locate would
// become /identity/locate, a different resource. An empty value would leave no segment at all, so
// all three are refused.
TEST_F(SentrelClientTest, DotAndEmptyPathParametersFailBeforeSending) {
  for (std::string mac : {"", ".", ".."}) {
    SCOPED_TRACE(mac);
    auto err = ErrOf(api().PostIdentityDeviceMacLocate(Locate(ctx, mac)));
    EXPECT_TRUE(err) << "sent";
    // The deciding check: had the call succeeded, ErrOf would return an error that does not
    // mention a path parameter.
    EXPECT_NE(err.Text().find("path parameter"), std::string::npos) << err.Text();
    auto del = api().DeleteIdentityNfcSessionSessionID(DeleteSession(ctx, mac));
    EXPECT_FALSE(del);
  }
  // Shows that the failures arose on this side, before any request went out.
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(SentrelClientTest, AnAbsentParameterRecordRunsWith30sAndTheBackgroundContext) {
  std::shared_ptr<const id::PostIdentityNfcRegisterParams> seen;
  // Starts engaged on purpose: the check for an empty value below can pass only if the option ran
  // and copied an empty context from the operation.
  std::optional<lib::Context> seen_ctx{lib::Context()};
  std::vector<std::string> order;
  // Options run in the order given and see the operation already filled in. Keeping the shared
  // pointer lets the test inspect the record the service made for itself after the call has ended.
  id::ClientOption capture = [&](oa::ClientOperation& op) {
    order.push_back("capture");
    seen = std::dynamic_pointer_cast<const id::PostIdentityNfcRegisterParams>(op.Params);
    seen_ctx = op.Context;
  };
  id::ClientOption second = [&](oa::ClientOperation& op) {
    order.push_back("second:" + op.ID + " " + op.Method + " " + op.PathPattern);
  };
  Answer(200, R"({"session_id":"s"})");
  auto got = api().PostIdentityNfcRegister(nullptr, {capture, second});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Timeout(), std::chrono::seconds(30));
  EXPECT_FALSE(seen->Body.has_value());
  EXPECT_FALSE(seen_ctx.has_value());  // the runtime's own background context applies
  EXPECT_EQ(order, (std::vector<std::string>{"capture", "second:PostIdentityNfcRegister POST /identity/nfc/register"}));

  // Callers' records start with no time-out of their own.
  EXPECT_EQ(id::NewPostIdentityNfcRegisterParamsWithContext(ctx)->Timeout(), id::Duration(0));
  EXPECT_EQ(id::NewPostIdentityNfcRegisterParams()->Timeout(), std::chrono::seconds(30));
}

// Each limit is 150 ms while the peer waits 20 s. The 10 s bound lies far from both, so a slow
// machine passes, yet a call that waited for the answer would not.
TEST_F(SentrelClientTest, DeadlinesEndACallThePeerNeverAnswers) {
  Reply(PeerReply{.status = 204, .delay = 20s});
  auto started = std::chrono::steady_clock::now();
  // Captures started by reference, so assigning it again restarts the measurement for the next
  // step.
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  // The caller's deadline.
  auto [short_ctx, cancel] = ctx.WithTimeout(150ms);
  auto err = ErrOf(api().PostIdentityDeviceMacLocate(Locate(short_ctx, "aa")));
  cancel();
  EXPECT_TRUE(lib::Is(err, lib::DeadlineExceeded())) << err.Text();
  EXPECT_LT(elapsed(), 10s);

  // Neither a time-out nor a deadline: the runtime's fallback limit.
  started = std::chrono::steady_clock::now();
  // Needs a client of its own: the default fallback of 30 s is longer than the peer's 20 s delay,
  // so with it the answer would arrive first and the call would succeed.
  auto bounded = ClientWith({.FallbackTimeout = 150ms});
  err = ErrOf(bounded->Identity->PostIdentityDeviceMacLocate(Locate(ctx, "aa")));
  EXPECT_TRUE(lib::Is(err, lib::DeadlineExceeded())) << err.Text();
  EXPECT_LT(elapsed(), 10s);

  // The record's own time-out bounds the call with the context.
  started = std::chrono::steady_clock::now();
  auto timed = Locate(ctx, "aa");
  timed->SetTimeout(150ms);
  err = ErrOf(api().PostIdentityDeviceMacLocate(timed));
  EXPECT_TRUE(lib::Is(err, lib::DeadlineExceeded())) << err.Text();
  EXPECT_LT(elapsed(), 10s);

  // The fallback applies only where nothing else bounds the call: a longer
  // deadline or time-out of the caller's lets a slow answer arrive.
  EXPECT_EQ(oa::RuntimeOptions{}.FallbackTimeout, std::chrono::seconds(30));
  Reply(PeerReply{.status = 204, .delay = 250ms});
  auto [long_ctx, cancel_long] = ctx.WithTimeout(10s);
  // The answer takes 250 ms, longer than this client's 150 ms fallback, so success shows that the
  // fallback was not added on top of the caller's deadline.
  auto slow = bounded->Identity->PostIdentityDeviceMacLocate(Locate(long_ctx, "aa"));
  cancel_long();
  EXPECT_TRUE(slow) << slow.error().Text();
  auto long_timeout = Locate(ctx, "aa");
  long_timeout->SetTimeout(10s);
  slow = bounded->Identity->PostIdentityDeviceMacLocate(long_timeout);
  EXPECT_TRUE(slow) << slow.error().Text();
  // Back to the long delay, so that the cancellation after 100 ms comes well before any answer.
  Reply(PeerReply{.status = 204, .delay = 20s});

  // Cancellation ends it with the context's error.
  started = std::chrono::steady_clock::now();
  auto [cancel_ctx, cancel_now] = ctx.WithCancel();
  // The call below blocks this thread, so the cancellation has to come from another one, which
  // gets its own copy of the cancel function.
  std::thread canceller([&, c = cancel_now] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  err = ErrOf(api().PostIdentityDeviceMacLocate(Locate(cancel_ctx, "aa")));
  // A std::thread destroyed while still joinable ends the program, so it is joined before the
  // checks.
  canceller.join();
  EXPECT_TRUE(lib::Is(err, lib::Canceled())) << err.Text();
  EXPECT_LT(elapsed(), 10s);
}

// The inner scope destroys the peer but keeps its port number, which gives an address where
// nothing listens and the connection is refused.
TEST_F(SentrelClientTest, SubmissionErrorsComeBackUnchanged) {
  int closed_port;
  {
    HttpPeer gone;
    closed_port = gone.Port();
  }
  auto nowhere = NewHTTPClientWithConfig(
      nullptr, TransportConfig{"127.0.0.1:" + std::to_string(closed_port), "/api", {"http"}}, {});
  auto err = ErrOf(nowhere->Identity->PostIdentityDeviceMacLocate(Locate(ctx, "aa")));
  EXPECT_TRUE(lib::Is(err, lib::restclient::ErrConnectionRefused())) << err.Text();
  // The cause must be found without a UrlError around it: the HTTP client's wrapper is gone by the
  // time the caller sees the error.
  EXPECT_EQ(lib::As<lib::restclient::UrlError>(err), nullptr) << "wrapped with the method and URL";
}

TEST_F(SentrelClientTest, TransportsCanBeReplacedAndCallsBringTheirOwnHTTPClient) {
  EXPECT_EQ(DefaultTransportConfig().Host, "127.0.0.1:7080");
  EXPECT_EQ(DefaultTransportConfig().BasePath, "/api");
  EXPECT_EQ(DefaultTransportConfig().Schemes, std::vector<std::string>{"http"});

  HttpPeer other;
  other.Handle([](const PeerRequest&) { return PeerReply::Json(204, ""); });
  // A base path without its leading slash gets one.
  sentrel->SetTransport(oa::New(HostOf(other), "cam", {"http"}));
  // api() goes through Identity, so this succeeds at the new peer only if SetTransport replaced
  // the service's transport and not just the outer field.
  ASSERT_TRUE(api().PostIdentityDeviceMacLocate(Locate(ctx, "aa")));
  EXPECT_EQ(other.Last().target, "/cam/identity/device/aa/locate");
  EXPECT_TRUE(peer.Requests().empty());

  auto own = lib::restclient::New();
  own->SetHeader("X-Probe", "mine");
  auto params = Locate(ctx, "aa");
  // The call's own HTTP client supplies the header, while host and base path still come from the
  // transport, so the request reaches the same peer.
  params->WithHTTPClient(own);
  ASSERT_TRUE(api().PostIdentityDeviceMacLocate(params));
  EXPECT_EQ(other.Last().Header("X-Probe"), "mine");
}

// Uses a client that has made no call yet, so the six threads compete over its first use. Each
// call must succeed and send exactly one request, with none lost or repeated.
TEST_F(SentrelClientTest, ConcurrentFirstCallsShareOneClient) {
  auto fresh = ClientWith({});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // i is captured by value because the loop goes on changing it while the threads run; the other
  // captures outlive the threads, which are joined below.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      if (fresh->Identity->PostIdentityDeviceMacLocate(Locate(ctx, "m" + std::to_string(i)))) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(peer.Requests().size(), 6u);
}

}  // namespace
}  // namespace pkg::cloud_api::sentrel::client
