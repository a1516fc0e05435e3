// The capture side of faces: an uploaded photo through the engine into a
// stored face, the completion of missing features, and faces pushed with
// their features.
#include <unistd.h>

#include <chrono>
#include <functional>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/helper/image.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/face_service/face_service_impl.h"
#include "internal/service/face_service/faceme_sdk.h"
#include "lib/format.h"
#include "lib/records/json.h"
#include "lib/utils/utils.h"

namespace service::face_service {

namespace bo = model::bo::face_bo;
namespace dq = data::query;
namespace perr = pkg::error;
using data::model::FaceFeature;

namespace {

// These numbers name the engine's kits both in the request and when a feature is picked out of the
// reply. getFaceFeaturesWithOptions pushes 2 before 1, so with both kits usable the engine is
// asked for [2 1].
constexpr int64_t kConsoleSdk = 2;
constexpr int64_t kInHouseSdk = 1;
// The shortest Base64 text of a usable feature (73 bytes).
constexpr size_t kMinFeatureText = 100;
constexpr int kCompressQuality = 90;
constexpr int kCompressWidth = 1080;

// True for the two errors that mean the engine could not load, as opposed to a verdict on the
// photo. Capture relies on the difference: these errors keep the photo and store a face without
// features, any other error rejects the upload.
bool kitCannotLoad(const lib::Error& err) {
  return perr::CodeIs(perr::CODE_FACE_LOAD_SDK_OOM, err) || perr::CodeIs(perr::CODE_FACE_LOAD_SDK_INIT_FAILED, err);
}

// Capture, completion and push all build the text of the feature column here, so a change of
// format reaches the three of them at once.
lib::Result<std::string> marshalFeature(const FaceFeature& f) {
  lib::records::JsonWriter w;
  f.WriteJSON(w);
  return w.Finish();
}

// A UUID has 36 characters, four of them dashes, so the name is 32 characters long and carries no
// extension.
lib::Result<std::string> photoName() {
  auto id = lib::utils::NewUUID();
  if (!id) return id;
  std::string name;
  name.reserve(32);
  for (char c : *id)
    if (c != '-') name.push_back(c);
  return name;
}

}  // namespace

// By the photo's name, which is unique, whichever form of its path is given.
std::mutex& FaceServiceImpl::photoLock(const std::string& path) {
  // "/store/ab" and "ab" both come down to "ab" and so to the same mutex; a path without a slash
  // is taken whole.
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                             : std::string_view(path).substr(slash + 1);
  // The mutexes are a fixed pool picked by hash, so two different photos can share one. Code that
  // holds one photo's lock must not take another's, or it may block on itself.
  return photoMu_[std::hash<std::string_view>{}(name) % photoMu_.size()];
}

// Queues the shrinking and returns at once. The job holds its own copy of the path because it runs
// after the caller's string is gone, and it uses this, so the service must outlive the queued
// jobs. A full queue costs only the shrinking: the photo stays as uploaded.
void FaceServiceImpl::compressLater(const std::string& path) {
  if (!compressor_->Submit([this, path] {
        // The existence check and the rewrite must happen under one lock. If a removal slipped in
        // between them, the compressor could write the deleted photo back.
        std::lock_guard<std::mutex> lock(photoLock(path));
        // A photo removed meanwhile stays removed.
        if (::access(path.c_str(), F_OK) != 0) return;
        if (auto err = pkg::helper::CompressImage(path, kCompressQuality, kCompressWidth, 0))
          l_->Warnf("[CheckFaceImageQuality] compress face image failed: %v", err);
      }))
    l_->Warnf("[CheckFaceImageQuality] compression of a face image dropped: queue full");
}

// ---- duplicates

lib::Result<bool> FaceServiceImpl::ExistByChecksum(const lib::Context&, const std::optional<std::string>& checksum) {
  // Faces captured without a checksum are stored with an empty TokenHash, so looking up an empty
  // text would match them and report a duplicate that is none.
  if (!checksum || checksum->empty()) return false;
  auto& f = q_.UserAssetFace;
  auto face = f.Where(f.TokenHash.Eq(*checksum)).First();
  if (!face) {
    // Only "record not found" means there is no duplicate. Any other failure goes back to the
    // caller, so a broken query cannot let a repeated photo through.
    if (lib::Is(face.error(), dq::ErrRecordNotFound())) return false;
    return lib::Fail(face.error());
  }
  auto& ua = q_.UserAsset;
  // A face row alone is not yet a duplicate: a user asset must point at it. A photo that was
  // captured but never assigned can therefore be uploaded again.
  auto n = ua.Where(ua.AssetId.Eq(face->UniqueID)).Count();
  if (!n) return lib::Fail(n.error());
  return *n > 0;
}

// ---- the engine

lib::Error FaceServiceImpl::qualityCheck(const lib::Context& ctx, const std::string& path) {
  lib::Error err;
  // One kit gives the verdict, and the console kit goes first: with both usable only kit 2 is
  // asked, and the in-house kit judges only when the console kit is not enabled.
  if (ShouldEnableFacemeSDK(ctx)) {
    err = facemeSdk_->ImageQualityDetectionByConsoleSDK(ctx, path);
  } else if (ShouldEnableInHouseSDK(ctx)) {
    err = facemeSdk_->ImageQualityDetectionByInHouseSDK(ctx, path);
  } else {
    l_->Warnf("[CheckFaceImageQuality] no SDK is enabled");
    return perr::NewErrorResponse(perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED, "no SDK is enabled");
  }
  if (err) l_->Warnf("[CheckFaceImageQuality] image quality detection failed: %v", err);
  return err;
}

// Gives just the verdict on a file already on disk; unlike a capture it stores, removes and
// compresses nothing.
lib::Error FaceServiceImpl::SimpleCheckFaceImageQuality(const lib::Context& ctx, const std::string& path) {
  return qualityCheck(ctx, path);
}

lib::Result<FaceFeature> FaceServiceImpl::getFaceFeaturesWithOptions(const lib::Context& ctx, const std::string& path,
                                                                     bool useFaceme, bool useInHouse) {
  // A kit is asked only if the caller wants it and it is enabled. One that is wanted but not
  // enabled leaves its feature empty without an error.
  const bool me = useFaceme && ShouldEnableFacemeSDK(ctx);
  const bool inHouse = useInHouse && ShouldEnableInHouseSDK(ctx);
  std::vector<int64_t> sdks;
  if (me) sdks.push_back(kConsoleSdk);
  if (inHouse) sdks.push_back(kInHouseSdk);
  FaceFeature out;
  // With no kit to ask, the engine is not called and the empty features count as success, so
  // callers cannot take success to mean that a feature is present.
  if (sdks.empty()) return out;
  auto reply = facemeSdk_->FetchFaceFeatures(ctx, path, sdks);
  if (!reply) {
    l_->Warnf("[getFaceFeatures] fetch face features failed: %v, targetSDKs: %v", reply.error(), sdks);
    return lib::Fail(reply.error());
  }
  // One row per kit: whether to read it, where its feature goes and its messages. The into
  // pointers aim at fields of out, so out must stay in place until the loop is done.
  struct Kit {
    bool wanted;
    int64_t sdk;
    std::string* into;
    const char* readFailed;
    const char* tooShort;
    const char* invalid;
    const char* got;
  };
  const Kit kits[] = {
      {me, kConsoleSdk, &out.FeatureMe, "[getFaceFeatures] read console feature failed: %v",
       "[getFaceFeatures] console feature is too short", "invalid console face feature",
       "[getFaceFeatures] successfully got faceme features"},
      {inHouse, kInHouseSdk, &out.FeatureInHouse, "[getFaceFeatures] read in-house feature failed: %v",
       "[getFaceFeatures] in-house feature is too short", "invalid in-house face feature",
       "[getFaceFeatures] successfully got in-house features"},
  };
  for (const auto& k : kits) {
    if (!k.wanted) continue;
    // Each wanted kit has to deliver. If the second feature is missing or too short the whole call
    // fails, and the first one, though already read, is not returned.
    auto bytes = GetFeature(*reply, k.sdk);
    if (!bytes) {
      l_->Warnf(k.readFailed, bytes.error());
      return lib::Fail(lib::NewError("feature not found"));
    }
    *k.into = pkg::crypto::Base64Encode(*bytes);
    // Base64 writes 4 characters for every started group of 3 bytes: 72 bytes give 96 characters
    // and are refused, 73 bytes give 25 groups, so 100 characters, and pass.
    if (k.into->size() < kMinFeatureText) {
      l_->Warnf(k.tooShort);
      return lib::Fail(perr::NewErrorResponse(perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND, k.invalid));
    }
    l_->Infof(k.got);
  }
  return out;
}

// ---- capture

FaceServiceImpl::Captured FaceServiceImpl::checkFaceImageQuality(const lib::Context& ctx,
                                                                 const std::optional<std::string>& checksum,
                                                                 lib::records::BodyReaderPtr photo) {
  Captured out;
  // The duplicate check comes before the upload, so a refused duplicate leaves no file to clean
  // up.
  auto dup = ExistByChecksum(ctx, checksum);
  if (!dup) {
    out.err = dup.error();
    return out;
  }
  if (*dup) {
    out.err = perr::NewErrorResponse(perr::CODE_DEVICE_FACEID_FEATURE_EXIST,
                                     "This face photo already exists. Please upload a different one.");
    return out;
  }
  if (!photo) {
    out.err = perr::NewErrorResponse(perr::CODE_PARAMS_INVALID, "face image is required");
    return out;
  }
  auto name = photoName();
  if (!name) {
    out.err = name.error();
    return out;
  }
  auto path = faceStore_->Upload(ctx, *name, std::move(photo));
  if (!path) {
    l_->Warnf("[CheckFaceImageQuality] upload image to local file failed: %v", path.error());
    out.err = path.error();
    return out;
  }
  // The row gets the bare name, while the full path is used only inside this method. From here on
  // the result names a photo even if a later step fails.
  out.photo = std::move(*name);
  out.err = qualityCheck(ctx, *path);
  // Features are fetched only for a photo that passed the quality check; a failed check skips the
  // second engine call.
  if (!out.err) {
    if (auto features = getFaceFeaturesWithOptions(ctx, *path, true, true)) {
      out.feature = std::move(*features);
    } else {
      out.err = features.error();
    }
  }
  // Whatever the outcome: a photo that cannot become a face goes, a kept one
  // is made smaller.
  if (out.err && !kitCannotLoad(out.err)) {
    std::lock_guard<std::mutex> lock(photoLock(*path));
    if (::access(path->c_str(), F_OK) == 0)
      if (auto err = faceStore_->Remove(ctx, *path))
        l_->Warnf("[CheckFaceImageQuality] failed to delete face resource: %v", err);
  } else {
    // Queued after both engine calls, so they work on the photo as uploaded. This branch also
    // takes the photos kept because the engine could not load.
    compressLater(*path);
  }
  return out;
}

// There are three outcomes: a face with its features; a face stored without them, which is a
// success with GenerateFeatureError set; or a failure. A caller that needs features must look at
// GenerateFeatureError as well as at the result.
lib::Result<bo::CheckFaceImageQualityResult> FaceServiceImpl::CheckFaceImageQuality(
    const lib::Context& ctx, bool quality, const std::optional<std::string>& checksum,
    lib::records::BodyReaderPtr photo) {
  bo::CheckFaceImageQualityResult out;
  Captured captured = checkFaceImageQuality(ctx, checksum, std::move(photo));
  if (captured.err && kitCannotLoad(captured.err)) {
    // The photo stays; its features come with the regeneration.
    captured.feature = FaceFeature{};
    // The row records this code for either load error. The error that really occurred goes out in
    // the session event and in GenerateFeatureError.
    captured.feature.FeatureError = perr::CODE_FACE_LOAD_SDK_OOM;
    auto sessionId = lib::utils::NewUUID();
    if (!sessionId) return lib::Fail(sessionId.error());
    // The capture has no session of its own, so the failure is published under an id made up here.
    bo::FaceRegisterSession s;
    s.SessionId = std::move(*sessionId);
    s.Status = bo::FaceRegisterSessionStatus::kFailed;
    s.Error = captured.err;
    SendFaceRegisterSessionEvent(ctx, s);
    // The event took its copy of the error above, so moving it out has to stay the last use.
    out.GenerateFeatureError = std::move(captured.err);
  } else if (captured.err) {
    l_->Warnf("[CheckFaceImageQuality] get face features failed: %v", captured.err);
    return lib::Fail(captured.err);
  }
  auto id = saveFaceIntoDB(ctx, captured.feature, captured.photo, checksum, quality);
  if (!id) {
    l_->Warnf("[CheckFaceImageQuality] save face into db failed: %v", id.error());
    return lib::Fail(id.error());
  }
  out.FaceID = std::move(*id);
  out.FaceFeature = captured.feature.FeatureMe;
  out.FaceFeatureInHouse = captured.feature.FeatureInHouse;
  return out;
}

lib::Result<std::string> FaceServiceImpl::saveFaceIntoDB(const lib::Context& ctx, const FaceFeature& feature,
                                                         const std::string& photo,
                                                         const std::optional<std::string>& checksum, bool) {
  auto text = marshalFeature(feature);
  if (!text) {
    l_->Warnf("[CheckFaceImageQuality] marshal face feature failed: %v", text.error());
    return lib::Fail(text.error());
  }
  auto id = lib::utils::NewUUID();
  if (!id) return lib::Fail(id.error());
  // The token hashes ":<id>:<seconds>". The id in it keeps two faces stored within the same second
  // from sharing a token.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  data::model::UserAssetFace row;
  row.UniqueID = std::move(*id);
  row.SetFeature(*text);
  row.SetResourcePath(photo);
  row.SetToken(pkg::helper::Sha256(":" + row.UniqueID + ":" + std::to_string(now)));
  // A missing checksum becomes an empty text, the value ExistByChecksum refuses to look up.
  row.TokenHash = checksum.value_or(std::string());
  if (auto err = q_.UserAssetFace.WithContext(ctx).Create(row)) {
    // No row will ever name this photo, so it goes too; the path set on the unsaved row is what
    // leads to it. A compression already queued for it finds the file gone and does nothing.
    lib::IgnoreError(removeFaceImage(ctx, &row), "removeFaceImage logs its failure");
    l_->Warnf("[CheckFaceImageQuality] create user asset face failed: %v", err);
    return lib::Fail(err);
  }
  return row.UniqueID;
}

// Passes no checksum, so the duplicate check does not apply here. When the engine cannot load, the
// face is still assigned, only without features.
lib::Result<std::string> FaceServiceImpl::CheckAndAssignFace(const lib::Context& ctx, lib::records::BodyReaderPtr photo,
                                                             const std::string& userId) {
  auto captured = CheckFaceImageQuality(ctx, false, std::nullopt, std::move(photo));
  if (!captured) return lib::Fail(captured.error());
  if (auto err = AssignFace(ctx, captured->FaceID, userId)) return lib::Fail(err);
  return captured->FaceID;
}

// ---- completion of a stored face

lib::Error FaceServiceImpl::EnhanceFaceFeatures(const lib::Context& ctx, const data::model::UserAssetFace& face) {
  // Completion works on this decoded copy: features already there are kept, empty ones are filled,
  // and the whole text is written back.
  auto feature = face.DecodeFeture();
  if (!feature) return lib::Errorf("failed to decode face feature: %v", feature.error());
  const std::string resource = face.GetResourcePath();
  // Faces pushed through CreateFace are stored with an empty path and stop here, since there is no
  // photo to compute from.
  if (resource.empty()) return lib::Errorf("no resource_path found for user_asset_face: %s", face.UniqueID);
  // Without a store no photo path can be trusted; the face stays as it is.
  if (!faceStore_) return lib::Errorf("face store is not initialized, photo of user_asset_face %s not read", face.UniqueID);
  auto path = faceStore_->ResolveInStore(resource);
  if (!path) return path.error();
  // Checked before the test for completeness, so a face with both features but no photo file is an
  // error and not a quiet success.
  if (::access(path->c_str(), F_OK) != 0)
    return lib::Errorf("resource file does not exist: %s for user_asset_face: %s", *path, face.UniqueID);
  if (!feature->FeatureMe.empty() && !feature->FeatureInHouse.empty()) {
    l_->Infof("All features already exist for user_asset_face: %s", face.UniqueID);
    return {};
  }
  // An empty text is what marks a feature as missing. Only the missing ones are requested, so a
  // stored feature is not computed again.
  const bool me = feature->FeatureMe.empty();
  const bool inHouse = feature->FeatureInHouse.empty();
  auto fresh = getFaceFeaturesWithOptions(ctx, *path, me, inHouse);
  // Nothing has been written at this point, so a failed engine call leaves the stored features and
  // the stored error as they were.
  if (!fresh) {
    l_->Warnf("[EnhanceFaceFeatures] failed to generate missing features: %v", fresh.error());
    return fresh.error();
  }
  if (me) feature->FeatureMe = fresh->FeatureMe;
  if (inHouse) feature->FeatureInHouse = fresh->FeatureInHouse;
  // The fetch does not set an error of its own, so this empties the one left by a capture whose
  // engine could not load.
  feature->FeatureError = fresh->FeatureError;
  auto text = marshalFeature(*feature);
  if (!text) return lib::Errorf("failed to marshal updated face feature: %v", text.error());
  // One timestamp serves both updates, so the face and its assignments carry the same update time.
  const auto now = dq::build::Now();
  auto& f = q_.UserAssetFace;
  if (auto n = f.WithContext(ctx).Where(f.ID.Eq(face.ID)).UpdateColumnSimple(
          {f.Feature.Value(pkg::valuer::CipherText{*text}), f.UpdatedAt.ValueOf(now)});
      !n)
    return lib::Errorf("failed to update user_asset_face: %v", n.error());
  auto& ua = q_.UserAsset;
  if (auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(face.UniqueID)).UpdateColumnSimple({ua.UpdatedAt.ValueOf(now)}); !n)
    return lib::Errorf("failed to update user_asset updated_at: %v", n.error());
  // The features are already saved. If this lookup fails, only the event is left out and the
  // completion still succeeds.
  if (auto data = getFaceData(ctx, face.UniqueID)) {
    l_->Infof("Publishing face update event for user_asset_face: %s, user_id: %s, updated_at: %d", face.UniqueID,
              data->UserId,
              std::chrono::duration_cast<std::chrono::seconds>(data->UpdatedAt.time_since_epoch()).count());
    if (eventPub_)
      lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicFaceUpdate, *data), "the publisher logs its failures");
  }
  l_->Infof("Successfully enhanced features for user_asset_face: %s (console: %v, in-house: %v)", face.UniqueID, me,
            inHouse);
  return {};
}

// ---- a face pushed with its features

lib::Error FaceServiceImpl::CreateFace(const lib::Context& ctx, const spec::models::FaceIncrement& in) {
  // Only the ids are logged; the token and the features must stay out of the log.
  l_->Debugf("CreateFace: face %v user %v", in.UniqueID, in.UserID);
  data::model::UserAssetFace row;
  FaceCleanup replaced;
  // Removing the token's former face, storing the new one and assigning it succeed or fail
  // together, so a failed insert leaves the former face in force.
  lib::Error err = q_.TransactionWithContext(ctx, [&](dq::Query& tx) -> lib::Error {
    // Deletes the rows inside this transaction and hands back the remaining clean-up as a
    // callable, which must wait for the commit.
    auto gone = DeleteFaceByToken(ctx, in.Token, tx, false);
    if (!gone) return gone.error();
    replaced = std::move(*gone);
    FaceFeature feature;
    feature.FeatureMe = in.Features;
    feature.FeatureInHouse = in.FeatureInHouse;
    auto text = marshalFeature(feature);
    if (!text) {
      l_->Warnf("[CheckFaceImageQuality] marshal face feature failed: %v", text.error());
      return text.error();
    }
    row.UniqueID = in.UniqueID;
    row.SetToken(in.Token);
    row.SetResourcePath("");
    row.SetFeature(*text);
    if (auto e = tx.UserAssetFace.Create(row)) return e;
    // The assignment has an id of its own; AssetId is what ties it to the face.
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    data::model::UserAsset a;
    a.UniqueID = std::move(*id);
    a.Type = kFaceAssetType;
    a.AssetId = in.UniqueID;
    a.UserID = in.UserID;
    a.UserType = "USER";
    if (auto e = tx.UserAsset.Create(a)) {
      l_->Warnf("[AssignFace] create user asset failed: %v", e);
      return e;
    }
    return {};
  });
  if (err) {
    l_->Warnf("[CreateFace] create face failed: %v", err);
    return err;
  }
  // Runs only after the commit, because a rollback restores rows but not a deleted photo. It may
  // be empty, hence the test.
  if (replaced) lib::IgnoreError(replaced(), "the clean-up logs its failures");
  data::model::UserAssetFaceData joined;
  // Copies the face part of the row and adds the owner by hand, so the event needs no query.
  static_cast<data::model::UserAssetFace&>(joined) = row;
  joined.UserID = in.UserID;
  joined.UserType = "USER";
  if (eventPub_)
    lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicFaceCreate, FaceData::FromPO(joined)),
                     "the publisher logs its failures");
  auto feature = row.DecodeFeture();
  if (!feature) {
    l_->Warnf("[CreateFace] decode face feature failed: %v", feature.error());
    return feature.error();
  }
  // The flags tell which kits this face has features for: a push with Features alone gives true
  // and false. A failure here does not undo the stored face.
  lib::IgnoreError(AddFaceAssignment(ctx, in.UserID, !feature->FeatureMe.empty(), !feature->FeatureInHouse.empty()),
                   "AddFaceAssignment logs its failure");
  return {};
}

}  // namespace service::face_service
