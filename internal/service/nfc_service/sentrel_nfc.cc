/*
 * Carries four operations for a device's NFC reader to the Sentrel identity client: start a
 * registration, cancel it, fetch its result and locate a device. The service methods at the end
 * put plain strings into request parameter objects and hand them to the SentrelAPIIntf they hold.
 * The wrapper class is an implementation of that interface: it sends the parameters through the
 * client and reduces each answer to an error, a session id or an NfcSession. The id that
 * RegisterNfc returns is what the cancel and result calls take.
 */
#include "internal/pkg/cloud_api/sentrel/client/identity/identity_client.h"
#include "internal/service/nfc_service/nfc_register.h"

namespace service::nfc_service {
namespace {

namespace models = pkg::cloud_api::sentrel::models;
using model::bo::nfc_bo::NfcSession;

// Used when the call itself succeeded but the answer or its payload pointer is null.
const char kNoPayload[] = "sentrel API returned no payload";
const char kNoSessionID[] = "sentrel API returned no session ID";

class sentrelAPIWrap final : public SentrelAPIIntf {
 public:
  explicit sentrelAPIWrap(std::shared_ptr<sentrel_identity::ClientService> client) : client(std::move(client)) {}

  lib::Error CancelNfcRegistration(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::DeleteIdentityNfcSessionSessionIDParams> params) override {
    // The context must be set before the call below, which moves params away and leaves it null.
    params->SetContext(ctx);
    auto r = client->DeleteIdentityNfcSessionSessionID(std::move(params));
    // Only success or failure matters here, so the answer's content is dropped; a default Error
    // means no error.
    return r ? lib::Error() : r.error();
  }

  lib::Result<NfcSession> GetNfcResigerResult(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::GetIdentityNfcSessionSessionIDParams> params) override {
    params->SetContext(ctx);
    auto r = client->GetIdentityNfcSessionSessionID(std::move(params));
    if (!r) return lib::Fail(r.error());
    // Both levels are checked before the dereference below: the answer pointer may be null, and so
    // may its payload.
    if (!*r || !(*r)->Payload) return lib::Fail(lib::NewError(kNoPayload));
    const models::GetIdentityNfcSessionSessionIDOKBody& p = *(*r)->Payload;
    NfcSession s;
    s.CardV2PubKey = p.CardV2PubKey;
    // An absent field becomes an empty string, so callers cannot tell absent from empty.
    // CardV2PubKey, SysID and QxCardID are passed on as they came.
    s.DeviceMac = p.DeviceMac.value_or("");
    s.NfcID = p.NfcID.value_or("");
    s.Result = p.Result.value_or("");
    s.SessionID = p.SessionID.value_or("");
    s.SysID = p.SysID;
    s.Token = p.Token.value_or("");
    s.QxCardID = p.QxCardID;
    return s;
  }

  lib::Error LocateDevice(const lib::Context& ctx,
                          std::shared_ptr<sentrel_identity::PostIdentityDeviceMacLocateParams> params) override {
    params->SetContext(ctx);
    auto r = client->PostIdentityDeviceMacLocate(std::move(params));
    return r ? lib::Error() : r.error();
  }

  lib::Result<std::string> RegisterNfc(
      const lib::Context& ctx, std::shared_ptr<sentrel_identity::PostIdentityNfcRegisterParams> params) override {
    params->SetContext(ctx);
    auto r = client->PostIdentityNfcRegister(std::move(params));
    if (!r) return lib::Fail(r.error());
    if (!*r || !(*r)->Payload) return lib::Fail(lib::NewError(kNoPayload));
    const auto& id = (*r)->Payload->SessionID;
    // An absent and an empty id are both failures: without an id the caller could neither cancel
    // the registration nor ask for its result.
    if (!id || id->empty()) return lib::Fail(lib::NewError(kNoSessionID));
    // id refers into the payload that r owns, so the string is copied out before r goes.
    return *id;
  }

 private:
  std::shared_ptr<sentrel_identity::ClientService> client;
};

}  // namespace

SentrelAPIIntfPtr NewSentrelAPIWrap(std::shared_ptr<sentrel_identity::ClientService> client) {
  return std::make_shared<sentrelAPIWrap>(std::move(client));
}

lib::Result<std::string> SentrelNfcService::RegisterNfc(const lib::Context& ctx, const std::string& deviceMac) {
  models::PostIdentityNfcRegisterParamsBodyP0 body;
  body.DeviceMac = deviceMac;
  auto params = sentrel_identity::NewPostIdentityNfcRegisterParamsWithContext(ctx);
  params->SetBody(std::move(body));
  // The session id or the error comes back unchanged from the wrapper; nothing is kept here
  // between calls.
  return sentrelAPI->RegisterNfc(ctx, std::move(params));
}

lib::Error SentrelNfcService::CancelNfcRegistration(const lib::Context& ctx, const std::string& sessionId) {
  auto params = sentrel_identity::NewDeleteIdentityNfcSessionSessionIDParamsWithContext(ctx);
  params->SetSessionID(sessionId);
  return sentrelAPI->CancelNfcRegistration(ctx, std::move(params));
}

lib::Result<NfcSession> SentrelNfcService::GetNfcResigerResult(const lib::Context& ctx, const std::string& sessionId) {
  auto params = sentrel_identity::NewGetIdentityNfcSessionSessionIDParamsWithContext(ctx);
  params->SetSessionID(sessionId);
  return sentrelAPI->GetNfcResigerResult(ctx, std::move(params));
}

lib::Error SentrelNfcService::LocateDevice(const lib::Context& ctx, const std::string& deviceMac) {
  auto params = sentrel_identity::NewPostIdentityDeviceMacLocateParamsWithContext(ctx);
  params->SetMac(deviceMac);
  return sentrelAPI->LocateDevice(ctx, std::move(params));
}

}  // namespace service::nfc_service
