/*
 * Puts a Vyrne fingerprint reader into capture mode or takes it out again. Both operations first
 * turn the session or the MAC into a device id, then send one reader-mode message whose action
 * tells them apart. The session store is optional: it saves a device listing and supplies the
 * site, and without it the MAC alone must find the device. Locating a device is refused.
 */
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/fingerprint_service/registry.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace service::fingerprint_service {
namespace {

// The capture time the hub's reader is asked for, in milliseconds.
constexpr int32_t kVyrneCaptureMillis = 120000;

}  // namespace

VyrneFingerprintRegisterService::VyrneFingerprintRegisterService(
    FingerprintSessionsPtr sessions, std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI)
    : l(lib::log::NewForSubModule("service/vyrne_fingerprint")),
      sessions(std::move(sessions)),
      deviceAPI(std::move(deviceAPI)) {}

// Finds the device id in two steps: the id stored with the session wins, and only without one are
// the devices listed and searched by MAC. The MAC is therefore not checked when the session
// already knows its device.
lib::Result<std::string> VyrneFingerprintRegisterService::resolveDeviceID(const lib::Context& ctx,
                                                                         const std::string& deviceMac,
                                                                         const std::string& sessionId) {
  // A null store, an unknown session and a session with an empty DeviceId all fall through to the
  // listing.
  if (auto s = sessions ? sessions->GetSession(sessionId) : std::nullopt; s && !s->DeviceId.empty())
    return s->DeviceId;
  auto devices = deviceAPI->ListSupportFingerprintDevices(ctx);
  if (!devices) {
    l->Warnf("vyrne list fingerprint devices failed, %v", devices.error());
    return lib::Fail(devices.error());
  }
  for (const auto& d : *devices) {
    // Mac may be absent on a listed device, so it is tested before it is read. The comparison is
    // exact: a difference in letter case or separators counts as another device.
    if (!d.Mac) continue;
    if (*d.Mac == deviceMac) return d.UniqueId;
  }
  return lib::Fail(lib::Errorf("device not found by mac %s", deviceMac));
}

lib::Error VyrneFingerprintRegisterService::RegisterFingerprint(const lib::Context& ctx,
                                                                const std::string& deviceMac,
                                                                const std::string& sessionId,
                                                                const std::string& userId, int64_t fpId) {
  auto deviceId = resolveDeviceID(ctx, deviceMac, sessionId);
  // Returned without a log line here; a failed listing was already logged in resolveDeviceID.
  if (!deviceId) return deviceId.error();
  model::bo::fingerprint_bo::AccessFingerprintReaderMode mode;
  mode.SessionId = sessionId;
  mode.Action = "enter";
  mode.Timeout = kVyrneCaptureMillis;
  mode.DeviceId = *deviceId;
  mode.FpId = fpId;
  mode.UserId = userId;
  // The session is read a second time because resolveDeviceID hands back only the device id. With
  // no session or an empty site, SiteId keeps its default and the request still goes out.
  if (auto s = sessions ? sessions->GetSession(sessionId) : std::nullopt; s && !s->SiteId.empty())
    mode.SiteId = s->SiteId;
  auto n = deviceAPI->AccessGotoOrExitReadingFingerprintMode(ctx, *deviceId, mode);
  if (!n) {
    l->Warnf("vyrne register fingerprint failed, %v", n.error());
    return n.error();
  }
  return {};
}

// Sends the same message as a registration but with "quit", leaving FpId and UserId at their
// defaults. The session id ties it to the capture being ended.
lib::Error VyrneFingerprintRegisterService::CancelFingerprintRegistration(const lib::Context& ctx,
                                                                          const std::string& deviceMac,
                                                                          const std::string& sessionId) {
  auto deviceId = resolveDeviceID(ctx, deviceMac, sessionId);
  if (!deviceId) return deviceId.error();
  model::bo::fingerprint_bo::AccessFingerprintReaderMode mode;
  mode.SessionId = sessionId;
  mode.Action = "quit";
  mode.Timeout = kVyrneCaptureMillis;
  mode.DeviceId = *deviceId;
  if (auto s = sessions ? sessions->GetSession(sessionId) : std::nullopt; s && !s->SiteId.empty())
    mode.SiteId = s->SiteId;
  auto n = deviceAPI->AccessGotoOrExitReadingFingerprintMode(ctx, *deviceId, mode);
  if (!n) {
    l->Warnf("vyrne cancel fingerprint registration failed, %v", n.error());
    return n.error();
  }
  return {};
}

lib::Error VyrneFingerprintRegisterService::LocateDevice(const lib::Context&, const std::string&) {
  return lib::NewError("vyrne fingerprint service does not support LocateDevice");
}

std::shared_ptr<VyrneFingerprintRegisterService> NewVyrneFingerprintRegisterService(
    FingerprintSessionsPtr sessions, std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI) {
  return std::make_shared<VyrneFingerprintRegisterService>(std::move(sessions), std::move(deviceAPI));
}

}  // namespace service::fingerprint_service
