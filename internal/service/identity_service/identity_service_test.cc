/*
 * Checks which backend receives each operation by running the selector over real clients against
 * loopback peers. The fixture sets up the peers and clients once per test, Selector builds a
 * service for a given mode and setup state, and Received returns and clears what the peers saw. A
 * test therefore calls Received to start from an empty record, runs one operation and compares the
 * whole map, which also shows that no other peer was contacted. The cases cover the normal roads,
 * failing links, a state that changes while running, and a state that contradicts the mode.
 */
#include "internal/service/identity_service/identity_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"
#include "internal/service/db_hook_service/hook_status.h"
#include "internal/service/standard_cloud_service/standard_cloud_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "lib/errors/errors.h"
#include "testing/fake_tovel.h"
#include "testing/fake_tovel_client.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "wrapper/prop/prop.h"

namespace service::identity_service {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;
namespace device_bo = model::bo::device_bo;

constexpr char kOk[] = R"({"code":1})";

PeerReply Json(std::string body) { return PeerReply::Json(200, std::move(body)); }

// Every road on a real client and a loopback peer: the hub (Brellin
// service), the Vyrne agent, the cloud over TLS and the directory's HTTP API.
class SelectorTest : public ::testing::Test {
 protected:
  // The cloud peer gets a pointer to ca, so ca must be constructed first; the order of the members
  // below ensures that.
  SelectorTest() : cloud(testing_support::PeerOptions{&ca}) {
    // The peers spell success in different ways, as 1, "SUCCESS" or "CODE_SUCCESS", and the tests
    // expect the clients to accept each of them.
    hub.Route("POST", "/ipc/api/v1/email/send", [](const PeerRequest&) { return Json(R"({"code":"CODE_SUCCESS"})"); });
    hub.Route("POST", "/ipc/api/v1/notification/push", [](const PeerRequest&) { return Json(kOk); });
    hub.Route("GET", "/ipc/api/v1/user/u1/invitation_link", [](const PeerRequest&) {
      return Json(R"({"code":1,"data":{"id":"hub-id","link":"hub-link","standard_id_hash":"hub-hash","code":"111"}})");
    });
    // The agent knows three users: u1 maps to v1, u2 exists but has an empty agent id, and u3
    // makes the agent fail with 500.
    agent.Route("GET", "/ipc/api/v1/users/u1",
                [](const PeerRequest&) { return Json(R"({"code":1,"data":{"vyrne_id":"v1","tovel_id":"u1"}})"); });
    agent.Route("GET", "/ipc/api/v1/users/u2",
                [](const PeerRequest&) { return Json(R"({"code":1,"data":{"vyrne_id":"","tovel_id":"u2"}})"); });
    agent.Route("GET", "/ipc/api/v1/users/u3", [](const PeerRequest&) { return PeerReply::Text(500, "agent down"); });
    agent.Route("GET", "/proxy/vyrne/api/v1/user/v1/invitation_link", [](const PeerRequest&) {
      return Json(R"({"code":"SUCCESS","data":{"id":"a-id","link":"agent-link","standard_id_hash":"a-hash","code":"333"}})");
    });
    // The answer is read when a request arrives, not when the route is set, so a test can change
    // agentMailAnswer after the fixture is built.
    agent.Route("POST", "/proxy/vyrne/api/v1/email/send", [this](const PeerRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return Json(agentMailAnswer);
    });
    // One handler answers everything, so a wrong path would still succeed here; it shows up only
    // in what Received reports.
    cloud.Handle([](const PeerRequest&) { return Json(kOk); });
    {
      // Only u1 gets a link in the directory, which leaves any other user, such as u9, for the
      // case without a record. The ID and StandardIDHash are filled in so that a test can show
      // they are not passed on.
      std::lock_guard<std::mutex> lock(tovel.Store().mu);
      tovel.Store().standardHost = cloud.Base();
      tovel.Store().accessToken = "cloud-token";
      model::bo::tovel_bo::InvitationLinkInfo info;
      info.ID = "dir-id";
      info.Link = "dir-link";
      info.Code = "222";
      info.SharedToken = "shared";
      info.StandardIDHash = "dir-hash";
      tovel.Store().invitationLinks["u1"] = info;
    }
    directory = testing_support::DialFakeTovel(tovel);
    rpc = directory.user;

    brellin_service::api::VyrneDeviceAPIOptions d;
    d.BaseURL = hub.Base();
    brellin_service::api::VyrneRpcOptions r;
    r.Endpoint = hub.Base() + "/api/v1/internal/rpc";
    brellin = brellin_service::NewBrellinService(brellin_service::api::NewVyrneDeviceAPI(d),
                                                 brellin_service::api::NewVyrneUserAPI(r),
                                                 brellin_service::api::NewVyrneVisitorAPI(r));
    brellin_service::vyrne_agent::VyrneAgentAPIOptions a;
    a.BaseURL = agent.Base();
    agentApi = brellin_service::vyrne_agent::NewVyrneAgentAPI(a);
    tovel_rpc_service::TovelAPIOptions t;
    t.baseURL = tovel.Http().Base();
    tovelApi = tovel_rpc_service::NewTovelAPI(t);
  }

  // The selector as the assembly builds it for the mode, over a flags state
  // that says Brellin as the mode does and the setup as given.
  IdentityServicePtr Selector(bool brellinMode, bool setup) {
    // Fresh properties for each selector, so the mode of one case does not carry over to the next.
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    if (brellinMode) props->Set("user.asset.serve", "brellin");
    // Kept in the fixture and shared with the selector, so a test can change the state after the
    // service has been built.
    status = std::make_shared<db_hook_service::StaticHookStatus>(brellinMode, setup);
    standard_cloud_service::ClientOptions co;
    // The cloud peer speaks TLS under the test authority, so the client has to be given that
    // authority's file.
    co.caFile = ca.CaFile();
    co.props = props;
    IdentityServiceDeps deps;
    deps.vyrne = brellin;
    deps.tovelRpc = rpc;
    deps.vyrneAgentAPI = agentApi;
    deps.hookPasser = status;
    // Passed in ready made: the service the provider would build by itself would not get these
    // options.
    deps.standardCloud = standard_cloud_service::NewStandardCloudService(rpc, co);
    deps.tovelApi = tovelApi;
    deps.props = props;
    auto s = IdentityServiceProvider(std::move(deps));
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  // What each peer received since the last call, as "METHOD target" lines.
  std::map<std::string, std::vector<std::string>> Received() {
    std::map<std::string, std::vector<std::string>> out;
    // A peer without requests gets no entry in the map, so comparing whole maps also catches a
    // request sent to the wrong peer.
    auto take = [&](const char* name, std::vector<PeerRequest> reqs) {
      for (const auto& r : reqs) out[name].push_back(r.method + " " + r.target);
    };
    take("hub", hub.Requests());
    take("agent", agent.Requests());
    take("cloud", cloud.Requests());
    take("directory", tovel.Http().Requests());
    hub.Reset();
    agent.Reset();
    cloud.Reset();
    tovel.Http().ResetRequests();
    return out;
  }

  static device_bo::SendEmailParam Email() {
    device_bo::SendEmailParam p;
    p.Email = "a@example.com";
    p.Template = "activation";
    return p;
  }
  static device_bo::PushNotificationParam Push() {
    device_bo::PushNotificationParam p;
    p.EventType = "assigned";
    // Appears again in the cloud's push path, /standard/api/v1/console/ab12/push.
    p.MacHash = "ab12";
    return p;
  }

  // Declared before the agent peer together with the answer it guards, so both are destroyed after
  // the peer whose handler uses them.
  std::mutex mu;  // guards agentMailAnswer, read on the peer's threads
  std::string agentMailAnswer = kOk;
  testing_support::TestAuthority ca;
  HttpPeer hub, agent;
  HttpPeer cloud;
  testing_support::FakeTovel tovel;
  testing_support::FakeTovelClient directory;
  tovel_rpc_service::UserRPCInterfacePtr rpc;
  brellin_service::BrellinServicePtr brellin;
  brellin_service::vyrne_agent::VyrneAgentAPIPtr agentApi;
  tovel_rpc_service::ITovelAPIPtr tovelApi;
  std::shared_ptr<db_hook_service::StaticHookStatus> status;
  testing_support::LogCapture logs;
  lib::Context ctx;
};

// Runs the three operations under each combination of mode and setup state, and compares the
// requests each one causes.
TEST_F(SelectorTest, EachOperationTakesTheRoadOfTheModeAndTheSetupState) {
  using Want = std::map<std::string, std::vector<std::string>>;
  const Want hubEmail{{"hub", {"POST /ipc/api/v1/email/send"}}};
  const Want hubPush{{"hub", {"POST /ipc/api/v1/notification/push"}}};
  const Want hubLink{{"hub", {"GET /ipc/api/v1/user/u1/invitation_link"}}};
  const Want agentEmail{{"agent", {"POST /proxy/vyrne/api/v1/email/send"}}};
  // The order matters: the first request translates u1 into v1, and the second asks for the link
  // of v1.
  const Want agentLink{{"agent", {"GET /ipc/api/v1/users/u1", "GET /proxy/vyrne/api/v1/user/v1/invitation_link"}}};
  const Want cloudEmail{{"cloud", {"POST /standard/api/v1/email/send"}}};
  const Want cloudPush{{"cloud", {"POST /standard/api/v1/console/ab12/push"}}};
  const Want dirLink{{"directory", {"GET /api/v2/identity/user/u1/invitation_link"}}};
  struct Case {
    bool brellin, setup;
    Want email, push, link;
    std::string linkText;
  } cases[] = {
      {true, false, hubEmail, hubPush, hubLink, "hub-link"},
      {true, true, hubEmail, hubPush, hubLink, "hub-link"},
      // The agent carries e-mail and links once set up; push stays on the cloud.
      {false, true, agentEmail, cloudPush, agentLink, "agent-link"},
      {false, false, cloudEmail, cloudPush, dirLink, "dir-link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("brellin=") + (c.brellin ? "yes" : "no") + " setup=" + (c.setup ? "yes" : "no"));
    auto s = Selector(c.brellin, c.setup);
    // Discards anything recorded so far, so the next comparison covers the e-mail alone.
    Received();
    lib::Error err = s->SendEmail(ctx, Email());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Received(), c.email);
    err = s->PushNotification(ctx, Push());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Received(), c.push);
    auto link = s->GetInvitationLink(ctx, "u1");
    ASSERT_TRUE(link.has_value()) << link.error().Text();
    // The link text differs per backend, which shows that the answer came from the expected road
    // and not just that a request went there.
    EXPECT_EQ(link->Link, c.linkText);
    EXPECT_EQ(Received(), c.link);
  }
}

TEST_F(SelectorTest, TheDirectoryLinkCarriesOnlyTheLinkAndTheCode) {
  auto link = Selector(false, false)->GetInvitationLink(ctx, "u1");
  ASSERT_TRUE(link.has_value()) << link.error().Text();
  // The fields are, in order, id, link, hash and code. The directory does hold "dir-id" and
  // "dir-hash", yet both stay empty here because the selector copies only link and code.
  EXPECT_EQ(*link, (device_bo::InvitationLink{"", "dir-link", "", "222"}));
  // The hub's and the agent's records come back whole.
  link = Selector(false, true)->GetInvitationLink(ctx, "u1");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, (device_bo::InvitationLink{"a-id", "agent-link", "a-hash", "333"}));
}

// Each case runs outside Brellin mode and checks the error, the warning and the requests sent. For
// u2 and u3 only the mapping request may appear: the link must not be requested once the mapping
// has given no id.
TEST_F(SelectorTest, InvitationLinkFailures) {
  using Want = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string name;
    bool setup;
    std::string user;
    // Prepares a peer for the case, or is null when the fixture's routes are enough.
    std::function<void()> arrange;
    std::string want;     // the error text, or the code name when coded
    std::string warning;  // logged
    Want sent;
  };
  Case cases[] = {
      {"no hub account", true, "u2", nullptr, "vyrne user id not found", "vyrne user id not found: u2",
       {{"agent", {"GET /ipc/api/v1/users/u2"}}}},
      {"agent cannot map", true, "u3", nullptr, "STATUS_ERROR", "GetVyrneUserID failed: ",
       {{"agent", {"GET /ipc/api/v1/users/u3"}}}},
      {"no link record", false, "u9", nullptr, "empty invitation link", "",
       {{"directory", {"GET /api/v2/identity/user/u9/invitation_link"}}}},
      {"directory fails", false, "u1",
       [&] { tovel.Http().Script("GET", "/api/v2/identity/user/u1/invitation_link", PeerReply::Text(503, "busy")); },
       "WrongStatusCode: 503", "GetInvitationLink failed:", {{"directory", {"GET /api/v2/identity/user/u1/invitation_link"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Selector(false, c.setup);
    // Runs before the call under test, because the scripted 503 replaces the link that the
    // directory would otherwise return for u1.
    if (c.arrange) c.arrange();
    Received();
    logs.Clear();
    auto link = s->GetInvitationLink(ctx, c.user);
    ASSERT_FALSE(link.has_value());
    // An error with a code is compared by the code's name, as with STATUS_ERROR, and one without a
    // code by its text.
    auto coded = lib::errors::AsCode(link.error());
    EXPECT_EQ(coded ? coded->Code()->Name() : link.error().Text(), c.want);
    // An empty expectation means the log is not checked; it does not claim that nothing was
    // logged.
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.Has(c.warning)) << c.warning;
    }
    EXPECT_EQ(Received(), c.sent);
  }
}

// Uses a single selector throughout, so a change of road can only come from the shared state and
// not from a rebuild.
TEST_F(SelectorTest, ForwardedErrorsComeBackUnchangedAndTheRoadFollowsTheStateAtOnce) {
  {
    // The lock is needed since the peer's threads read the answer, and the scope releases it
    // before any request is sent.
    std::lock_guard<std::mutex> lock(mu);
    agentMailAnswer = R"({"code":"CODE_MAIL_FAILED","msg":"smtp"})";
  }
  auto s = Selector(false, false);
  EXPECT_FALSE(s->SendEmail(ctx, Email()));
  // Counts map entries, so 1 means that the cloud received something, not that it received exactly
  // one request. The call also clears the record for the comparison at the end.
  EXPECT_EQ(Received().count("cloud"), 1u);
  // The setup reported while running: the next e-mail takes the agent.
  status->SetVyrnePavixStatus(true);
  lib::Error err = s->SendEmail(ctx, Email());
  auto coded = lib::errors::AsCode(err);
  ASSERT_TRUE(coded) << err.Text();
  // The agent's own code must come through the selector unchanged, neither wrapped nor replaced.
  EXPECT_EQ(coded->Code()->Name(), "CODE_MAIL_FAILED");
  EXPECT_EQ(Received(), (std::map<std::string, std::vector<std::string>>{
                            {"agent", {"POST /proxy/vyrne/api/v1/email/send"}}}));
}

TEST_F(SelectorTest, AStateThatNamesARoadTheModeDidNotBuildIsAnError) {
  // Brellin reported by a state that disagrees with the mode of the build.
  auto odd = std::make_shared<db_hook_service::StaticHookStatus>(true, false);
  // The vyrne member stays null and the properties are empty, so the selector is built outside
  // Brellin mode while its state names the Brellin road.
  IdentityServiceDeps deps;
  deps.hookPasser = odd;
  deps.props = std::make_shared<wrapper::prop::PropsImpl>();
  // A cloud service is present on purpose: the calls must fail even though another backend could
  // have taken them.
  deps.standardCloud = standard_cloud_service::NewStandardCloudService(rpc, {});
  auto sel = IdentityServiceProvider(std::move(deps));
  ASSERT_TRUE(sel.has_value());
  // A lib::Error is true when it holds an error, so these two lines expect failures.
  EXPECT_TRUE((*sel)->SendEmail(ctx, Email()));
  EXPECT_TRUE((*sel)->PushNotification(ctx, Push()));
  EXPECT_FALSE((*sel)->GetInvitationLink(ctx, "u1").has_value());
  // The errors arise before any backend is reached, so no peer may have seen a request.
  EXPECT_TRUE(Received().empty());
}

}  // namespace
}  // namespace service::identity_service
