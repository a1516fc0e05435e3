/*
 * Scans the stored faces for users whose record lacks a feature that an enabled kit needs, keeps
 * those users in a list, and announces when the list turns empty or stops being empty. The
 * start-up timer and the daily schedule both run the full detection, which joins face assets to
 * face records in batches, replaces the list and compares the old and new counts. Single-user
 * checks edit the same list through an add and a remove step that end in the same count
 * comparison. The list is guarded by a shared mutex that is released before anything is logged or
 * published. Stopping cancels the life context first and then waits for the work still under way.
 */
#include "internal/service/face_service/face_feature_migration.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "internal/data/cfgs/local_configs.h"
#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/helper/helper.h"
#include "lib/utils/executor.h"

namespace service::face_service {

namespace {

constexpr std::string_view kVyrneSetup = "vyrne-setup";
constexpr size_t kBatch = 100;
constexpr auto kBatchPause = std::chrono::milliseconds(100);
constexpr char kFaceKind[] = "face";

}  // namespace

std::shared_ptr<FaceFeatureMigrationService> FaceFeatureMigrationService::New(
    model::bo::face_bo::FaceSDKStatusProvider* kits, std::shared_ptr<event::pub::EventPub> eventPub,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, Options options) {
  auto s = std::make_shared<FaceFeatureMigrationService>(token{}, kits, std::move(eventPub), std::move(localConfigs),
                                                         std::move(options));
  // Arming waits until the shared pointer exists: inside the constructor weak_from_this would give
  // an empty pointer, and the start-up run would find nothing to lock.
  s->arm();
  return s;
}

FaceFeatureMigrationService::FaceFeatureMigrationService(token, model::bo::face_bo::FaceSDKStatusProvider* kits,
                                                         std::shared_ptr<event::pub::EventPub> eventPub,
                                                         std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                                         Options options)
    : l_(lib::log::NewForSubModule("face_feature_migration")),
      kits_(kits),
      localConfigs_(std::move(localConfigs)),
      eventPub_(std::move(eventPub)),
      options_(std::move(options)) {
  // The order matters: pauses falls back to the sleeper, which has to be filled in first. After
  // these lines sleeper, pauses and executor are non-null, and later code dereferences pauses and
  // executor without a check.
  if (!options_.sleeper) options_.sleeper = lib::RealSleeper();
  if (!options_.pauses) options_.pauses = options_.sleeper;
  if (!options_.executor) options_.executor = &lib::utils::DefaultExecutor();
  std::tie(life_, endLife_) = lib::Context::Background().WithCancel();
  followUps_ = std::make_unique<lib::utils::Executor>(lib::utils::Executor::Options{"face_regen_follow", 2, 4096});
  throttle_ = std::make_unique<lib::utils::CallThrottle>("face_regen_throttle", kFeatureMigrationPeriod,
                                                         [this] { throttledJob(); }, options_.clock);
}

FaceFeatureMigrationService::~FaceFeatureMigrationService() { Stop(); }

void FaceFeatureMigrationService::Stop() {
  // Cancelled before runMu_ is taken, so a start-up run that holds the mutex sees its context end
  // instead of keeping this call waiting for a full scan.
  endLife_();
  {
    // Taking the mutex waits for a start-up run in progress; one that gets it afterwards reads
    // stopped_ and does nothing.
    std::lock_guard<std::mutex> l(runMu_);
    stopped_ = true;
  }
  if (startupTimer_) startupTimer_->Stop();
  if (cron_) cron_->Stop();
  if (throttle_) throttle_->Stop();
  std::unique_lock<std::mutex> l(guardMu_);
  guardStopped_ = true;
  // The wait releases guardMu_ while it sleeps, so guarded runs can still lower the count;
  // guardStopped_ is set under the same mutex before the count is looked at.
  guardCv_.wait(l, [&] { return guarded_ == 0; });
}

void FaceFeatureMigrationService::arm() {
  if (options_.timers) {
    // The timer's run holds the component while it works; a component gone
    // before the delay ran out is not revived.
    std::weak_ptr<FaceFeatureMigrationService> weak = weak_from_this();
    startupTimer_ = options_.timers->AfterFunc("face_detect", kStartupDetectionDelay, [weak] {
      // self is declared before the lock so that it is destroyed after it. If it is the last
      // owner, the destructor runs here and its Stop locks runMu_ again, which must be free by
      // then.
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> l(self->runMu_);
      if (!self->stopped_) self->runStartupDetection(self->life_);
    });
  }
  cron_ = std::make_unique<lib::cron::Cron>(lib::cron::Options{options_.clock, options_.sleeper, nullptr, options_.zone});
  // The job captures a bare this, unlike the timer's weak pointer, so it relies on Stop, which the
  // destructor also calls, to end the scheduler before the members go.
  auto added = cron_->AddFunc(kDailyDetectionSpec, [this](const lib::Context& ctx) { runDailyDetection(ctx); });
  if (!added) {
    l_->Warnf("failed to schedule the daily face feature detection: %v", added.error());
    return;
  }
  cron_->Start();
  l_->Infof("Scheduled face feature detection to run daily at 2:00 AM (fallback)");
}

// Missing configs or a failed read count as "not set", so detection carries on when the flag can't
// be determined.
bool FaceFeatureMigrationService::isVyrneMode(const lib::Context& ctx) {
  if (!localConfigs_) return false;
  auto v = localConfigs_->GetDefBool(ctx, kVyrneSetup, false);
  if (v.err) {
    l_->Warnf("failed to get vyrne setup: %v", v.err);
    return false;
  }
  return v.value;
}

void FaceFeatureMigrationService::runStartupDetection(const lib::Context& ctx) {
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: face feature migration and detection are disabled");
    return;
  }
  l_->Infof("Running initial full detection on startup");
  // The detection has already stored and announced its result; the returned users serve only the
  // log line here.
  auto users = DetectUsersWithMissingFaceFeatures(ctx);
  if (!users) {
    l_->Warnf("Initial face feature detection failed: %v", users.error());
    return;
  }
  l_->Infof("Initial detection completed: found %d users with missing features", users->size());
}

void FaceFeatureMigrationService::runDailyDetection(const lib::Context& ctx) {
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: face feature migration and detection are disabled");
    return;
  }
  l_->Infof("Running scheduled full face feature detection (fallback)");
  auto users = DetectUsersWithMissingFaceFeatures(ctx);
  if (!users) {
    l_->Warnf("Scheduled face feature detection failed: %v", users.error());
    return;
  }
  // Stored once more: a detection that found no usable kit or no face left
  // the list as it was; it is emptied now, and the count change announced.
  size_t before;
  {
    // Read after the detection. If that stored its result, before and after are normally equal and
    // nothing more is announced; if it returned early with an empty result while 5 users were
    // listed, the step from 5 to 0 is announced below.
    std::shared_lock<std::shared_mutex> lock(usersWithMissingFeaturesMutex_);
    before = usersWithMissingFeatures_.size();
  }
  // Taken before the move on the next line, which leaves the vector's content unspecified.
  const size_t after = users->size();
  updateUsersWithMissingFeatures(std::move(*users));
  checkAndPublishCountChange(before, after);
}

lib::Result<std::vector<std::string>> FaceFeatureMigrationService::DetectUsersWithMissingFaceFeatures(
    const lib::Context& ctx) {
  if (isVyrneMode(ctx)) {
    l_->Infof("VYRNE mode: skipping face feature detection");
    return std::vector<std::string>{};
  }
  bool idle = false;
  // Only one caller can turn the flag from false to true, so two scans never overlap. A caller
  // that loses gets the current list rather than waiting.
  if (!detectRunning_.compare_exchange_strong(idle, true)) {
    l_->Infof("Face feature detection is already running, skipping");
    return GetUsersWithMissingFeatures(ctx);
  }
  // Lowers the flag on every way out, including the early returns and an exception; a flag left up
  // would make all later detections skip.
  struct clear {
    std::atomic<bool>& flag;
    ~clear() { flag = false; }
  } done{detectRunning_};

  const bool me = kits_->ShouldEnableFacemeSDK(ctx);
  const bool inHouse = kits_->ShouldEnableInHouseSDK(ctx);
  if (!me && !inHouse) {
    l_->Infof("No face SDKs are activated, returning empty result");
    return std::vector<std::string>{};
  }
  l_->Infof("SDK status - Faceme: %v, InHouse: %v", me, inHouse);
  // The count has to be read before the list is replaced, or there would be no old value to
  // compare with.
  const int64_t oldCount = GetMissingFaceFeaturesCount(ctx);

  auto& ua = options_.q.UserAsset;
  // Just the two columns the join needs are fetched; the other fields of these rows are not to be
  // relied on.
  auto assets = ua.WithContext(ctx).Where(ua.Type.Eq(kFaceKind)).Select({ua.UserID, ua.AssetId}).Find();
  if (!assets) {
    l_->Warnf("Failed to query face assets: %v", assets.error());
    return lib::Fail(assets.error());
  }
  if (assets->empty()) {
    l_->Infof("No face assets found");
    return std::vector<std::string>{};
  }
  l_->Infof("Found %d face assets to check", assets->size());

  auto users = detectUsersWithMissingFeaturesFromRadidi(ctx, *assets, me, inHouse);
  l_->Infof("Detection completed: found %d users with missing features", users.size());
  // Passed as a copy because the same users are also returned to the caller.
  updateUsersWithMissingFeatures(users);
  checkAndPublishCountChange(static_cast<size_t>(oldCount), users.size());
  return users;
}

std::vector<std::string> FaceFeatureMigrationService::detectUsersWithMissingFeaturesFromRadidi(
    const lib::Context& ctx, const std::vector<data::model::UserAsset>& assets, bool me, bool inHouse) {
  // A later row of the same face replaces an earlier one; the ids keep the
  // order they were first read in.
  std::unordered_map<std::string, std::string> userOf;
  std::vector<std::string> ids;
  for (const auto& a : assets) {
    // The flag is true only for a new key. Rows (f1, u1), (f2, u2), (f1, u3) leave f1 mapped to u3
    // and ids as f1, f2, so each face is queried once.
    auto [it, fresh] = userOf.insert_or_assign(a.AssetId, a.UserID);
    if (fresh) ids.push_back(a.AssetId);
  }
  std::vector<std::string> users;
  auto& f = options_.q.UserAssetFace;
  // Keeps each IN list to at most kBatch ids: 250 ids give the ranges 0-99, 100-199 and 200-249.
  // An id without a face record returns no row and so adds no user.
  for (size_t first = 0; first < ids.size(); first += kBatch) {
    std::vector<std::string> batch(ids.begin() + first, ids.begin() + std::min(ids.size(), first + kBatch));
    auto faces = f.WithContext(ctx).Where(f.UniqueID.In(batch)).Find();
    if (!faces) {
      l_->Warnf("Failed to query user asset faces batch (offset=%d): %v", first, faces.error());
      // A failed batch adds no users and skips the pause; the remaining batches are still read.
      continue;
    }
    l_->Debugf("Processing batch %d-%d of %d", first + 1, first + faces->size(), ids.size());
    for (const auto& face : *faces) {
      auto it = userOf.find(face.UniqueID);
      if (it == userOf.end()) {
        l_->Warnf("User ID not found for asset ID: %s", face.UniqueID);
        continue;
      }
      auto feature = face.DecodeFeture();
      if (!feature) {
        l_->Warnf("Failed to decode face feature for asset %s: %v", face.UniqueID, feature.error());
        continue;
      }
      // A feature matters only if its kit is enabled: with me true and inHouse false, an empty
      // FeatureInHouse alone does not list the user.
      if ((me && feature->FeatureMe.empty()) || (inHouse && feature->FeatureInHouse.empty()))
        users.push_back(it->second);
    }
    // Pauses only when another batch follows: with 200 ids there is one pause after the first
    // batch, and none after the second because 200 < 200 is false.
    if (first + kBatch < ids.size()) options_.pauses->Sleep(ctx, kBatchPause);
  }
  // A user with several incomplete faces was pushed once for each; without this the list's length
  // would count faces rather than users.
  return pkg::helper::StringsDistinct(users);
}

// Applies the full scan's rule to one user. With no enabled kit, or no asset or face record
// obtained, the user leaves the list.
lib::Error FaceFeatureMigrationService::CheckAndUpdateUserFeatureStatus(const lib::Context& ctx,
                                                                        const std::string& userId) {
  if (isVyrneMode(ctx)) return {};
  const bool me = kits_->ShouldEnableFacemeSDK(ctx);
  const bool inHouse = kits_->ShouldEnableInHouseSDK(ctx);
  if (!me && !inHouse) {
    removeUserFromCache(userId);
    return {};
  }
  auto& ua = options_.q.UserAsset;
  auto asset = ua.WithContext(ctx).Where(ua.Type.Eq(kFaceKind), ua.UserID.Eq(userId)).First();
  if (!asset) {
    removeUserFromCache(userId);
    return {};
  }
  auto& f = options_.q.UserAssetFace;
  auto face = f.WithContext(ctx).Where(f.UniqueID.Eq(asset->AssetId)).First();
  if (!face) {
    removeUserFromCache(userId);
    return {};
  }
  auto feature = face->DecodeFeture();
  if (!feature) {
    l_->Warnf("Failed to decode face feature for user %s: %v", userId, feature.error());
    // An unreadable record says nothing about which features exist, so the user's entry stays as
    // it was.
    return {};
  }
  if ((me && feature->FeatureMe.empty()) || (inHouse && feature->FeatureInHouse.empty()))
    addUserToCache(userId);
  else
    removeUserFromCache(userId);
  return {};
}

std::vector<std::string> FaceFeatureMigrationService::GetUsersWithMissingFeatures(const lib::Context& ctx) {
  if (!kits_->ShouldEnableFacemeSDK(ctx) && !kits_->ShouldEnableInHouseSDK(ctx)) return {};
  std::shared_lock<std::shared_mutex> lock(usersWithMissingFeaturesMutex_);
  // The copy is made while the shared lock is still held, so callers can use it without locking.
  return usersWithMissingFeatures_;
}

int64_t FaceFeatureMigrationService::GetMissingFaceFeaturesCount(const lib::Context& ctx) {
  if (isVyrneMode(ctx)) return 0;
  if (!kits_->ShouldEnableFacemeSDK(ctx) && !kits_->ShouldEnableInHouseSDK(ctx)) return 0;
  std::shared_lock<std::shared_mutex> lock(usersWithMissingFeaturesMutex_);
  return static_cast<int64_t>(usersWithMissingFeatures_.size());
}

// Only stores the list. Announcing is left to the caller, which knows the earlier count.
void FaceFeatureMigrationService::updateUsersWithMissingFeatures(std::vector<std::string> users) {
  size_t n = users.size();
  {
    std::unique_lock<std::shared_mutex> lock(usersWithMissingFeaturesMutex_);
    usersWithMissingFeatures_ = std::move(users);
  }
  l_->Infof("Updated cached users with missing features: %d users", n);
}

void FaceFeatureMigrationService::addUserToCache(const std::string& userId) {
  size_t before, after;
  {
    std::unique_lock<std::shared_mutex> lock(usersWithMissingFeaturesMutex_);
    auto& list = usersWithMissingFeatures_;
    // Keeps a user from being listed twice, which would distort the count and leave an entry
    // behind after a removal, since that takes out one match.
    if (std::find(list.begin(), list.end(), userId) != list.end()) return;
    // Both sizes are taken under the same lock as the change, so when several threads add at once
    // only the call that went from 0 to 1 reports that step.
    before = list.size();
    list.push_back(userId);
    after = list.size();
  }
  l_->Infof("Added user %s to missing features cache", userId);
  checkAndPublishCountChange(before, after);
}

void FaceFeatureMigrationService::removeUserFromCache(const std::string& userId) {
  size_t before, after;
  {
    std::unique_lock<std::shared_mutex> lock(usersWithMissingFeaturesMutex_);
    auto& list = usersWithMissingFeatures_;
    // The last entry fills the gap instead of shifting the rest, so order is not kept: removing a
    // from a, b, c leaves c, b.
    auto it = std::find(list.begin(), list.end(), userId);
    if (it == list.end()) return;
    before = list.size();
    *it = std::move(list.back());
    list.pop_back();
    after = list.size();
  }
  l_->Infof("Removed user %s from missing features cache", userId);
  checkAndPublishCountChange(before, after);
}

void FaceFeatureMigrationService::checkAndPublishCountChange(size_t oldCount, size_t newCount) {
  // Only crossings of zero pass: 0 to 3 and 3 to 0 are announced, while 3 to 5 and 0 to 0 are not.
  if (!((oldCount == 0 && newCount > 0) || (oldCount > 0 && newCount == 0))) return;
  if (!eventPub_) return;
  // The task owns its own reference to the publisher and a copy of the count, and never touches
  // this, so it can still run after the component is gone.
  auto pub = eventPub_;
  const auto count = static_cast<int64_t>(newCount);
  const bool queued = options_.executor->Submit([pub, count] {
    model::bo::event_bo::FaceFeatureMissingCountChangedEvent e{count};
    lib::IgnoreError(pub->Pub(lib::Context::Background(), event::models::kTopicFaceFeatureMissingCountChanged, e),
                     "the publisher logs its failures");
  });
  // A refused task is not retried; the list itself is already updated and stays so.
  if (!queued) {
    l_->Warnf("face feature missing count changed event dropped: oldCount=%d, newCount=%d", oldCount, newCount);
    return;
  }
  // Reached once the task is queued; the publishing itself happens on the executor.
  l_->Infof("Published face feature missing count changed event: oldCount=%d, newCount=%d", oldCount, newCount);
}

}  // namespace service::face_service
