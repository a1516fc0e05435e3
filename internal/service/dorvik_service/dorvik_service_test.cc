/*
 * Drives the dorvik HTTP client against a local HttpPeer whose handlers are lambdas in the tests,
 * and checks both the decoded records and the request targets the peer saw. The fixture starts the
 * peer and builds a client on its base address; a test then sets its answers and calls. The tests
 * outside the fixture cover a peer that has gone, the controller look-ups, the shared instance,
 * the provider that makes its client once, and the limit on calls in flight. Those with threads
 * run under a Watchdog and join them before the last checks.
 */
#include "internal/service/dorvik_service/dorvik_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/http_peer.h"
#include "testing/watchdog.h"

namespace service::dorvik_service {
namespace {

using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;

class DorvikAPITest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and the initialiser of api reads
  // peer.Base(), so peer has to stay above it.
  HttpPeer peer;
  std::shared_ptr<DorvikAPI> api = NewDorvikAPI(DorvikOptions{.baseUrl = peer.Base()});
  lib::Context ctx;
};

TEST_F(DorvikAPITest, ReadsTheRecords) {
  // The key x has no field in the expected record: a key the client does not know must not fail
  // the decoding.
  peer.Route("GET", "/api/cloud/status", [](const PeerRequest&) {
    return PeerReply::Json(200, R"({"ssoId":"s","deviceId":"d","enabled":true,"connected":true,"env":"prod","x":1})");
  });
  // The null element still counts as a record, which is why two controllers are expected below.
  peer.Route("GET", "/api/controllers", [](const PeerRequest&) {
    return PeerReply::Json(200, R"([{"name":"access","isRunning":true,"isConfigured":true,"version":"1.2"},null])");
  });
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a client that reads numbers as
  // doubles would return 9007199254740992. The null note must come out as an absent value, not as
  // an empty string.
  peer.Route("GET", "/api/applications/devices", [](const PeerRequest&) {
    return PeerReply::Json(200, R"({"sentrel":[{"uniqueId":"u1","mac":"aa:bb","startupTime":9007199254740993,
      "metadata":{"features":{"nfc":true}},"note":null,"images":{"xs":"a.png"},"uidb":{"guid":"g"}}]})");
  });

  auto status = api->GetCloudStatus(ctx);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, (CloudStatus{.SsoId = "s", .DeviceId = "d", .Enabled = true, .Connected = true, .Env = "prod"}));
  EXPECT_EQ(peer.Last().Header("User-Agent"), "user-radidi/dorvik-client");

  auto controllers = api->GetControllers(ctx);
  ASSERT_TRUE(controllers) << controllers.error().Text();
  ASSERT_EQ(controllers->size(), 2u);
  EXPECT_EQ((*controllers)[0].Version, "1.2");

  auto devices = api->GetDevices(ctx, "sentrel");
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_EQ(peer.Last().target, "/api/applications/devices?source=sentrel");
  ASSERT_EQ(devices->size(), 1u);
  const Device& d = devices->front();
  EXPECT_EQ(d.UniqueID, "u1");
  EXPECT_EQ(d.StartupTime, 9007199254740993);
  EXPECT_TRUE(d.Metadata.Features.at("nfc"));
  EXPECT_FALSE(d.Note.has_value());
  EXPECT_EQ(d.UIDB.Guid, "g");
  EXPECT_EQ(d.Images.Xs, "a.png");

  // A source the answer does not name is an empty list, not an error.
  auto none = api->GetDevices(ctx, "access");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(DorvikAPITest, StatusAndBodyRules) {
  struct Case {
    std::string name;
    PeerReply reply;
    std::string err;  // "" for success with an empty record
  };
  // Only 200 counts as success: a 201 with a good body is refused as a 404 is. A 200 that is not
  // sent as JSON succeeds, but its body is not decoded, so the user id stays empty although the
  // text holds one.
  const std::vector<Case> cases = {
      {"204", PeerReply::Json(204, ""), "WrongStatusCode: 204"},
      {"201", PeerReply::Json(201, R"({"unique_id":"u"})"), "WrongStatusCode: 201"},
      {"404", PeerReply::Json(404, R"({"unique_id":"u"})"), "WrongStatusCode: 404"},
      {"200 text", PeerReply::Text(200, R"({"unique_id":"u"})"), ""},
  };
  for (const auto& c : cases) {
    // Handle takes no method or path, so the handler set last answers whatever the client asks
    // for.
    peer.Handle([&](const PeerRequest&) { return c.reply; });
    auto user = api->GetUserByToken(ctx, "tok");
    if (c.err.empty()) {
      ASSERT_TRUE(user) << c.name << ": " << user.error().Text();
      EXPECT_EQ(user->UserId, "") << c.name;
    } else {
      ASSERT_FALSE(user) << c.name;
      EXPECT_EQ(user.error().Text(), c.err) << c.name;
    }
  }
  // A JSON body cut off in the middle is an error even under status 200, for both calls.
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, R"({"unique_id":)"); });
  EXPECT_FALSE(api->GetUserByToken(ctx, "tok"));
  EXPECT_FALSE(api->GetCloudStatus(ctx));
}

TEST_F(DorvikAPITest, TokenStaysOnItsPath) {
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, R"({"unique_id":"u-1"})"); });
  // The slashes, the question mark and the hash must be escaped, or the token would change the
  // path, start a query or cut the target short. The dots between escaped slashes are harmless to
  // the path and stay, as does the equals sign.
  auto user = api->GetUserByToken(ctx, "a/../b?c=d#e");
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->UserId, "u-1");
  EXPECT_EQ(peer.Last().target, "/api/users/token/a%2F..%2Fb%3Fc=d%23e");
  // Tokens that escaping would leave as a path step are never sent.
  peer.Reset();
  for (std::string bad : {"", ".", ".."}) EXPECT_FALSE(api->GetUserByToken(ctx, bad)) << bad;
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(DorvikAPIDown, TransportErrorIsReturned) {
  std::string base;
  {
    // The inner block ends the peer's life but keeps its address, so the call below goes to a
    // place where nothing answers. With no answer there is no status, hence the check that the
    // error is not a WrongStatusCode.
    HttpPeer gone;
    base = gone.Base();
  }
  auto status = NewDorvikAPI(DorvikOptions{.baseUrl = base})->GetCloudStatus(lib::Context());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text().find("WrongStatusCode"), std::string::npos) << status.error().Text();
}

TEST(DorvikControllers, Helpers) {
  // Two entries share a name on purpose: GetByName returns the first match, version 1, so the
  // later entry that is configured does not help. Names are compared with case, and no match gives
  // a null pointer, which IsRunningAndConfigured takes as false.
  Controllers list = {
      {.Name = "access", .IsConfigured = false, .IsRunning = true, .Version = "1"},
      {.Name = "access", .IsConfigured = true, .IsRunning = true, .Version = "2"},
      {.Name = "talk", .IsConfigured = true, .IsRunning = true},
  };
  ASSERT_NE(GetByName(list, "access"), nullptr);
  EXPECT_EQ(GetByName(list, "access")->Version, "1");
  EXPECT_EQ(GetByName(list, "Access"), nullptr);
  EXPECT_EQ(GetByName({}, "access"), nullptr);
  EXPECT_FALSE(IsRunningAndConfigured(GetByName(list, "access")));  // running, not configured
  EXPECT_TRUE(IsRunningAndConfigured(GetByName(list, "talk")));
  EXPECT_FALSE(IsRunningAndConfigured(nullptr));
}

TEST(DorvikShared, OneInstanceUnderConcurrentFirstUse) {
  testing_support::Watchdog dog("OneInstanceUnderConcurrentFirstUse", std::chrono::seconds(10));
  // The vector has its full size before the threads start, so each thread writes its own slot and
  // no lock is needed.
  std::vector<std::shared_ptr<DorvikAPI>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GetDorvikAPI(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen.front(), nullptr);
  for (const auto& c : seen) EXPECT_EQ(c, seen.front());
  EXPECT_NE(NewDorvikAPIGeneric(), seen.front());
}

// A stub whose calls return empty records. The provider test needs only the address of the object,
// to tell one instance from another.
class NoClient final : public DorvikAPIIntf {
 public:
  lib::Result<CloudStatus> GetCloudStatus(const lib::Context&) override { return CloudStatus{}; }
  lib::Result<Controllers> GetControllers(const lib::Context&) override { return Controllers{}; }
  lib::Result<Devices> GetDevices(const lib::Context&, const std::string&) override { return Devices{}; }
  lib::Result<User> GetUserByToken(const lib::Context&, const std::string&) override { return User{}; }
};

TEST(DorvikAPIProvider, MakesTheClientOnceForAllThreads) {
  testing_support::Watchdog dog("MakesTheClientOnceForAllThreads", std::chrono::seconds(10));
  std::atomic<int> made{0};
  // OnFirstUse only wraps the factory; the factory runs inside the first get(), so the count is
  // still 0 below.
  DorvikAPIProvider get = OnFirstUse([&made]() -> DorvikAPIPtr {
    ++made;
    return std::make_shared<NoClient>();
  });
  EXPECT_EQ(made.load(), 0) << "made before first use";
  std::vector<DorvikAPIPtr> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread keeps the pointer of its last call only; the count of 1 shows that none of the
      // 1600 calls made a second client.
      for (int n = 0; n < 200; ++n) seen[i] = get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& c : seen) EXPECT_EQ(c, seen.front());
  EXPECT_NE(seen.front(), nullptr);
}

TEST(DorvikAPIProvider, NoClientStaysNoClient) {
  // A null client is a result like another: it is remembered, and the second get() does not run
  // the factory again. An empty factory gives a provider that returns null.
  int made = 0;
  DorvikAPIProvider get = OnFirstUse([&made]() -> DorvikAPIPtr {
    ++made;
    return nullptr;
  });
  EXPECT_EQ(get(), nullptr);
  EXPECT_EQ(get(), nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(OnFirstUse(nullptr)(), nullptr);
}


// With the platform stalled, the calls to it stop at the limit: the next one
// is answered its error at once, and a place freed is taken again.
TEST(DorvikAPIStalled, CallsInFlightStopAtTheLimit) {
  testing_support::Watchdog dog("CallsInFlightStopAtTheLimit", std::chrono::seconds(30));
  // mu guards released and arrived, which the handlers and the test thread share. All of them are
  // declared above peer and so outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int arrived = 0;
  HttpPeer peer;
  peer.Route("GET", "/api/users/token/t", [&](const PeerRequest&) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    // The wait gives up mu while it sleeps, so the second call can enter the handler and be
    // counted while the first is held.
    cv.wait(l, [&] { return released; });
    return PeerReply::Json(200, R"({"unique_id":"u-1"})");
  });
  auto api = NewDorvikAPI(DorvikOptions{.baseUrl = peer.Base(), .maxInFlight = 2});
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.emplace_back([&] {
      auto user = api->GetUserByToken(lib::Context(), "t");
      ASSERT_TRUE(user) << user.error().Text();
      EXPECT_EQ(user->UserId, "u-1");
    });
  {
    std::unique_lock<std::mutex> l(mu);
    // Both places are surely taken once two calls sit in the handler; without this wait the call
    // below could come first and get a place.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived == 2; }));
  }
  // This is a different method from the two that wait, so the limit is one for the whole client
  // and not one per method.
  auto full = api->GetCloudStatus(lib::Context());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ErrTooManyCallsInFlight());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(arrived, 2) << "the refused call never reached the platform";
    released = true;
  }
  cv.notify_all();
  for (auto& t : waiting) t.join();
  // released is still true, so the handler answers this call without waiting.
  auto again = api->GetUserByToken(lib::Context(), "t");
  ASSERT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace service::dorvik_service
