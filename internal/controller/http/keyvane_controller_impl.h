// The wallet-pass controller's record, shared by its two source files:
// keyvane_controller.cc (passes, assignment, push, consoles, callbacks) and
// keyvane_controller_ops.cc (maintenance and synchronisation).
#pragma once

#include <atomic>
#include <memory>

#include "internal/controller/http/controllers.h"
#include "internal/controller/http/keyvane_controller.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "lib/log/logger.h"
#include "lib/context.h"

namespace controller::http {

// The answer helpers both source files share.
namespace keyvane_answer {
using pkg::error::assert::NoError;

// The code that Answer puts into a success envelope; the tests compare the finished JSON text, so
// {"code":"CODE_SUCCESS"} is part of what clients see.
inline constexpr const char* kSuccess = "CODE_SUCCESS";

// A template because each operation has its own parameter record; P needs only an HTTPRequest
// member that can be tested and dereferenced like a pointer and that offers Ctx().
template <class P>
lib::Context ContextOf(const P& params) {
  // Parameters without a request get a default context, so a handler can be called directly,
  // outside a server, without dereferencing null.
  return params.HTTPRequest ? params.HTTPRequest->Ctx() : lib::Context();
}

// Turns a service result into its plain value or leaves the handler. A failed result goes to
// NoError, which must not return for an error: the move below dereferences r and needs a value in
// it. The front then answers the error envelope, so a handler can use what Raised returns without
// testing it.
template <class T>
T Raised(lib::Result<T> r) {
  if (!r) NoError(r.error());
  // r is this function's own copy, so its value can be moved out; a long list of logs or passes is
  // then not copied again.
  return std::move(*r);
}

// The operation's responder with the success envelope and, when given, data.
template <class Responder, class Body>
spec::runtime::ResponderPtr Answer(Body body) {
  // The code is set here and replaces whatever the caller left in it, so handlers fill in only
  // Data and cannot answer with a differing success code.
  body.Code = kSuccess;
  // The caller names the responder type, for instance ops::CountAssignedKeyvaneOK, while Body is
  // deduced from the argument. The type must be default constructible and its SetPayload must
  // accept that body.
  auto r = std::make_unique<Responder>();
  r->SetPayload(std::move(body));
  // Returning converts the concrete responder to ResponderPtr, and the caller owns it from then
  // on.
  return r;
}
}  // namespace keyvane_answer

// The handlers in keyvane_controller_ops.cc keep nothing of a request in the object, so requests
// may run through one controller at the same time. What they share is the set of services below
// and the recheck flag, which is atomic for that reason. Their errors leave as exceptions out of
// NoError or Raised, and a returned responder means success.
class KeyvaneControllerImpl final : public KeyvaneController {
 public:
  // Takes the collaborators in the same order as NewKeyvaneController. The maintenance handlers
  // dereference the pass service, the local configs and the identity cloud service without a null
  // check, so those three must be set.
  KeyvaneControllerImpl(std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
                        std::shared_ptr<service::host_service::HostService> hostService,
                        std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                        std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService);

  // keyvane_controller.cc
  ::spec::runtime::ResponderPtr AssignKeyvane(spec::restapi::operations::keyvane::AssignKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr AutoCreateWalletNfc(spec::restapi::operations::keyvane::AutoCreateWalletNfcParams params) override;
  ::spec::runtime::ResponderPtr BatchAssignKeyvane(spec::restapi::operations::keyvane::BatchAssignKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr CreateKeyvane(spec::restapi::operations::keyvane::CreateKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr FetchAllConsolesByOwner(spec::restapi::operations::keyvane::FetchAllConsolesByOwnerParams params) override;
  ::spec::runtime::ResponderPtr GetKeyvane(spec::restapi::operations::keyvane::GetKeyvaneByUniqueIDParams params) override;
  ::spec::runtime::ResponderPtr GetKeyvaneKeys(spec::restapi::operations::keyvane::GetKeyvaneKeysParams params) override;
  ::spec::runtime::ResponderPtr GetKeyvaneSetting(spec::restapi::operations::keyvane::GetKeyvaneSettingParams params) override;
  ::spec::runtime::ResponderPtr GetKeyvaneStatus(spec::restapi::operations::keyvane::GetKeyvaneStatusParams params) override;
  ::spec::runtime::ResponderPtr GetKeyvanesByUids(spec::restapi::operations::keyvane::GetKeyvanesByUidsParams params) override;
  ::spec::runtime::ResponderPtr GetUserKeyvane(spec::restapi::operations::keyvane::GetUserKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr HandleWalletNfcStatusChange(spec::restapi::operations::keyvane::HandleWalletNfcStatusChangeParams params) override;
  ::spec::runtime::ResponderPtr InitCardByCloud(spec::restapi::operations::keyvane::InitCardByCloudParams params) override;
  ::spec::runtime::ResponderPtr ListAssignableKeyvane(spec::restapi::operations::keyvane::ListAssignableKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr ListAssignableKeyvanesByEmail(spec::restapi::operations::keyvane::ListAssignableKeyvanesByEmailParams params) override;
  ::spec::runtime::ResponderPtr ListKeyvane(spec::restapi::operations::keyvane::ListKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr QueryKeyvane(spec::restapi::operations::keyvane::QueryKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr ReportPassActivation(spec::restapi::operations::keyvane::ReportPassActivationParams params) override;
  ::spec::runtime::ResponderPtr SendKeyvaneInvitation(spec::restapi::operations::keyvane::SendKeyvaneInvitationParams params) override;
  ::spec::runtime::ResponderPtr ProvisionKeyvane(spec::restapi::operations::keyvane::KeyvaneProvisionParams params) override;
  ::spec::runtime::ResponderPtr SearchKeyvane(spec::restapi::operations::keyvane::KeyvaneSearchParams params) override;
  ::spec::runtime::ResponderPtr OnWalletNfcStatusChange(spec::restapi::operations::keyvane::KeyvaneStatusChangeParams params) override;
  ::spec::runtime::ResponderPtr OnKeyvaneUserChange(spec::restapi::operations::keyvane::KeyvaneUserChangeParams params) override;
  ::spec::runtime::ResponderPtr TransferConsolePasses(spec::restapi::operations::keyvane::TransferConsolePassesParams params) override;
  ::spec::runtime::ResponderPtr UnassignKeyvane(spec::restapi::operations::keyvane::UnassignKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr UpdateKeyvane(spec::restapi::operations::keyvane::UpdateKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr UpdateKeyvaneExpressMode(spec::restapi::operations::keyvane::UpdateKeyvaneExpressModeParams params) override;
  ::spec::runtime::ResponderPtr UpdateKeyvaneSettings(spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams params) override;

  // keyvane_controller_ops.cc
  ::spec::runtime::ResponderPtr CheckOrgNameChange(spec::restapi::operations::keyvane::CheckOrgNameChangeParams params) override;
  ::spec::runtime::ResponderPtr CheckPassStatusAPI(spec::restapi::operations::keyvane::CheckPassStatusAPIParams params) override;
  ::spec::runtime::ResponderPtr ClearAllAppleWallet(spec::restapi::operations::keyvane::ClearAllAppleWalletParams params) override;
  ::spec::runtime::ResponderPtr ClearKeyvaneEnv(spec::restapi::operations::keyvane::ClearKeyvaneEnvParams params) override;
  ::spec::runtime::ResponderPtr CountAssignedKeyvane(spec::restapi::operations::keyvane::CountAssignedKeyvaneParams params) override;
  ::spec::runtime::ResponderPtr CountKeyvaneByStatus(spec::restapi::operations::keyvane::CountKeyvaneByStatusParams params) override;
  ::spec::runtime::ResponderPtr HandlerConsoleTransferAPI(spec::restapi::operations::keyvane::HandlerConsoleTransferAPIParams params) override;
  ::spec::runtime::ResponderPtr IncrementalKeyvaneUpdateAPI(spec::restapi::operations::keyvane::IncrementalKeyvaneUpdateAPIParams params) override;
  ::spec::runtime::ResponderPtr InitBaseSettingByCloud(spec::restapi::operations::keyvane::InitBaseSettingByCloudParams params) override;
  ::spec::runtime::ResponderPtr InitKeyvaneKeys(spec::restapi::operations::keyvane::InitKeyvaneKeysParams params) override;
  ::spec::runtime::ResponderPtr ListWalletNfcLogs(spec::restapi::operations::keyvane::ListWalletNfcLogsParams params) override;
  ::spec::runtime::ResponderPtr RecheckKeyvaneSupport(spec::restapi::operations::keyvane::RecheckKeyvaneSupportParams params) override;
  ::spec::runtime::ResponderPtr ReviseConsoleSettings(spec::restapi::operations::keyvane::ReviseConsoleSettingsParams params) override;
  ::spec::runtime::ResponderPtr UpdateKeyvaneAPI(spec::restapi::operations::keyvane::UpdateKeyvaneAPIParams params) override;
  ::spec::runtime::ResponderPtr UpdateKeyvaneKeys(spec::restapi::operations::keyvane::UpdateKeyvaneKeysParams params) override;
  ::spec::runtime::ResponderPtr UpdateKeyvaneLastActivity(spec::restapi::operations::keyvane::UpdateKeyvaneLastActivityParams params) override;

 private:
  // Shared ownership keeps the pass service alive for as long as the controller can still receive
  // requests.
  std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService;
  std::shared_ptr<service::host_service::HostService> hostService;
  // Among the maintenance operations only the support recheck uses it, to put the stored verdict
  // back to false before a new check starts.
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs;
  // The recheck copies this pointer into its thread, so the service lives until a running check
  // has ended, even when the controller and its other holders are gone by then.
  std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService;

  // State of keyvane_controller_ops.cc (below this line).
  // Set while a support recheck runs; shared with its thread, which may
  // outlive the controller.
  std::shared_ptr<std::atomic<bool>> recheckRunning = std::make_shared<std::atomic<bool>>(false);
  // Also copied into the recheck thread, which logs its end after the controller may have been
  // destroyed. The tests wait for that message.
  lib::log::LoggerPtr opsLog = lib::log::NewForSubModule("keyvane_controller");
};

}  // namespace controller::http
