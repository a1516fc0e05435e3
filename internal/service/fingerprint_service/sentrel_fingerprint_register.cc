/*
 * Starts a fingerprint capture on a Sentrel device, stops it, or has the device located, through
 * the Sentrel identity client. The service methods build a params object from the caller's
 * context, fill it and pass it to sentrelAPI. The wrapper in this code implements that interface:
 * it forwards the params to the client and reduces the answer to an error. No session state is
 * kept here, so a cancel must name the same device and session as the registration it ends.
 */
#include "internal/pkg/cloud_api/sentrel/client/identity/identity_client.h"
#include "internal/service/fingerprint_service/registry.h"

namespace service::fingerprint_service {
namespace {

namespace models = pkg::cloud_api::sentrel::models;

// The capture time the camera is asked for.
constexpr int64_t kSentrelCaptureSeconds = 120;

// Drops the payload of a client result. A default lib::Error tests false and means success, so
// callers learn only whether the request failed and why.
template <class R>
lib::Error errorOf(const R& result) {
  return result ? lib::Error() : result.error();
}

// The context arguments go unused in this adapter; the caller's context travels inside the params
// instead. Calls go straight through the shared client pointer, so identity must not be null.
class sentrelAPIWrap final : public SentrelAPIIntf {
 public:
  explicit sentrelAPIWrap(std::shared_ptr<sentrel_identity::ClientService> identity) : identity(std::move(identity)) {}

  lib::Error CancelFingerprintRegistration(
      const lib::Context&, std::shared_ptr<sentrel_identity::PostIdentityFingerprintQuitParams> params) override {
    return errorOf(identity->PostIdentityFingerprintQuit(std::move(params)));
  }
  lib::Error LocateDevice(const lib::Context&,
                          std::shared_ptr<sentrel_identity::PostIdentityDeviceMacLocateParams> params) override {
    return errorOf(identity->PostIdentityDeviceMacLocate(std::move(params)));
  }
  lib::Error RegisterFingerprint(
      const lib::Context&, std::shared_ptr<sentrel_identity::PostIdentityFingerprintRegisterParams> params) override {
    return errorOf(identity->PostIdentityFingerprintRegister(std::move(params)));
  }

 private:
  std::shared_ptr<sentrel_identity::ClientService> identity;
};

}  // namespace

SentrelAPIIntfPtr NewSentrelAPIWrap(std::shared_ptr<sentrel_identity::ClientService> identity) {
  return std::make_shared<sentrelAPIWrap>(std::move(identity));
}

// Success means only that the client accepted the request to start. The captured fingerprint is
// not returned from here.
lib::Error SentrelFingerprintRegisterService::RegisterFingerprint(const lib::Context& ctx,
                                                                  const std::string& deviceMac,
                                                                  const std::string& sessionId,
                                                                  const std::string& userId, int64_t fpId) {
  models::PostIdentityFingerprintRegisterBody body;
  body.DeviceMac = deviceMac;
  body.FpID = fpId;
  body.SessionID = sessionId;
  body.TimeoutSeconds = kSentrelCaptureSeconds;
  body.UserID = userId;
  // The context has to be bound here, because the wrapper behind sentrelAPI ignores the one passed
  // beside the params.
  auto params = sentrel_identity::NewPostIdentityFingerprintRegisterParamsWithContext(ctx);
  params->SetBody(std::move(body));
  return sentrelAPI->RegisterFingerprint(ctx, std::move(params));
}

lib::Error SentrelFingerprintRegisterService::CancelFingerprintRegistration(const lib::Context& ctx,
                                                                            const std::string& deviceMac,
                                                                            const std::string& sessionId) {
  models::PostIdentityFingerprintQuitBody body;
  body.DeviceMac = deviceMac;
  body.SessionID = sessionId;
  auto params = sentrel_identity::NewPostIdentityFingerprintQuitParamsWithContext(ctx);
  params->SetBody(std::move(body));
  return sentrelAPI->CancelFingerprintRegistration(ctx, std::move(params));
}

// The MAC is set as a parameter of its own, with no body, unlike the other two requests.
lib::Error SentrelFingerprintRegisterService::LocateDevice(const lib::Context& ctx, const std::string& deviceMac) {
  auto params = sentrel_identity::NewPostIdentityDeviceMacLocateParamsWithContext(ctx);
  params->SetMac(deviceMac);
  return sentrelAPI->LocateDevice(ctx, std::move(params));
}

}  // namespace service::fingerprint_service
