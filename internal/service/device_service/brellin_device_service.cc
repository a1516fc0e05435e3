/*
 * Serves the device interface by forwarding to the hub's Brellin service, and chooses which
 * implementation a caller gets. DeviceServiceProvider reads the serving property and builds either
 * the forwarding class below or the standard service. In the forwarding class, device look-ups,
 * access-side calls and user events go to the hub, and its result or error returns unchanged.
 * Sentrel-side calls stop here and report success without asking the hub. The class keeps just a
 * logger and the hub pointer, both set at construction, so no call depends on an earlier one.
 */
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/device_service/standard_device_service.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"

namespace service::device_service {
namespace {

// In the hub every device is driven through the hub's access reader calls.
class BrellinDeviceService final : public DeviceService {
 public:
  explicit BrellinDeviceService(brellin_service::BrellinServicePtr brellin)
      : l_(lib::log::NewForSubModule("service/brellin_device")), brellinService(std::move(brellin)) {}

  // The device type is left unnamed because it is not passed on: the hub is asked by id and site
  // alone, so "access" and "camera" lead to the same request.
  lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context& ctx, const std::string& deviceId,
                                                          const std::string& siteId,
                                                          const spec::models::DeviceType&) override {
    return brellinService->GetDevice(ctx, deviceId, siteId);
  }
  lib::Result<device_bo::Devices> ListAccessRegisterCardDevices(const lib::Context& ctx) override {
    return brellinService->ListSupportRegisterCardDevices(ctx);
  }
  // An empty list is a success, not an error, and it is returned even while the hub is failing,
  // since the hub is not asked.
  lib::Result<device_bo::Devices> ListSentrelRegisterCardDevices(const lib::Context&) override {
    return device_bo::Devices{};
  }
  lib::Result<device_bo::Devices> ListAccessRegisterFingerprintDevices(const lib::Context& ctx) override {
    return brellinService->ListSupportRegisterFingerprintDevices(ctx);
  }
  lib::Result<device_bo::Devices> ListSentrelRegisterFingerprintDevices(const lib::Context&) override {
    return device_bo::Devices{};
  }
  lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) override {
    return brellinService->ListSupportKeyvaneDevices(ctx);
  }
  // A missing record goes to the hub as one whose members are all absent.
  lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                                      const nfc_bo::AccessNfcReaderMode* params) override {
    // The hub is handed a record rather than a pointer, so null has to be replaced before the
    // dereference. The device type is fixed to access here, whatever kind of device the id names.
    return brellinService->GotoOrExitReadingNfcMode(ctx, spec::models::kDeviceTypeAccess, deviceId,
                                                    params ? *params : nfc_bo::AccessNfcReaderMode{});
  }
  lib::Error SentrelGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                             const nfc_bo::CameraNfaReaderMode*) override {
    return {};
  }
  lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId,
      const fingerprint_bo::AccessFingerprintReaderMode* params) override {
    return brellinService->GotoOrExitReadingFingerprintMode(ctx, spec::models::kDeviceTypeAccess, deviceId,
                                                            params ? *params : fingerprint_bo::AccessFingerprintReaderMode{});
  }
  lib::Error SentrelGotoOrExitReadingFingerprintMode(const lib::Context&, const std::string&,
                                                     const fingerprint_bo::CameraFingerprintReaderMode*) override {
    l_->Warnf("SentrelGotoOrExitReadingFingerprintMode not implemented for brellin");
    return {};
  }
  lib::Error PostUserRadidiEvent(const lib::Context& ctx, const std::string& eventType,
                                 const std::optional<lib::records::JsonValue>& data) override {
    return brellinService->PostUserRadidiEvent(ctx, eventType, data);
  }

 private:
  lib::log::LoggerPtr l_;
  brellin_service::BrellinServicePtr brellinService;
};

}  // namespace

DeviceServicePtr NewBrellinDeviceService(std::shared_ptr<brellin_service::BrellinService> brellin) {
  return std::make_shared<BrellinDeviceService>(std::move(brellin));
}

DeviceServicePtr DeviceServiceProvider(std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik,
                                       std::shared_ptr<access_service::AccessService> access,
                                       std::shared_ptr<brellin_service::BrellinService> brellin,
                                       DeviceRegistryPtr registry, wrapper::prop::PropsPtr props) {
  // The property is read during this call only, so changing it later does not switch a service
  // that has already been built.
  const auto p = props ? props : wrapper::prop::Get();
  // The comparison is exact: "Brellin" or "brellin " with a trailing space selects the standard
  // service. Hub mode leaves the platform, access and registry arguments unused; standard mode
  // leaves the hub unused.
  if (p->GetString(wrapper::prop::keys::kUserAssetServe) == "brellin") return NewBrellinDeviceService(std::move(brellin));
  return NewStandardDeviceService(std::move(dorvik), std::move(access), std::move(registry));
}

}  // namespace service::device_service
