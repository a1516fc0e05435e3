// The application object that owns the run, and the assembly that builds it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/pkg/app/middleware.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}
namespace logger {
class LoggerServiceImpl;
}
namespace data {
class DatabaseService;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace lib::pg {
class DB;
}
namespace service::access_service {
class AccessService;
}
namespace service::host_service {
class HostService;
struct ZelvoCoreInfo;
}
namespace service::user_radidi_service {
class UserRadidiMigrationService;
}
namespace service::system_service {
class SystemService;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace commands::device {
class ListDevicesSupportRegisterCardCommand;
class ListDevicesSupportRegisterFingerprintCommand;
}
namespace commands::nfc {
class AssignNfcCommand;
class DeassignNfcCommand;
}  // namespace commands::nfc
namespace commands::cleanup_commands {
class CleanupCommand;
}
namespace commands::fingerprint {
class AssignFingerprintCommand;
class DeassignFingerprintCommand;
class GotoFingerprintRecordingModeCommand;
class ExitReadingFingerprintModeCommand;
class GetReadingFingerprintResultCommand;
class OnFingerprintReaderResultEventCommand;
}
namespace service::fingerprint_service {
class FingerprintService;
}
namespace service::face_service {
class FaceService;
}
namespace service::keyvane_service {
class KeyvaneService;
}
namespace service::user_radidi_service {
class UserRadidiService;
}
namespace service::user_resource_cleanup_service {
class UserResourceCleanupService;
}
namespace service::db_hook_service {
class DbHookService;
}
namespace service::health_service {
class HealthCheckerService;
}
namespace service::health_service::checkers {
class HTTPLatencyCollector;
}
namespace commands::face {
class AssignFaceCommand;
class DeassignFaceCommand;
}
namespace commands::common {
class AssignCommonAssetCommand;
class DeassignCommonAssetCommand;
}
namespace commands::nfc {
class GotoNfcRecordingModeCommand;
class GetReadingNfcResultCommand;
class ExitReadingNfcModeCommand;
class OnNfcReaderResultEventCommand;
}  // namespace commands::nfc
namespace lib::utils {
class Timers;
}
namespace app::crash {
enum class PreviousRun : int;
}

namespace event {
class PubSub;
}
namespace event::pub {
class EventPub;
}

namespace service::tovel_rpc_service {
class UserRPCInterface;
class RoleRPCInterface;
}  // namespace service::tovel_rpc_service
namespace model::bo::logs_bo {
class LogsRPCInterface;
}

namespace app {

// Every service, by name; each subsystem adds its members as it is built.
struct Services {
  std::shared_ptr<data::DatabaseService> DatabaseService;
  std::shared_ptr<service::host_service::HostService> HostService;
  // The platform's manifest, backup, restore and support-dump calls.
  std::shared_ptr<service::system_service::SystemService> SystemService;
  std::shared_ptr<service::tovel_rpc_service::UserRPCInterface> UserRPC;
  std::shared_ptr<service::tovel_rpc_service::RoleRPCInterface> RoleRPC;
  std::shared_ptr<model::bo::logs_bo::LogsRPCInterface> LogsRPC;
  std::shared_ptr<service::user_radidi_service::UserRadidiMigrationService> UserRadidiMigrationService;
  // The change capture.
  std::shared_ptr<service::db_hook_service::DbHookService> HookService;
  // The one in-process bus, and the publisher every component announces its changes through.
  std::shared_ptr<event::PubSub> EventBus;
  std::shared_ptr<event::pub::EventPub> EventPub;
  std::shared_ptr<service::user_asset_config::UserAssetConfigService> UserAssetConfigService;
  std::shared_ptr<service::fingerprint_service::FingerprintService> FingerprintService;
  // Stand-ins until face credentials and wallet passes are served.
  std::shared_ptr<service::face_service::FaceService> FaceService;
  std::shared_ptr<service::keyvane_service::KeyvaneService> KeyvaneService;
  // The assignment service, and the cleanup of departed users' credentials.
  std::shared_ptr<service::user_radidi_service::UserRadidiService> UserRadidiService;
  std::shared_ptr<service::user_resource_cleanup_service::UserResourceCleanupService> UserResourceCleanupService;
  // The health checker, and the latency collector that the HTTP front feeds.
  std::shared_ptr<service::health_service::HealthCheckerService> HealthService;
  std::shared_ptr<service::health_service::checkers::HTTPLatencyCollector> HTTPLatencyCollector;
};

// The enrolment, device-listing and cleanup commands.
struct Commands {
  std::shared_ptr<commands::device::ListDevicesSupportRegisterCardCommand> ListDevicesSupportRegisterCardCommand;
  std::shared_ptr<commands::device::ListDevicesSupportRegisterFingerprintCommand>
      ListDevicesSupportRegisterFingerprintCommand;
  std::shared_ptr<commands::cleanup_commands::CleanupCommand> CleanupCommand;
  // The per-kind assign and deassign commands the assignment service runs.
  std::shared_ptr<commands::face::AssignFaceCommand> AssignFaceCommand;
  std::shared_ptr<commands::face::DeassignFaceCommand> DeassignFaceCommand;
  std::shared_ptr<commands::fingerprint::AssignFingerprintCommand> AssignFingerprintCommand;
  std::shared_ptr<commands::fingerprint::DeassignFingerprintCommand> DeassignFingerprintCommand;
  // The fingerprint capture commands.
  std::shared_ptr<commands::fingerprint::GotoFingerprintRecordingModeCommand> GotoFingerprintRecordingModeCommand;
  std::shared_ptr<commands::fingerprint::ExitReadingFingerprintModeCommand> ExitReadingFingerprintModeCommand;
  std::shared_ptr<commands::fingerprint::GetReadingFingerprintResultCommand> GetReadingFingerprintResultCommand;
  std::shared_ptr<commands::fingerprint::OnFingerprintReaderResultEventCommand> OnFingerprintReaderResultEventCommand;
  std::shared_ptr<commands::common::AssignCommonAssetCommand> AssignCommonAssetCommand;
  std::shared_ptr<commands::common::DeassignCommonAssetCommand> DeassignCommonAssetCommand;
  // The card enrolment commands.
  std::shared_ptr<commands::nfc::GotoNfcRecordingModeCommand> GotoNfcRecordingModeCommand;
  std::shared_ptr<commands::nfc::GetReadingNfcResultCommand> GetReadingNfcResultCommand;
  std::shared_ptr<commands::nfc::ExitReadingNfcModeCommand> ExitReadingNfcModeCommand;
  std::shared_ptr<commands::nfc::OnNfcReaderResultEventCommand> OnNfcReaderResultEventCommand;
  // The card assign and deassign commands.
  std::shared_ptr<commands::nfc::AssignNfcCommand> AssignNfcCommand;
  std::shared_ptr<commands::nfc::DeassignNfcCommand> DeassignNfcCommand;
};

class UserRadidiApp : public std::enable_shared_from_this<UserRadidiApp> {
 public:
  explicit UserRadidiApp(std::shared_ptr<pkg::app::Middlewares> middlewares)
      : Middlewares(std::move(middlewares)) {}

  // Prints the build banner, starts the signal thread and runs the list of
  // long-running parts; returns when the list returns.
  lib::Error Run(const lib::Context& ctx);
  // Stops the parts in start order; runs once, later calls do nothing. Always no error.
  lib::Error Shutdown(const lib::Context& ctx);
  // Waits until a shutdown that has begun has finished; returns at once when none began.
  void WaitForShutdown();

  std::shared_ptr<wrapper::prop::Props> Props;
  std::shared_ptr<logger::LoggerServiceImpl> Logger;
  std::shared_ptr<lib::pg::DB> Db;
  std::shared_ptr<data::cfgs::LocalConfigs> Cfg;
  std::shared_ptr<pkg::app::Middlewares> Middlewares;
  app::Services Services;
  app::Commands Commands;
  // The door-access client the crash report goes through; none until it exists.
  std::shared_ptr<service::access_service::AccessService> AccessAPI;
  // How the previous run ended, as the assembly found it; none: no crash check.
  std::optional<crash::PreviousRun> PreviousRun;
  // The one-shot timers of the components; stopped at shutdown, so none fires later.
  std::shared_ptr<lib::utils::Timers> Timers;

 private:
  void printAppBuildInfo();
  void listenStopSignals();
  // Hands the host service the callback that checks name and time zone changes.
  void listenHostInfoChangedEvent();
  void checkHostNameChange(const service::host_service::ZelvoCoreInfo& old_info,
                           const service::host_service::ZelvoCoreInfo& new_info);
  void checkTimezoneChange(const service::host_service::ZelvoCoreInfo& old_info,
                           const service::host_service::ZelvoCoreInfo& new_info);

  lib::log::LoggerPtr l;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_begun_ = false;
  bool shutdown_done_ = false;
};

struct InitResult {
  std::shared_ptr<UserRadidiApp> app;
  std::function<void()> cleanup;
};
// start is cancelled by a stop signal during the start; the assembly hands it
// to every step that waits (the database connect, lock waits, migrations).
using InitFunc = std::function<lib::Result<InitResult>(const lib::Context& start, const std::string& prop_path)>;

// Builds every component once, in order, from the properties file.
lib::Result<InitResult> InitApp(const lib::Context& start, const std::string& prop_path);

// The entry point: flags, assembly, run, shutdown and the exit status.
int RunMain(int argc, char** argv, const InitFunc& init);

}  // namespace app
