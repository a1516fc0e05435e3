/*
 * Drives the face service through its kit reports and register sessions, and checks what callers,
 * the log and the outgoing channel get to see. The fixture supplies a clock that moves only when a
 * test advances it and a publisher that records events, so expiry and announcements are checked
 * without waiting. Session tests create a session, update it by its id and read it back. With the
 * Brellin flag set, the same updates go to a local HTTP peer instead, and the recorder must stay
 * empty.
 */
#include <gtest/gtest.h>

#include "internal/model/co/face_co/face_co.h"
#include "internal/pkg/error/error.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/face_service/face_service_fixture.h"
#include "lib/records/json.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"

namespace service::face_service::face_test {
namespace {

using namespace std::chrono_literals;
namespace bo = model::bo::face_bo;

// The service without a database: kits and sessions touch none.
class FaceServiceTest : public ::testing::Test {
 protected:
  // Each call gives a separate service with its own sessions and kit flags, but all of them share
  // the fixture's clock, executor and recorder. An event left in the recorder by one service would
  // be counted for the next.
  std::shared_ptr<FaceServiceImpl> Make(bool brellin = false,
                                        std::shared_ptr<brellin_service::api::VyrneReportAPI> report = nullptr) {
    FaceServiceOptions o;
    o.q = &q_;
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.executor = &executor_;
    o.zone = lib::timezone::UTC();
    o.brellin = brellin;
    // The cast is unchecked: it relies on the factory building a FaceServiceImpl. Collaborators
    // that kits and sessions do not use are passed as null.
    return std::static_pointer_cast<FaceServiceImpl>(
        NewFaceService(nullptr, nullptr, nullptr, pub_, nullptr, nullptr, std::move(report), nullptr, o));
  }

  data::query::Query q_;
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  // Built from clock_, so it must stay declared after it: members are initialised in declaration
  // order, and the other way round the sleeper would get an uninitialised pointer.
  std::shared_ptr<testing_support::ManualSleeper> sleeper_ = std::make_shared<testing_support::ManualSleeper>(clock_);
  std::shared_ptr<RecordingPub> pub_ = std::make_shared<RecordingPub>();
  lib::utils::Executor executor_{lib::utils::Executor::Options{"face_test", 1, 16}};
};

// One service takes all the steps, so each step is judged against the flags the step before left.
// In the second step FaceMe goes from 0 to 2 enabled devices while in-house stays at 3, so the
// logged reason names FaceMe alone. "neither" has to precede "both turn usable", or no kit would
// be newly enabled there.
TEST_F(FaceServiceTest, KitFlagsFollowTheReports) {
  testing_support::LogCapture logs;
  auto s = Make();
  // Before the first report both flags are unset, and unset reads as false.
  EXPECT_FALSE(s->ShouldEnableFacemeSDK(lib::Context()));
  EXPECT_FALSE(s->ShouldEnableInHouseSDK(lib::Context()));
  struct Step {
    const char* name;
    std::optional<std::pair<int64_t, int64_t>> counts;  // enabled counts (FaceMe, in-house); none: no record
    bool me, inHouse;
    std::string reason;  // of a kit just enabled; empty: none
  } steps[] = {
      {"first report", std::pair{0, 3}, false, true, ""},
      {"the console kit turns usable", std::pair{2, 3}, true, true, "FaceMe SDK enabled"},
      {"both kept", std::pair{5, 1}, true, true, ""},
      {"neither", std::pair{0, 0}, false, false, ""},
      {"both turn usable", std::pair{1, 1}, true, true, "FaceMe SDK and InHouse SDK enabled"},
      {"no record keeps the flags", std::nullopt, true, true, ""},
      {"the console kit goes", std::pair{0, 1}, false, true, ""},
      {"negative counts are none", std::pair{-1, 1}, false, true, ""},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // Drops the lines of earlier steps, so that an old reason can neither satisfy nor spoil the
    // checks below.
    logs.Clear();
    spec::models::FaceSettings fs;
    if (st.counts) {
      fs.SupportFacemeSdkDevicesEnabledCount = st.counts->first;
      fs.SupportInhouseSdkDevicesEnabledCount = st.counts->second;
      // Stays at 9 even in the steps that expect FaceMe off, which shows that the flag follows the
      // enabled count and not this one.
      fs.SupportFacemeSdkDevicesCount = 9;
      // A lib::Error is true when it holds a failure, so ASSERT_FALSE means success here; a
      // lib::Result is the reverse, true on success.
      ASSERT_FALSE(s->ReportFaceSettings(lib::Context(), &fs));
    } else {
      auto err = s->ReportFaceSettings(lib::Context(), nullptr);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "settings cannot be nil");
    }
    EXPECT_EQ(s->ShouldEnableFacemeSDK(lib::Context()), st.me);
    EXPECT_EQ(s->ShouldEnableInHouseSDK(lib::Context()), st.inHouse);
    if (st.reason.empty()) {
      EXPECT_EQ(logs.Count("SDK enablement changed"), 0u);
    } else {
      EXPECT_TRUE(logs.Has("SDK enablement changed, triggering face feature migration: " + st.reason));
    }
  }
  // A first report with both kits usable enables nothing as just enabled.
  logs.Clear();
  // s has left the unset state, so a new service is needed. Both flags go from unset to true here
  // without the migration line, while false to true in the steps above wrote it.
  auto fresh = Make();
  spec::models::FaceSettings both;
  both.SupportFacemeSdkDevicesEnabledCount = 1;
  both.SupportInhouseSdkDevicesEnabledCount = 1;
  ASSERT_FALSE(fresh->ReportFaceSettings(lib::Context(), &both));
  EXPECT_TRUE(fresh->ShouldEnableFacemeSDK(lib::Context()));
  EXPECT_EQ(logs.Count("SDK enablement changed"), 0u);
  EXPECT_TRUE(logs.Has(
      "Face settings reported - FaceMe SDK: enabled_count=1 (can_enable=true), InHouse SDK: enabled_count=1 "
      "(can_enable=true)"));
}

// The once flag belongs to the service, so three calls on one instance leave one warning. The
// expected text names linux, which ties this test to that platform.
TEST_F(FaceServiceTest, SupportFaceUnlockWarnsOnce) {
  testing_support::LogCapture logs;
  auto s = Make();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->SupportFaceUnlock());
  EXPECT_EQ(logs.Count("face unlock is not supported on linux "), 1u);
}

// Created at minute 0 and updated at minute 4, the session lives until minute 9: the read at
// minute 8 finds it, the one at minute 10 does not. Had the read at minute 8 renewed it, it would
// have lasted until minute 13 and the last read would succeed.
TEST_F(FaceServiceTest, SessionsLiveFiveMinutesAfterTheirLastWrite) {
  auto s = Make();
  auto created = s->CreateFaceRegisterSession(lib::Context(), "u1", "USER");
  ASSERT_TRUE(created) << created.error().Text();
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(created->SessionId.size(), 36u);
  EXPECT_EQ(created->Status, bo::FaceRegisterSessionStatus::kPending);
  // Creating a session announces nothing; the first event comes with the first update.
  EXPECT_TRUE(pub_->Take().empty());
  const std::string id = created->SessionId;

  clock_->Advance(4min);
  ASSERT_TRUE(s->GetFaceRegisterSession(lib::Context(), id));
  ASSERT_FALSE(s->UpdateFaceRegisterSession(lib::Context(), id, {.Status = bo::FaceRegisterSessionStatus::kDetectQuality}));
  // Reads do not renew: four minutes after the update, a read, then two more.
  clock_->Advance(4min);
  ASSERT_TRUE(s->GetFaceRegisterSession(lib::Context(), id));
  clock_->Advance(2min);
  auto gone = s->GetFaceRegisterSession(lib::Context(), id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "session not found");
  // An update must not bring an expired session back to life.
  auto err = s->UpdateFaceRegisterSession(lib::Context(), id, {.Status = bo::FaceRegisterSessionStatus::kAssign});
  EXPECT_TRUE(lib::Is(err, ErrSessionNotFound()));
  // The one event is from the update at minute 4; the refused update published none.
  EXPECT_EQ(pub_->Take().size(), 1u);
}

// Each case is checked in two forms. The event carries the status as a number and the error's own
// code, while the API form turns both into names: the kit init failure is announced under its own
// code but read back as CODE_FACE_LOAD_SDK_OOM. A wrapped error still yields its inner code, an
// uncoded one its message, and the unknown status 7 stays 7 in the event but reads as "pending".
TEST_F(FaceServiceTest, UpdatesAreAnnouncedAndReadBackInTheApiForm) {
  auto s = Make();
  struct Case {
    const char* name;
    bo::FaceRegisterUpdate update;
    std::string announced;  // the event's error
    int64_t status;
    std::string status_name, error_code;
  } cases[] = {
      {"kit init failure",
       {.FaceId = "face-1",
        .Status = bo::FaceRegisterSessionStatus::kAssign,
        .Error = pkg::error::NewErrorResponse(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, "init failed")},
       "CODE_FACE_LOAD_SDK_INIT_FAILED", 2, "assign", "CODE_FACE_LOAD_SDK_OOM"},
      {"no face found",
       {.Status = bo::FaceRegisterSessionStatus::kFailed,
        .Error = lib::Wrap(pkg::error::NewErrorResponse("CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND", "no face"), "check")},
       "CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND", 4, "failed", "CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND"},
      {"uncoded error", {.Error = lib::NewError("disk full")}, "disk full", 0, "pending", "disk full"},
      {"unknown status", {.Status = static_cast<bo::FaceRegisterSessionStatus>(7)}, "", 7, "pending", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = s->CreateFaceRegisterSession(lib::Context(), "u1", "USER");
    ASSERT_TRUE(created);
    ASSERT_FALSE(s->UpdateFaceRegisterSession(lib::Context(), created->SessionId, c.update));
    // Taking the events also empties the recorder, which is why every case can expect exactly one.
    auto seen = pub_->Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].topic, "face_register_session_update");
    auto ev = lib::records::ParseJSON(seen[0].json);
    ASSERT_TRUE(ev);
    // Dump gives JSON text, quotes included, so the expected string is dumped the same way; the
    // status below is compared as bare digits.
    EXPECT_EQ(ev->Find("error")->Dump(), lib::records::JsonValue::String(c.announced).Dump());
    EXPECT_EQ(ev->Find("status")->Dump(), std::to_string(c.status));
    EXPECT_EQ(ev->Find("session_id")->Dump(), lib::records::JsonValue::String(created->SessionId).Dump());
    auto read = s->GetFaceRegisterSession(lib::Context(), created->SessionId);
    ASSERT_TRUE(read);
    auto api = model::co::face_co::FromFaceRegisterSession(*read);
    EXPECT_EQ(api.Status, c.status_name);
    EXPECT_EQ(api.ErrorCode, c.error_code);
    // Cases without a face id expect an empty one, as the update leaves that field alone.
    EXPECT_EQ(api.FaceID, c.update.FaceId.value_or(""));
    EXPECT_EQ(api.UserID, "u1");
  }
}

TEST_F(FaceServiceTest, BrellinModeReportsToTheHub) {
  testing_support::LogCapture logs;
  {
    // Without a report client the update is still stored; only the sending ends, in a warning, and
    // it does not fall back on the publisher.
    auto s = Make(/*brellin=*/true);
    auto created = s->CreateFaceRegisterSession(lib::Context(), "u1", "USER");
    ASSERT_TRUE(created);
    ASSERT_FALSE(s->UpdateFaceRegisterSession(lib::Context(), created->SessionId,
                                              {.Status = bo::FaceRegisterSessionStatus::kDetectQuality}));
    auto read = s->GetFaceRegisterSession(lib::Context(), created->SessionId);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Status, bo::FaceRegisterSessionStatus::kDetectQuality);
    EXPECT_TRUE(logs.Has("Brellin mode enabled but vyrneReportAPI is nil, result not reported"));
    EXPECT_TRUE(pub_->Take().empty());
  }

  // Declared before the service that posts to it, so it is destroyed after that service.
  testing_support::HttpPeer hub;
  hub.Handle([](const testing_support::PeerRequest&) {
    return testing_support::PeerReply::Json(200, R"({"code":1,"msg":"ok"})");
  });
  auto s = Make(true, brellin_service::api::NewVyrneReportAPI({.BaseURL = hub.Base()}));
  auto created = s->CreateFaceRegisterSession(lib::Context(), "u2", "USER");
  ASSERT_TRUE(created);
  ASSERT_FALSE(s->UpdateFaceRegisterSession(lib::Context(), created->SessionId,
                                            {.FaceId = "face-9", .Status = bo::FaceRegisterSessionStatus::kCompleted}));
  // One request after a create and an update: the create sent nothing.
  ASSERT_EQ(hub.Requests().size(), 1u);
  EXPECT_EQ(hub.Last().method, "POST");
  EXPECT_EQ(hub.Last().Path(), "/ipc/api/v1/face/session/event");
  // Parsed and dumped again, so that both sides have the same JSON form whatever the spacing of
  // the literal. Status 3 is kCompleted.
  auto want = lib::records::ParseJSON(R"({"session_id":")" + created->SessionId +
                                      R"(","user_id":"u2","user_type":"USER","face_id":"face-9","status":3,"error":"",)"
                                      R"("ignore_notify_push":false})");
  ASSERT_TRUE(want);
  EXPECT_EQ(hub.Last().body, want->Dump());
  EXPECT_TRUE(pub_->Take().empty());

  // A refusal is logged; the update stands.
  hub.Handle([](const testing_support::PeerRequest&) { return testing_support::PeerReply::Json(500, "{}"); });
  ASSERT_FALSE(s->UpdateFaceRegisterSession(lib::Context(), created->SessionId,
                                            {.Status = bo::FaceRegisterSessionStatus::kFailed}));
  // Only the prefix is checked, as the rest is the report client's own error text.
  EXPECT_TRUE(logs.Has("Failed to report face session result to VYRNE: "));
  // The session is written to the cache before it is reported, so a failed report cannot undo it.
  EXPECT_EQ(s->GetFaceRegisterSession(lib::Context(), created->SessionId)->Status,
            bo::FaceRegisterSessionStatus::kFailed);
}

}  // namespace
}  // namespace service::face_service::face_test
