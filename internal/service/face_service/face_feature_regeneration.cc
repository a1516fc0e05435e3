// The regeneration of features a usable kit needs and a face lacks, and the
// cleanup of faces no assignment row names any more.
#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "internal/data/cfgs/local_configs.h"
#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_feature_migration.h"
#include "internal/service/face_service/face_service.h"
#include "internal/service/face_service/face_store.h"
#include "lib/records/json.h"
#include "lib/utils/executor.h"
#include "lib/utils/utils.h"

namespace service::face_service {

// Named, not anonymous: the service's sources share a unity batch.
namespace face_regen {

namespace dq = data::query;
namespace perr = pkg::error;

// Narrows the asset rows to faces, in the regeneration as well as in the cleanup.
constexpr char kRegenFaceKind[] = "face";
constexpr size_t kRegenBatch = 100;
constexpr auto kRegenPause = std::chrono::milliseconds(100);
constexpr size_t kCleanupPauseEvery = 5;
// Stored for either kit load failure, whichever of the two occurred. The next run checks the photo
// again only if IsKitLoadCode accepts this text, so the two must stay in step.
constexpr char kStoredKitLoadCode[] = "CODE_FACE_LOAD_SDK_OOM";

// The kit failed here, not the photo. Such a failure marks the face for another run and never
// leads to the photo's removal.
bool isKitLoadFailure(const lib::Error& err) {
  return perr::CodeIs(perr::CODE_FACE_LOAD_SDK_OOM, err) || perr::CodeIs(perr::CODE_FACE_LOAD_SDK_INIT_FAILED, err);
}

// Only the engine's verdict on the photo itself removes it: a transport
// failure, a lost feature or an unknown error may pass with the next run.
bool isDefinitiveVerdict(const lib::Error& err) {
  // Adding a code here lets a failed run delete the user's photo; a code that is not listed keeps
  // it.
  static const char* const codes[] = {
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND,          perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_GREATER_THAN_ONE,
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_SIZE_NOT_PASSED,
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_DEGREES_NOT_PASSED, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED,
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_RIGHT_EYE_NOT_PASSED, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NOSE_NOT_PASSED,
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MOUTH_NOT_PASSED,  perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_CAMERA_FOCUS_NOT_PASSED,
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_LIGHTING_NOT_PASSED, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED,
      perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_LEFT_EYE_NOT_PASSED,
  };
  for (const char* c : codes)
    if (perr::CodeIs(c, err)) return true;
  return false;
}

// Encoding can fail, so callers check the result before they write it to a row.
lib::Result<std::string> encodeFeature(const data::model::FaceFeature& f) {
  lib::records::JsonWriter w;
  f.WriteJSON(w);
  return w.Finish();
}

int64_t unixNow(const lib::ClockPtr& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

}  // namespace face_regen
using namespace face_regen;

// Passes each face, so a run with this filter skips none; the flag beside it is only logged by the
// run.
FeaturesFilter BatchMigrationFilter() {
  return FeaturesFilter{[](const data::model::UserAssetFace&) { return true; }, true};
}

// Passes a face with any stored error, not just a kit load failure. A record that cannot be
// decoded does not pass, so the run counts it as skipped and not as an error.
FeaturesFilter ErrorPhotoFilter() {
  return FeaturesFilter{[](const data::model::UserAssetFace& f) {
                          auto feature = f.DecodeFeture();
                          return feature && !feature->FeatureError.empty();
                        },
                        false};
}

void FaceFeatureMigrationService::launchGuarded(std::string name, std::function<void(const lib::Context&)> fn) {
  {
    // The stop flag and the count share one lock: once guardStopped_ is set the count can only
    // fall, so a wait for zero is final. Work that arrives later is dropped without a message.
    std::lock_guard<std::mutex> l(guardMu_);
    if (guardStopped_) return;
    // Counted before the thread exists, so a WaitIdle called right after this method already waits
    // for it.
    ++guarded_;
  }
  // The thread holds a plain pointer to the service, which must therefore not go away before
  // guarded_ is back at 0.
  lib::utils::SafeThread(std::move(name), [this, fn = std::move(fn)] {
    struct leave {
      FaceFeatureMigrationService* s;
      ~leave() {
        std::lock_guard<std::mutex> l(s->guardMu_);
        --s->guarded_;
        // Notified with the lock still held: a waiter that sees 0 may go on to destroy the
        // service, and a notification after the unlock could then reach a condition variable that
        // is gone.
        s->guardCv_.notify_all();
      }
    } done{this};
    fn(life_);
  });
}

void FaceFeatureMigrationService::WaitIdle() {
  // The order matters: runs hand in follow-ups while they work, so the follow-up queue is drained
  // last, once the throttled and guarded work has ended.
  throttle_->WaitIdle();
  {
    std::unique_lock<std::mutex> l(guardMu_);
    guardCv_.wait(l, [&] { return guarded_ == 0; });
  }
  followUps_->Drain();
}

void FaceFeatureMigrationService::followUp(std::function<void()> fn) {
  // A dropped follow-up is not tried again here; the list of users then stays as it was until
  // something else updates it.
  if (!followUps_->Submit(std::move(fn))) l_->Warnf("face feature follow-up dropped: queue full");
}

// ---- the triggers

lib::Error FaceFeatureMigrationService::MigrateMissingFaceFeatures(const lib::Context& ctx) {
  // Only asks for a run and returns before its outcome is known. Success therefore also covers a
  // request skipped for the mode or because a run is under way.
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: skipping face feature migration");
    return {};
  }
  // A plain look that saves a needless trigger; it claims nothing. The claim is the exchange in
  // the job itself, as a run may start between the two.
  if (running_.load()) {
    l_->Infof("Face feature migration is already running, skipping trigger");
    return {};
  }
  l_->Infof("Triggering face feature migration (throttled to 1 day)");
  throttle_->Trigger();
  return {};
}

void FaceFeatureMigrationService::throttledJob() {
  // Uses the service's own context, since the request that triggered the job may have ended long
  // before.
  const lib::Context& ctx = life_;
  // Checked again because the mode may have changed between the trigger and the job.
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: face feature migration and detection are disabled");
    return;
  }
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) {
    l_->Infof("Face feature migration is already running, skipping this trigger");
    return;
  }
  // Created only after the exchange succeeded, so a job that lost the race cannot clear the
  // winner's flag. It resets the flag on every way out, or no later run could start.
  struct clear {
    std::atomic<bool>& flag;
    ~clear() { flag = false; }
  } done{running_};
  // Nobody waits for this result, so the log is the only place the error shows.
  if (auto err = doMigrateMissingFaceFeatures(ctx, BatchMigrationFilter()))
    l_->Warnf("Throttled face feature migration failed: %v", err);
}

lib::Error FaceFeatureMigrationService::MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context& ctx,
                                                                                  const FeaturesFilter& filter,
                                                                                  bool detectAfter) {
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: skipping face feature migration (without throttle)");
    return {};
  }
  bool idle = false;
  // The same flag as the throttled job, so the two never run side by side. A caller that finds it
  // taken gets success although its filter was not applied.
  if (!running_.compare_exchange_strong(idle, true)) {
    l_->Infof("Face feature migration is already running, skipping immediate execution");
    return {};
  }
  struct clear {
    std::atomic<bool>& flag;
    ~clear() { flag = false; }
  } done{running_};
  l_->Infof("Triggering face feature migration (immediate execution, no throttling)");
  if (auto err = doMigrateMissingFaceFeatures(ctx, filter)) {
    l_->Warnf("Face feature migration failed: %v", err);
    return err;
  }
  // Reached also when single faces failed, as the run reports those in its counts and not as an
  // error.
  if (detectAfter) {
    auto self = shared_from_this();
    // The task holds a shared pointer, so the service lives until the detection has run or the
    // task is dropped.
    followUp([self] {
      lib::IgnoreError(self->DetectUsersWithMissingFaceFeatures(self->life_),
                       "the detection logs its failures");
    });
  }
  return {};
}

// ---- the run

lib::Error FaceFeatureMigrationService::doMigrateMissingFaceFeatures(const lib::Context& ctx,
                                                                     const FeaturesFilter& filter) {
  // Works in two stages: it collects the ids of assigned faces, then loads the face rows in
  // batches and handles them one by one. Only a failed asset query makes the run fail; a problem
  // with one face or batch is counted and the run goes on.
  l_->Infof("Starting face feature migration for missing in-house SDK features (isBatchMigration=%v)",
            filter.IsBatchMigration);
  FaceService* faces = options_.faces;
  if (!faces) return {};
  // Read once, so the same pair of kits decides for every face of the run, even if a setting
  // changes meanwhile.
  const bool me = faces->ShouldEnableFacemeSDK(ctx);
  const bool inHouse = faces->ShouldEnableInHouseSDK(ctx);
  if (!me && !inHouse) {
    l_->Infof("No face SDKs are activated, skipping migration");
    return {};
  }
  l_->Infof("SDK status - Faceme: %v, InHouse: %v", me, inHouse);

  auto& ua = options_.q.UserAsset;
  auto assets = ua.WithContext(ctx).Where(ua.Type.Eq(kRegenFaceKind)).Select({ua.AssetId, ua.UserID}).Find();
  if (!assets) {
    l_->Warnf("Failed to query face assets: %v", assets.error());
    return assets.error();
  }
  if (assets->empty()) {
    l_->Infof("No face assets found to process");
    return {};
  }
  l_->Infof("Found %d user asset faces to process", assets->size());
  std::unordered_map<std::string, std::string> userOf;
  std::vector<std::string> ids;
  ids.reserve(assets->size());
  for (const auto& a : *assets) {
    // A face named by several asset rows is handled once, for the user of the last row: rows (f1,
    // u1) and (f1, u2) give one id, f1, and the user u2.
    auto [it, fresh] = userOf.insert_or_assign(a.AssetId, a.UserID);
    (void)it;
    if (fresh) ids.push_back(a.AssetId);
  }

  FaceStorePtr store = faces->GetFaceStore();
  int processed = 0, skipped = 0, errors = 0;
  auto& f = options_.q.UserAssetFace;
  for (size_t first = 0; first < ids.size(); first += kRegenBatch) {
    // 250 ids give the ranges 0-100, 100-200 and 200-250.
    const size_t end = std::min(ids.size(), first + kRegenBatch);
    std::vector<std::string> batch(ids.begin() + first, ids.begin() + end);
    auto rows = f.WithContext(ctx).Where(f.UniqueID.In(batch)).Find();
    if (!rows) {
      l_->Warnf("Failed to query user asset faces batch (offset=%d): %v", first, rows.error());
      // None of the batch was looked at, so each of its ids counts as an error, and the next batch
      // follows without a pause.
      errors += static_cast<int>(batch.size());
      continue;
    }
    l_->Infof("Processing batch %d-%d of %d", first + 1, first + rows->size(), ids.size());
    for (const auto& face : *rows) {
      if (!filter.Filter(face)) {
        ++skipped;
        continue;
      }
      auto feature = face.DecodeFeture();
      bool retryable = false;
      // An unreadable record is not given up here: processUserAssetFaceForMissingFeatures decodes
      // it again and returns the error, which puts the face in the error count.
      if (!feature) {
        l_->Warnf("Failed to decode face feature for user_asset_face %s: %v", face.UniqueID, feature.error());
      } else {
        retryable = model::bo::face_bo::IsKitLoadCode(feature->FeatureError);
      }
      lib::Error failure;
      // Only a face whose stored error is a kit load failure has its photo checked again; other
      // faces go straight to the missing features.
      if (retryable) {
        // A stored path never leads out of the store, and without a store
        // there is no photo to check: the face fails and is kept.
        auto full = store ? store->ResolveInStore(face.GetResourcePath())
                          : lib::Result<std::string>(lib::Fail(lib::NewError("face store is not initialized")));
        failure = full ? faces->SimpleCheckFaceImageQuality(ctx, *full) : full.error();
        if (failure)
          l_->Warnf("Failed to check face image quality for user_asset_face %s: %v", face.UniqueID, failure);
      }
      // Generation is not attempted once the photo check has failed, so the check's error is the
      // one that is reported.
      if (!failure) {
        if ((failure = processUserAssetFaceForMissingFeatures(ctx, me, inHouse, face)))
          l_->Warnf("Failed to process user_asset_face for missing features %s: %v", face.UniqueID, failure);
      }
      const bool kitLoad = failure && isKitLoadFailure(failure);
      // Without a decoded record there is nothing to put the mark on, and the row stays as it is.
      if (kitLoad && feature) {
        // The record as read before the attempt, marked for the next run.
        data::model::FaceFeature marked = *feature;
        marked.FeatureError = kStoredKitLoadCode;
        auto text = encodeFeature(marked);
        lib::Error werr = text ? lib::Error() : text.error();
        // An encoding error skips the update, so the row never receives a broken record.
        if (!werr) {
          auto n = f.WithContext(ctx).Where(f.UniqueID.Eq(face.UniqueID)).UpdateColumnSimple(
              {f.Feature.Value(pkg::valuer::CipherText{*text})});
          if (!n) werr = n.error();
        }
        if (werr) l_->Warnf("Failed to store sdk retryable error for user_asset_face %s: %v", face.UniqueID, werr);
      }
      if (failure) {
        l_->Warnf("Failed to process user_asset_face %s: %v", face.UniqueID, failure);
        // A face marked for the next run still counts as an error of this one.
        ++errors;
      } else {
        ++processed;
      }
      auto it = userOf.find(face.UniqueID);
      if (it == userOf.end()) continue;
      // The face of an empty user id takes nobody off the list here.
      if (!failure && !it->second.empty()) {
        auto self = shared_from_this();
        // The user id is copied into the task, since userOf ends with this run and the task may
        // start later.
        followUp([self, user = it->second] { self->removeUserFromCache(user); });
      }
      // Reported only when a kit load failure is involved, either stored from before or new.
      // Adding a missing feature to an ordinary face sends no session event.
      if (retryable || kitLoad) handleRegenerateResult(ctx, face, it->second, failure, kitLoad);
    }
    // Pauses between batches but not after the last: 250 ids make two pauses.
    if (end < ids.size()) options_.pauses->Sleep(ctx, kRegenPause);
  }

  // One event for the whole run. Faces that needed nothing count as processed too, so the event
  // does not prove that a feature was generated.
  if (processed > 0 && eventPub_) {
    model::bo::event_bo::FaceFeatureMigrationEvent e;
    e.Timestamp = unixNow(options_.clock ? options_.clock : lib::SystemClock());
    lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicFaceFeatureMigration, e),
                     "the publisher logs its failures");
  }
  l_->Infof("Feature migration completed: processed=%d, skipped=%d, errors=%d", processed, skipped, errors);
  // Success even when errors is above zero; the counts in the log tell how the single faces fared.
  return {};
}

lib::Error FaceFeatureMigrationService::processUserAssetFaceForMissingFeatures(const lib::Context& ctx, bool me,
                                                                              bool inHouse,
                                                                              data::model::UserAssetFace face) {
  // The face comes by value: EnhanceFaceFeatures works on this copy, and the caller's row stays as
  // it was read.
  auto feature = face.DecodeFeture();
  if (!feature) return lib::Errorf("failed to decode face feature: %v", feature.error());
  if (!feature->FeatureMe.empty() && !feature->FeatureInHouse.empty()) {
    l_->Debugf("All features already exist for user_asset_face: %s", face.UniqueID);
    return {};
  }
  // A feature is needed only if its kit is on and the record lacks it. With me on, inHouse off and
  // both features empty, needMe is true and needInHouse is false.
  const bool needMe = me && feature->FeatureMe.empty();
  const bool needInHouse = inHouse && feature->FeatureInHouse.empty();
  if (!needMe && !needInHouse) {
    l_->Debugf("No features need to be generated for user_asset_face: %s (faceme: %v, in-house: %v)", face.UniqueID,
               needMe, needInHouse);
    return {};
  }
  // Without a photo there is nothing to generate from; this counts as success and not as a failure
  // of the face.
  if (face.GetResourcePath().empty()) {
    l_->Infof("No resource_path found for user_asset_face: %s, skipping", face.UniqueID);
    return {};
  }
  // needMe and needInHouse serve the decision and the log; the call itself is given only the face.
  if (auto err = options_.faces->EnhanceFaceFeatures(ctx, face)) {
    l_->Warnf("[processUserAssetFaceForMissingFeatures] failed to enhance face features: %v", err);
    return err;
  }
  l_->Infof("Successfully processed user_asset_face: %s (faceme: %v, in-house: %v)", face.UniqueID, needMe,
            needInHouse);
  return {};
}

void FaceFeatureMigrationService::handleRegenerateResult(const lib::Context& ctx,
                                                         const data::model::UserAssetFace& face,
                                                         const std::string& userId, const lib::Error& failure,
                                                         bool ignoreNotifyPush) {
  model::bo::face_bo::FaceRegisterSession s;
  auto id = lib::utils::NewUUID();
  // Without a session id no event can be sent, and the photo is left alone as well.
  if (!id) {
    l_->Warnf("[handleRegenerateResult] new session id failed: %v", id.error());
    return;
  }
  s.SessionId = std::move(*id);
  s.UserId = userId;
  s.UserType = "USER";
  s.FaceId = face.UniqueID;
  // Set by the caller for a kit load failure, which the next run may resolve without the user.
  s.IgnoreNotifyPush = ignoreNotifyPush;
  if (failure) {
    s.Status = model::bo::face_bo::FaceRegisterSessionStatus::kFailed;
    s.Error = failure;
    options_.faces->SendFaceRegisterSessionEvent(ctx, s);
    // The photo goes only on a verdict about the photo itself. With any other failure the face
    // keeps its path, and a later run can try it again.
    if (!isKitLoadFailure(failure) && isDefinitiveVerdict(failure)) clearFaceImageAndError(ctx, face);
    l_->Warnf("[handleRegenerateResult]Failed to process user_asset_face %s: %v", face.UniqueID, failure);
    return;
  }
  s.Status = model::bo::face_bo::FaceRegisterSessionStatus::kCompleted;
  options_.faces->SendFaceRegisterSessionEvent(ctx, s);
}

void FaceFeatureMigrationService::clearFaceImageAndError(const lib::Context& ctx,
                                                         const data::model::UserAssetFace& face) {
  const std::string path = face.GetResourcePath();
  if (!path.empty()) {
    FaceStorePtr store = options_.faces->GetFaceStore();
    // A failed removal is only logged; the row is still updated below.
    lib::Error err = store ? store->Remove(ctx, path) : lib::NewError("face store is not initialized");
    if (err) l_->Warnf("[clearFaceImageAndError] Failed to remove face image for %s: %v", face.UniqueID, err);
  }
  auto feature = face.DecodeFeture();
  if (!feature) {
    l_->Warnf("[clearFaceImageAndError] Failed to decode feature for %s: %v", face.UniqueID, feature.error());
    return;
  }
  // Features already in the record are kept. With the error gone, ErrorPhotoFilter no longer picks
  // this face, and with the path emptied below later runs have no photo to try.
  feature->FeatureError.clear();
  auto text = encodeFeature(*feature);
  if (!text) {
    l_->Warnf("[clearFaceImageAndError] Failed to marshal feature for %s: %v", face.UniqueID, text.error());
    return;
  }
  auto& f = options_.q.UserAssetFace;
  // The record and the path change in one update, so the cleared error and the dropped photo
  // appear together.
  auto n = f.WithContext(ctx).Where(f.UniqueID.Eq(face.UniqueID)).UpdateColumnSimple(
      {f.Feature.Value(pkg::valuer::CipherText{*text}), f.ResourcePath.Value(pkg::valuer::CipherText{std::string()})});
  if (!n) l_->Warnf("[clearFaceImageAndError] Failed to update user_asset_face %s: %v", face.UniqueID, n.error());
}

// ---- the cleanup

lib::Error FaceFeatureMigrationService::DeleteUnusedFaceFeatures(const lib::Context& ctx) {
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: skipping delete unused face features");
    return {};
  }
  l_->Infof("Starting cleanup of unused face features");
  auto& f = options_.q.UserAssetFace;
  // Loads just the four columns the loop reads; a step that needs the feature must add it here.
  auto rows = f.WithContext(ctx).Select({f.UniqueID, f.ResourcePath, f.CreatedAt, f.UpdatedAt}).Find();
  if (!rows) {
    l_->Warnf("Failed to query user asset faces: %v", rows.error());
    return rows.error();
  }
  if (rows->empty()) {
    l_->Infof("No user asset faces found");
    return {};
  }
  l_->Infof("Found %d user asset faces to check", rows->size());
  // May be null; records are then still marked as deleted, while their files are left in place.
  FaceStorePtr store = options_.faces ? options_.faces->GetFaceStore() : nullptr;
  const lib::ClockPtr clock = options_.clock ? options_.clock : lib::SystemClock();
  // A face created or updated after this moment is kept even when no asset row names it.
  const auto cutoff = std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now() - kUnusedFaceGrace);
  auto& ua = options_.q.UserAsset;
  int deleted = 0, skipped = 0, errors = 0;
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& face = (*rows)[i];
    // Goes by the row's index, so kept faces count as well: twelve rows give a pause before
    // indexes 5 and 10.
    if (i > 0 && i % kCleanupPauseEvery == 0) options_.pauses->Sleep(ctx, kRegenPause);
    // Asked anew for each face rather than once for the run, so an assignment made while the
    // cleanup is under way still keeps its face.
    auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(face.UniqueID), ua.Type.Eq(kRegenFaceKind)).Count();
    if (!n) {
      l_->Warnf("Failed to check user_asset for face %s: %v", face.UniqueID, n.error());
      // A failed count does not mean unused: the face is kept and left to a later cleanup.
      ++errors;
      continue;
    }
    if (*n > 0) {
      ++skipped;
      continue;
    }
    // A face captured for an assignment still to come, or moving between
    // users, has no row for a while.
    if (face.CreatedAt > cutoff || face.UpdatedAt > cutoff) {
      l_->Debugf("Keeping recent face without user_asset: %s", face.UniqueID);
      ++skipped;
      continue;
    }
    l_->Infof("Found unused face feature: %s (no active user_asset found)", face.UniqueID);
    const std::string path = face.GetResourcePath();
    if (!path.empty() && store) {
      // A path that does not resolve inside the store deletes no file. Neither this nor a failed
      // removal stops the record from being marked below.
      auto full = store->ResolveInStore(path);
      if (!full) {
        l_->Warnf("Failed to remove face image for %s: %v", face.UniqueID, full.error());
      } else {
        l_->Infof("Removing face image: %s (full path: %s)", path, *full);
        std::error_code ec;
        std::filesystem::remove(*full, ec);  // a missing file answers false without an error
        if (ec) l_->Warnf("Failed to remove face image for %s: %v", face.UniqueID, ec.message());
      }
    }
    // One time for both columns, so the deletion and the last update agree. The row is marked with
    // DeletedAt and not taken out of the table.
    const auto now = dq::build::Now();
    auto gone = f.WithContext(ctx).Where(f.UniqueID.Eq(face.UniqueID)).UpdateColumnSimple(
        {f.DeletedAt.ValueOf(now), f.UpdatedAt.ValueOf(now)});
    if (!gone) {
      l_->Warnf("Failed to delete user_asset_face record %s: %v", face.UniqueID, gone.error());
      ++errors;
      continue;
    }
    ++deleted;
  }
  l_->Infof("Cleanup completed: deleted=%d, skipped=%d, errors=%d", deleted, skipped, errors);
  // Success even when single faces failed; only the first query's error reaches the caller.
  return {};
}

}  // namespace service::face_service
