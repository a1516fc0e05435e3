/*
 * Answers device questions by filtering and reshaping what the dorvik client returns, and drives
 * fingerprint capture through the access service. The fingerprint listings are thin calls into
 * ListDevices, while the capture method first resolves its reader with GetDevice and then talks to
 * access_. Both paths ask the client for the device list on each call, so no list is kept here and
 * the members stay as the constructor set them. Operations with nothing behind them either fail
 * with a fixed error or succeed with an empty answer, and callers can tell the two apart.
 */
#include "internal/service/device_service/standard_device_service.h"

#include "internal/service/access_service/access_service.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "lib/format.h"

namespace service::device_service {
namespace {

constexpr std::string_view kOnline = "online";
constexpr std::string_view kFingerprint = "fingerprint";

// The static is built on the first call, which C++ makes thread-safe, and later calls return a
// reference to the same object.
const lib::Error& ErrImplementMe() {
  static const lib::Error e = lib::NewError("implement me");
  return e;
}

// An absent feature counts the same as one stored as false: an empty map and {"fingerprint":
// false} both give false.
bool marks(const std::map<std::string, bool>& flags, const std::string& feature) {
  auto it = flags.find(feature);
  return it != flags.end() && it->second;
}

}  // namespace

// dorvik and access must not be null, because the methods dereference them directly. A null
// registry is allowed and makes LocateDevice answer with its not-found error.
StandardDeviceService::StandardDeviceService(std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik,
                                             std::shared_ptr<access_service::AccessService> access,
                                             DeviceRegistryPtr registry)
    : l_(lib::log::NewForSubModule("service/standard_device")),
      dorvik_(std::move(dorvik)),
      access_(std::move(access)),
      registry_(std::move(registry)) {}

lib::Result<std::optional<device_bo::Device>> StandardDeviceService::GetDevice(
    const lib::Context& ctx, const std::string& deviceId, const std::string& /*siteId*/,
    const spec::models::DeviceType& deviceType) {
  // The text of the device type doubles as the source name, so only that one source is searched. A
  // failed fetch is passed on as an error, not as "no such device".
  auto devices = dorvik_->GetDevices(ctx, deviceType.str());
  if (!devices) return lib::Fail(devices.error());
  for (const auto& d : *devices) {
    // The comparison is exact, letter case included, so a mac has to be spelled the way the
    // platform spells it.
    if (d.UniqueID != deviceId && d.Mac != deviceId) continue;
    device_bo::Device out;
    out.UniqueId = d.UniqueID;
    out.Name = d.Name;
    out.Mac = d.Mac;
    out.Ip = d.IP;
    out.Model = d.Model;
    out.Source = d.Source;
    out.Firmware = d.Firmware;
    // Status is not looked at in this method: the flag mirrors isManaged, so a device that
    // ListDevices drops for not being online can still be returned.
    out.IsConnected = d.IsManaged;
    out.DeviceType = spec::models::kDeviceTypeGeneric;
    return std::optional<device_bo::Device>(std::move(out));
  }
  // No match is a success that holds an empty optional, so callers test the Result first and the
  // optional second.
  return std::optional<device_bo::Device>();
}

lib::Result<device_bo::Devices> StandardDeviceService::ListAccessRegisterCardDevices(const lib::Context&) {
  return lib::Fail(ErrImplementMe());
}

lib::Result<device_bo::Devices> StandardDeviceService::ListSentrelRegisterCardDevices(const lib::Context&) {
  return device_bo::Devices{};
}

lib::Result<device_bo::Devices> StandardDeviceService::ListAccessRegisterFingerprintDevices(const lib::Context& ctx) {
  return ListDevices(ctx, std::string(spec::models::kDeviceTypeAccess), std::string(kFingerprint));
}

lib::Result<device_bo::Devices> StandardDeviceService::ListSentrelRegisterFingerprintDevices(const lib::Context& ctx) {
  return ListDevices(ctx, std::string(spec::models::kDeviceTypeSentrel), std::string(kFingerprint));
}

lib::Result<device_bo::Devices> StandardDeviceService::ListSupportKeyvaneDevices(const lib::Context&) {
  return device_bo::Devices{};
}

lib::Result<int64_t> StandardDeviceService::AccessGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                                                           const nfc_bo::AccessNfcReaderMode*) {
  return lib::Fail(ErrImplementMe());
}

lib::Error StandardDeviceService::SentrelGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                                                  const nfc_bo::CameraNfaReaderMode*) {
  return ErrImplementMe();
}

// The checks run in the order params, device, action, so an unsupported action for an unknown
// device is reported as device not found.
lib::Result<int64_t> StandardDeviceService::AccessGotoOrExitReadingFingerprintMode(
    const lib::Context& ctx, const std::string& deviceId, const fingerprint_bo::AccessFingerprintReaderMode* params) {
  if (!params) return lib::Fail(lib::NewError("params is required"));
  auto device = GetDevice(ctx, deviceId, params->SiteId.value_or(std::string()), spec::models::kDeviceTypeAccess);
  if (!device) {
    l_->Warnf("AccessGotoOrExitReadingFingerprintMode: get device failed, deviceID=%s, err=%v", deviceId,
              device.error());
    return lib::Fail(device.error());
  }
  // The check above caught a failed lookup; this one catches a lookup that worked but matched no
  // device.
  if (!*device) return lib::Fail(lib::Errorf("device not found: %s", deviceId));
  // With id "x1" and mac "aa:bb" the address is "aa:bb"; with a missing or empty mac it is "x1".
  // The reference stays valid because device lives until the method returns.
  const auto& mac = (*device)->Mac;
  const std::string address = mac && !mac->empty() ? *mac : deviceId;
  const std::string session = params->SessionId.value_or(std::string());
  // A missing action becomes an empty string, matches neither branch and ends in the unsupported
  // action error.
  const std::string action = params->Action.value_or(std::string());

  if (action == "quit") {
    if (auto err = access_->CancelFingerprintRegistration(ctx, address, session)) {
      l_->Warnf(
          "AccessGotoOrExitReadingFingerprintMode: cancel fingerprint registration failed, deviceMac=%s, "
          "sessionID=%s, err=%v",
          address, session, err);
      return lib::Fail(err);
    }
    l_->Debugf("AccessGotoOrExitReadingFingerprintMode: exited fingerprint reading mode, deviceID=%s", deviceId);
    return 0;
  }
  if (action == "enter") {
    // A missing UserId is passed on as an empty string and a missing FpId as 0.
    if (auto err = access_->RegisterFingerprint(ctx, address, session, params->UserId.value_or(std::string()),
                                                params->FpId.value_or(0))) {
      l_->Warnf("AccessGotoOrExitReadingFingerprintMode: register fingerprint failed, deviceMac=%s, sessionID=%s, err=%v",
                address, session, err);
      return lib::Fail(err);
    }
    l_->Debugf("AccessGotoOrExitReadingFingerprintMode: entered fingerprint reading mode, deviceID=%s", deviceId);
    return 0;
  }
  return lib::Fail(lib::Errorf("unsupported action: %s", action));
}

lib::Error StandardDeviceService::SentrelGotoOrExitReadingFingerprintMode(
    const lib::Context&, const std::string& deviceId, const fingerprint_bo::CameraFingerprintReaderMode* params) {
  // Null params are accepted here, and the log line then shows an empty action.
  l_->Debugf("SentrelGotoOrExitReadingFingerprintMode: deviceID=%s, action=%s", deviceId,
             params ? params->Action : std::string());
  return lib::NewError("not implemented yet");
}

lib::Error StandardDeviceService::PostUserRadidiEvent(const lib::Context&, const std::string&,
                                                      const std::optional<lib::records::JsonValue>&) {
  // A default-constructed error means success, so the event is accepted and nothing is done with
  // it.
  return {};
}

lib::Result<device_bo::Devices> StandardDeviceService::ListDevices(const lib::Context& ctx, const std::string& source,
                                                                   const std::string& feature) {
  l_->Debugf("Listing devices from source: %s with feature: %s", source, feature);
  auto devices = dorvik_->GetDevices(ctx, source);
  if (!devices) return lib::Fail(devices.error());
  device_bo::Devices out;
  for (auto& d : *devices) {
    if (d.Status != kOnline) continue;
    // A true mark in either map is enough: features {"fingerprint": false} with featureFlags
    // {"fingerprint": true} keeps the device.
    if (!marks(d.Metadata.Features, feature) && !marks(d.Metadata.FeatureFlags, feature)) continue;
    device_bo::Device dev;
    // The fetched list belongs to this call, so its strings are moved out instead of copied; these
    // fields of d must not be read afterwards.
    dev.UniqueId = std::move(d.UniqueID);
    dev.Mac = std::move(d.Mac);
    dev.Ip = std::move(d.IP);
    dev.Name = std::move(d.Name);
    dev.Model = std::move(d.Model);
    dev.Source = std::move(d.Source);
    dev.Images = std::move(d.Images);
    dev.Guid = std::move(d.UIDB.Guid);
    dev.DeviceType = spec::models::kDeviceTypeGeneric;
    out.push_back(std::move(dev));
  }
  return out;
}

lib::Error StandardDeviceService::LocateDevice(const lib::Context& ctx, const std::string& source,
                                               const std::string& mac) {
  // A null registry and a source without a service end in the same error.
  auto skills = registry_ ? registry_->GetService(source) : nullptr;
  if (!skills) return lib::Errorf("service not found for source: %s", source);
  return skills->LocateDevice(ctx, mac);
}

std::shared_ptr<StandardDeviceService> NewStandardDeviceService(std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik,
                                                                std::shared_ptr<access_service::AccessService> access,
                                                                DeviceRegistryPtr registry) {
  return std::make_shared<StandardDeviceService>(std::move(dorvik), std::move(access), std::move(registry));
}

}  // namespace service::device_service
