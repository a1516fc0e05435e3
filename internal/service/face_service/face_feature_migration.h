// The users whose face lacks a feature that a usable face kit needs, kept in
// memory: rebuilt by full detections (180 s after start, daily at 02:00) and
// corrected one user at a time; every change of their number between zero
// and non-zero is announced. Dormant while the Vyrne setup flag is set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/data/query/gen.h"
#include "internal/model/bo/face_bo/face_sdk_status.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/cron/cron.h"
#include "lib/log/logger.h"
#include "lib/result.h"
#include "lib/timezone/timezone.h"
#include "lib/utils/throttle.h"
#include "lib/utils/timer.h"

namespace data::cfgs {
class LocalConfigs;
}
namespace event::pub {
class EventPub;
}
namespace lib::utils {
class Executor;
}

namespace service::face_service {

class FaceService;

// Which faces a regeneration run walks.
struct FeaturesFilter {
  std::function<bool(const data::model::UserAssetFace&)> Filter;
  bool IsBatchMigration = false;  // only written into the run's first line
};
// Every face.
FeaturesFilter BatchMigrationFilter();
// The faces whose feature record decodes and holds a feature_error.
FeaturesFilter ErrorPhotoFilter();

// The throttled run's period, and the start-up run's delay.
inline constexpr std::chrono::hours kFeatureMigrationPeriod{24};
inline constexpr std::chrono::minutes kStartupRegenerationDelay{5};
// A face this young may still wait for its assignment row; the cleanup leaves it.
inline constexpr std::chrono::hours kUnusedFaceGrace{24};

// The start-up detection's delay.
inline constexpr std::chrono::seconds kStartupDetectionDelay{180};
// The daily detection.
inline constexpr char kDailyDetectionSpec[] = "0 0 2 * * *";

class FaceFeatureMigrationService : public std::enable_shared_from_this<FaceFeatureMigrationService> {
 public:
  struct Options {
    data::query::Query q;
    lib::ClockPtr clock;      // the scheduler's; null: the system clock
    lib::SleeperPtr sleeper;  // the scheduler's waits; null: real
    lib::SleeperPtr pauses;   // the pauses between batches; null: sleeper
    std::shared_ptr<lib::utils::Timers> timers;  // the start-up detection; null: not armed
    lib::utils::Executor* executor = nullptr;    // count events; null: the default executor
    lib::timezone::ZonePtr zone;                 // the daily detection's; null: the process's
    // Regeneration and cleanup reach the faces through it; it must outlive
    // the component. Null: both do nothing.
    FaceService* faces = nullptr;
  };

  // kits must outlive the component (the face service owns both). Arms the
  // start-up detection and starts the daily one.
  static std::shared_ptr<FaceFeatureMigrationService> New(model::bo::face_bo::FaceSDKStatusProvider* kits,
                                                          std::shared_ptr<event::pub::EventPub> eventPub,
                                                          std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                                          Options options);
  // Stops the timer, the throttle and the scheduler; waits for guarded runs.
  ~FaceFeatureMigrationService();
  void Stop();

  // Regeneration of missing features. The throttled trigger never fails.
  lib::Error MigrateMissingFaceFeatures(const lib::Context& ctx);
  // On the caller's thread; only the first query's error is returned.
  lib::Error MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context& ctx, const FeaturesFilter& filter,
                                                       bool detectAfter);
  // Soft-deletes faces no live assignment row names, with their photos.
  lib::Error DeleteUnusedFaceFeatures(const lib::Context& ctx);
  // Runs fn with the component's life context on a guarded thread; Stop
  // cancels that context and waits for fn. Nothing runs after Stop.
  void launchGuarded(std::string name, std::function<void(const lib::Context&)> fn);
  // For tests: waits for the throttle's job, guarded runs and the threads a run started.
  void WaitIdle();

  // A full detection; replaces the list. Only the assignment read's error is
  // returned. A second one while one runs answers a copy of the list at once.
  lib::Result<std::vector<std::string>> DetectUsersWithMissingFaceFeatures(const lib::Context& ctx);
  // Re-checks the user's first face; never fails.
  lib::Error CheckAndUpdateUserFeatureStatus(const lib::Context& ctx, const std::string& userId);
  // A copy of the list; empty when no kit is usable.
  std::vector<std::string> GetUsersWithMissingFeatures(const lib::Context& ctx);
  // The list's length; 0 while dormant or when no kit is usable.
  int64_t GetMissingFaceFeaturesCount(const lib::Context& ctx);
  // For regeneration runs: the user's face is complete now.
  void removeUserFromCache(const std::string& userId);

  // The runs the timer and the scheduler make.
  void runStartupDetection(const lib::Context& ctx);
  void runDailyDetection(const lib::Context& ctx);

 private:
  struct token {};

 public:
  FaceFeatureMigrationService(token, model::bo::face_bo::FaceSDKStatusProvider* kits,
                              std::shared_ptr<event::pub::EventPub> eventPub,
                              std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, Options options);

 private:
  bool isVyrneMode(const lib::Context& ctx);
  std::vector<std::string> detectUsersWithMissingFeaturesFromRadidi(const lib::Context& ctx,
                                                                    const std::vector<data::model::UserAsset>& assets,
                                                                    bool me, bool inHouse);
  void updateUsersWithMissingFeatures(std::vector<std::string> users);
  void addUserToCache(const std::string& userId);
  void checkAndPublishCountChange(size_t oldCount, size_t newCount);
  void arm();
  lib::Error doMigrateMissingFaceFeatures(const lib::Context& ctx, const FeaturesFilter& filter);
  lib::Error processUserAssetFaceForMissingFeatures(const lib::Context& ctx, bool me, bool inHouse,
                                                    data::model::UserAssetFace face);
  void handleRegenerateResult(const lib::Context& ctx, const data::model::UserAssetFace& face,
                              const std::string& userId, const lib::Error& failure, bool ignoreNotifyPush);
  void clearFaceImageAndError(const lib::Context& ctx, const data::model::UserAssetFace& face);
  void throttledJob();
  void followUp(std::function<void()> fn);

  lib::log::LoggerPtr l_;
  model::bo::face_bo::FaceSDKStatusProvider* kits_;
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
  std::shared_ptr<event::pub::EventPub> eventPub_;
  Options options_;
  std::atomic<bool> detectRunning_{false};
  std::unique_ptr<lib::cron::Cron> cron_;
  lib::utils::TimerPtr startupTimer_;
  lib::Context life_;
  lib::CancelFunc endLife_;
  // Held by the start-up run, so that Stop returns only after it (cancelled) ended.
  std::mutex runMu_;
  bool stopped_ = false;

  std::shared_mutex usersWithMissingFeaturesMutex_;
  std::vector<std::string> usersWithMissingFeatures_;

  std::atomic<bool> running_{false};
  std::mutex guardMu_;
  std::condition_variable guardCv_;
  int guarded_ = 0;
  bool guardStopped_ = false;
  // The per-face list removals and the detection after a run.
  std::unique_ptr<lib::utils::Executor> followUps_;
  // Last: its worker, which runs into everything above, is joined first.
  std::unique_ptr<lib::utils::CallThrottle> throttle_;
};
using FaceFeatureMigrationServicePtr = std::shared_ptr<FaceFeatureMigrationService>;

}  // namespace service::face_service
