/*
 * Checks the face records against fixed values: the JSON text of a face, the face built from a
 * stored row, the event made from a register session and the choice of kit-loading code. The tests
 * share no objects, so they can run in any order. Inside the row and session tests one object is
 * changed step by step, so there the checks depend on the order of the lines.
 */
#include "internal/model/bo/face_bo/face_bo.h"

#include <gtest/gtest.h>

#include "internal/data/model/user_asset_face.h"
#include "internal/pkg/error/error.h"

namespace model::bo::face_bo {
namespace {

using std::chrono::system_clock;

// The sum is in nanoseconds, and it converts to the clock's own duration just where that clock
// ticks at least as finely, which the nine-digit time below needs.
system_clock::time_point At(int64_t s, int64_t ns = 0) {
  return system_clock::time_point(std::chrono::seconds(s) + std::chrono::nanoseconds(ns));
}

TEST(FaceDataTest, EventForm) {
  struct Case {
    const char* name;
    FaceData d;
    std::string want;
  } cases[] = {
      {"bare: times always, features at the top level",
       [] {
         // The status, the user members and UpdatedAt stay unset, to show which keys are dropped
         // and which are written regardless.
         FaceData d;
         d.FaceId = "f1";
         d.FaceToken = "t1";
         // 1700000000 is 2023-11-14T22:13:20Z, and as the fraction ends in 9, all nine digits
         // stay.
         d.CreatedAt = At(1700000000, 123456789);
         d.Feature = {"me", "", "ih", ""};
         return d;
       }(),
       R"({"face_id":"f1","face_path":"","face_token":"t1","created_at":"2023-11-14T22:13:20.123456789Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z","feature_me":"me","feature_arc":"","feature_in_house":"ih",)"
       R"("feature_error":""})"},
      {"every member",
       [] {
         FaceData d;
         d.UserType = "USER";
         d.UserId = "u1";
         d.FaceId = "f2";
         d.FacePath = "p";
         d.FaceToken = "t2";
         d.Status = 2;
         d.UserStatus = "ACTIVE";
         d.ResourcePath = "p";
         d.ShouldReuploadPhoto = true;
         d.GenerateFeatureError = "CODE_FACE_LOAD_SDK_OOM";
         // Half a second shows the cut of trailing zeros: .500000000 is written as .5.
         d.CreatedAt = At(1700000000, 500000000);
         // A whole second is written with no fraction and no point.
         d.UpdatedAt = At(1700000001);
         d.UserAssetUniqueID = "ua";
         d.LastActivity = 42;
         d.Feature = {"", "", "", "CODE_FACE_LOAD_SDK_OOM"};
         return d;
       }(),
       R"({"user_type":"USER","user_id":"u1","face_id":"f2","face_path":"p","face_token":"t2","status":2,)"
       R"("user_status":"ACTIVE","resource_path":"p","should_reupload_photo":true,)"
       R"("generate_feature_error":"CODE_FACE_LOAD_SDK_OOM","created_at":"2023-11-14T22:13:20.5Z",)"
       R"("updated_at":"2023-11-14T22:13:21Z","user_asset_unique_id":"ua","last_activity":42,"feature_me":"",)"
       R"("feature_arc":"","feature_in_house":"","feature_error":"CODE_FACE_LOAD_SDK_OOM"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.d.MarshalJSON();
    // Stops this test before *got is read from a failed result.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FaceDataTest, FromPOStopsAtAnUndecodableFeature) {
  data::model::UserAssetFaceData row;
  row.UniqueID = "f1";
  row.SetToken("tok");
  row.SetResourcePath("path");
  row.UserID = "u1";
  row.UserType = "VISITOR";
  row.AssetUniqueID = "ua1";
  row.LastActivity = 9;
  row.CreatedAt = data::query::Timestamp(std::chrono::seconds(1700000000));
  // The row has an update time but the expected face has none, so the comparison fails if FromPO
  // starts to copy it.
  row.UpdatedAt = data::query::Timestamp(std::chrono::seconds(1700000100));

  row.SetFeature(R"({"feature_me":"me","feature_arc":"","feature_in_house":"ih","feature_error":"e"})");
  FaceData full = FaceData::FromPO(row);
  FaceData want;
  want.FaceId = "f1";
  want.FaceToken = "tok";
  want.FacePath = "path";
  want.ResourcePath = "path";
  want.UserId = "u1";
  want.UserType = "VISITOR";
  want.UserAssetUniqueID = "ua1";
  want.Status = 1;
  want.LastActivity = 9;
  want.CreatedAt = At(1700000000);
  want.Feature = {"me", "", "ih", "e"};
  EXPECT_EQ(full, want);

  // An empty text, a text that is not JSON, and valid JSON that is not an object all have to give
  // the same partial face.
  for (const char* bad : {"", "not json", "[1]"}) {
    SCOPED_TRACE(bad);
    // The row still holds its user, asset id and creation time, so their absence from the result
    // shows the early return.
    row.SetFeature(bad);
    FaceData partial = FaceData::FromPO(row);
    FaceData only;
    only.FaceId = "f1";
    only.FaceToken = "tok";
    only.FacePath = "path";
    EXPECT_EQ(partial, only);
  }
}

TEST(FaceRegisterSessionTest, EventErrorAndKitLoadCodes) {
  // The values follow the declaration order of the members; the empty braces stand for no error.
  FaceRegisterSession s{"s1", "u1", "USER", "f1", FaceRegisterSessionStatus::kAssign, {}, true};
  auto plain = s.ToEvent();
  // kAssign is announced as the number 2, and no error as an empty text.
  EXPECT_EQ(plain, (FaceRegisterSessionEvent{"s1", "u1", "USER", "f1", 2, "", true}));
  // The code lies under a wrapper, and the announcement has to keep it as the init failure.
  s.Error = lib::Wrap(pkg::error::NewErrorResponse(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, "init"), "fetch");
  EXPECT_EQ(s.ToEvent().Error, "CODE_FACE_LOAD_SDK_INIT_FAILED");
  s.Error = lib::NewError("disk full");
  EXPECT_EQ(s.ToEvent().Error, "disk full");
  EXPECT_EQ(*s.ToEvent().MarshalJSON(),
            R"({"session_id":"s1","user_id":"u1","user_type":"USER","face_id":"f1","status":2,"error":"disk full",)"
            R"("ignore_notify_push":true})");

  // "X" is neither kit-loading code and has to pass through unchanged.
  const std::string oom = pkg::error::CODE_FACE_LOAD_SDK_OOM, init = pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED;
  struct Case {
    std::string code;
    KitLoadCodeUse use;
    std::string want;
  } cases[] = {
      {oom, KitLoadCodeUse::kStored, oom},     {init, KitLoadCodeUse::kStored, oom},
      {"X", KitLoadCodeUse::kStored, "X"},     {init, KitLoadCodeUse::kAnnounced, init},
      {oom, KitLoadCodeUse::kAnnounced, oom},  {init, KitLoadCodeUse::kAnswered, oom},
      {oom, KitLoadCodeUse::kAnswered, oom},   {"X", KitLoadCodeUse::kAnswered, "X"},
  };
  for (const auto& c : cases) {
    // The number after the slash is the use: 0 for kStored, 1 for kAnnounced, 2 for kAnswered.
    SCOPED_TRACE(c.code + "/" + std::to_string(static_cast<int>(c.use)));
    EXPECT_EQ(KitLoadCode(c.code, c.use), c.want);
  }
}

}  // namespace
}  // namespace model::bo::face_bo
