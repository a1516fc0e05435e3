// The handlers that bring credentials in line with the user directory and
// the platform: a user created, changed or deleted, the door-access
// application started, a backup restore progressed. The event server runs
// them on its router handlers; each user handler calls one service and
// returns its error, so the server's retry applies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/event/message.h"
#include "internal/event/models/topic_handler.h"
#include "lib/records/json.h"
#include "lib/clock.h"
#include "lib/utils/timer.h"
#include "lib/context.h"
#include "lib/error.h"

namespace wrapper::prop {
class Props;
}
namespace event::pub {
class EventPub;
}
namespace service::nfc_service {
class NfcService;
}
namespace service::fingerprint_service {
class FingerprintService;
}
namespace service::user_radidi_service {
class UserRadidiService;
}
namespace service::keyvane_service {
class KeyvaneService;
}
namespace service::pin_code_service {
class PinCodeService;
}
namespace service::user_resource_cleanup_service {
class UserResourceCleanupService;
}

namespace controller::event {

using lib::records::JsonValue;

class AccessController {
 public:
  virtual ~AccessController() = default;
  // Outside Brellin mode publishes "trigger_access_migration" {reason
  // "access start", force false}. Always no error: its only failure is a
  // closed bus at shutdown.
  virtual lib::Error OnAccessStart(const lib::Context& ctx, const std::optional<JsonValue>& payload,
                                   const ::event::MessagePtr& msg) = 0;
  // Reads the restore progress: publishes "restore_data" and checks for a
  // console transfer once the directory is restored after a restore start,
  // and schedules one departed-user cleanup. A payload that is not an object
  // of items is the decoding error.
  virtual lib::Error OnBackupRestore(const lib::Context& ctx, const std::optional<JsonValue>& payload,
                                     const ::event::MessagePtr& msg) = 0;
  // The eight user-lifecycle entries, in registration order: "user_created",
  // "user_updated" and six "user_deleted" handlers, each its own entry.
  virtual std::vector<::event::models::TopicHandler> ProvideEventHandlers() = 0;
};
using AccessControllerPtr = std::shared_ptr<AccessController>;

// What the event server is handed.
struct EventControllers {
  AccessControllerPtr Access;
  std::vector<::event::models::TopicHandler> ProvideEventHandlers() const { return Access->ProvideEventHandlers(); }
};

struct AccessControllerOptions {
  std::shared_ptr<wrapper::prop::Props> props;  // null: the process-wide properties
  std::function<bool()> restoreStart;           // null: the -restore_start flag
  lib::ClockPtr clock;                          // "restore_data" time; the system clock when null
  lib::utils::TimersPtr timers;                 // the departed-user cleanup's timer; real timers when null
};

AccessControllerPtr NewAccessController(
    std::shared_ptr<service::nfc_service::NfcService> nfcService,
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidiService,
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::pin_code_service::PinCodeService> pinCodeService,
    std::shared_ptr<::event::pub::EventPub> eventPub,
    std::shared_ptr<service::user_resource_cleanup_service::UserResourceCleanupService> userResourceCleanupService,
    AccessControllerOptions options = {});

}  // namespace controller::event
