/*
 * Checks the reconnecting client against a fake directory that a test can stop, restart and script
 * with errors. Quick shortens the waits, so back-off, health checks and time limits play out in
 * milliseconds or a few seconds, while the delays the back-off asked for are still recorded. The
 * cases lead from the choice of health check, through a directory that is down, restarted or
 * closed, to many threads calling at once. The version source and its decision belong to the whole
 * process, so tests that replace the source put the default back at their end.
 */
#include "internal/service/tovel_rpc_service/reconnect_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/fake_tovel.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace service::tovel_rpc_service {
namespace {

using namespace std::chrono_literals;
namespace jr = lib::jsonrpc;
using testing_support::FakeTovel;

// Records each back-off wait and sleeps a couple of milliseconds instead.
class QuickSleeper final : public lib::Sleeper {
 public:
  // Records the delay the back-off asked for, so a test can check waits of many seconds without
  // spending them. The short real wait is on ctx, so an ended lifetime is still noticed.
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    }
    return !ctx.WaitFor(2ms);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    // The connecting thread may be adding a delay while the test reads, so a copy is taken under
    // the lock.
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TovelRpcOptions Quick(const FakeTovel& tovel, std::shared_ptr<QuickSleeper> sleeper = nullptr) {
  TovelRpcOptions o;
  o.Address = tovel.Path();
  o.InitWait = 1s;  // the first connection, even in a loaded test run
  o.CallTimeout = 2s;
  // Short enough for several health checks to run within one test, which the tests that count
  // probes rely on.
  o.HealthInterval = 10ms;
  o.Sleeper = sleeper ? sleeper : std::make_shared<QuickSleeper>();
  // A sink that discards, not a null one: null would send the diagnostics to standard output.
  o.Output = [](std::string_view) {};
  return o;
}

// Polls the fake's accepted connections (the peer has no waiter for them).
bool WaitAccepted(FakeTovel& tovel, size_t n) {
  // 500 tries 10 ms apart give up after about 5 s.
  for (int i = 0; i < 500; ++i) {
    if (tovel.Peer().Accepted() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An error that is set tests as true, so a working call reads EXPECT_FALSE(Ping(...)).
lib::Error Ping(ReconnectAbleJsonRpcClient& c) {
  std::string host;
  return c.CallWithTimeOut(lib::Context(), jr::Into(host), "info_getStandardHost");
}

TEST(ReconnectClientDefaults, ArePartValues) {
  TovelRpcOptions o;
  EXPECT_EQ(o.InitWait, 30s);
  EXPECT_EQ(o.CallTimeout, 30s);
  EXPECT_EQ(o.HealthInterval, 60s);
  // The whole set is compared, so a method added to or removed from it must be changed here too.
  EXPECT_EQ(NeverLoggedMethods(),
            (std::set<std::string, std::less<>>{"user_addUser", "token_getAccessToken", "user_getInvitationLink"}));
}

TEST(TovelHealthStyle, ChosenOnceFromTheInstalledVersion) {
  struct Case {
    std::string version;
    bool defaultStyle;
  };
  // The cases sit around the limit of 1.9.2: "1.9.2-3" passes, and "1.9.1-9" stays below it
  // whatever follows the dash. The empty text and "none" take the two fallback paths, unreadable
  // and unparsable, and "1:1.9.3" passes only because its epoch is removed.
  const Case cases[] = {{"1.9.2", true},     {"1.9.2-3", true}, {"2.0.0", true},  {"1.9.1-9", false},
                        {"1.8.10", false},   {"", false},       {"none", false},  {"1:1.9.3", true}};
  testing_support::LogCapture logs;
  for (const auto& c : cases) {
    std::atomic<int> reads{0};
    // Replacing the source also forgets the previous decision, so each case starts undecided. The
    // lambda refers to reads and c and must not be called after this round of the loop.
    SetTovelVersionSourceForTest([&] {
      ++reads;
      return c.version;
    });
    EXPECT_EQ(isTovelSupportDefaultHealthCheck(), c.defaultStyle) << c.version;
    // The second question has to be answered from the kept decision, which is why reads stays at
    // 1.
    EXPECT_EQ(isTovelSupportDefaultHealthCheck(), c.defaultStyle) << c.version;
    EXPECT_EQ(reads.load(), 1) << c.version;
  }
  EXPECT_TRUE(logs.Has("NewSemanticVersion of none failed, "));
  EXPECT_TRUE(logs.Has("isTovelSupportDefaultHC: false"));
  // Drops the last lambda, whose references are no longer valid, and makes the next question
  // decide afresh.
  SetTovelVersionSourceForTest(nullptr);
}

// The dial picks the probe by the version; each directory answers only its own.
TEST(TovelHealthStyle, DialRunsTheProbeOfTheChosenStyle) {
  for (std::string version : {"1.9.2", "1.9.1-9"}) {
    FakeTovel tovel(version);
    SetTovelVersionSourceForTest([version] { return version; });
    auto client = DialTovelGoJsonRpc(Quick(tovel));
    const bool fresh = version == "1.9.2";
    // Waiting for three probes gives a failed one time to cause a reconnection, so the accepted
    // count of 1 below means something.
    ASSERT_TRUE(tovel.WaitCount(fresh ? "default_healthCheck" : "userGroup_getRootUserGroup", 3)) << version;
    EXPECT_EQ(tovel.Count(fresh ? "userGroup_getRootUserGroup" : "default_healthCheck"), 0u) << version;
    EXPECT_EQ(tovel.Peer().Accepted(), 1u) << version;  // healthy: no reconnection
  }
  SetTovelVersionSourceForTest(nullptr);
}

TEST(TovelHealthStyle, LegacyMissingMethodIsHealthyWithoutDefaultProbe) {
  FakeTovel tovel("1.9.1");
  // The text contains "[-18]", which the legacy check takes for a missing method. It returns
  // healthy before it reaches the default check, so that count stays 0.
  tovel.Peer().AnswerError("userGroup_getRootUserGroup", -32000, "rpc error [-18] unknown service");
  auto client = DialWithLegacyTovelHealthCheck(nullptr, Quick(tovel));
  ASSERT_TRUE(tovel.WaitCount("userGroup_getRootUserGroup", 3));
  EXPECT_EQ(tovel.Count("default_healthCheck"), 0u);
  EXPECT_EQ(tovel.Peer().Accepted(), 1u);
}

// Another failure falls back to the default probe, whose failure reconnects.
TEST(TovelHealthStyle, LegacyFailureAsksTheDefaultProbeAndReconnects) {
  FakeTovel tovel("1.9.1");
  // Neither text carries a missing-method mark. The legacy check therefore falls through to the
  // default one, and both must fail before the connection counts as unhealthy.
  tovel.Peer().AnswerError("userGroup_getRootUserGroup", -32000, "database locked");
  tovel.Peer().AnswerError("default_healthCheck", -32000, "database locked");
  testing_support::LogCapture logs;
  auto client = DialWithLegacyTovelHealthCheck(nullptr, Quick(tovel));
  ASSERT_TRUE(tovel.WaitCount("default_healthCheck", 1));
  EXPECT_TRUE(WaitAccepted(tovel, 2));
  EXPECT_TRUE(logs.Has("doLegacyTovelHealthCheck failed, database locked"));
  EXPECT_TRUE(logs.Has("doDefaultHealthCheck failed, database locked"));
}

TEST(ReconnectClient, DirectoryDownAtStartThenUp) {
  FakeTovel tovel;
  tovel.Stop();
  auto sleeper = std::make_shared<QuickSleeper>();
  testing_support::LogCapture logs;
  auto client = DialWithDefaultHealthCheck(nullptr, Quick(tovel, sleeper));

  const auto start = std::chrono::steady_clock::now();
  // No connection appears within the InitWait of 1 s, so the call returns the wait's own error.
  // The connecting thread is not affected and goes on trying.
  lib::Error err = Ping(*client);
  EXPECT_TRUE(lib::Is(err, lib::DeadlineExceeded())) << err.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(logs.Has("dial tovel-go unix socket failed "));
  // The shared back-off: 2, 4, 8 ... seconds plus up to 9.
  auto sleeps = sleeper->Sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    // 2 << k gives 2, 4 and 8 s for k = 0, 1 and 2, so the first recorded delay must lie between 2
    // and 11 s, the third between 8 and 17 s.
    auto base = std::chrono::seconds(2 << k);
    EXPECT_GE(sleeps[k], base);
    EXPECT_LE(sleeps[k], base + 9s);
  }

  tovel.Restart();
  ASSERT_TRUE(tovel.Peer().Latest(5s));
  EXPECT_FALSE(Ping(*client));
}

TEST(ReconnectClient, SurvivesADirectoryRestart) {
  FakeTovel tovel;
  auto client = DialWithDefaultHealthCheck(nullptr, Quick(tovel));
  // Proves that a connection exists before the stop, so the rest tests a reconnection and not a
  // late first dial.
  ASSERT_FALSE(Ping(*client));
  tovel.Stop();
  tovel.Restart();
  // The health check finds the old connection gone and reconnects; a call
  // made before that settles may meet the reconnection ("client reconnected").
  // A check that arrives over the new connection shows the client uses it.
  ASSERT_TRUE(tovel.Peer().Latest(5s));
  ASSERT_TRUE(tovel.WaitCount("default_healthCheck", tovel.Count("default_healthCheck") + 1));
  EXPECT_FALSE(Ping(*client));
  EXPECT_GE(tovel.Peer().Accepted(), 2u);
}

// The first Close finds no client and must leave the connecting thread running. The second closes
// the stored client, which stays in place, so the last ping passes the wait and gets the library's
// error.
TEST(ReconnectClient, CloseBeforeConnectingKeepsTryingCloseAfterEnds) {
  FakeTovel tovel;
  tovel.Stop();
  auto client = DialWithDefaultHealthCheck(nullptr, Quick(tovel));
  client->Close();
  tovel.Restart();
  ASSERT_TRUE(tovel.Peer().Latest(5s));
  EXPECT_FALSE(Ping(*client));
  client->Close();
  EXPECT_EQ(Ping(*client).Text(), "client is closed");
}

TEST(ReconnectClient, EndedLifetimeStopsTheConnectingThread) {
  FakeTovel tovel;
  tovel.Stop();
  auto opts = Quick(tovel);
  auto [lifetime, end] = lib::Context().WithCancel();
  opts.Lifetime = lifetime;
  // Longer than the 2 s bound below, so a quick answer can come only from the connecting thread's
  // final error and not from InitWait running out.
  opts.InitWait = 5s;
  auto client = DialWithDefaultHealthCheck(nullptr, opts);
  end();
  const auto start = std::chrono::steady_clock::now();
  lib::Error err = Ping(*client);
  EXPECT_TRUE(lib::Is(err, lib::Canceled())) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  tovel.Restart();
  // The final error is kept and nothing dials again, so a directory that is back up changes
  // nothing.
  EXPECT_TRUE(lib::Is(Ping(*client), lib::Canceled()));
}

TEST(ReconnectClient, SubscribeWaitsThenSubscribesWithTheMethod) {
  FakeTovel tovel;
  auto client = DialWithDefaultHealthCheck(nullptr, Quick(tovel));
  auto ch = std::make_shared<jr::Queue<std::string>>();
  // Made right after the dial, so it may begin before the connection exists and has to wait for
  // it.
  auto sub = client->SubscribeV2(lib::Context(), "user_radidi", "event", ch, "user");
  ASSERT_TRUE(sub) << sub.error().Text();
  auto m = tovel.Last("event_subscribe");
  EXPECT_EQ(m.ClientName, "user_radidi");
  EXPECT_EQ(m.Params, R"(["user"])");
  ASSERT_EQ(tovel.PushEvent(R"({"topic":"user_deleted"})"), 1u);
  auto v = ch->PopFor(5s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, R"({"topic":"user_deleted"})");
}

// Many callers wait for the first connection at once; all get through.
TEST(ReconnectClientStress, CallersWaitingForTheFirstConnection) {
  testing_support::Watchdog dog("CallersWaitingForTheFirstConnection", 20s);
  FakeTovel tovel;
  tovel.Stop();
  auto opts = Quick(tovel);
  // MaxInFlight keeps its default of 8. Each of the 8 callers has one call open at a time, so none
  // is refused while they all wait.
  opts.InitWait = 10s;
  auto client = DialWithDefaultHealthCheck(nullptr, opts);
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      // !Ping adds 1 for a success, so 8 callers with 5 pings each must reach 40.
      for (int k = 0; k < 5; ++k) ok += !Ping(*client);
    });
  std::this_thread::sleep_for(20ms);
  tovel.Restart();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 40);
}


// Callers at once against a limit of 3: the directory never has more than 3
// calls open, each caller gets its answer or the limit's error, and once all
// are done every place is free again.
TEST(ReconnectClientStress, CallsInFlightStayWithinTheLimit) {
  testing_support::Watchdog dog("CallsInFlightStayWithinTheLimit", 20s);
  FakeTovel tovel;
  std::mutex mu;
  std::deque<std::pair<testing_support::JsonRpcPeerConnPtr, jr::jsonrpcMessage>> open;
  size_t peak = 0;
  bool stall = false;
  // Requests are only stored here and answered by the replier thread, so several can be open
  // together and their peak can be measured.
  tovel.Peer().Handle("info_getStandardHost",
                      [&](const testing_support::JsonRpcPeerConnPtr& conn, const jr::jsonrpcMessage& msg) {
                        std::lock_guard<std::mutex> l(mu);
                        open.emplace_back(conn, msg);
                        // A request leaves open just before its answer is sent, while its caller
                        // still holds a place. The size can therefore fall short of the places in
                        // use but not exceed them.
                        peak = std::max(peak, open.size());
                      });
  std::atomic<bool> done{false};
  std::thread replier([&] {
    while (!done) {
      std::pair<testing_support::JsonRpcPeerConnPtr, jr::jsonrpcMessage> next;
      {
        std::lock_guard<std::mutex> l(mu);
        if (!stall && !open.empty()) {
          next = std::move(open.front());
          open.pop_front();
        }
      }
      // The reply is sent outside the lock, so the handler can store further requests meanwhile.
      if (next.first) {
        lib::IgnoreError(next.first->Reply(next.second, R"("h")"), "a caller that gave up is no fault here");
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  // The replier ends with the test, also when an assertion ends it early.
  struct stopAtEnd {
    std::atomic<bool>& done;
    std::thread& t;
    ~stopAtEnd() {
      // stopReplier is declared after replier and so destroyed before it. The join must come
      // first, because destroying a std::thread that is still joinable terminates the program.
      done = true;
      if (t.joinable()) t.join();
    }
  } stopReplier{done, replier};
  auto opts = Quick(tovel);
  opts.MaxInFlight = 3;
  auto client = DialWithDefaultHealthCheck(nullptr, opts);
  // The first call may meet the connection still being made.
  lib::Error first = Ping(*client);
  // Tries again only while first holds an error, at most 50 times with 100 ms between tries.
  for (int i = 0; first && i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    first = Ping(*client);
  }
  ASSERT_FALSE(first) << first.Text();
  std::atomic<int> ok{0}, full{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        lib::Error err = Ping(*client);
        if (!err) {
          ++ok;
        } else if (err == ErrTooManyCallsInFlight()) {
          ++full;
        } else {
          ++other;
        }
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(ok.load(), 0);
  // 8 callers with 20 pings each make 160, and each ping must end either in an answer or in the
  // limit's error.
  EXPECT_EQ(ok + full, 160);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_LE(peak, 3u);
    // The replier now answers nothing, so the calls that follow keep their places until stall is
    // cleared.
    stall = true;
  }

  // Three stalled calls take every place; a fourth is refused at once.
  size_t before = tovel.Count("info_getStandardHost");
  callers.clear();
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_FALSE(Ping(*client)); });
  // Once the three requests have arrived, their places are surely taken. Without this wait the
  // next ping could win a place itself and stall.
  ASSERT_TRUE(tovel.WaitCount("info_getStandardHost", before + 3));
  EXPECT_EQ(Ping(*client), ErrTooManyCallsInFlight());
  {
    std::lock_guard<std::mutex> l(mu);
    // Has to come within the 2 s CallTimeout of the stalled calls; after that they would end in an
    // error instead of an answer.
    stall = false;
  }
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace service::tovel_rpc_service
