// The card enrolment back ends of devices known through the console's
// platform: the camera application ("sentrel") and the Vyrne service
// ("vyrne"). Each opens and cancels a reading session on a device named by
// its MAC address; the reading itself is reported through the REST API.
#pragma once

#include <memory>
#include <string>

#include "internal/model/bo/nfc_bo/reading_nfc.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/nfc_service/reading_sessions.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace pkg::cloud_api::sentrel::client::identity {
class ClientService;
class PostIdentityNfcRegisterParams;
class DeleteIdentityNfcSessionSessionIDParams;
class GetIdentityNfcSessionSessionIDParams;
class PostIdentityDeviceMacLocateParams;
}  // namespace pkg::cloud_api::sentrel::client::identity
namespace service::brellin_service::api {
class VyrneDeviceAPI;
}

namespace service::nfc_service {

inline constexpr char kNfcSourceSentrel[] = "sentrel";
inline constexpr char kNfcSourceVyrne[] = "vyrne";

class NfcRegisterService {
 public:
  virtual ~NfcRegisterService() = default;
  // Takes the device of the session out of reading mode.
  virtual lib::Error CancelNfcRegistration(const lib::Context& ctx, const std::string& sessionId) = 0;
  // The session as the back end reports it.
  virtual lib::Result<model::bo::nfc_bo::NfcSession> GetNfcResigerResult(const lib::Context& ctx,
                                                                         const std::string& sessionId) = 0;
  // Makes the device signal itself.
  virtual lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) = 0;
  // Puts the device into reading mode; the back end's session id.
  virtual lib::Result<std::string> RegisterNfc(const lib::Context& ctx, const std::string& deviceMac) = 0;
};
using NfcRegisterServicePtr = std::shared_ptr<NfcRegisterService>;

// ---- "sentrel": the camera application's identity API.
namespace sentrel_identity = pkg::cloud_api::sentrel::client::identity;

class SentrelAPIIntf {
 public:
  virtual ~SentrelAPIIntf() = default;
  virtual lib::Error CancelNfcRegistration(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::DeleteIdentityNfcSessionSessionIDParams> params) = 0;
  virtual lib::Result<model::bo::nfc_bo::NfcSession> GetNfcResigerResult(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::GetIdentityNfcSessionSessionIDParams> params) = 0;
  virtual lib::Error LocateDevice(const lib::Context& ctx,
                                  std::shared_ptr<sentrel_identity::PostIdentityDeviceMacLocateParams> params) = 0;
  // The session id the camera answered.
  virtual lib::Result<std::string> RegisterNfc(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::PostIdentityNfcRegisterParams> params) = 0;
};
using SentrelAPIIntfPtr = std::shared_ptr<SentrelAPIIntf>;

// Over the identity client: the call's context goes on the parameter record,
// client errors pass unchanged, an answer without payload is "sentrel API
// returned no payload" and a register answer without session id "sentrel
// API returned no session ID".
SentrelAPIIntfPtr NewSentrelAPIWrap(std::shared_ptr<sentrel_identity::ClientService> client);

// Also the "sentrel" source of the device service's registry, for locating.
class SentrelNfcService final : public NfcRegisterService, public device_service::DeviceSkills {
 public:
  explicit SentrelNfcService(SentrelAPIIntfPtr sentrelAPI) : sentrelAPI(std::move(sentrelAPI)) {}
  lib::Error CancelNfcRegistration(const lib::Context& ctx, const std::string& sessionId) override;
  lib::Result<model::bo::nfc_bo::NfcSession> GetNfcResigerResult(const lib::Context& ctx,
                                                                 const std::string& sessionId) override;
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) override;
  lib::Result<std::string> RegisterNfc(const lib::Context& ctx, const std::string& deviceMac) override;

 private:
  SentrelAPIIntfPtr sentrelAPI;
};

// ---- "vyrne": door-access readers reached through the hub. The session of
// a cancellation is read from the shared session table.
class VyrneNfcService final : public NfcRegisterService {
 public:
  VyrneNfcService(ReadingNfcSessionsPtr sessions, std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI);
  lib::Error CancelNfcRegistration(const lib::Context& ctx, const std::string& sessionId) override;
  // "vyrne nfc service does not support GetNfcResigerResult".
  lib::Result<model::bo::nfc_bo::NfcSession> GetNfcResigerResult(const lib::Context& ctx,
                                                                 const std::string& sessionId) override;
  // "vyrne nfc service does not support LocateDevice".
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) override;
  // Finds the reader by its exact MAC among the hub's card readers and puts
  // it into reading mode under a new session id; stores no session.
  lib::Result<std::string> RegisterNfc(const lib::Context& ctx, const std::string& deviceMac) override;

 private:
  lib::log::LoggerPtr l;
  ReadingNfcSessionsPtr sessions;
  std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI;
};

std::shared_ptr<VyrneNfcService> NewVyrneNfcService(ReadingNfcSessionsPtr sessions,
                                                    std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI);

}  // namespace service::nfc_service
