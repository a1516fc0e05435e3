/*
 * Turns user-directory and platform events into calls on the credential services.
 * ProvideEventHandlers wraps member functions as topic handlers that decode the payload, skip a
 * null one, check the id of a deletion and then delegate; the service's error goes back to the
 * caller. OnAccessStart and OnBackupRestore are called directly with the raw message and publish
 * follow-up events. A completed restore item may also lead to scheduleCleanup, which starts one
 * delayed cleanup and guards it with cleanupPending_, the one piece of state that changes after
 * construction. Handlers hold the controller by shared pointer, the timer by weak pointer, so the
 * object has to be created through NewAccessController.
 */
#include "internal/controller/event/access_controller.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/build/build.h"
#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/model/bo/message_box_bo/message_box_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/model/bo/user_radidi_bo/migration_trigger.h"
#include "internal/model/co/user_co/user_co.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/keyvane_service/keyvane_service.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/pin_code_service/pin_code_service.h"
#include "internal/service/user_radidi_service/user_radidi_service.h"
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/timer.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace controller::event {

namespace {

namespace models = ::event::models;
namespace keys = wrapper::prop::keys;
using model::bo::tovel_bo::User;
using UserList = std::vector<model::co::user_co::User>;

// Wait between a completed restore item and the cleanup of user resources when debug logging is
// off.
constexpr std::chrono::minutes kCleanupDelay{30};
// Replaces the 30 minutes when kLogDebug is set, so the cleanup can be watched within a minute.
constexpr std::chrono::seconds kCleanupDelayDebug{60};

// Inherits enable_shared_from_this because both the topic handlers and the timer callback outlive
// the call that creates them and need their own reference to the controller.
class AccessControllerImpl final : public AccessController, public std::enable_shared_from_this<AccessControllerImpl> {
 public:
  // Takes over the services as they are, without a null check, and fills the gaps in the options.
  // A null options_.props stays null on purpose: props() resolves it at each use.
  AccessControllerImpl(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                       std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
                       std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidiService,
                       std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
                       std::shared_ptr<service::pin_code_service::PinCodeService> pinCodeService,
                       std::shared_ptr<::event::pub::EventPub> eventPub,
                       std::shared_ptr<service::user_resource_cleanup_service::UserResourceCleanupService> cleanup,
                       AccessControllerOptions options)
      : l(lib::log::NewForSubModule("controller/event/access")),
        nfcService(std::move(nfcService)),
        fingerprintService(std::move(fingerprintService)),
        userRadidiService(std::move(userRadidiService)),
        keyvaneService(std::move(keyvaneService)),
        pinCodeService(std::move(pinCodeService)),
        eventPub(std::move(eventPub)),
        userResourceCleanupService(std::move(cleanup)),
        options_(std::move(options)) {
    // From here on clock, restoreStart and timers are non-empty, so the handlers call them without
    // checking.
    if (!options_.clock) options_.clock = lib::SystemClock();
    if (!options_.restoreStart) options_.restoreStart = [] { return build::RestoreStart(); };
    if (!options_.timers) options_.timers = lib::utils::NewTimers();
  }

  // Builds a fresh list on each call. Every closure captures self, so the controller lives at
  // least as long as any handler made here. shared_from_this throws std::bad_weak_ptr if no
  // shared_ptr owns the object.
  std::vector<models::TopicHandler> ProvideEventHandlers() override {
    auto self = shared_from_this();
    // A null payload carries no user: nothing to do.
    auto user = [self](lib::Error (AccessControllerImpl::*fn)(const lib::Context&, const User&,
                                                              const ::event::MessagePtr&)) {
      // The member pointer is bound here, so one wrapper serves any handler that takes a single
      // User. An empty optional ends in an empty error, which counts as success and causes no
      // retry.
      return [self, fn](const lib::Context& ctx, const std::optional<User>& u, const ::event::MessagePtr& msg) {
        if (!u) return lib::Error();
        return ((*self).*fn)(ctx, *u, msg);
      };
    };
    // A deletion names one user: without a valid id every removal below
    // would select the rows of no one, that is every unassigned credential.
    auto deleted = [self](lib::Error (AccessControllerImpl::*fn)(const lib::Context&, const User&,
                                                                 const ::event::MessagePtr&)) {
      // Same shape as the user wrapper with the id check added in front, so all six deletion
      // handlers share one guard and none has to repeat it.
      return [self, fn](const lib::Context& ctx, const std::optional<User>& u, const ::event::MessagePtr& msg) {
        if (!u) return lib::Error();
        // A bad id is reported as an error, unlike a null payload. With {"unique_id":"0"} each of
        // the six entries logs this warning and returns the error before its service is called.
        if (auto err = service::user_radidi_service::CheckSubjectId(u->UserId)) {
          self->l->Warnf("user_deleted without a valid user id, nothing removed: %v", err);
          return err;
        }
        return ((*self).*fn)(ctx, *u, msg);
      };
    };
    // NewH<User> does the JSON decoding, so a payload of the wrong shape becomes an error before
    // the wrapped function runs.
    auto entry = [](std::string_view topic, std::string name, auto fn) {
      return models::TopicHandler{models::Topic(topic), models::NewH<User>(std::move(name), std::move(fn))};
    };
    // The order of the pushes is the order callers see. The names must differ from one another,
    // since several entries share one topic and the name is what tells their router handlers
    // apart.
    std::vector<models::TopicHandler> out;
    out.push_back(entry(models::kTopicUserCreated, "OnUserCreated", user(&AccessControllerImpl::OnUserCreated)));
    // Built by hand because this topic carries a list of users, while entry decodes a single one.
    // A single object instead of a list therefore fails to decode.
    out.push_back(models::TopicHandler{
        models::Topic(models::kTopicUserUpdated),
        models::NewH<UserList>("OnUserUpdated", [self](const lib::Context& ctx, const std::optional<UserList>& users,
                                                       const ::event::MessagePtr& msg) {
          if (!users) return lib::Error();
          return self->OnUserUpdated(ctx, *users, msg);
        })});
    // Deletion is split into six entries on one topic rather than one function making six calls. A
    // failing service is then retried alone and does not hold back or repeat the other five.
    out.push_back(
        entry(models::kTopicUserDeleted, "OnUserDeletedNfc", deleted(&AccessControllerImpl::OnUserDeletedNfc)));
    out.push_back(
        entry(models::kTopicUserDeleted, "OnUserDeletedKeyvane", deleted(&AccessControllerImpl::OnUserDeletedKeyvane)));
    out.push_back(
        entry(models::kTopicUserDeleted, "OnUserDeletedLicense", deleted(&AccessControllerImpl::OnUserDeletedLicense)));
    out.push_back(
        entry(models::kTopicUserDeleted, "OnUserDeletedFace", deleted(&AccessControllerImpl::OnUserDeletedFace)));
    out.push_back(
        entry(models::kTopicUserDeleted, "OnUserDeletedPinCode", deleted(&AccessControllerImpl::OnUserDeletedPinCode)));
    out.push_back(entry(models::kTopicUserDeleted, "OnUserDeletedFingerprint",
                        deleted(&AccessControllerImpl::OnUserDeletedFingerprint)));
    return out;
  }

  lib::Error OnUserCreated(const lib::Context& ctx, const User& u, const ::event::MessagePtr& msg) {
    return keyvaneService->OnUserCreated(ctx, u, msg);
  }

  // The list is handed on as decoded: order and duplicates are kept, and an empty list still
  // reaches the service.
  lib::Error OnUserUpdated(const lib::Context& ctx, const UserList& users, const ::event::MessagePtr& msg) {
    return keyvaneService->OnUserUpdated(ctx, users, msg);
  }

  // The service works on batches, so the single id is wrapped in a list of one.
  lib::Error OnUserDeletedNfc(const lib::Context& ctx, const User& u, const ::event::MessagePtr&) {
    return nfcService->BatchDeassignNfcByUserIds(ctx, {u.UserId});
  }

  lib::Error OnUserDeletedKeyvane(const lib::Context& ctx, const User& u, const ::event::MessagePtr& msg) {
    return keyvaneService->OnUserDeleted(ctx, u, msg);
  }

  // This handler and OnUserDeletedFace call the same service operation and differ only in the
  // asset kind, so each kind succeeds or fails by itself.
  lib::Error OnUserDeletedLicense(const lib::Context& ctx, const User& u, const ::event::MessagePtr&) {
    return userRadidiService->OnUserDeleted(ctx, u.UserId, "license");
  }

  lib::Error OnUserDeletedFace(const lib::Context& ctx, const User& u, const ::event::MessagePtr&) {
    return userRadidiService->OnUserDeleted(ctx, u.UserId, "face");
  }

  lib::Error OnUserDeletedPinCode(const lib::Context& ctx, const User& u, const ::event::MessagePtr&) {
    return pinCodeService->DeletePinCodeByUserId(ctx, u.UserId);
  }

  // Deletes what it can and then names what it could not, so the retry lists
  // the user's fingerprints again (deleting a missing one is no error).
  lib::Error OnUserDeletedFingerprint(const lib::Context& ctx, const User& u, const ::event::MessagePtr&) {
    // The listing is the work list for this attempt. If it fails nothing has been deleted yet, and
    // its error is returned unchanged.
    auto fps = fingerprintService->ListFingerprintsByUserIds(ctx, {u.UserId});
    if (!fps) return fps.error();
    std::string failed;
    size_t failures = 0;
    for (const auto& fp : *fps) {
      // A failure is noted and the loop goes on, so one stuck fingerprint does not keep the others
      // alive.
      if (auto err = fingerprintService->DeleteFingerprint(ctx, fp.UniqueId, false)) {
        l->Warnf("failed to delete fingerprint: %v", err);
        // The post-increment yields 0 at the first failure, so no separator leads the text. Two
        // failures give "fp-2: device busy; fp-5: device busy".
        if (failures++) failed += "; ";
        failed += lib::Sprintf("%s: %v", fp.UniqueId, err);
      }
    }
    // A user without fingerprints also ends here, as a success. Otherwise the error counts
    // failures against the size of the list, as in "failed to delete 1 of 3 fingerprints".
    if (failures == 0) return {};
    return lib::Errorf("failed to delete %d of %d fingerprints of user %s: %s", failures, fps->size(), u.UserId,
                       failed);
  }

  lib::Error OnAccessStart(const lib::Context& ctx, const std::optional<JsonValue>&,
                           const ::event::MessagePtr&) override {
    // The mode is compared exactly, so "Brellin" still publishes. The payload is not read: reason
    // and force are fixed below, whatever the message says.
    if (props()->GetString(keys::kUserAssetServe) == "brellin") return {};
    l->Info("OnAccessStart");
    model::bo::user_radidi_bo::TriggerAccessMigrationRequest req{.Reason = "access start", .Force = false};
    lib::IgnoreError(eventPub->Pub(ctx, models::kTopicTriggerAccessMigration, req),
                     "the publisher logs it; it fails only once the bus is closed");
    return {};
  }

  // Decodes msg->Payload itself and ignores the parsed payload argument. After a successful decode
  // it returns no error, even if publishing or the transfer fails, so those steps are not retried.
  lib::Error OnBackupRestore(const lib::Context& ctx, const std::optional<JsonValue>&,
                             const ::event::MessagePtr& msg) override {
    l->Info("OnBackupRestore");
    l->Debugf("BackupRestoreEvent: %v", msg->Payload);
    auto event = model::bo::message_box_bo::UnmarshalBackupRestoreEvent(msg->Payload);
    if (!event) {
      l->Warnf("Unmarshal data failed, %v", event.error());
      return event.error();
    }
    const auto p = props();
    for (const auto& [key, item] : *event) {
      // An item may be null, hence the pointer test before IsComplete. Incomplete items are
      // skipped, since progress messages also arrive while a restore is still running.
      const bool complete = item && item->IsComplete();
      if (!complete) continue;
      // Runs for the users item alone, and just when this process was started for a restore. It
      // does not depend on the serve mode or the user-event switch, unlike the cleanup below.
      if (key == model::bo::message_box_bo::kBackupRestoreKeyUsers && options_.restoreStart()) {
        l->Info("tovel restored, publish restore data event");
        // The event carries whole seconds since the epoch, so the clock's finer duration is
        // truncated.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch());
        model::bo::event_bo::RestoreDataEvent restored{.Timestamp = now.count()};
        // This publish and the transfer below get the background context instead of ctx, so they
        // are not tied to the handler's own context.
        lib::IgnoreError(eventPub->Pub(lib::Context::Background(), models::kTopicRestoreData, restored),
                         "the publisher logs it");
        l->Info("HandlerConsoleTransfer after self-restore");
        // No console id, serial number or instance id is passed. Failure is logged and the loop
        // goes on to the cleanup check.
        auto moved = keyvaneService->HandlerConsoleTransfer(lib::Context::Background(), std::nullopt, std::nullopt,
                                                            std::nullopt);
        if (!moved) {
          l->Warnf("HandlerConsoleTransfer after self-restore failed: %v", moved.error());
        } else {
          std::vector<std::string> ids;
          ids.reserve(moved->Passes.size());
          for (const auto& pass : moved->Passes) ids.push_back(pass.UniqueId);
          // The transfer itself succeeded but its passes could not be read back, so the site is
          // logged with a warning instead of a list of ids that would be misleading.
          if (moved->PassesErr)
            l->Warnf("HandlerConsoleTransfer after self-restore: site:%s, moved passes unreadable: %v", moved->Site,
                     moved->PassesErr);
          else
            l->Infof("HandlerConsoleTransfer after self-restore: site:%s, transferPasses:%v", moved->Site, ids);
        }
      }
      // Both the access and the users item qualify, so a payload with both complete gets here
      // twice; scheduleCleanup turns the second call into a log line.
      if (p->GetString(keys::kUserAssetServe) != "brellin" && p->GetBool(keys::kUserEventEnabled) &&
          (key == model::bo::message_box_bo::kBackupRestoreKeyAccess ||
           key == model::bo::message_box_bo::kBackupRestoreKeyUsers)) {
        scheduleCleanup(ctx, p->GetBool(keys::kLogDebug));
      }
    }
    return {};
  }

 private:
  // Looked up per call, not cached, so a handler sees the current process-wide properties when
  // none were injected.
  std::shared_ptr<wrapper::prop::Props> props() const {
    return options_.props ? options_.props : wrapper::prop::Get();
  }

  // One cleanup waits at a time: both keys complete in one event, or the
  // same progress reported twice, would otherwise start overlapping runs.
  void scheduleCleanup(const lib::Context& ctx, bool debug) {
    const std::chrono::nanoseconds delay = debug ? std::chrono::nanoseconds(kCleanupDelayDebug)
                                                 : std::chrono::nanoseconds(kCleanupDelay);
    // exchange sets the flag and returns its old value in one atomic step, so of two handlers
    // racing here exactly one sees false and starts the timer. The skipped call does not extend
    // the running delay.
    if (cleanupPending_.exchange(true)) {
      l->Infof("CleanUserResources after backup restore already scheduled, skip (delay: %v)", delay);
      return;
    }
    l->Infof("schedule CleanUserResources after backup restore (delay: %v)", delay);
    // The cleanup outlives the handler: it keeps the context's values only.
    const lib::Context detached = ctx.Detach();
    // A strong reference would let a waiting timer keep the controller alive for up to 30 minutes.
    // With the weak one the callback finds nothing to lock and returns.
    std::weak_ptr<AccessControllerImpl> weak = weak_from_this();
    options_.timers->AfterFunc("controller/event/access", delay, [weak, detached] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before the cleanup runs, not after, so a restore event that arrives during the run
      // can schedule another one and is not lost. It also means a failing cleanup cannot leave the
      // flag set.
      self->cleanupPending_.store(false);
      self->l->Info("CleanUserResources after backup restore");
      if (auto err = self->userResourceCleanupService->CleanUserResources(detached))
        self->l->Warnf("CleanUserResources after backup restore failed: %v", err);
    });
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<service::nfc_service::NfcService> nfcService;
  std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService;
  std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidiService;
  std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService;
  std::shared_ptr<service::pin_code_service::PinCodeService> pinCodeService;
  std::shared_ptr<::event::pub::EventPub> eventPub;
  std::shared_ptr<service::user_resource_cleanup_service::UserResourceCleanupService> userResourceCleanupService;
  // The constructor replaces null members except props, so read properties through props() and not
  // from here.
  AccessControllerOptions options_;
  // True from the moment a cleanup is scheduled until its timer fires. Handlers and the timer may
  // run on different threads, hence the atomic.
  std::atomic<bool> cleanupPending_{false};
};

}  // namespace

AccessControllerPtr NewAccessController(
    std::shared_ptr<service::nfc_service::NfcService> nfcService,
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidiService,
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::pin_code_service::PinCodeService> pinCodeService,
    std::shared_ptr<::event::pub::EventPub> eventPub,
    std::shared_ptr<service::user_resource_cleanup_service::UserResourceCleanupService> userResourceCleanupService,
    AccessControllerOptions options) {
  // make_shared is what makes shared_from_this and weak_from_this work in the implementation; a
  // controller on the stack could not provide handlers.
  return std::make_shared<AccessControllerImpl>(std::move(nfcService), std::move(fingerprintService),
                                                std::move(userRadidiService), std::move(keyvaneService),
                                                std::move(pinCodeService), std::move(eventPub),
                                                std::move(userResourceCleanupService), std::move(options));
}

}  // namespace controller::event
