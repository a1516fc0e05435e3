// The reader-device service outside the hub: devices from the platform's
// device list, fingerprint capture through the door-access application,
// locating through the device registry. No card reading mode exists here.
#pragma once

#include <memory>

#include "internal/service/device_service/device_service.h"
#include "lib/log/logger.h"

namespace service::device_service {

class StandardDeviceService final : public DeviceService, public DeviceServiceV2 {
 public:
  StandardDeviceService(std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik,
                        std::shared_ptr<access_service::AccessService> access, DeviceRegistryPtr registry);

  // The first platform device of the type's source whose uniqueId, or else
  // whose mac, equals the id (both tried on each device in turn).
  lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context& ctx, const std::string& deviceId,
                                                          const std::string& siteId,
                                                          const spec::models::DeviceType& deviceType) override;
  // "implement me".
  lib::Result<device_bo::Devices> ListAccessRegisterCardDevices(const lib::Context& ctx) override;
  // Empty.
  lib::Result<device_bo::Devices> ListSentrelRegisterCardDevices(const lib::Context& ctx) override;
  lib::Result<device_bo::Devices> ListAccessRegisterFingerprintDevices(const lib::Context& ctx) override;
  lib::Result<device_bo::Devices> ListSentrelRegisterFingerprintDevices(const lib::Context& ctx) override;
  // Empty.
  lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) override;
  // "implement me".
  lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                                      const nfc_bo::AccessNfcReaderMode* params) override;
  // "implement me".
  lib::Error SentrelGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                             const nfc_bo::CameraNfaReaderMode* params) override;
  // "enter" registers a fingerprint on the reader, "quit" cancels it; the
  // reader is addressed by its mac, else by the id. Always 0.
  lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId,
      const fingerprint_bo::AccessFingerprintReaderMode* params) override;
  // "not implemented yet".
  lib::Error SentrelGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId,
      const fingerprint_bo::CameraFingerprintReaderMode* params) override;
  // Nothing to do outside the hub.
  lib::Error PostUserRadidiEvent(const lib::Context& ctx, const std::string& eventType,
                                 const std::optional<lib::records::JsonValue>& data) override;

  lib::Result<device_bo::Devices> ListDevices(const lib::Context& ctx, const std::string& source,
                                              const std::string& feature) override;
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& source, const std::string& mac) override;

 private:
  lib::log::LoggerPtr l_;
  std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik_;
  std::shared_ptr<access_service::AccessService> access_;
  DeviceRegistryPtr registry_;
};

std::shared_ptr<StandardDeviceService> NewStandardDeviceService(std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik,
                                                                std::shared_ptr<access_service::AccessService> access,
                                                                DeviceRegistryPtr registry);

}  // namespace service::device_service
