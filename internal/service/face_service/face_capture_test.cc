/*
 * Runs capture, completion and pushing of faces through the service and compares the rows, photo
 * files, events and log lines they leave behind. Kits become usable only through Report, so it
 * comes before any capture that should succeed. Take empties the recorded events, which limits a
 * later check to the step under test. Compression runs in the background, so tests that look at
 * its effect on files call Drain first.
 */
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_write_fixture.h"
#include "lib/records/json.h"
#include "testing/log_capture.h"

namespace service::face_service::face_test {
namespace {

using namespace std::chrono_literals;
namespace perr = pkg::error;

// The exact text expected in the feature column. It is compared as a whole, so a change in the
// order or the set of keys breaks these tests.
std::string Feature(const std::string& me, const std::string& inHouse, const std::string& error = "") {
  return R"({"feature_me":")" + me + R"(","feature_arc":"","feature_in_house":")" + inHouse +
         R"(","feature_error":")" + error + R"("})";
}
// The default 128 bytes give 172 characters of Base64, well above the minimum of 100. Kit and
// photo both go into the value, so a mix-up of either shows.
std::string B64(int64_t sdk, const std::string& file, size_t len = 128) {
  return pkg::crypto::Base64Encode(StandinFeature(sdk, file, len));
}

class FaceCaptureTest : public FaceWriteTest {
 protected:
  // The files of the store (the photos), by name.
  std::set<std::string> Photos() {
    // Takes in every file that is not a directory, so a leftover temporary file would show up as a
    // difference too.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store_->BaseDir()))
      if (!e.is_directory()) out.insert(e.path().filename().string());
    return out;
  }
  // Counts soft-deleted rows as well. A failed query gives -1, which cannot be mistaken for an
  // empty table.
  int64_t FaceRows() {
    auto n = q_.UserAssetFace.Unscoped().Count();
    return n ? *n : -1;
  }
  lib::Result<model::bo::face_bo::CheckFaceImageQualityResult> Capture(
      const std::string& photo, const std::optional<std::string>& checksum = std::nullopt) {
    return svc_->CheckFaceImageQuality(lib::Context(), true, checksum, Body(photo));
  }
  // Polls every 10 ms for up to 3000 rounds, about 30 seconds, because the awaited line may arrive
  // after the call has returned.
  static bool Wait(const testing_support::LogCapture& logs, const std::string& text) {
    for (int i = 0; i < 3000 && !logs.Has(text); ++i) std::this_thread::sleep_for(10ms);
    return logs.Has(text);
  }
  const std::string jpeg_ = NoiseJpeg(64, 48);
};

TEST_F(FaceCaptureTest, CapturesThroughTheUsableKits) {
  testing_support::LogCapture logs;
  Remake();
  struct Case {
    const char* name;
    // With -1 the kits stay as an earlier case reported them, so the order of the cases matters:
    // the first runs with no kit, and those after "both kits" run with both.
    int64_t me = -1, inHouse = -1;  // the kit report before the capture; -1: none
    std::string rules = "{}";
    const char* code = nullptr;  // the failure's code, or none
    const char* text = nullptr;  // the failure's text
    std::string quality;         // the engine call of the quality check, after "photo=<name> "
    std::string features;        // and of the features
    bool me73 = false;           // features of 73 bytes
  } cases[] = {
      {.name = "before any kit report",
       .code = perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED,
       .text = "no SDK is enabled"},
      {.name = "in-house kit only", .me = 0, .inHouse = 1, .quality = "sdk=[1]", .features = "sdk=[1]"},
      {.name = "both kits", .me = 1, .inHouse = 1, .quality = "sdk=[2]", .features = "sdk=[2 1]"},
      {.name = "72-byte feature",
       .rules = R"({"default": {"feature_len": {"2": 72}}})",
       .code = perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND,
       .text = "invalid console face feature"},
      {.name = "73-byte features",
       .rules = R"({"default": {"feature_len": {"1": 73, "2": 73}}})",
       .features = "sdk=[2 1]",
       .me73 = true},
      {.name = "mask verdict",
       .rules = R"({"default": {"quality_code": 7, "message": "mask"}})",
       .code = perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED,
       .text = "mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.me >= 0) Report(*svc_, c.me, c.inHouse);
    // Set for each case, so the rules of one do not carry over into the next.
    Rules(c.rules);
    const auto photosBefore = Photos();
    const auto rowsBefore = FaceRows();
    auto r = Capture(jpeg_);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(perr::CodeIs(c.code, r.error())) << r.error().Text();
      EXPECT_EQ(r.error().Text(), c.text);
      // Equal sets before and after show that the failed capture took back its own photo and
      // touched no other.
      EXPECT_EQ(Photos(), photosBefore) << "the photo is removed";
      EXPECT_EQ(FaceRows(), rowsBefore);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->GenerateFeatureError);
    auto row = Row(r->FaceID);
    EXPECT_EQ(row.UniqueID.size(), 36u);
    const std::string name = row.GetResourcePath();
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find('-'), std::string::npos);
    EXPECT_TRUE(PhotoExists(name));
    EXPECT_EQ(row.GetToken().size(), 64u);
    EXPECT_EQ(row.TokenHash, "");
    EXPECT_TRUE(Assignments(r->FaceID).empty()) << "capture assigns nothing";
    const std::string inHouse = c.me73 ? B64(1, jpeg_, 73) : B64(1, jpeg_);
    // The console feature is empty only where that kit was reported as 0; a case with -1 still has
    // it from the earlier report.
    const std::string me = c.me == 0 ? "" : c.me73 ? B64(2, jpeg_, 73) : B64(2, jpeg_);
    EXPECT_EQ(row.GetFeature(), Feature(me, inHouse));
    EXPECT_EQ(r->FaceFeature, me);
    EXPECT_EQ(r->FaceFeatureInHouse, inHouse);
    if (c.me73) {
      // 73 bytes make 25 groups of 4 characters, exactly the shortest text accepted.
      EXPECT_EQ(me.size(), 100u);
    }
    if (!c.quality.empty()) {
      EXPECT_TRUE(Wait(logs, "call FaceAPI.ImageQualityDetection photo=" + name + " " + c.quality));
    }
    EXPECT_TRUE(Wait(logs, "call FaceAPI.FetchFaceFeature photo=" + name + " " + c.features));
  }
}

TEST_F(FaceCaptureTest, AnUnreachableEngineDefersTheFeaturesAndKeepsThePhoto) {
  // This program exits at once without serving anything, so each connection attempt fails; two
  // retries keep the wait short.
  props_->Set(wrapper::prop::keys::kFaceProcessExec, std::string("/bin/true"));
  props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 2);
  Report(*svc_, 1, 1);
  // Drops what came before, so that the single event counted below can only come from the capture.
  pub_->Take();
  const std::string big = NoiseJpeg(1200, 240);
  auto r = Capture(big);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(perr::CodeIs(perr::CODE_FACE_LOAD_SDK_INIT_FAILED, r->GenerateFeatureError));
  auto row = Row(r->FaceID);
  // The row holds the out-of-memory code although the call returned the init failure: both load
  // errors are stored under the same code.
  EXPECT_EQ(row.GetFeature(), Feature("", "", "CODE_FACE_LOAD_SDK_OOM"));
  EXPECT_EQ(r->FaceFeature, "");
  // Without this the size and width below might still be those of the uploaded photo.
  svc_->Compressions().Drain();
  const std::string path = PhotoPath(row.GetResourcePath());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_LT(fs::file_size(path), big.size()) << "compressed";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Compression rewrites the file, and the new one must still be readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(img, nullptr);
  // The photo was 1200 pixels wide, above the limit of 1080, so it must have been scaled down.
  EXPECT_EQ(vips_image_get_width(img), 1080);
  g_object_unref(img);
  auto seen = pub_->Take();
  ASSERT_EQ(seen.size(), 1u) << "one failed session update";
  EXPECT_EQ(seen[0].topic, "face_register_session_update");
  auto ev = lib::records::ParseJSON(seen[0].json);
  ASSERT_TRUE(ev);
  // 4 is the number the failed status is written as.
  EXPECT_EQ(ev->Find("status")->Dump(), "4");
  EXPECT_EQ(ev->Find("error")->Dump(), R"("CODE_FACE_LOAD_SDK_INIT_FAILED")");
  // 36 characters of UUID and the two quotes of the JSON text.
  EXPECT_EQ(ev->Find("session_id")->Dump().size(), 38u) << "a fresh id";
}

TEST_F(FaceCaptureTest, DuplicatesAndFailedWrites) {
  Report(*svc_, 0, 1);
  // A checksum counts only once its face is assigned.
  auto first = Capture(jpeg_, "c1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Row(first->FaceID).TokenHash, "c1");
  ASSERT_TRUE(Capture(jpeg_, "c1")) << "an unassigned face is no duplicate";
  // An error converts to true, so ASSERT_FALSE around a call that returns one means that it must
  // succeed.
  ASSERT_FALSE(svc_->AssignFace(lib::Context(), first->FaceID, "u1"));
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(svc_->ExistByChecksum(lib::Context(), none).value_or(true), false);
  // The value_or default is the opposite of the expected answer, here and in the loop above, so a
  // failed lookup fails the check instead of passing for an answer.
  EXPECT_EQ(svc_->ExistByChecksum(lib::Context(), "c1").value_or(false), true);
  const auto photos = Photos();
  auto dup = Capture(jpeg_, "c1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(perr::CodeIs(perr::CODE_DEVICE_FACEID_FEATURE_EXIST, dup.error()));
  EXPECT_EQ(dup.error().Text(), "This face photo already exists. Please upload a different one.");
  // The duplicate is refused before the upload, so no file is added even for a moment.
  EXPECT_EQ(Photos(), photos);

  // A face row the database refuses takes its photo with it.
  ASSERT_TRUE(db_->Exec(lib::Context(), "ALTER TABLE user_asset_face ADD CONSTRAINT refuse CHECK (token_hash <> 'bad')"));
  const auto rows = FaceRows();
  ASSERT_FALSE(Capture(jpeg_, "bad"));
  // The compression was queued before the insert failed. Letting it finish shows that it does not
  // bring the photo back.
  svc_->Compressions().Drain();
  EXPECT_EQ(Photos(), photos);
  EXPECT_EQ(FaceRows(), rows);

  // A lookup that fails is an error, not "no duplicate".
  ASSERT_TRUE(db_->Exec(lib::Context(), "ALTER TABLE user_asset_face RENAME COLUMN token_hash TO th"));
  // A false result here means that the lookup returned an error, not that it answered "no": with
  // the column renamed the query cannot run.
  EXPECT_FALSE(svc_->ExistByChecksum(lib::Context(), "c1"));
  EXPECT_FALSE(Capture(jpeg_, "c2"));
  EXPECT_EQ(Photos(), photos);
}

TEST_F(FaceCaptureTest, EnhanceFillsOnlyWhatIsMissing) {
  Report(*svc_, 1, 1);
  AddFace({.id = "full"});
  AddFace({.id = "half", .feature = kNoInHouse});
  // Assigned with a known update time, so the check below can tell that completion moved it
  // forward.
  Assign("half", "u1", {.updated = kT});
  StorePhoto("full", jpeg_);
  StorePhoto("half", jpeg_);
  pub_->Take();

  auto full = Row("full");
  ASSERT_FALSE(svc_->EnhanceFaceFeatures(lib::Context(), full));
  EXPECT_EQ(Row("full").GetFeature(), kBothFeatures);
  // An unchanged update time shows that a complete face is not written at all, not merely written
  // with the same values.
  EXPECT_EQ(Row("full").UpdatedAt, full.UpdatedAt);
  EXPECT_TRUE(pub_->Take().empty());

  ASSERT_FALSE(svc_->EnhanceFaceFeatures(lib::Context(), Row("half")));
  auto half = Row("half");
  // The console feature is the stored one, not one computed from the photo, while the in-house
  // feature comes from the photo.
  EXPECT_EQ(half.GetFeature(), Feature("bWU=", B64(1, jpeg_))) << "the error is emptied, FaceMe kept";
  auto rows = Assignments("half");
  ASSERT_EQ(rows.size(), 1u);
  // The face and its assignment are stamped with one and the same time.
  EXPECT_EQ(rows[0].UpdatedAt, half.UpdatedAt);
  EXPECT_GT(rows[0].UpdatedAt, Ts(kT));
  EXPECT_EQ(Topics(), std::vector<std::string>{"face_update"});

  // Nothing to work on.
  AddFace({.id = "nophoto", .feature = kNoMe});
  // The row names a photo that was never put into the store, so the call must stop before it asks
  // the engine.
  auto err = svc_->EnhanceFaceFeatures(lib::Context(), Row("nophoto"));
  EXPECT_EQ(err.Text(), "resource file does not exist: " + PhotoPath("path-nophoto") + " for user_asset_face: nophoto");
}

TEST_F(FaceCaptureTest, CreateFaceReplacesTheFaceOfItsTokenOnlyWhenItCommits) {
  testing_support::LogCapture logs;
  Remake();
  AddFace({.id = "old"});
  Assign("old", "u1");
  StorePhoto("old");
  AddFace({.id = "keep"});
  Assign("keep", "u2");
  StorePhoto("keep");
  GiveScopes("u2", {"access:face-photo"});
  pub_->Take();
  // Long and uniform, so that any piece of it is easy to find in the log lines searched at the
  // end.
  const std::string secretFeature(120, 'Q');

  spec::models::FaceIncrement in;
  in.UniqueID = "new";
  // This is the token of the face "old", which makes the push a replacement.
  in.Token = "token-old";
  in.UserID = "u3";
  in.Features = secretFeature;
  ASSERT_FALSE(svc_->CreateFace(lib::Context(), in));
  auto& f = q_.UserAssetFace;
  // Unscoped also finds soft-deleted rows, so finding nothing means that the row itself is gone.
  EXPECT_FALSE(f.Unscoped().Where(f.UniqueID.Eq("old")).Take()) << "deleted for good";
  EXPECT_FALSE(PhotoExists("path-old"));
  auto created = Row("new");
  EXPECT_EQ(created.GetToken(), "token-old");
  EXPECT_EQ(created.GetFeature(), Feature(secretFeature, ""));
  auto held = Assignments("new");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].UserID, "u3");
  // The clean-up of the replaced face runs before the new face is announced, so a subscriber sees
  // the deletion first.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"face_delete", "face_create"}));
  EXPECT_TRUE(Scopes("u3").contains("access:face-photo"));

  // An insert that fails leaves the face of the token whole.
  ASSERT_TRUE(db_->Exec(lib::Context(), "ALTER TABLE user_asset ADD CONSTRAINT refuse CHECK (asset_id <> 'bad')"));
  // The constraint sits on the assignment table, so the push fails at its last insert, after the
  // old face was deleted and the new one stored within the transaction. Both steps have to be
  // rolled back.
  in.UniqueID = "bad";
  in.Token = "token-keep";
  in.UserID = "u2";
  // True means that an error came back.
  EXPECT_TRUE(svc_->CreateFace(lib::Context(), in));
  EXPECT_FALSE(Row("keep").DeletedAt);
  EXPECT_EQ(Assignments("keep").size(), 1u);
  EXPECT_TRUE(PhotoExists("path-keep"));
  EXPECT_EQ(Scopes("u2"), std::set<std::string>{"access:face-photo"});
  // Neither the clean-up nor the announcement may run when the transaction fails.
  EXPECT_TRUE(Topics().empty());
  EXPECT_FALSE(f.Unscoped().Where(f.UniqueID.Eq("bad")).Take());

  EXPECT_TRUE(logs.Has("CreateFace: face new user u3"));
  for (const auto& line : logs.Messages()) {
    EXPECT_EQ(line.find("token-"), std::string::npos) << line;
    // Searching for the first 16 characters also catches a feature that was logged in shortened
    // form.
    EXPECT_EQ(line.find(secretFeature.substr(0, 16)), std::string::npos) << line;
  }
}

// The removal of a photo and its compression after the capture take turns,
// so a removed photo never comes back.
TEST_F(FaceCaptureTest, RemovalDuringCompressionLeavesThePhotoRemoved) {
  Report(*svc_, 0, 1);
  // Wider than 1080 pixels, so the background job has real work to do while the removal is under
  // way.
  const std::string big = NoiseJpeg(1200, 240);
  // The job may run before or after the removal, and each round may meet another order; the result
  // must be the same.
  for (int i = 0; i < 3; ++i) {
    auto r = Capture(big);
    ASSERT_TRUE(r) << r.error().Text();
    const std::string name = Row(r->FaceID).GetResourcePath();
    ASSERT_FALSE(svc_->DeassignByFaceId(lib::Context(), r->FaceID));
    // Once the queue is empty no job can write the file any more, so the checks below are final.
    svc_->Compressions().Drain();
    EXPECT_FALSE(PhotoExists(name)) << i;
    // A temporary file left behind would also mean that the photo outlived its removal.
    EXPECT_FALSE(PhotoExists(name + ".tmp")) << i;
  }
}

}  // namespace
}  // namespace service::face_service::face_test
