// The capture operations of the fingerprint controller: the devices that can
// enrol a fingerprint, and the capture session (start, state, stop and the
// capturing application's report).
#include "internal/commands/device/device.h"
#include "internal/commands/fingerprint/capture.h"
#include "internal/controller/http/fingerprint_controller.h"
#include "internal/model/co/fingerprint_co/fingerprint_co.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/device_service/device_service.h"
#include "internal/spec/restapi/operations/fingerprint/fingerprint.h"
#include "internal/spec/restapi/operations/ipc/ipc.h"

namespace controller::http {
namespace fingerprint_capture {

namespace ops = spec::restapi::operations;
namespace fpc = commands::fingerprint;
using pkg::error::assert::NoError;

// Passed to the device service as the feature to list by when a source is named.
constexpr char kFeature[] = "fingerprint";
// The request has no say in this: every session started here gets the same limit.
constexpr int64_t kCaptureSeconds = 120;

// A template because each operation has its own parameter type; all it needs is an HTTPRequest
// member. Without a request the commands get a default context.
template <class P>
lib::Context contextOf(const P& p) {
  return p.HTTPRequest ? p.HTTPRequest->Ctx() : lib::Context();
}

template <class R>
R succeeded() {
  R r;
  r.Code = "CODE_SUCCESS";
  return r;
}

// Has to run before the body is dereferenced. It relies on NoError not returning, so the callers
// go on without a check of their own.
void requireBody(bool present) {
  if (!present)
    NoError(pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "request body is required"));
}

// Mac, firmware and GUID are copied only when the device has them, so an unknown value stays unset
// and is not sent as an empty string.
spec::models::FingerprintDevice toFingerprintDevice(const model::bo::device_bo::Device& d) {
  spec::models::FingerprintDevice out;
  out.Alias = d.Alias;
  out.DeviceID = d.UniqueId;
  out.DeviceName = d.Name;
  out.IsConnected = d.IsConnected;
  out.Model = d.Model;
  out.DeviceType = d.DeviceType.str();
  spec::models::Images images;
  images.Xs = d.Images.Xs;
  images.S = d.Images.S;
  images.M = d.Images.M;
  images.L = d.Images.L;
  images.Xl = d.Images.Xl;
  images.Xxl = d.Images.Xxl;
  images.Base = d.Images.Base;
  // Left unset when there is none, which the JSON shows as "animation":null.
  if (!d.Images.Animation.empty()) images.Animation = d.Images.Animation;
  out.Images = std::move(images);
  if (d.Mac) out.DeviceMac = *d.Mac;
  if (d.Firmware) out.Firmware = *d.Firmware;
  if (d.Guid) out.GUID = *d.Guid;
  return out;
}

// For operations that have nothing to return but the success code.
template <class OK>
::spec::runtime::ResponderPtr bare() {
  auto ok = std::make_unique<OK>();
  ok->WithPayload(succeeded<spec::models::BaseResponse>());
  return ok;
}

}  // namespace fingerprint_capture

using namespace fingerprint_capture;  // NOLINT: this file's own helpers

::spec::runtime::ResponderPtr fingerprintController::ListFingerprintDevices(
    ops::fingerprint::ListFingerprintDevicesParams params) {
  const lib::Context ctx = contextOf(params);
  model::bo::device_bo::Devices devices;
  // An empty source counts as none, so "?source=" lists the same devices as leaving the parameter
  // out.
  if (params.Source && !params.Source->empty()) {
    auto listed = deviceService->ListDevices(ctx, *params.Source, kFeature);
    if (!listed) NoError(listed.error());
    devices = std::move(*listed);
  } else {
    commands::device::ListDevicesSupportRegisterFingerprintCommandParams p;
    auto listed = commands.ListDevicesSupportRegisterFingerprintCommand->Run(ctx, p);
    if (!listed) NoError(listed.error());
    // The command returns its own device type. Converting it here lets both branches share the
    // mapping below.
    for (const auto& d : *listed) devices.push_back(d.Bo());
  }
  auto payload = succeeded<spec::models::FingerprintDevicesResponse>();
  // Created even when no device was found, so that the answer holds an empty list.
  payload.Data.emplace();
  payload.Data->reserve(devices.size());
  for (const auto& d : devices) payload.Data->push_back(toFingerprintDevice(d));
  auto ok = std::make_unique<ops::fingerprint::ListFingerprintDevicesOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::CreateFingerprintSession(
    ops::fingerprint::CreateFingerprintSessionParams params) {
  requireBody(static_cast<bool>(params.FingerprintSessionRequest));
  const auto& body = *params.FingerprintSessionRequest;
  fpc::GotoFingerprintRecordingModeCommandParams p;
  // The request's device type serves as the source, the name by which the device's back end is
  // chosen, such as "access".
  p.InitParams.Source = body.DeviceType.value_or(std::string());
  p.InitParams.DeviceMac = body.DeviceMac.value_or(std::string());
  // Actor and user are the same person here, as the request names only one.
  p.InitParams.ActorID = body.UserID;
  p.InitParams.UserID = body.UserID;
  // A request without a type enrols an ordinary user; "VISITOR", for example, is kept as sent.
  p.InitParams.UserType = body.UserType.empty() ? "USER" : body.UserType;
  p.InitParams.Timeout = kCaptureSeconds;
  auto session = commands.GotoFingerprintRecordingModeCommand->Run(contextOf(params), p);
  if (!session) NoError(session.error());
  auto payload = succeeded<spec::models::FingerprintSessionCreateResponse>();
  payload.Data.emplace();
  payload.Data->SessionID = session->SessionId;
  // The client gets the number of the new print at once, before anything has been captured.
  payload.Data->FpID = session->FpId;
  auto ok = std::make_unique<ops::fingerprint::CreateFingerprintSessionOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::GetFingerprintSession(
    ops::fingerprint::GetFingerprintSessionParams params) {
  // Reading is by session id alone. An id that is not known comes back as an error and is raised
  // by the next line.
  auto result = commands.GetReadingFingerprintResultCommand->Run(contextOf(params), {params.SessionID});
  if (!result) NoError(result.error());
  auto payload = succeeded<spec::models::FingerprintSessionStatusResponse>();
  payload.Data = model::co::fingerprint_co::FromFingerprintSessionResult(*result);
  auto ok = std::make_unique<ops::fingerprint::GetFingerprintSessionOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::DeleteFingerprintSession(
    ops::fingerprint::DeleteFingerprintSessionParams params) {
  fpc::ExitReadingFingerprintModeCommandParams p;
  p.SessionId = params.SessionID;
  // Stopping does not remove the session: reading it afterwards gives the status CANCELLED.
  NoError(commands.ExitReadingFingerprintModeCommand->Run(contextOf(params), p));
  return bare<ops::fingerprint::DeleteFingerprintSessionOK>();
}

::spec::runtime::ResponderPtr fingerprintController::ReportFingerprintRegistrationResult(
    ops::ipc::ReportFingerprintRegistrationResultParams params) {
  requireBody(static_cast<bool>(params.FingerprintResultReport));
  const auto& body = *params.FingerprintResultReport;
  fpc::OnFingerprintReaderResultEventCommandParams p;
  auto& e = p.EventParams;
  // The session comes from the path, not from the report's body.
  e.SessionID = params.SessionID;
  // A report that leaves out its result counts as a success, so {"progress":100} alone completes
  // the capture. A failing reader has to say so explicitly.
  e.Result = body.Result.value_or("success");
  e.Progress = body.Progress.value_or(0);
  // Handed on without a default, unlike the members around it.
  e.Status = body.Status;
  e.Message = body.Message.value_or(std::string());
  e.Data = body.Data.value_or(std::string());
  NoError(commands.OnFingerprintReaderResultEventCommand->Run(contextOf(params), p));
  return bare<ops::ipc::ReportFingerprintRegistrationResultOK>();
}

}  // namespace controller::http
