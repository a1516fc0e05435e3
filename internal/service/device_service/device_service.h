// The reader devices that can enrol cards and fingerprints: which ones there
// are, one by id or hardware address, their reading modes, locating them, and
// user-asset change notices for the hub. One implementation per mode.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/model/bo/fingerprint_bo/camera_reader_mode.h"
#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"
#include "internal/model/bo/nfc_bo/camera_reader_mode.h"
#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/spec/models/device_type.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"
#include "wrapper/prop/prop.h"

namespace service::access_service {
class AccessService;
}
namespace service::brellin_service {
class BrellinService;
}
namespace service::dorvik_service {
class DorvikAPIIntf;
}

namespace service::device_service {

namespace device_bo = model::bo::device_bo;
namespace nfc_bo = model::bo::nfc_bo;
namespace fingerprint_bo = model::bo::fingerprint_bo;

// Every operation runs in the caller's thread; peers' errors come back
// unchanged. Reading-mode records are null when the caller gives none.
class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // The device with that id (or hardware address); none and no error when no
  // device matches.
  virtual lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context& ctx, const std::string& deviceId,
                                                                  const std::string& siteId,
                                                                  const spec::models::DeviceType& deviceType) = 0;
  virtual lib::Result<device_bo::Devices> ListAccessRegisterCardDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<device_bo::Devices> ListSentrelRegisterCardDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<device_bo::Devices> ListAccessRegisterFingerprintDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<device_bo::Devices> ListSentrelRegisterFingerprintDevices(const lib::Context& ctx) = 0;
  // Devices able to read wallet passes.
  virtual lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                                              const nfc_bo::AccessNfcReaderMode* params) = 0;
  virtual lib::Error SentrelGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                                     const nfc_bo::CameraNfaReaderMode* params) = 0;
  virtual lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId, const fingerprint_bo::AccessFingerprintReaderMode* params) = 0;
  virtual lib::Error SentrelGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId, const fingerprint_bo::CameraFingerprintReaderMode* params) = 0;
  // data may be absent.
  virtual lib::Error PostUserRadidiEvent(const lib::Context& ctx, const std::string& eventType,
                                         const std::optional<lib::records::JsonValue>& data) = 0;
};
using DeviceServicePtr = std::shared_ptr<DeviceService>;

// The device listing and locating that every mode serves from the platform.
class DeviceServiceV2 {
 public:
  virtual ~DeviceServiceV2() = default;
  // The source's online devices that mark the feature (in "features", else
  // in "featureFlags"), in the platform's order.
  virtual lib::Result<device_bo::Devices> ListDevices(const lib::Context& ctx, const std::string& source,
                                                      const std::string& feature) = 0;
  // Makes the device signal itself through the source's skills; a source the
  // registry does not hold is the error "service not found for source: <source>".
  virtual lib::Error LocateDevice(const lib::Context& ctx, const std::string& source, const std::string& mac) = 0;
};
using DeviceServiceV2Ptr = std::shared_ptr<DeviceServiceV2>;

// What a device source can do for the device service.
class DeviceSkills {
 public:
  virtual ~DeviceSkills() = default;
  virtual lib::Error LocateDevice(const lib::Context& ctx, const std::string& mac) = 0;
};
using DeviceSkillsPtr = std::shared_ptr<DeviceSkills>;

// The device sources by name, filled once at assembly and only read after.
class DeviceRegistry {
 public:
  void Register(const std::string& source, DeviceSkillsPtr skills) { services_[source] = std::move(skills); }
  // The source's skills; null when the registry does not hold it.
  DeviceSkillsPtr GetService(const std::string& source) const {
    auto it = services_.find(source);
    return it == services_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, DeviceSkillsPtr> services_;
};
using DeviceRegistryPtr = std::shared_ptr<const DeviceRegistry>;

// The hub's implementation, forwarding to the Brellin service.
DeviceServicePtr NewBrellinDeviceService(std::shared_ptr<brellin_service::BrellinService> brellin);

// The service of the current mode: the hub's when user.asset.serve is exactly
// "brellin", else the standard one (NewStandardDeviceService). props null:
// the process-wide properties.
DeviceServicePtr DeviceServiceProvider(std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik,
                                       std::shared_ptr<access_service::AccessService> access,
                                       std::shared_ptr<brellin_service::BrellinService> brellin,
                                       DeviceRegistryPtr registry, wrapper::prop::PropsPtr props = nullptr);

}  // namespace service::device_service
