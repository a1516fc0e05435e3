// The built binary in Brellin mode: what the API writes reaches the hub as a
// change notice, not as rows. The hub's client has a fixed loopback address,
// so its stand-in listens there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/assembled_service.h"
#include "testing/http_peer.h"
#include "testing/postgres.h"

namespace brellin_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using assembled_service::Eventually;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// The handler below has to listen on exactly this port, since the service is given no setting for
// the hub's address here.
constexpr uint16_t kHubPort = 9580;

TEST(BrellinProcessTest, ACardMadeThroughTheAPIPostsOneNotice) {
  auto db = testing_support::TestDatabase();
  if (!db) {
    if (testing_support::DatabaseRequired()) FAIL() << "no test database";
    GTEST_SKIP() << "no PostgreSQL test cluster (UR_TEST_PGHOST unset)";
  }
  // Declared before the hub, so both outlive it: its handler holds references to them.
  std::mutex mu;
  std::vector<std::string> notices;
  testing_support::HttpPeer hub({.port = kHubPort});
  hub.Handle([&](const PeerRequest& r) {
    if (r.method == "POST" && r.Path() == "/ipc/api/v1/user_radidi/event") {
      std::lock_guard<std::mutex> g(mu);
      notices.push_back(r.body);
      return PeerReply::Json(200, R"({"code":1})");
    }
    // Anything but the event POST gets a 404 and is not recorded, so other traffic cannot change
    // the count.
    return PeerReply::Json(404, R"({"code":0,"msg":"not served here"})");
  });
  auto count = [&] {
    std::lock_guard<std::mutex> g(mu);
    return notices.size();
  };

  // The process id keeps concurrent runs apart; the removal clears what an earlier process with
  // the same id left.
  const fs::path dir = fs::temp_directory_path() / ("ur-brellin-" + std::to_string(getpid()));
  fs::remove_all(dir);
  {
    assembled_service::Service svc(*db, dir);
    svc.extraProps = "user.asset.serve: brellin\n";
    auto started = svc.Start();
    ASSERT_TRUE(started) << started.message();
    auto made = svc.Call("POST", "/api/v1/user_radidi/nfc",
                         R"({"asset_id":"7c1e0f3a-5b2d-4c69-8e1f-0000000b0001","token":"tok-secret-b",)"
                         R"("plain_token":"plain-secret-b"})");
    ASSERT_EQ(made.status, 200) << made.body;
    // Waits for at least one, not exactly one: a surplus notice then shows up in the comparison
    // below with its body.
    ASSERT_TRUE(Eventually([&] { return count() >= 1; })) << svc.Output();
    // Nothing else follows, also not once the notice's second is over.
    std::this_thread::sleep_for(1500ms);
    {
      std::lock_guard<std::mutex> g(mu);
      // Comparing the whole vector checks the number of notices and the exact body, which holds
      // the event type but neither the asset id nor a token.
      EXPECT_EQ(notices, std::vector<std::string>{R"({"event_type":"event:user-nfc:update"})"});
    }
    const std::string log = svc.LogText();
    for (const char* secret : {"tok-secret-b", "plain-secret-b"}) EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(svc.Stop(), std::optional<int>(0));
  }
  // The service went out of scope above, so its process has ended. A failed ASSERT returns earlier
  // and leaves the logs in place.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brellin_process_test
