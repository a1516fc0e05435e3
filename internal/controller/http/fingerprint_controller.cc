/*
 * Answers the REST requests for stored prints: listing, lookup by user, deletion, counting and a
 * test addition. Each handler takes the request's context, makes one call to the fingerprint
 * service, passes a service error to NoError and wraps the result in the OK responder of its own
 * operation. The list handlers share listAnswer, which fills the common members and lets a
 * callback add what one operation shows beyond them. The two lookups by user meet in byUserIds, so
 * both give the same form of answer.
 */
#include "internal/controller/http/fingerprint_controller.h"

#include "internal/commands/device/device.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/request.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/spec/models/test_add_fingerprint_request.h"
#include "internal/spec/restapi/operations/fingerprint/fingerprint.h"
#include "internal/spec/restapi/operations/test/test.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations;
using pkg::error::assert::NoError;

constexpr char kSuccess[] = "CODE_SUCCESS";

// Works for any operation's params with an HTTPRequest pointer. A null pointer, as in a direct
// call without the HTTP front, gives a default Context.
template <class P>
lib::Context ctxOf(const P& p) {
  return p.HTTPRequest ? p.HTTPRequest->Ctx() : lib::Context();
}

template <class R>
R success() {
  R r;
  r.Code = kSuccess;
  return r;
}

// The members every list answer carries.
spec::models::Fingerprint apiFingerprint(model::bo::fingerprint_bo::Fingerprint& f) {
  spec::models::Fingerprint out;
  // The strings are moved, not copied, so f has given up its UniqueId and UserId once this
  // returns.
  out.UniqueID = std::move(f.UniqueId);
  out.FpID = f.FingerprintId;
  out.UserID = std::move(f.UserId);
  // The cast drops fractions of a second: 1700000000.9 s after the epoch becomes 1700000000.
  out.CreatedAt = std::chrono::duration_cast<std::chrono::seconds>(f.CreatedAt.time_since_epoch()).count();
  return out;
}

// A list answer of the operation's responder; fill adds what the operation
// shows beyond the common members.
template <class OK, class Fill>
::spec::runtime::ResponderPtr listAnswer(std::vector<model::bo::fingerprint_bo::Fingerprint>& prints, Fill fill) {
  auto payload = success<spec::models::FingerprintListResponse>();
  // Data is optional, so it must be engaged before reserve and push_back. It stays engaged for no
  // prints too, which gives an empty list and not a missing one.
  payload.Data.emplace();
  payload.Data->reserve(prints.size());
  for (auto& f : prints) {
    spec::models::Fingerprint out = apiFingerprint(f);
    // fill runs after apiFingerprint has moved UniqueId and UserId out of f, so it must read those
    // two from out and only the other members from f.
    fill(f, out);
    payload.Data->push_back(std::move(out));
  }
  auto ok = std::make_unique<OK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

}  // namespace

// The parameters have the same names as the members, so std::move in the initializers takes from
// the parameters.
fingerprintController::fingerprintController(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::device_service::DeviceServiceV2> deviceService, FingerprintCommands commands)
    : l(lib::log::NewForSubModule("http/FingerprintController")),
      fingerprintService(std::move(fingerprintService)),
      deviceService(std::move(deviceService)),
      commands(std::move(commands)) {}

::spec::runtime::ResponderPtr fingerprintController::ListFingerprint(ops::fingerprint::ListFingerprintParams params) {
  const bool includeData = params.IncludeData.value_or(false);
  auto prints = fingerprintService->ListFingerprint(ctxOf(params), includeData);
  // NoError must not return for a real error, because the next statement dereferences prints. The
  // other handlers that unwrap a result count on the same.
  if (!prints) NoError(prints.error());
  // LastActivityTime is not set here, so the answer shows it as 0001-01-01T00:00:00.000Z.
  return listAnswer<ops::fingerprint::ListFingerprintOK>(*prints, [&](auto& f, spec::models::Fingerprint& out) {
    out.UserType = std::move(f.UserType);
    // The same flag goes to the service and guards this move, so templates appear only when the
    // caller asked for them.
    if (includeData) out.Data = std::move(f.Data);
  });
}

::spec::runtime::ResponderPtr fingerprintController::DeleteFingerprint(
    ops::fingerprint::DeleteFingerprintParams params) {
  // Deleting an id that does not exist is no error and is answered with 200 as well.
  NoError(fingerprintService->DeleteFingerprint(ctxOf(params), params.UniqueID, false));
  auto ok = std::make_unique<ops::fingerprint::DeleteFingerprintOK>();
  ok->WithPayload(success<spec::models::BaseResponse>());
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::byUserIds(const lib::Context& ctx,
                                                               const std::vector<std::string>& ids) {
  auto prints = fingerprintService->ListFingerprintsByUserIds(ctx, ids);
  if (!prints) NoError(prints.error());
  return listAnswer<ops::fingerprint::GetFingerprintsByUserIDOK>(
      *prints, [](auto& f, spec::models::Fingerprint& out) {
        // Data and UserType are left unset on this road, which keeps both out of the answer.
        out.LastActivityTime = pkg::helper::UnixToDateTime(f.LastActivity);
      });
}

::spec::runtime::ResponderPtr fingerprintController::ListFingerprintsByUserIds(
    ops::fingerprint::ListFingerprintsByUserIdsParams params) {
  // A missing request or a missing id list leaves ids empty, and the service is still called with
  // the empty list.
  std::vector<std::string> ids;
  if (params.ListFingerprintsByUserIdsRequest && params.ListFingerprintsByUserIdsRequest->UserIds)
    ids = *params.ListFingerprintsByUserIdsRequest->UserIds;
  return byUserIds(ctxOf(params), ids);
}

::spec::runtime::ResponderPtr fingerprintController::GetFingerprintsByUserId(
    ops::fingerprint::GetFingerprintsByUserIDParams params) {
  // A list of one id, so this answer equals that of the list lookup when only this user has
  // prints.
  return byUserIds(ctxOf(params), {params.UserID});
}

::spec::runtime::ResponderPtr fingerprintController::GetFingerprintCount(
    ops::fingerprint::GetFingerprintCountParams params) {
  auto n = fingerprintService->GetFingerprintCount(ctxOf(params));
  if (!n) NoError(n.error());
  auto payload = success<spec::models::FingerprintCountResponse>();
  // A count of 0 is set here too, but the JSON leaves it out: the body is then the code alone.
  payload.Data = *n;
  auto ok = std::make_unique<ops::fingerprint::GetFingerprintCountOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::TestAddFingerprint(
    spec::restapi::operations::test::TestAddFingerprintParams params) {
  // The binder refuses a request without its body (422).
  return TestAddFingerprintBody(ctxOf(params), *params.TestAddFingerprintRequest);
}

::spec::runtime::ResponderPtr fingerprintController::TestAddFingerprintBody(
    const lib::Context& ctx, const spec::models::TestAddFingerprintRequest& body) {
  // Only an empty type is replaced: "" becomes "USER", while "VISITOR" goes to the service as it
  // came.
  const std::string userType = body.UserType.empty() ? "USER" : body.UserType;
  NoError(fingerprintService->TestAddFingerprint(ctx, body.Data, body.UserID, userType));
  auto ok = std::make_unique<ops::test::TestAddFingerprintOK>();
  ok->WithPayload(success<spec::models::BaseResponse>());
  return ok;
}

// Callers get the interface only. TestAddFingerprintBody is not an override, so a caller that
// needs it must build fingerprintController itself.
std::shared_ptr<FingerprintController> NewFingerprintController(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2, FingerprintCommands commands) {
  return std::make_shared<fingerprintController>(std::move(fingerprintService), std::move(deviceServiceV2),
                                                 std::move(commands));
}

}  // namespace controller::http
