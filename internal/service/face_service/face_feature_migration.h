// The users whose face lacks a feature that a usable face kit needs, kept in
// memory: rebuilt by full detections (180 s after start, daily at 02:00) and
// corrected one user at a time; every change of their number between zero
// and non-zero is announced. Dormant while the Vyrne setup flag is set.
#pragma once

#include <atomic>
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
  };

  // kits must outlive the component (the face service owns both). Arms the
  // start-up detection and starts the daily one.
  static std::shared_ptr<FaceFeatureMigrationService> New(model::bo::face_bo::FaceSDKStatusProvider* kits,
                                                          std::shared_ptr<event::pub::EventPub> eventPub,
                                                          std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                                          Options options);
  // Stops the timer and the scheduler.
  ~FaceFeatureMigrationService();
  void Stop();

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
};
using FaceFeatureMigrationServicePtr = std::shared_ptr<FaceFeatureMigrationService>;

}  // namespace service::face_service
