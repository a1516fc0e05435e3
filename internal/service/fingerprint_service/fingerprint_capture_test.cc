// The registration road of the fingerprint service and its three capture back
// ends, over the database and loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/service/fingerprint_service/capture_test_fixture.h"
#include "lib/records/json.h"

namespace service::fingerprint_service {
namespace fingerprint_capture_test {

using namespace std::chrono_literals;
using fingerprint_testing::CaptureFixture;

// Having data at all is what separates a report that stores a print from one that only tells
// progress.
constexpr char kTemplate[] = "VEVNUExBVEU=";

// Each test starts with the capture service already built over the fake back ends. The helpers
// send a device's report and pick out what the back ends received.
class CaptureTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it has to be checked
    // again before the service is built on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // An Error is true when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
    // The whole file uses it this way.
    ASSERT_FALSE(StartCapture());
  }
  // The service takes message, data, result in that order; here data and result come first because
  // most tests set only those.
  lib::Error Report(const std::string& id, int64_t progress, const std::string& data = "",
                    const std::string& result = "success", const std::string& message = "") {
    return svc->ReportRegistrationResult(lib::Context(), id, progress, message, data, result);
  }
  // The body of the last request to that path, as parsed JSON text.
  static std::string Body(const std::vector<testing_support::PeerRequest>& rs) {
    if (rs.empty()) return "none";
    // Parsing and dumping removes differences in spacing, so bodies can be compared as text; the
    // expected ones list their members alphabetically. A body that does not parse is returned raw,
    // which shows it in the failure output.
    auto v = lib::records::ParseJSON(rs.back().body);
    return v ? v->Dump() : rs.back().body;
  }
  std::vector<testing_support::PeerRequest> AccessTo(const std::string& path) {
    std::vector<testing_support::PeerRequest> out;
    for (auto& r : access.Requests())
      if (r.Path() == path) out.push_back(r);
    return out;
  }
  std::vector<testing_support::PeerRequest> VyrneTo(const std::string& path) {
    std::vector<testing_support::PeerRequest> out;
    for (auto& r : vyrne.Peer().Requests())
      if (r.Path() == path) out.push_back(r);
    return out;
  }
};

// Follows a complete report through all its effects: session status, stored row, holder, event and
// the user's scope.
TEST_F(CaptureTest, TemplateIsStoredAssignedAnnouncedAndGranted) {
  auto s = Open("u1");
  ASSERT_FALSE(Report(s.SessionId, 100, kTemplate));
  EXPECT_EQ(StatusOf(s.SessionId), "UPLOADED/100/Registration completed");
  // Prints maps asset id to fp id, so this also shows that the row took the very ids the session
  // was opened with.
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{s.AssetId, std::to_string(s.FpId)}}));
  EXPECT_EQ(Holders(), std::vector<std::string>{s.AssetId + " u1/USER"});
  // The event leaves data empty, so the template itself is not announced. Its user_type is empty
  // too, although the holder row says USER.
  EXPECT_EQ(pub->Take(), std::vector<std::string>{"fingerprint_create {\"unique_id\":\"" + s.AssetId +
                                                  "\",\"user_id\":\"u1\",\"user_type\":\"\",\"fp_id\":" +
                                                  std::to_string(s.FpId) +
                                                  ",\"data\":\"\",\"auto\":false,\"created_at\":0}"});
  EXPECT_TRUE(HasScope("u1"));
  // The stored print keeps its fp id.
  EXPECT_EQ(FreeIds(), 299);

  // Without an owner: the row alone, no event.
  auto owner = Open("");
  // Only the exact text "failed" counts as failure; any change to that comparison would turn this
  // stored print into a failed session.
  ASSERT_FALSE(Report(owner.SessionId, 100, kTemplate, "FAILED"));  // upper case is no failure here
  EXPECT_EQ(Prints().count(owner.AssetId), 1u);
  EXPECT_EQ(Holders().size(), 1u);
  EXPECT_TRUE(pub->Take().empty());
}

// Without a template the progress and the result decide: 50 changes nothing, 100 gives CAPTURED,
// and "failed" gives FAILED.
TEST_F(CaptureTest, ReportsWithoutTemplate) {
  auto s = Open();
  ASSERT_FALSE(Report(s.SessionId, 50));
  EXPECT_EQ(StatusOf(s.SessionId), "PENDING/0/Session created");
  ASSERT_FALSE(Report(s.SessionId, 100));
  EXPECT_EQ(StatusOf(s.SessionId), "CAPTURED/100/");
  // CAPTURED is not final: a later failure still moves the session on, replaces its message and
  // releases its id, hence 300 free ids below.
  ASSERT_FALSE(Report(s.SessionId, 100, "", "failed", "finger moved"));
  EXPECT_EQ(StatusOf(s.SessionId), "FAILED/100/finger moved");
  EXPECT_TRUE(Prints().empty());
  EXPECT_EQ(FreeIds(), 300);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_FINGERPRINT_SESSION_NOT_FOUND, Report("nope", 100, kTemplate)));
}

// Once a session is uploaded, failed or cancelled, a late report with a template is accepted
// without error but must change neither the session nor the stored prints.
TEST_F(CaptureTest, TerminalSessionsTakeNoTemplate) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"uploaded", [&](const std::string& id) { ASSERT_FALSE(Report(id, 100, "Zmlyc3Q=")); }},
      {"failed", [&](const std::string& id) { ASSERT_FALSE(Report(id, 30, "", "failed")); }},
      {"cancelled", [&](const std::string& id) { ASSERT_FALSE(svc->MarkSessionCancelled(lib::Context(), id)); }},
  };
  for (const auto& c : cases) {
    auto s = Open();
    c.end(s.SessionId);
    // The state is taken after the session has ended, so the comparison covers just the late
    // report, whatever the ending itself stored.
    const auto before = StatusOf(s.SessionId);
    const auto prints = Prints();
    ASSERT_FALSE(Report(s.SessionId, 100, kTemplate)) << c.name;
    EXPECT_EQ(StatusOf(s.SessionId), before) << c.name;
    EXPECT_EQ(Prints(), prints) << c.name;
  }
  // Only the uploaded one holds an id.
  EXPECT_EQ(FreeIds(), 299);
}

// The fp id is reserved when the session opens, so a failed store has to release it; otherwise
// each failure would shrink the pool by one.
TEST_F(CaptureTest, FailedStoreFailsTheSessionAndGivesTheIdBack) {
  auto s = Open();
  // Makes the write of the print fail, while the session store goes on working and can record the
  // failure.
  seam->Arm("user_asset_fingerprint");
  auto err = Report(s.SessionId, 100, kTemplate);
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusOf(s.SessionId), "FAILED/100/Failed to save fingerprint");
  EXPECT_TRUE(Prints().empty());
  EXPECT_EQ(FreeIds(), 300);
}

// However many sessions are cancelled, one timer is pending for their
// removals, each 30 s after its cancel.
TEST_F(CaptureTest, CancelledSessionsShareOneRemovalTimer) {
  std::vector<std::string> early;
  for (int i = 0; i < 5; ++i) {
    // A device for each session, because a second session on the same device would end the first
    // before its removal timer mattered.
    auto s = Open("u1", kSourceAccess, "dev-" + std::to_string(i));
    ASSERT_FALSE(svc->MarkSessionCancelled(lib::Context(), s.SessionId));
    early.push_back(s.SessionId);
  }
  EXPECT_EQ(timers->Delays().size(), 1u);
  // The late session is cancelled at 10 s and is therefore due at 40 s, while the five early ones
  // are due at 30 s. The pending timer stays the only one.
  timers->Advance(10s);
  auto late = Open("u1", kSourceAccess, "dev-late");
  ASSERT_FALSE(svc->MarkSessionCancelled(lib::Context(), late.SessionId));
  EXPECT_EQ(timers->Delays().size(), 1u);

  // Now at 30 s: the early sessions go, the late one stays.
  timers->Advance(20s);
  for (const auto& id : early) EXPECT_EQ(StatusOf(id), "gone");
  EXPECT_EQ(StatusOf(late.SessionId), "CANCELLED/0/Cancelled by user");
  // The timer has been set again for what is left of the late session's wait, 40 - 30 = 10 s, not
  // for a fresh 30 s.
  EXPECT_EQ(timers->Delays(), std::vector<std::chrono::nanoseconds>{10s});
  timers->Advance(10s);
  EXPECT_EQ(StatusOf(late.SessionId), "gone");
  // With nothing left to remove, no timer may remain pending.
  EXPECT_TRUE(timers->Delays().empty());
}

// A client that keeps retrying the start on one device does not fill the
// pool: each new session ends the device's earlier one and frees its id.
TEST_F(CaptureTest, RetriedStartsOnOneDeviceDoNotFillThePool) {
  std::string last;
  // Twice the pool's size: if the earlier ids were not released, start number 301 would fail.
  for (int i = 0; i < 2 * kFingerprintIDPoolLimit; ++i) {
    auto s = svc->CreateSession("dev-1", "aa:bb", kSourceAccess, "u1", "USER", "");
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    if (!last.empty()) {
      // The replaced session disappears at once, unlike a cancelled one, which stays readable for
      // 30 s.
      EXPECT_EQ(StatusOf(last), "gone");
    }
    last = s->SessionId;
  }
  EXPECT_EQ(StatusOf(last), "PENDING/0/Session created");
  // The last session still holds its id. FreeIds opens its sessions on other devices, so counting
  // does not end this one.
  EXPECT_EQ(FreeIds(), kFingerprintIDPoolLimit - 1);
}

// Cancelling asks the back end to quit and then marks the session, which stays readable until the
// removal, so that a poll can still see CANCELLED.
TEST_F(CaptureTest, CancelThenRemovalAfterThirtySeconds) {
  auto s = Open("u1", kSourceSentrel);
  ASSERT_FALSE(svc->CancelRegistration(lib::Context(), kSourceSentrel, s.SessionId));
  // The call names only the source and the session; the device's MAC in the request comes from the
  // session.
  EXPECT_EQ(Body(sentrel.RequestsTo(testing_support::FakeSentrel::kFingerprintQuit)),
            R"({"deviceMac":"aa:bb","sessionId":")" + s.SessionId + "\"}");
  EXPECT_EQ(StatusOf(s.SessionId), "CANCELLED/0/Cancelled by user");
  timers->Advance(29s);
  EXPECT_NE(StatusOf(s.SessionId), "gone");
  timers->Advance(1s);
  EXPECT_EQ(StatusOf(s.SessionId), "gone");

  // An uploaded session: the back end is still asked, the session and its id stay.
  auto done = Open("u1", kSourceSentrel);
  ASSERT_FALSE(Report(done.SessionId, 100, kTemplate));
  ASSERT_FALSE(svc->CancelRegistration(lib::Context(), kSourceSentrel, done.SessionId));
  EXPECT_EQ(sentrel.RequestsTo(testing_support::FakeSentrel::kFingerprintQuit).size(), 2u);
  EXPECT_EQ(StatusOf(done.SessionId), "UPLOADED/100/Registration completed");
  // The cancelled session's id is free again, and the one missing belongs to the stored print.
  EXPECT_EQ(FreeIds(), 299);

  // No back end is registered under "camera". The start's message names the source, the cancel's
  // does not.
  EXPECT_EQ(svc->CancelRegistration(lib::Context(), "camera", done.SessionId).Text(),
            "fingerprint service not found");
  EXPECT_EQ(svc->StartRegistration(lib::Context(), "camera", "aa:bb", "u1", 1, "s").Text(),
            "fingerprint service not found, source: camera");
}

// Calls the back ends directly, without the service, to fix the request body each one sends for
// the same arguments.
TEST_F(CaptureTest, BackEndBodies) {
  const lib::Context ctx;
  // Door-access: empty members are left out.
  ASSERT_FALSE(accessBackEnd->RegisterFingerprint(ctx, "aa:bb", "s1", "", 0));
  EXPECT_EQ(Body(AccessTo("/api/v2/identity/fingerprint/register")), R"({"deviceMac":"aa:bb","sessionId":"s1"})");
  ASSERT_FALSE(accessBackEnd->CancelFingerprintRegistration(ctx, "aa:bb", "s1"));
  EXPECT_EQ(Body(AccessTo("/api/v2/identity/fingerprint/quit")), R"({"deviceMac":"aa:bb","sessionId":"s1"})");
  // Camera: every member, always a 120-second capture.
  ASSERT_FALSE(sentrelBackEnd->RegisterFingerprint(ctx, "cc:dd", "s2", "", 0));
  EXPECT_EQ(Body(sentrel.RequestsTo(testing_support::FakeSentrel::kFingerprintRegister)),
            R"({"deviceMac":"cc:dd","fpId":0,"sessionId":"s2","timeoutSeconds":120,"userId":""})");
  ASSERT_FALSE(sentrelBackEnd->LocateDevice(ctx, "cc:dd"));
  EXPECT_EQ(sentrel.RequestsTo(testing_support::FakeSentrel::LocatePath("cc:dd")).size(), 1u);
  // From here the fake camera answers with a 500, which must come back as an error and not pass
  // for a started capture.
  sentrel.Answer(testing_support::FakeSentrel::kFingerprintRegister, 500, R"({"error":"busy","name":"e"})");
  EXPECT_TRUE(sentrelBackEnd->RegisterFingerprint(ctx, "cc:dd", "s2", "u", 1));

  // Hub: the session's device and site; a stop sends no fp id and no user.
  vyrne.Rest(fingerprint_testing::VyrneModePath("dev-1"), R"({"code":"CODE_SUCCESS","data":0})");
  // An empty site id must go out as null, not as an empty string; the session opened below with
  // site-9 shows the other case.
  auto noSite = Open("u1", kSourceVyrne, "dev-1", "");
  ASSERT_FALSE(vyrneBackEnd->RegisterFingerprint(ctx, "aa:bb", noSite.SessionId, "u1", noSite.FpId));
  EXPECT_EQ(Body(VyrneTo(fingerprint_testing::VyrneModePath("dev-1"))),
            R"({"action":"enter","device_id":"dev-1","fp_id":)" + std::to_string(noSite.FpId) +
                R"(,"session_id":")" + noSite.SessionId + R"(","site_id":null,"timeout":120000,"user_id":"u1"})");
  auto site = Open("u1", kSourceVyrne, "dev-1", "site-9");
  ASSERT_FALSE(vyrneBackEnd->CancelFingerprintRegistration(ctx, "aa:bb", site.SessionId));
  // Both actions use the same path, and Body reads the last request, so this is the quit and not
  // the earlier enter.
  EXPECT_EQ(Body(VyrneTo(fingerprint_testing::VyrneModePath("dev-1"))),
            R"({"action":"quit","device_id":"dev-1","fp_id":null,"session_id":")" + site.SessionId +
                R"(","site_id":"site-9","timeout":120000,"user_id":null})");
  EXPECT_EQ(vyrneBackEnd->LocateDevice(ctx, "aa:bb").Text(), "vyrne fingerprint service does not support LocateDevice");
}

// A session without a device id makes the hub back end search the hub's device list by MAC. The
// comparison is case-sensitive, and an entry that has no MAC is passed over.
TEST_F(CaptureTest, HubDeviceFoundByExactMac) {
  const lib::Context ctx;
  vyrne.Rest("/ipc/api/v1/access/devices",
             R"({"code":"CODE_SUCCESS","data":[{"unique_id":"nomac"},{"unique_id":"dev-7","mac":"AA:BB"}]})");
  vyrne.Rest(fingerprint_testing::VyrneModePath("dev-7"), R"({"code":"CODE_SUCCESS","data":0})");
  auto s = Open("u1", kSourceVyrne, "", "");
  EXPECT_EQ(vyrneBackEnd->RegisterFingerprint(ctx, "aa:bb", s.SessionId, "u1", 1).Text(),
            "device not found by mac aa:bb");
  // A failed search must end before any reading-mode request is sent.
  EXPECT_TRUE(VyrneTo(fingerprint_testing::VyrneModePath("dev-7")).empty());
  // The session itself was opened with aa:bb, so this success shows that the MAC passed in the
  // call is the one searched for.
  ASSERT_FALSE(vyrneBackEnd->RegisterFingerprint(ctx, "AA:BB", s.SessionId, "u1", 1));
  EXPECT_EQ(VyrneTo(fingerprint_testing::VyrneModePath("dev-7")).size(), 1u);
}

// An expired session must release its id whichever way the expiry is noticed, or abandoned
// captures would use the pool up.
TEST_F(CaptureTest, PoolFullAndTimeoutsLeaveThePoolWhole) {
  std::vector<std::string> ids;
  for (int i = 0; i < kFingerprintIDPoolLimit; ++i) ids.push_back(Open("", kSourceAccess, "dev-" + std::to_string(i)).SessionId);
  auto full = svc->CreateSession("d", "m", "access", "u1", "USER", "");
  ASSERT_FALSE(full);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_USER_RADIDI_ERROR, full.error()));
  EXPECT_EQ(full.error().Text(), "ID pool is full (limit: 300)");
  // Moves only the fake clock; the sessions are past their time now, but nothing has looked at
  // them yet.
  clock->Advance(121s);
  // Half are noticed by a poll, the rest by the sweep.
  for (size_t i = 0; i < ids.size() / 2; ++i) {
    // Polling an expired session is not an error: the call succeeds and reports the failure in the
    // status, with an empty asset id.
    auto r = svc->GetRegistrationResult(lib::Context(), ids[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status + " " + r->Message, "FAILED Session timeout");
    EXPECT_EQ(r->AssetId, "");
  }
  // Covers the second half of the sessions, which were not polled; ids.back() is one of them.
  sessions->Sweep();
  EXPECT_EQ(StatusOf(ids.back()), "FAILED/0/Session timeout");
  EXPECT_EQ(FreeIds(), kFingerprintIDPoolLimit);
}

TEST_F(CaptureTest, ListsOnlineFingerprintDevices) {
  // d1 has the fingerprint flag under features and d3 under featureFlags, and both places count.
  // d2 has the flag but is offline and drops out. d3 also lacks a MAC and a name, which must not
  // exclude it.
  PlatformLists("access", PlatformDevice("d1", "aa:01", "access") + "," +
                              PlatformDevice("d2", "aa:02", "access", true, "offline") + "," +
                              R"({"uniqueId":"d3","status":"online","metadata":{"featureFlags":{"fingerprint":true}}})");
  auto devices = svc->ListFingerprintDevices(lib::Context(), "access");
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].UniqueId + " " + (*devices)[0].Mac.value_or("") + " " + (*devices)[0].DeviceType.str(),
            "d1 aa:01 generic");
  EXPECT_EQ((*devices)[1].UniqueId, "d3");
}

// Under ThreadSanitizer: the store's lock and the one-way switches.
TEST_F(CaptureTest, RacingReportsStoreOnePrint) {
  // Four equal reports race for one session in each round: one stores the print, and the others
  // find the session already ended.
  for (int round = 0; round < 5; ++round) {
    auto s = Open("u1");
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::vector<lib::Error> errs(4);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Each thread counts itself in and spins until all four are there, so the reports overlap
        // as closely as possible.
        go.fetch_add(1);
        while (go.load() < 4) std::this_thread::yield();
        // Every thread writes its own slot of a vector sized beforehand, so errs needs no lock.
        errs[t] = Report(s.SessionId, 100, kTemplate);
      });
    for (auto& t : threads) t.join();
    // Losing the race is no error, just as with a late report to an ended session.
    for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(Prints().count(s.AssetId), 1u);
  }
  // One print for each of the five rounds, which leaves 300 - 5 = 295 ids.
  EXPECT_EQ(Prints().size(), 5u);
  EXPECT_EQ(FreeIds(), 295);
}

// A report, a cancel and twenty polls meet on one session. Either the report or the cancel may
// win, but the session's status, the stored print and the id pool must agree afterwards.
TEST_F(CaptureTest, ReportCancelAndPollRace) {
  for (int round = 0; round < 20; ++round) {
    auto s = Open("u1");
    std::atomic<int> go{0};
    auto start = [&] {
      go.fetch_add(1);
      while (go.load() < 3) std::this_thread::yield();
    };
    std::thread reporter([&] {
      start();
      lib::IgnoreError(Report(s.SessionId, 100, kTemplate), "either way");
    });
    std::thread canceller([&] {
      start();
      lib::IgnoreError(svc->MarkSessionCancelled(lib::Context(), s.SessionId), "either way");
    });
    std::thread poller([&] {
      start();
      for (int i = 0; i < 20; ++i) {
        auto r = svc->GetRegistrationResult(lib::Context(), s.SessionId);
        // Holds in every order: a cancelled session is removed only after 30 s, and this test does
        // not advance the fake timers. The dereference after the joins relies on the same.
        EXPECT_TRUE(r);
      }
    });
    reporter.join();
    canceller.join();
    poller.join();
    const auto status = sessions->GetSession(s.SessionId)->Status;
    // The print exists exactly when the session ended as UPLOADED; a cancelled session with a row,
    // or an uploaded one without, would mean that the two switches were mixed.
    EXPECT_EQ(Prints().count(s.AssetId), status == kSessionUploaded ? 1u : 0u) << status;
  }
  // Every cancelled session gave its id back, every stored print kept its.
  EXPECT_EQ(FreeIds(), kFingerprintIDPoolLimit - static_cast<int>(Prints().size()));
}

}  // namespace fingerprint_capture_test
}  // namespace service::fingerprint_service
