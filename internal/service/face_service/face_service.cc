/*
 * Builds the face service and carries its kit switches, its image store clean-up and its entry
 * points for feature regeneration. The constructor creates the migration component, which does the
 * regeneration work and calls back into this object through a raw pointer, so the destructor has
 * to stop it first. Regeneration starts in three ways: from a timer after the start, from a
 * settings report that makes a kit usable, or from a direct call. The first two run in the
 * background and only log a failure, while a direct call hands the error to its caller.
 */
#include "internal/service/face_service/face_service_impl.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/host_service/host_service.h"
#include "lib/timezone/timezone.h"
#include "wrapper/prop/prop.h"

namespace service::face_service {

namespace bo = model::bo::face_bo;

namespace {

// The clock and sleeper are passed on even when null; the system clock chosen for clock_ in the
// constructor does not reach the cache from here.
lib::cache::Options SessionCacheOptions(const FaceServiceOptions& o) {
  lib::cache::Options c;
  c.defaultLife = kFaceRegisterSessionLife;
  c.sweepEvery = kFaceRegisterSessionSweep;
  c.clock = o.clock;
  c.sleeper = o.sleeper;
  c.name = "face_sessions";
  return c;
}

// The zone of the daily detection: the given one, else the console's, else the process's.
lib::timezone::ZonePtr DetectionZone(const FaceServiceOptions& o, const lib::log::LoggerPtr& l) {
  if (o.zone) return o.zone;
  if (!o.host) return lib::timezone::Local();
  // This runs inside the constructor, where there is no request context to pass on. A failed
  // lookup costs only a warning and the local zone, so the service still starts.
  auto name = o.host->GetTimezone(lib::Context::Background());
  if (!name) {
    l->Warnf("failed to get the console's time zone: %v", name.error());
    return lib::timezone::Local();
  }
  return lib::timezone::LoadOrLocal(*name);
}

}  // namespace

FaceServiceImpl::FaceServiceImpl(Deps d, FaceServiceOptions o)
    : l_(lib::log::NewForSubModule("face_service")),
      facemeSdk_(std::move(d.facemeSdk)),
      faceStore_(std::move(d.faceStore)),
      userService_(std::move(d.userService)),
      vyrneReportAPI_(std::move(d.vyrneReportAPI)),
      isBrellinMode_(o.brellin ? *o.brellin : wrapper::prop::IsServeBrellin()),
      eventPub_(std::move(d.eventPub)),
      localConfigs_(std::move(d.localConfigs)),
      accessAPI_(std::move(d.accessAPI)),
      faceRegisterSessions_(SessionCacheOptions(o)),
      personValidator_(std::move(d.personValidator)),
      q_(o.q ? *o.q : data::query::Q),
      clock_(o.clock ? o.clock : lib::SystemClock()),
      timers_(o.timers ? o.timers : lib::utils::NewTimers()),
      compressor_(std::make_unique<lib::utils::Executor>(lib::utils::Executor::Options{"face_compress", 1, 256})),
      background_(std::make_unique<lib::utils::Executor>(lib::utils::Executor::Options{"face_status", 2, 1024})) {
  // The component gets the options as they were given, nulls included, not the defaults chosen
  // above. With o.timers null, for example, timers_ holds newly made timers while m.timers stays
  // null.
  FaceFeatureMigrationService::Options m;
  m.q = q_;
  m.clock = o.clock;
  m.sleeper = o.sleeper;
  m.timers = o.timers;
  m.executor = o.executor;
  m.zone = DetectionZone(o, l_);
  // A raw pointer, because no shared_ptr owns this object yet during construction. It holds only
  // as long as the destructor stops the component before the members go.
  m.faces = this;
  m.pauses = o.pauses;
  featureMigrationService_ = FaceFeatureMigrationService::New(this, eventPub_, localConfigs_, std::move(m));
  // Faces whose features were deferred get their retry a while after the start.
  if (!isBrellinMode_ && accessAPI_) {
    // The timer holds the component weakly, so a pending start-up retry does not keep it alive,
    // and it does nothing if the component is gone when it fires. Once launched, the run holds a
    // strong reference until it ends.
    std::weak_ptr<FaceFeatureMigrationService> weak = featureMigrationService_;
    startupRegeneration_ = timers_->AfterFunc("face_regenerate", kStartupRegenerationDelay, [weak] {
      if (auto m = weak.lock())
        m->launchGuarded("face_regenerate", [m](const lib::Context& ctx) {
          lib::IgnoreError(m->MigrateMissingFaceFeaturesWithoutThrottle(ctx, ErrorPhotoFilter(), false),
                           "the run logs its failure");
        });
    });
  }
}

FaceServiceImpl::~FaceServiceImpl() {
  // Runs into this service end first; then queued compressions and status checks run.
  if (startupRegeneration_) startupRegeneration_->Stop();
  // Has to precede the two resets below: a run still in progress may call into this service, and
  // so needs the executors.
  if (featureMigrationService_) featureMigrationService_->Stop();
  // Reset here rather than left to member destruction, so that queued work finds the other members
  // still alive.
  compressor_.reset();
  background_.reset();
}

FaceServicePtr NewFaceService(std::shared_ptr<FacemeSdk> facemeSdk, FaceStorePtr faceStore,
                              std::shared_ptr<user_service::UserService> userService,
                              std::shared_ptr<event::pub::EventPub> eventPub,
                              std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                              std::shared_ptr<access_service::api::AccessAPI> accessAPI,
                              std::shared_ptr<brellin_service::api::VyrneReportAPI> vyrneReportAPI,
                              std::shared_ptr<validation_service::PersonValidator> personValidator,
                              FaceServiceOptions options) {
  // Deps is filled by position, and its order differs from the parameters: vyrneReportAPI is the
  // seventh parameter but the fourth member. A new dependency must be placed by the order of Deps.
  FaceServiceImpl::Deps d{std::move(facemeSdk),    std::move(faceStore),    std::move(userService),
                          std::move(vyrneReportAPI), std::move(eventPub),    std::move(localConfigs),
                          std::move(accessAPI),      std::move(personValidator)};
  return std::make_shared<FaceServiceImpl>(std::move(d), std::move(options));
}

// Only a stored 1 means usable. A 0 from a report and the value held before the first report both
// answer false.
bool FaceServiceImpl::ShouldEnableFacemeSDK(const lib::Context&) { return canEnableFacemeSdk_.load() == 1; }
bool FaceServiceImpl::ShouldEnableInHouseSDK(const lib::Context&) { return canEnableInhouseSdk_.load() == 1; }

lib::Error FaceServiceImpl::ReportFaceSettings(const lib::Context&, const spec::models::FaceSettings* settings) {
  // Refused before either switch is touched, so a null report leaves the earlier state in force.
  if (!settings) return lib::NewError("settings cannot be nil");
  const bool me = settings->SupportFacemeSdkDevicesEnabledCount > 0;
  const bool inHouse = settings->SupportInhouseSdkDevicesEnabledCount > 0;
  // exchange stores the new state and yields the old one in a single step, so of two simultaneous
  // reports only one can see a given change from 0 to 1. Enabled counts of 0, then 2, then 3 start
  // one run, at the 2: the third report finds a 1 already stored.
  const int prevMe = canEnableFacemeSdk_.exchange(me ? 1 : 0);
  const int prevInHouse = canEnableInhouseSdk_.exchange(inHouse ? 1 : 0);
  l_->Infof("Face settings reported - FaceMe SDK: enabled_count=%d (can_enable=%v), InHouse SDK: enabled_count=%d "
            "(can_enable=%v)",
            settings->SupportFacemeSdkDevicesEnabledCount, me, settings->SupportInhouseSdkDevicesEnabledCount, inHouse);
  // Only a kit that an earlier report gave as unusable counts; the first
  // report after a start never does.
  const bool meJust = prevMe == 0 && me;
  const bool inHouseJust = prevInHouse == 0 && inHouse;
  // A kit that becomes unusable, or stays as it was, needs no new features, so the report ends
  // here.
  if (!meJust && !inHouseJust) return {};
  const char* reason = meJust && inHouseJust ? "FaceMe SDK and InHouse SDK enabled"
                       : meJust             ? "FaceMe SDK enabled"
                                            : "InHouse SDK enabled";
  l_->Infof("SDK enablement changed, triggering face feature migration: %s", reason);
  // The report answers at once: the run walks every face, one engine call each.
  featureMigrationService_->launchGuarded(
      "face_regenerate", [m = featureMigrationService_, l = l_, why = std::string(reason)](const lib::Context& ctx) {
        // The ctx here is the run's own, so the run is not tied to the request that reported. That
        // request has its answer by now, which leaves the log as the only place for a failure.
        if (auto err = m->MigrateMissingFaceFeaturesWithoutThrottle(ctx, BatchMigrationFilter(), true)) {
          l->Warnf("Failed to trigger face feature migration: %v", err);
          return;
        }
        l->Infof("Face feature migration triggered successfully: %s", why);
      });
  return {};
}

lib::Error FaceServiceImpl::CleanupAllFaceFiles(const lib::Context& ctx) {
  l_->Infof("Cleaning up all face files");
  // Only the image store is emptied; no face row is changed here. faceStore_ is used unchecked, so
  // the service must have been built with a store.
  if (auto err = faceStore_->CleanupAllFaceFiles(ctx)) {
    l_->Warnf("Failed to cleanup face files: %v", err);
    return err;
  }
  l_->Infof("Successfully cleaned up all face files");
  return {};
}

bool FaceServiceImpl::SupportFaceUnlock() {
  // The architecture only fills in the log line: the answer is false on every branch. call_once
  // keeps the warning to one per service object, and concurrent first callers wait until the
  // answer is set.
  std::call_once(supportFaceUnlockOnce_, [this] {
#if defined(__x86_64__)
    const char* arch = "amd64";
#elif defined(__aarch64__)
    const char* arch = "arm64";
#elif defined(__arm__)
    const char* arch = "arm";
#else
    const char* arch = "unknown";
#endif
    l_->Warnf("face unlock is not supported on %s %s", "linux", arch);
    supportFaceUnlock_ = false;
  });
  return supportFaceUnlock_;
}

FaceStorePtr FaceServiceImpl::GetFaceStore() { return faceStore_; }

int64_t FaceServiceImpl::GetMissingFaceFeaturesCount(const lib::Context& ctx) {
  return featureMigrationService_->GetMissingFaceFeaturesCount(ctx);
}

std::vector<std::string> FaceServiceImpl::GetUsersWithMissingFeatures(const lib::Context& ctx) {
  return featureMigrationService_->GetUsersWithMissingFeatures(ctx);
}

// Provisioning and regeneration.

lib::Error FaceServiceImpl::DeleteUnusedFaceFeatures(const lib::Context& ctx) {
  return featureMigrationService_->DeleteUnusedFaceFeatures(ctx);
}
// The only entry point here that uses the component's throttled run; the two below bypass the
// throttle.
lib::Error FaceServiceImpl::MigrateMissingFaceFeatures(const lib::Context& ctx) {
  return featureMigrationService_->MigrateMissingFaceFeatures(ctx);
}
lib::Error FaceServiceImpl::MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context& ctx) {
  return featureMigrationService_->MigrateMissingFaceFeaturesWithoutThrottle(ctx, BatchMigrationFilter(), true);
}
lib::Error FaceServiceImpl::TriggerFeatureMigration(const lib::Context& ctx, bool onlyErrorPhotos, bool refreshCache) {
  // Passing false and true makes the same run as MigrateMissingFaceFeaturesWithoutThrottle, apart
  // from this log line. With onlyErrorPhotos set, the filter is the one the start-up retry uses.
  l_->Infof("TriggerFeatureMigration called with onlyErrorPhotos=%v, refreshCache=%v", onlyErrorPhotos, refreshCache);
  return featureMigrationService_->MigrateMissingFaceFeaturesWithoutThrottle(
      ctx, onlyErrorPhotos ? ErrorPhotoFilter() : BatchMigrationFilter(), refreshCache);
}

}  // namespace service::face_service
