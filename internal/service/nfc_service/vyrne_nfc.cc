/*
 * Puts a hub's NFC reader into reading mode and takes it out again through the Vyrne device API.
 * Registration looks the reader up by MAC address, makes a session id and sends both in an "enter"
 * command. Cancelling works from the session table instead: the entry filed under the id tells
 * which device and site get the "quit" command. Fetching a result and locating a device are not
 * supported and answer an error.
 */
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/nfc_service/nfc_register.h"
#include "lib/format.h"
#include "lib/utils/utils.h"

namespace service::nfc_service {
namespace {

// How long the hub's reader stays in reading mode, in milliseconds.
constexpr int32_t kVyrneReadingMillis = 60000;

}  // namespace

VyrneNfcService::VyrneNfcService(ReadingNfcSessionsPtr sessions,
                                 std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI)
    : l(lib::log::NewForSubModule("service/vyrne_nfc")), sessions(std::move(sessions)), deviceAPI(std::move(deviceAPI)) {}

lib::Result<std::string> VyrneNfcService::RegisterNfc(const lib::Context& ctx, const std::string& deviceMac) {
  auto devices = deviceAPI->ListSupportNfcDevices(ctx);
  if (!devices) {
    l->Warnf("vyrne list nfc devices failed, %v", devices.error());
    return lib::Fail(devices.error());
  }
  // Points into the list that devices holds, so devices must stay alive until the last use of
  // reader below.
  const model::bo::device_bo::Device* reader = nullptr;
  for (const auto& d : *devices) {
    // A device without a MAC is passed over. The text must match exactly, and the first match
    // wins.
    if (d.Mac && *d.Mac == deviceMac) {
      reader = &d;
      break;
    }
  }
  if (!reader) return lib::Fail(lib::Errorf("device not found by mac %s", deviceMac));
  // The id is made before the hub is called because the command carries it; if this fails, the
  // reader has not been touched.
  auto sessionId = lib::utils::NewUUID();
  if (!sessionId) return lib::Fail(sessionId.error());
  model::bo::nfc_bo::AccessNfcReaderMode mode;
  mode.SessionID = *sessionId;
  mode.Action = "enter";
  mode.Timeout = kVyrneReadingMillis;
  mode.DeviceId = reader->UniqueId;
  auto n = deviceAPI->AccessGotoOrExitReadingNfcMode(ctx, reader->UniqueId, mode);
  if (!n) {
    l->Warnf("vyrne register nfc failed, %v", n.error());
    return lib::Fail(n.error());
  }
  // The id is only returned, not filed in the session table here. CancelNfcRegistration needs an
  // entry under that id to find the device.
  return std::move(*sessionId);
}

lib::Error VyrneNfcService::CancelNfcRegistration(const lib::Context& ctx, const std::string& sessionId) {
  // A missing table counts as an unknown session. The snapshot is shared, so it stays valid even
  // if another thread deletes the entry meanwhile.
  auto s = sessions ? sessions->GetSession(sessionId) : nullptr;
  if (!s) return lib::NewError("session not found");
  model::bo::nfc_bo::AccessNfcReaderMode mode;
  mode.SessionID = sessionId;
  mode.Action = "quit";
  mode.Timeout = kVyrneReadingMillis;
  mode.DeviceId = s->DeviceId;
  mode.SiteID = s->SiteId;
  auto n = deviceAPI->AccessGotoOrExitReadingNfcMode(ctx, s->DeviceId, mode);
  if (!n) {
    l->Warnf("vyrne cancel nfc registration failed, %v", n.error());
    return n.error();
  }
  // The table entry is left in place; removing it is up to the caller.
  return {};
}

lib::Result<model::bo::nfc_bo::NfcSession> VyrneNfcService::GetNfcResigerResult(const lib::Context&,
                                                                                const std::string&) {
  return lib::Fail(lib::NewError("vyrne nfc service does not support GetNfcResigerResult"));
}

lib::Error VyrneNfcService::LocateDevice(const lib::Context&, const std::string&) {
  return lib::NewError("vyrne nfc service does not support LocateDevice");
}

std::shared_ptr<VyrneNfcService> NewVyrneNfcService(ReadingNfcSessionsPtr sessions,
                                                    std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI) {
  return std::make_shared<VyrneNfcService>(std::move(sessions), std::move(deviceAPI));
}

}  // namespace service::nfc_service
