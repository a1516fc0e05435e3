/*
 * Drives the agent client against EnvelopePeer, a local peer that gives the same prepared reply
 * until Answer changes it. The tests set a reply, make a call, then compare the request as sent,
 * the decoded result or error code, and the warnings captured in the log. The last test replaces
 * the fixture's client with one that has a short time-out.
 */
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"

#include <gtest/gtest.h>

#include "lib/records/codec.h"
#include "lib/errors/errors.h"
#include "lib/restclient/client.h"
#include "testing/envelope_peer.h"

namespace service::brellin_service::vyrne_agent {
namespace {

namespace rt = lib::records;
using testing_support::CodeName;
using testing_support::EnvelopePeer;
using testing_support::LogCapture;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// The order of members matters: the log capture starts before the client exists, and the peer must
// be running before its address is passed to the client.
class VyrneAgentAPITest : public ::testing::Test {
 protected:
  void Answer(int status, std::string body) { peer.Answer(status, std::move(body)); }
  std::vector<std::string> Warnings() const { return testing_support::Warnings(logs); }

  LogCapture logs;
  EnvelopePeer peer{PeerReply::Json(200, R"({"code":"CODE_SUCCESS"})")};
  // The extra slash is deliberate: the targets checked below begin with a single "/", which shows
  // that the trailing one is dropped.
  VyrneAgentAPIPtr agent = NewVyrneAgentAPI({.BaseURL = peer.Base() + "/"});
  lib::Context ctx;
};

TEST_F(VyrneAgentAPITest, SyncUserRadidi) {
  // The defaults are checked on a plain options object, so nothing is sent to the default address.
  VyrneAgentAPIOptions defaults;
  EXPECT_EQ(defaults.BaseURL, "http://127.0.0.1:9680");
  EXPECT_EQ(defaults.Timeout, std::chrono::seconds(30));

  auto payload = rt::ParseJSON(R"([{"unique_id":"n1","user_id":"v1"}])").value();
  ASSERT_FALSE(agent->SyncUserRadidi(ctx, "nfc", payload));
  PeerRequest r = peer.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/proxy/vyrne/api/v1/access/user_radidi/sync");
  EXPECT_EQ(r.body, R"({"resource":"nfc","object":[{"unique_id":"n1","user_id":"v1"}]})");
  EXPECT_EQ(r.Header("User-Agent"), "user-assets");
  ASSERT_FALSE(agent->SyncUserRadidi(ctx, "face", payload));
  // Two calls made two connections, so none is reused between calls.
  EXPECT_EQ(peer.peer().Connections(), 2);

  // Every resource fails under the one warning text.
  Answer(200, R"({"code":"CODE_PARAMS_INVALID","msg":"bad face"})");
  lib::Error err = agent->SyncUserRadidi(ctx, "face", payload);
  EXPECT_EQ(CodeName(err), "CODE_PARAMS_INVALID");
  auto warnings = Warnings();
  // One failed call leaves two warnings, in this order: the envelope step's own, then the text the
  // method passed to Run. The second text is the same for "face" as for any other resource.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "api-client/vyrne-agent: POST failed, CODE_PARAMS_INVALID: bad face");
  EXPECT_EQ(warnings[1], "api-client/vyrne-agent: SyncUserRadidiNfc failed: CODE_PARAMS_INVALID: bad face");
}

TEST_F(VyrneAgentAPITest, UserIdsAndLinks) {
  // Ids are escaped as one path segment: in "a/b c" the slash becomes %2F and the space %20, while
  // the colon in "x:y" stays as it is.
  struct Case {
    std::string id;
    std::string path;  // empty: refused before sending
  } cases[] = {
      {"u1", "/ipc/api/v1/users/u1"},
      {"a/b c", "/ipc/api/v1/users/a%2Fb%20c"},
      {"x:y", "/ipc/api/v1/users/x:y"},
      {"..", ""},
      {"", ""},
  };
  // The two ids differ, so returning the wrong one of them would fail the comparison with "v9".
  Answer(200, R"({"code":1,"data":{"vyrne_id":"v9","tovel_id":"u1"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Clears the recorded requests, so the count of zero for a refused id covers that id alone.
    peer.peer().Reset();
    auto got = agent->GetVyrneUserID(ctx, c.id);
    if (c.path.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(peer.peer().Requests().size(), 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "v9");
    EXPECT_EQ(peer.Last().method, "GET");
    EXPECT_EQ(peer.Last().target, c.path);
  }

  // No hub account: an empty id and no error.
  for (const char* body : {R"({"code":1})", R"({"code":1,"data":{"tovel_id":"u1"}})", R"({"code":1,"data":null})"}) {
    Answer(200, body);
    auto none = agent->GetVyrneUserID(ctx, "u1");
    ASSERT_TRUE(none.has_value()) << body;
    EXPECT_EQ(*none, "");
  }
  logs.Clear();
  // The body isn't JSON, yet the result is STATUS_ERROR and not a decoding error: the HTTP status
  // is judged first.
  Answer(404, "no such user");
  auto failed = agent->GetVyrneUserID(ctx, "u1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeName(failed.error()), "STATUS_ERROR");
  // The method's own warning is the last one logged, hence back().
  EXPECT_EQ(Warnings().back(), "api-client/vyrne-agent: getVyrneUserID failed:STATUS_ERROR: http status error");

  Answer(200, R"({"code":"SUCCESS","data":{"id":"1","link":"https://l","standard_id_hash":"h","code":"c"}})");
  auto link = agent->GetInvitationLink(ctx, "v/9");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Link, "https://l");
  EXPECT_EQ(link->StandardIdHash, "h");
  EXPECT_EQ(peer.Last().target, "/proxy/vyrne/api/v1/user/v%2F9/invitation_link");

  Answer(200, R"({"code":"CODE_SUCCESS"})");
  ASSERT_FALSE(agent->SendEmail(ctx, {.Email = "a@b.c", .Template = "t", .Args = rt::ParseJSON("{}").value()}));
  EXPECT_EQ(peer.Last().target, "/proxy/vyrne/api/v1/email/send");
  EXPECT_EQ(peer.Last().body, R"({"email":"a@b.c","template":"t","args":{}})");
  // Drops the earlier warnings, since the check below compares the whole list.
  logs.Clear();
  // Codes are matched by exact case: "SUCCESS" counted as success above, but "success" is an error
  // that carries that name.
  Answer(200, R"({"code":"success"})");
  EXPECT_EQ(CodeName(agent->SendEmail(ctx, {})), "success");
  // Only the envelope step's own warning: the call itself names none.
  EXPECT_EQ(Warnings(), std::vector<std::string>{"api-client/vyrne-agent: POST failed, success"});
}

TEST_F(VyrneAgentAPITest, TimeOutIsAnOption) {
  // The client gives up after 200 ms while the peer holds its reply for 5 s. The 3 s limit below
  // leaves room for a slow machine and still proves that the call didn't wait for the reply.
  auto slow = NewVyrneAgentAPI({.BaseURL = peer.Base(), .Timeout = std::chrono::milliseconds(200)});
  PeerReply late = PeerReply::Json(200, R"({"code":1})");
  late.delay = std::chrono::seconds(5);
  peer.Answer(late);
  auto start = std::chrono::steady_clock::now();
  lib::Error err = slow->SyncUserRadidi(ctx, "pin_code", rt::JsonValue::MakeArray());
  ASSERT_TRUE(err);
  EXPECT_TRUE(lib::Is(err, lib::restclient::ErrClientTimeout())) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace service::brellin_service::vyrne_agent
