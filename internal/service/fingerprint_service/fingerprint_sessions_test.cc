#include "internal/service/fingerprint_service/fingerprint_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "testing/fake_clock.h"

namespace service::fingerprint_service {
namespace fingerprint_sessions_test {

using namespace std::chrono_literals;

class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() {
    store->SetReleaser([this](int64_t fp) { released.push_back(fp); });
  }
  // A session on a device of its own, unless one is named.
  std::string Open(int64_t fp = 7, int64_t timeout = 120, std::string device = "") {
    if (device.empty()) device = "dev" + std::to_string(++devices);
    auto s = store->CreateSession(device, "aa:bb", "access", "u1", "USER", "", fp, timeout);
    EXPECT_TRUE(s);
    return s ? s->SessionId : "";
  }
  std::string Status(const std::string& id) {
    auto s = store->GetSession(id);
    return s ? s->Status + "/" + std::to_string(s->Progress) + "/" + s->Message : "gone";
  }

  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  FingerprintSessionsPtr store = NewFingerprintSessions({clock, nullptr});
  std::vector<int64_t> released;
  int devices = 0;
};

// Wall time and monotonic time that move apart, as when the wall clock is set.
class SteppedClock final : public lib::Clock {
 public:
  time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu);
    return wall;
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    std::lock_guard<std::mutex> lock(mu);
    return mono;
  }
  void Move(std::chrono::seconds wallBy, std::chrono::seconds monoBy) {
    std::lock_guard<std::mutex> lock(mu);
    wall += wallBy;
    mono += monoBy;
  }

 private:
  mutable std::mutex mu;
  time_point wall = time_point(std::chrono::seconds(1700000000));
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point(std::chrono::seconds(50));
};

TEST_F(SessionsTest, ProgressMovesOnlyAPendingSessionInsideTheRange) {
  struct Case {
    std::string from;
    int64_t progress;
    std::string to;
  };
  const std::vector<Case> cases = {{kSessionPending, 0, kSessionPending},   {kSessionPending, 1, kSessionCapturing},
                                   {kSessionPending, 99, kSessionCapturing}, {kSessionPending, 100, kSessionPending},
                                   {kSessionCaptured, 50, kSessionCaptured}};
  for (const auto& c : cases) {
    const auto id = Open();
    if (c.from != kSessionPending) store->SetStatus(id, c.from, "");
    store->UpdateProgress(id, c.progress, "");
    EXPECT_EQ(Status(id), c.to + "/" + std::to_string(c.progress) + "/") << c.from << " " << c.progress;
  }
  // SetStatus keeps the old message when given none.
  const auto id = Open();
  store->SetStatus(id, kSessionCaptured, "");
  EXPECT_EQ(Status(id), "CAPTURED/0/Session created");
}

TEST_F(SessionsTest, ExpiryIsStrictlyAfterTheTimeout) {
  const auto def = Open(1, 0);   // 0: the default 120 s
  const auto neg = Open(2, -5);  // negative: the default too
  const auto shortOne = Open(3, 30);
  auto at = store->GetSession(def)->TimeoutAt;
  EXPECT_EQ(at - store->GetSession(def)->CreatedAt, 120s);
  EXPECT_EQ(store->GetSession(neg)->TimeoutAt, at);
  EXPECT_EQ(store->GetSession(shortOne)->TimeoutAt - store->GetSession(shortOne)->CreatedAt, 30s);
  const auto deadline = store->GetSession(def)->Deadline;
  EXPECT_FALSE(store->GetSession(def)->IsExpired(deadline));
  EXPECT_TRUE(store->GetSession(def)->IsExpired(deadline + 1ns));

  clock->Advance(120s);  // exactly at the time-out of the first two
  EXPECT_FALSE(store->ExpireIfDue(def).changed);
  EXPECT_EQ(released, std::vector<int64_t>{});
  clock->Advance(1us);
  auto c = store->ExpireIfDue(def);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.after.Status + " " + c.after.Message, "FAILED Session timeout");
  // The sweep fails the other expired one; each id goes back once.
  store->Sweep();
  EXPECT_EQ(Status(neg), "FAILED/0/Session timeout");
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(store->ExpireIfDue(def).changed);
  store->CleanExpiredSessions();
  EXPECT_EQ(released.size(), 3u);
}

TEST_F(SessionsTest, SweepRemovesFinishedSessionsFiveMinutesAfterTheirLastChange) {
  const auto done = Open(1);
  const auto live = Open(2, 600);
  store->SetResult(done, "dGVtcA==");
  clock->Advance(kSessionRetention - 1s);
  EXPECT_EQ(store->Sweep(), 0);
  clock->Advance(1s);
  EXPECT_EQ(store->Sweep(), 1);
  EXPECT_EQ(Status(done), "gone");
  EXPECT_EQ(Status(live), "PENDING/0/Session created");
  // An expired one goes five minutes after its last change, its template with it.
  clock->Advance(600s);
  EXPECT_EQ(store->Sweep(), 1);
  EXPECT_EQ(Status(live), "gone");
  EXPECT_EQ(released, std::vector<int64_t>{2});
}

// Expiry and retention follow the time that passed, not the wall clock: a
// clock set back an hour neither keeps a session open nor in the store.
TEST(SessionsClockTest, ExpiryAndSweepIgnoreAWallClockSetBack) {
  auto clock = std::make_shared<SteppedClock>();
  auto store = NewFingerprintSessions({clock, nullptr});
  std::vector<int64_t> released;
  store->SetReleaser([&](int64_t fp) { released.push_back(fp); });
  auto open = store->CreateSession("dev", "aa:bb", "access", "u1", "USER", "", 1, 120);
  auto done = store->CreateSession("dev2", "aa:cc", "access", "u1", "USER", "", 2, 120);
  ASSERT_TRUE(open && done);
  store->SetResult(done->SessionId, "dGVtcA==");

  clock->Move(-1h, 121s);
  auto c = store->ExpireIfDue(open->SessionId);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.after.Status, kSessionFailed);
  EXPECT_EQ(released, std::vector<int64_t>{1});
  clock->Move(-1h, kSessionRetention);
  EXPECT_EQ(store->Sweep(), 2);
  EXPECT_TRUE(store->GetAllSessions().empty());
}

// A retried start on one device ends the device's earlier sessions: they
// leave the store and an open one gives its fp id back; a stored print keeps
// its id, and other devices' sessions stay.
TEST_F(SessionsTest, ANewSessionOnADeviceEndsItsEarlierOnes) {
  const auto uploaded = Open(1, 120, "D");
  const auto other = Open(4, 120, "E");
  store->SetResult(uploaded, "dGVtcA==");
  const auto second = Open(2, 120, "D");
  EXPECT_EQ(Status(uploaded), "gone");
  EXPECT_TRUE(released.empty());
  const auto cancelled = Open(5, 120, "F");
  store->Cancel(cancelled);
  const auto third = Open(3, 120, "D");
  Open(6, 120, "F");
  EXPECT_EQ(Status(second), "gone");
  EXPECT_EQ(Status(cancelled), "gone");
  EXPECT_EQ(Status(third), "PENDING/0/Session created");
  EXPECT_EQ(Status(other), "PENDING/0/Session created");
  // The cancelled one gave its id back when cancelled, and only then.
  EXPECT_EQ(released, (std::vector<int64_t>{5, 2}));
  EXPECT_EQ(store->GetAllSessions().size(), 3u);
}

TEST_F(SessionsTest, TerminalTestsAndOneWayChanges) {
  FingerprintSession s;
  for (const char* st : {"failed", "CAPTURED", "PENDING"}) {
    s.Status = st;
    EXPECT_FALSE(s.IsTerminal()) << st;
  }
  const auto id = Open(9);
  EXPECT_TRUE(store->ClaimUpload(id, "dGVtcA==").changed);
  EXPECT_FALSE(store->ClaimUpload(id, "b3RoZXI=").changed);
  EXPECT_FALSE(store->Cancel(id).changed);
  EXPECT_FALSE(store->Fail(id, "x").changed);
  EXPECT_EQ(store->GetSession(id)->Data, "dGVtcA==");
  // A stored print keeps its fp id, also when a status is forced on it.
  store->SetStatus(id, kSessionFailed, "");
  EXPECT_TRUE(released.empty());
  // A failed store gives it back, once.
  store->FailUpload(id);
  store->FailUpload(id);
  EXPECT_EQ(released, std::vector<int64_t>{9});
  // The plain SetResult does not guard terminal sessions.
  store->SetResult(id, "bmV3");
  EXPECT_EQ(Status(id), "UPLOADED/100/Registration completed");
  store->DeleteSession(std::nullopt);
  store->DeleteSession(id);
  store->DeleteSession(id);
  EXPECT_EQ(Status(id), "gone");
}

TEST_F(SessionsTest, IdsAreFreshAndAFailingSourceOpensNothing) {
  const auto a = store->CreateSession("d", "m", "s", "u", "USER", "", 1, 120);
  const auto b = store->CreateSession("d", "m", "s", "u", "USER", "", 2, 120);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->SessionId, b->SessionId);
  EXPECT_NE(a->AssetId, b->AssetId);
  EXPECT_NE(a->SessionId, a->AssetId);
  EXPECT_EQ(a->SessionId.size(), 36u);

  auto broken = NewFingerprintSessions({clock, [] { return lib::Result<std::string>(lib::Fail(lib::NewError("no entropy"))); }});
  auto c = broken->CreateSession("d", "m", "s", "u", "USER", "", 3, 120);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "no entropy");
  EXPECT_TRUE(broken->GetAllSessions().empty());
}

}  // namespace fingerprint_sessions_test
}  // namespace service::fingerprint_service
