// The capture back ends by source: each turns the service's start and stop of
// a capture into the calls of the application that drives the reader. Results
// come back through the device report endpoint, not through the back ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/service/device_service/device_service.h"
#include "internal/service/fingerprint_service/fingerprint_sessions.h"
#include "lib/context.h"
#include "lib/error.h"

namespace service::access_service::api {
class AccessAPI;
}
namespace service::brellin_service::api {
class VyrneDeviceAPI;
}
namespace pkg::cloud_api::sentrel::client::identity {
class ClientService;
class PostIdentityFingerprintRegisterParams;
class PostIdentityFingerprintQuitParams;
class PostIdentityDeviceMacLocateParams;
}  // namespace pkg::cloud_api::sentrel::client::identity

namespace service::fingerprint_service {

inline constexpr char kSourceAccess[] = "access";
inline constexpr char kSourceSentrel[] = "sentrel";
inline constexpr char kSourceVyrne[] = "vyrne";

class FingerprintRegisterService {
 public:
  virtual ~FingerprintRegisterService() = default;
  virtual lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                                   const std::string& sessionId) = 0;
  virtual lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac,
                                         const std::string& sessionId, const std::string& userId, int64_t fpId) = 0;
  // Makes the device signal itself.
  virtual lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) = 0;
};
using FingerprintRegisterServicePtr = std::shared_ptr<FingerprintRegisterService>;

// Built once at start, read-only afterwards.
class Registry {
 public:
  Registry() = default;
  explicit Registry(std::map<std::string, FingerprintRegisterServicePtr> services) : services(std::move(services)) {}
  virtual ~Registry() = default;
  // The back end of that source; null when there is none.
  FingerprintRegisterServicePtr GetService(const std::string& name) const {
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, FingerprintRegisterServicePtr> services;
};
using RegistryPtr = std::shared_ptr<Registry>;

// A registry with no back end.
inline RegistryPtr NewRegistry() { return std::make_shared<Registry>(); }
inline RegistryPtr NewRegistry(std::map<std::string, FingerprintRegisterServicePtr> services) {
  return std::make_shared<Registry>(std::move(services));
}

// ---- "access": the door-access application. It is also the device
// service's "access" source, for locating.
class AccessFingerprintRegisterService final : public FingerprintRegisterService,
                                               public device_service::DeviceSkills {
 public:
  explicit AccessFingerprintRegisterService(std::shared_ptr<access_service::api::AccessAPI> accessAPI)
      : accessAPI(std::move(accessAPI)) {}
  lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                           const std::string& sessionId) override;
  lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac, const std::string& sessionId,
                                 const std::string& userId, int64_t fpId) override;
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) override;

 private:
  std::shared_ptr<access_service::api::AccessAPI> accessAPI;
};

// ---- "sentrel": the camera application's identity API.
namespace sentrel_identity = pkg::cloud_api::sentrel::client::identity;

class SentrelAPIIntf {
 public:
  virtual ~SentrelAPIIntf() = default;
  virtual lib::Error CancelFingerprintRegistration(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::PostIdentityFingerprintQuitParams> params) = 0;
  virtual lib::Error LocateDevice(const lib::Context& ctx,
                                  std::shared_ptr<sentrel_identity::PostIdentityDeviceMacLocateParams> params) = 0;
  virtual lib::Error RegisterFingerprint(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::PostIdentityFingerprintRegisterParams> params) = 0;
};
using SentrelAPIIntfPtr = std::shared_ptr<SentrelAPIIntf>;

// Calls the client's operations with no further options; only the error
// comes back.
SentrelAPIIntfPtr NewSentrelAPIWrap(std::shared_ptr<sentrel_identity::ClientService> identity);

class SentrelFingerprintRegisterService final : public FingerprintRegisterService {
 public:
  explicit SentrelFingerprintRegisterService(SentrelAPIIntfPtr sentrelAPI) : sentrelAPI(std::move(sentrelAPI)) {}
  lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                           const std::string& sessionId) override;
  // Always asks for a 120-second capture.
  lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac, const std::string& sessionId,
                                 const std::string& userId, int64_t fpId) override;
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) override;

 private:
  SentrelAPIIntfPtr sentrelAPI;
};

// ---- "vyrne": door-access readers reached through the hub.
class VyrneFingerprintRegisterService final : public FingerprintRegisterService {
 public:
  VyrneFingerprintRegisterService(FingerprintSessionsPtr sessions,
                                  std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI);
  lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                           const std::string& sessionId) override;
  lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac, const std::string& sessionId,
                                 const std::string& userId, int64_t fpId) override;
  // "vyrne fingerprint service does not support LocateDevice".
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) override;

 private:
  // The session's device id, else the hub's fingerprint device with exactly that MAC.
  lib::Result<std::string> resolveDeviceID(const lib::Context& ctx, const std::string& deviceMac,
                                           const std::string& sessionId);

  std::shared_ptr<const lib::log::Logger> l;
  FingerprintSessionsPtr sessions;
  std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI;
};

std::shared_ptr<VyrneFingerprintRegisterService> NewVyrneFingerprintRegisterService(
    FingerprintSessionsPtr sessions, std::shared_ptr<brellin_service::api::VyrneDeviceAPI> deviceAPI);

}  // namespace service::fingerprint_service
