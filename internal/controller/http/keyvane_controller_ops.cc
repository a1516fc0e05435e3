#include "internal/controller/http/keyvane_controller_impl.h"

#include "internal/service/keyvane_service/keyvane_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"

namespace controller::http {
namespace {
namespace ops = spec::restapi::operations::keyvane;
using namespace keyvane_answer;
}  // namespace

// Not built yet: the base answers 501.
spec::runtime::ResponderPtr KeyvaneControllerImpl::CheckOrgNameChange(ops::CheckOrgNameChangeParams params) {
  return KeyvaneController::CheckOrgNameChange(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CheckPassStatusAPI(ops::CheckPassStatusAPIParams params) {
  return KeyvaneController::CheckPassStatusAPI(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ClearAllAppleWallet(ops::ClearAllAppleWalletParams params) {
  return KeyvaneController::ClearAllAppleWallet(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ClearKeyvaneEnv(ops::ClearKeyvaneEnvParams params) {
  return KeyvaneController::ClearKeyvaneEnv(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CountAssignedKeyvane(ops::CountAssignedKeyvaneParams params) {
  return KeyvaneController::CountAssignedKeyvane(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CountKeyvaneByStatus(ops::CountKeyvaneByStatusParams params) {
  return KeyvaneController::CountKeyvaneByStatus(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::HandlerConsoleTransferAPI(ops::HandlerConsoleTransferAPIParams params) {
  return KeyvaneController::HandlerConsoleTransferAPI(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::IncrementalKeyvaneUpdateAPI(ops::IncrementalKeyvaneUpdateAPIParams params) {
  return KeyvaneController::IncrementalKeyvaneUpdateAPI(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::InitBaseSettingByCloud(ops::InitBaseSettingByCloudParams params) {
  return KeyvaneController::InitBaseSettingByCloud(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::InitKeyvaneKeys(ops::InitKeyvaneKeysParams params) {
  return KeyvaneController::InitKeyvaneKeys(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListWalletNfcLogs(ops::ListWalletNfcLogsParams params) {
  return KeyvaneController::ListWalletNfcLogs(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::RecheckKeyvaneSupport(ops::RecheckKeyvaneSupportParams params) {
  return KeyvaneController::RecheckKeyvaneSupport(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ReviseConsoleSettings(ops::ReviseConsoleSettingsParams params) {
  return KeyvaneController::ReviseConsoleSettings(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneAPI(ops::UpdateKeyvaneAPIParams params) {
  return KeyvaneController::UpdateKeyvaneAPI(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneKeys(ops::UpdateKeyvaneKeysParams params) {
  return KeyvaneController::UpdateKeyvaneKeys(std::move(params));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneLastActivity(ops::UpdateKeyvaneLastActivityParams params) {
  return KeyvaneController::UpdateKeyvaneLastActivity(std::move(params));
}

}  // namespace controller::http
