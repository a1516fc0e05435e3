/*
 * Turns each identity operation into one HTTP exchange through a single shared template. A public
 * method of the client passes its transport, formats and parameter record to that template, which
 * builds the operation description, lets the options change it, submits it and sorts the
 * type-erased answer back into a typed result. The parameter records' WriteToRequest overrides
 * supply the request side: the time-out first, then the body or path parameters that the operation
 * has. The header's operation types carry the path, method, success status and record types, so
 * nothing here branches on which operation is running.
 */
#include "internal/pkg/cloud_api/sentrel/client/identity/identity_client.h"

namespace pkg::cloud_api::sentrel::client::identity {

namespace {

// Fills the operation's description, runs the options and submits it.
template <class Op>
ResultOf<SuccessOf<Op>> Call(const oa::ClientTransportPtr& transport, const oa::Formats* formats,
                             std::shared_ptr<typename Op::Params> params, const std::vector<ClientOption>& opts) {
  // A null record is replaced here because the context and HTTP client are read through the
  // pointer below.
  if (!params) params = NewParams<typename Op::Params>();
  oa::ClientOperation op;
  op.ID = Op::kID;
  op.Method = Op::kMethod;
  op.PathPattern = Op::kPath;
  op.ProducesMediaTypes = {oa::kJSONMime};
  op.ConsumesMediaTypes = {oa::kJSONMime};
  op.Schemes = {oa::kSchemeHTTP};
  op.Params = params;
  // The reader is tied to Op, so it builds exactly the two record types that the casts after the
  // submission look for.
  op.Reader = std::make_shared<ResponseReader<Op>>(formats);
  op.Context = params->Context;
  op.Client = params->HTTPClient;
  // Options run after every field is filled, so they can override any of them, the context and
  // HTTP client included. They run in vector order, so of two that set the same field the later
  // one wins; an empty option is skipped.
  for (const auto& opt : opts)
    if (opt) opt(op);
  // Checked before the transport is dereferenced, though after the options have already run. The
  // message starts with the operation's ID.
  if (!transport) return lib::Fail(lib::Errorf("%s: the client has no transport", Op::kID));

  auto result = transport->Submit(op);
  if (!result) return lib::Fail(result.error());
  // The order matters only for clarity, as the two record types are unrelated. For
  // PostIdentityDeviceConfigs a 204 matches this cast; a 200 arrives as the default record and is
  // turned into an API error carrying code 200 just below.
  if (auto success = std::dynamic_pointer_cast<const SuccessOf<Op>>(*result)) return success;
  if (auto other = std::dynamic_pointer_cast<const DefaultResponse<Op>>(*result))
    return lib::Fail(oa::NewAPIError(kUnexpectedSuccess, other, other->Code()));
  // Reached when the answer is neither record, for example after an option has put another reader
  // into the operation.
  return lib::Fail(lib::Errorf("%s: the answer reader gave none of the operation's records", Op::kID));
}

}  // namespace

// The name "sessionId" must match the placeholder in the operation's path. A time-out error ends
// the writing before the parameter is set.
lib::Error DeleteIdentityNfcSessionSessionIDParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  return r.SetPathParam("sessionId", SessionID);
}

lib::Error GetIdentityNfcSessionSessionIDParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  return r.SetPathParam("sessionId", SessionID);
}

lib::Error PostIdentityDeviceConfigsParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  return r.SetBodyParam(oa::PayloadOf(Body));
}

// Fills two places of the request, the body and the {mac} placeholder. The first step that fails
// returns its error and the later ones are not run.
lib::Error PostIdentityDeviceMacConfigsParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  if (auto err = r.SetBodyParam(oa::PayloadOf(Body))) return err;
  return r.SetPathParam("mac", Mac);
}

lib::Error PostIdentityDeviceMacLocateParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  return r.SetPathParam("mac", Mac);
}

lib::Error PostIdentityFingerprintQuitParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  return r.SetBodyParam(oa::PayloadOf(Body));
}

lib::Error PostIdentityFingerprintRegisterParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  return r.SetBodyParam(oa::PayloadOf(Body));
}

// With no body set, SetBodyParam is not called at all, and the empty error returned means success.
lib::Error PostIdentityNfcRegisterParams::WriteToRequest(oa::ClientRequest& r, const oa::Formats&) const {
  if (auto err = r.SetTimeout(timeout)) return err;
  if (Body) return r.SetBodyParam(oa::PayloadOf(*Body));
  return {};
}

// After construction formats_ is not null, whichever argument was given. The pointer is borrowed,
// so a caller's own registry must outlive the client.
Client::Client(oa::ClientTransportPtr transport, const oa::Formats* formats)
    : transport_(std::move(transport)), formats_(formats ? formats : &oa::Formats::Default()) {}

ClientServicePtr New(oa::ClientTransportPtr transport, const oa::Formats* formats) {
  return std::make_shared<Client>(std::move(transport), formats);
}

// This method and the ones below differ only in the operation type given to Call, which fixes the
// path, the reader and the result type. The parameter record is moved in, while transport_ is
// passed by reference.
ResultOf<DeleteIdentityNfcSessionSessionIDNoContent> Client::DeleteIdentityNfcSessionSessionID(
    std::shared_ptr<DeleteIdentityNfcSessionSessionIDParams> params, const std::vector<ClientOption>& opts) {
  return Call<DeleteIdentityNfcSessionSessionIDOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<GetIdentityNfcSessionSessionIDOK> Client::GetIdentityNfcSessionSessionID(
    std::shared_ptr<GetIdentityNfcSessionSessionIDParams> params, const std::vector<ClientOption>& opts) {
  return Call<GetIdentityNfcSessionSessionIDOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<PostIdentityDeviceConfigsNoContent> Client::PostIdentityDeviceConfigs(
    std::shared_ptr<PostIdentityDeviceConfigsParams> params, const std::vector<ClientOption>& opts) {
  return Call<PostIdentityDeviceConfigsOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<PostIdentityDeviceMacConfigsNoContent> Client::PostIdentityDeviceMacConfigs(
    std::shared_ptr<PostIdentityDeviceMacConfigsParams> params, const std::vector<ClientOption>& opts) {
  return Call<PostIdentityDeviceMacConfigsOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<PostIdentityDeviceMacLocateNoContent> Client::PostIdentityDeviceMacLocate(
    std::shared_ptr<PostIdentityDeviceMacLocateParams> params, const std::vector<ClientOption>& opts) {
  return Call<PostIdentityDeviceMacLocateOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<PostIdentityFingerprintQuitNoContent> Client::PostIdentityFingerprintQuit(
    std::shared_ptr<PostIdentityFingerprintQuitParams> params, const std::vector<ClientOption>& opts) {
  return Call<PostIdentityFingerprintQuitOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<PostIdentityFingerprintRegisterNoContent> Client::PostIdentityFingerprintRegister(
    std::shared_ptr<PostIdentityFingerprintRegisterParams> params, const std::vector<ClientOption>& opts) {
  return Call<PostIdentityFingerprintRegisterOp>(transport_, formats_, std::move(params), opts);
}

ResultOf<PostIdentityNfcRegisterOK> Client::PostIdentityNfcRegister(
    std::shared_ptr<PostIdentityNfcRegisterParams> params, const std::vector<ClientOption>& opts) {
  return Call<PostIdentityNfcRegisterOp>(transport_, formats_, std::move(params), opts);
}

}  // namespace pkg::cloud_api::sentrel::client::identity
