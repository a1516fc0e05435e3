/*
 * Door-access back end for fingerprint capture: each call goes straight to the access client with
 * its arguments unchanged, and no state is kept between calls.
 */
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/fingerprint_service/registry.h"

namespace service::fingerprint_service {

// The door-access client's errors pass on unchanged.
lib::Error AccessFingerprintRegisterService::CancelFingerprintRegistration(const lib::Context& ctx,
                                                                           const std::string& deviceMac,
                                                                           const std::string& sessionId) {
  return accessAPI->CancelFingerprintRegistration(ctx, deviceMac, sessionId);
}

// An empty userId and an fpId of 0 are allowed; the client then leaves both out of the request
// body.
lib::Error AccessFingerprintRegisterService::RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac,
                                                                 const std::string& sessionId,
                                                                 const std::string& userId, int64_t fpId) {
  return accessAPI->RegisterFingerprint(ctx, deviceMac, sessionId, userId, fpId);
}

// Supported here, whereas the hub's back end answers this call with an error.
lib::Error AccessFingerprintRegisterService::LocateDevice(const lib::Context& ctx, const std::string& deviceMac) {
  return accessAPI->LocateDevice(ctx, deviceMac);
}

}  // namespace service::fingerprint_service
