#include "internal/controller/http/keyvane_controller_impl.h"

#include "internal/model/co/keyvane_co/keyvane_co.h"
#include "internal/service/keyvane_service/keyvane_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"

namespace controller::http {
namespace {
namespace ops = spec::restapi::operations::keyvane;
using namespace keyvane_answer;
}  // namespace

KeyvaneControllerImpl::KeyvaneControllerImpl(
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::host_service::HostService> hostService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService)
    : keyvaneService(std::move(keyvaneService)),
      hostService(std::move(hostService)),
      localConfigs(std::move(localConfigs)),
      identityCloudService(std::move(identityCloudService)) {}

std::shared_ptr<KeyvaneController> NewKeyvaneController(
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::host_service::HostService> hostService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService) {
  return std::make_shared<KeyvaneControllerImpl>(std::move(keyvaneService), std::move(hostService),
                                                 std::move(localConfigs), std::move(identityCloudService));
}

// Not built yet: the base answers 501.
spec::runtime::ResponderPtr KeyvaneControllerImpl::AssignKeyvane(ops::AssignKeyvaneParams params) {
  return KeyvaneController::AssignKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::AutoCreateWalletNfc(ops::AutoCreateWalletNfcParams params) {
  return KeyvaneController::AutoCreateWalletNfc(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::BatchAssignKeyvane(ops::BatchAssignKeyvaneParams params) {
  return KeyvaneController::BatchAssignKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CreateKeyvane(ops::CreateKeyvaneParams params) {
  return KeyvaneController::CreateKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::FetchAllConsolesByOwner(ops::FetchAllConsolesByOwnerParams params) {
  return KeyvaneController::FetchAllConsolesByOwner(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvane(ops::GetKeyvaneByUniqueIDParams params) {
  return KeyvaneController::GetKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvaneKeys(ops::GetKeyvaneKeysParams params) {
  return KeyvaneController::GetKeyvaneKeys(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvaneSetting(ops::GetKeyvaneSettingParams params) {
  return KeyvaneController::GetKeyvaneSetting(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvaneStatus(ops::GetKeyvaneStatusParams params) {
  return KeyvaneController::GetKeyvaneStatus(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvanesByUids(ops::GetKeyvanesByUidsParams params) {
  return KeyvaneController::GetKeyvanesByUids(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetUserKeyvane(ops::GetUserKeyvaneParams params) {
  return KeyvaneController::GetUserKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::HandleWalletNfcStatusChange(ops::HandleWalletNfcStatusChangeParams params) {
  return KeyvaneController::HandleWalletNfcStatusChange(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::InitCardByCloud(ops::InitCardByCloudParams params) {
  return KeyvaneController::InitCardByCloud(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListAssignableKeyvane(ops::ListAssignableKeyvaneParams params) {
  return KeyvaneController::ListAssignableKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListAssignableKeyvanesByEmail(ops::ListAssignableKeyvanesByEmailParams params) {
  return KeyvaneController::ListAssignableKeyvanesByEmail(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListKeyvane(ops::ListKeyvaneParams params) {
  auto listed = Raised(keyvaneService->ListKeyvaneWithParam(ContextOf(params), params));
  spec::models::KeyvaneListResponse body;
  body.Data = model::co::keyvane_co::FromKeyvane(listed.Nfcs);
  body.Page = static_cast<int32_t>(listed.Page.Page);
  body.Num = static_cast<int32_t>(listed.Page.Num);
  body.Total = static_cast<int32_t>(listed.Page.Total);
  return Answer<ops::ListKeyvaneOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::QueryKeyvane(ops::QueryKeyvaneParams params) {
  return KeyvaneController::QueryKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ReportPassActivation(ops::ReportPassActivationParams params) {
  return KeyvaneController::ReportPassActivation(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::SendKeyvaneInvitation(ops::SendKeyvaneInvitationParams params) {
  return KeyvaneController::SendKeyvaneInvitation(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ProvisionKeyvane(ops::KeyvaneProvisionParams params) {
  return KeyvaneController::ProvisionKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::SearchKeyvane(ops::KeyvaneSearchParams params) {
  return KeyvaneController::SearchKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::OnWalletNfcStatusChange(ops::KeyvaneStatusChangeParams params) {
  return KeyvaneController::OnWalletNfcStatusChange(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::OnKeyvaneUserChange(ops::KeyvaneUserChangeParams params) {
  return KeyvaneController::OnKeyvaneUserChange(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::TransferConsolePasses(ops::TransferConsolePassesParams params) {
  return KeyvaneController::TransferConsolePasses(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UnassignKeyvane(ops::UnassignKeyvaneParams params) {
  return KeyvaneController::UnassignKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvane(ops::UpdateKeyvaneParams params) {
  return KeyvaneController::UpdateKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneExpressMode(ops::UpdateKeyvaneExpressModeParams params) {
  return KeyvaneController::UpdateKeyvaneExpressMode(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneSettings(ops::UpdateKeyvaneSettingParams params) {
  return KeyvaneController::UpdateKeyvaneSettings(std::move(params));
}

}  // namespace controller::http
