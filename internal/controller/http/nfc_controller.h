// The NFC card controller: the REST operations on cards, turned into calls of
// the card service.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace service::nfc_service {
class NfcService;
class NfcMigrationService;
}  // namespace service::nfc_service
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::user_service {
class UserService;
}
namespace service::device_service {
class DeviceService;
class DeviceServiceV2;
}  // namespace service::device_service
namespace commands::device {
class ListDevicesSupportRegisterCardCommand;
}
namespace commands::nfc {
class GotoNfcRecordingModeCommand;
class GetReadingNfcResultCommand;
class ExitReadingNfcModeCommand;
class OnNfcReaderResultEventCommand;
}  // namespace commands::nfc

namespace controller::http {

// The commands the card controller runs, filled by the assembly.
struct NfcCommands {
  std::shared_ptr<commands::device::ListDevicesSupportRegisterCardCommand> ListDevicesSupportRegisterCardCommand;
  // The card enrolment commands.
  std::shared_ptr<commands::nfc::GotoNfcRecordingModeCommand> GotoNfcRecordingModeCommand;
  std::shared_ptr<commands::nfc::GetReadingNfcResultCommand> GetReadingNfcResultCommand;
  std::shared_ptr<commands::nfc::ExitReadingNfcModeCommand> ExitReadingNfcModeCommand;
  std::shared_ptr<commands::nfc::OnNfcReaderResultEventCommand> OnNfcReaderResultEventCommand;
};

NfcControllerPtr NewNfcController(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                  std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
                                  std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                                  std::shared_ptr<service::user_service::UserService> userService, NfcCommands commands,
                                  std::shared_ptr<service::device_service::DeviceService> deviceService,
                                  std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2);

}  // namespace controller::http
