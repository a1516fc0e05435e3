// The controller of the operations about the service itself: liveness, the
// one-time setup, the platform's status and the manual credential cleanup.
// It also owns the two one-shot timers that follow a start after a restore.
#pragma once

#include <functional>
#include <memory>

#include "internal/controller/http/controllers.h"
#include "lib/clock.h"
#include "lib/utils/timer.h"

namespace data::cfgs {
class LocalConfigs;
}
namespace service::sdnotify {
class SDNotifyService;
}
namespace service::device_service {
class DeviceService;
}
namespace service::keyvane_service {
class KeyvaneService;
}
namespace service::face_service {
class FaceService;
}
namespace event::pub {
class EventPub;
}
namespace commands::cleanup_commands {
class CleanupCommand;
}
namespace service::user_resource_cleanup_service {
class UserResourceCleanupService;
}
namespace wrapper::prop {
class Props;
}
namespace service::notification_service {
class NotificationService;
}
namespace service::db_hook_service {
class HookService;
}

namespace controller::http {

// What the controller works with. The platform's system service, the
// change-capture service, the wallet-pass cloud client and the imports join
// as they are built; the operations that need them keep their default answer
// until then. A member may be null when nothing called needs it.
struct SystemControllerDeps {
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs;
  std::shared_ptr<service::sdnotify::SDNotifyService> sdNotifyService;
  std::shared_ptr<service::device_service::DeviceService> deviceService;
  std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService;
  std::shared_ptr<service::face_service::FaceService> faceService;
  std::shared_ptr<::event::pub::EventPub> eventPub;
  std::shared_ptr<commands::cleanup_commands::CleanupCommand> cleanupCommand;
  // Null until the departed-user cleanup exists: the second timer is then not started.
  std::shared_ptr<service::user_resource_cleanup_service::UserResourceCleanupService> userResourceCleanupService;
  // The notification hub, for the websocket subscriptions of clients.
  std::shared_ptr<service::notification_service::NotificationService> notificationService;
  // The change capture's setup states, which the door-access application reports.
  std::shared_ptr<service::db_hook_service::HookService> hookService;
};

struct SystemControllerOptions {
  std::shared_ptr<wrapper::prop::Props> props;  // null: the process-wide properties
  std::function<bool()> restoreStart;           // null: the -restore_start flag
  lib::ClockPtr clock;                          // the published time; the system clock when null
  lib::utils::TimersPtr timers;                 // the two start timers; real timers when null
};

// Builds the controller and starts its timers: 60 s after the start it
// announces "data_changed" with the reason "restore" when the process was
// started after a restore; with such a start outside Brellin mode and with
// user events on, the departed-user cleanup runs after CleanupDelay. Dropping
// the controller, or stopping the timers, cancels what has not fired.
std::shared_ptr<SystemController> NewSystemController(SystemControllerDeps deps, SystemControllerOptions options = {});

}  // namespace controller::http
