/*
 * Answers the maintenance and synchronisation requests by handing what a request carries to the
 * pass service and wrapping the outcome in the success envelope. A service error goes through
 * NoError or Raised, which leave the handler before any success is built. The support recheck
 * works differently: it resets a stored verdict, starts a background check against the pass cloud
 * and answers before the outcome is known. A flag shared with that thread admits one check at a
 * time, so it is taken before the reset and given back when the check ends or cannot start.
 */
#include <atomic>
#include <memory>

#include "internal/controller/http/keyvane_controller_impl.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/model/co/keyvane_co/keyvane_co.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/utils/executor.h"

namespace controller::http {
namespace {
namespace ops = spec::restapi::operations::keyvane;
using namespace keyvane_answer;

// Local config key of the stored verdict. The test reads and writes it by the same literal, so
// both must change together.
constexpr char kCheckKeyvaneWhitelist[] = "check-keyvane-whitelist";

// An empty envelope; Answer adds the code, which gives {"code":"CODE_SUCCESS"} with no data.
spec::models::BaseResponse Done() { return {}; }

// The count envelopes differ only in their record type.
template <class Responder, class Body>
spec::runtime::ResponderPtr Counted(int64_t n) {
  Body body;
  // A count of 3 is written as "data":3, but 0 is left out of the JSON, so clients must read a
  // missing data member as 0.
  body.Data = n;
  return Answer<Responder>(std::move(body));
}
}  // namespace

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListWalletNfcLogs(ops::ListWalletNfcLogsParams params) {
  auto logs = Raised(keyvaneService->ListWalletNfcLogs(ContextOf(params), params.WalletNfcID));
  spec::models::ListWalletNfcLogsResponse body;
  // A pass without logs gives "data":[], whereas an unknown pass has already failed in Raised.
  body.Data = model::co::keyvane_co::FromWalletNfcLogs(logs);
  return Answer<ops::ListWalletNfcLogsOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ClearAllAppleWallet(ops::ClearAllAppleWalletParams params) {
  NoError(keyvaneService->ClearAllAppleWallet(ContextOf(params)));
  return Answer<ops::ClearAllAppleWalletOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::InitBaseSettingByCloud(ops::InitBaseSettingByCloudParams params) {
  // Leaving out the query parameter means false, so replacing the instance ID has to be asked for
  // explicitly.
  const bool force = params.ForceReplaceAccessInstanceID.value_or(false);
  NoError(keyvaneService->InitBaseSettingByCloud(ContextOf(params), force));
  return Answer<ops::InitBaseSettingByCloudOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ClearKeyvaneEnv(ops::ClearKeyvaneEnvParams) {
  // A reset that left settings behind must not be answered as done.
  NoError(keyvaneService->ClearKeyvaneEnv());
  return Answer<ops::ClearKeyvaneEnvOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneLastActivity(
    ops::UpdateKeyvaneLastActivityParams params) {
  NoError(keyvaneService->UpdateKeyvaneLastActivity(ContextOf(params), params.UniqueID));
  return Answer<ops::UpdateKeyvaneLastActivityOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ReviseConsoleSettings(ops::ReviseConsoleSettingsParams params) {
  NoError(keyvaneService->ReviseConsoleSettings(ContextOf(params)));
  return Answer<ops::ReviseConsoleSettingsOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CheckOrgNameChange(ops::CheckOrgNameChangeParams params) {
  NoError(keyvaneService->CheckOrgNameChange(ContextOf(params)));
  return Answer<ops::CheckOrgNameChangeOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneAPI(ops::UpdateKeyvaneAPIParams params) {
  // Served under /update_keyvane_status, a path that differs from the method's name.
  NoError(keyvaneService->UpdateKeyvaneAPI(ContextOf(params)));
  return Answer<ops::UpdateKeyvaneAPIOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CheckPassStatusAPI(ops::CheckPassStatusAPIParams params) {
  NoError(keyvaneService->CheckPassStatusAPI(ContextOf(params)));
  return Answer<ops::CheckPassStatusAPIOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::HandlerConsoleTransferAPI(
    ops::HandlerConsoleTransferAPIParams params) {
  // The three filters stay optional on the way down, so the service can tell an absent one from an
  // empty one.
  auto moved = Raised(keyvaneService->HandlerConsoleTransfer(ContextOf(params), params.ConsoleID, params.Serialno,
                                                             params.AccessInstanceID));
  spec::models::HandlerConsoleTransferResponse body;
  // Data is created even when nothing moved; the answer then holds {"transfer_passes":null} rather
  // than no data.
  auto& data = body.Data.emplace();
  data.Site = moved.Site;
  // No moved pass is written as null, not as an empty list.
  if (!moved.Passes.empty()) {
    auto passes = model::co::keyvane_co::FromTransferredKeyvane(moved.Passes);
    data.TransferPasses.emplace(std::make_move_iterator(passes.begin()), std::make_move_iterator(passes.end()));
  }
  return Answer<ops::HandlerConsoleTransferAPIOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::IncrementalKeyvaneUpdateAPI(
    ops::IncrementalKeyvaneUpdateAPIParams params) {
  // A missing body becomes an empty list and still reaches the service; null items in a given body
  // are dropped by the conversion.
  const auto cards = params.Body ? model::co::keyvane_co::ToCloudKeyvanes(*params.Body)
                                 : std::vector<model::bo::identity_cloud_bo::CloudKeyvane>{};
  NoError(keyvaneService->IncrementalKeyvaneUpdate(ContextOf(params), cards));
  return Answer<ops::IncrementalKeyvaneUpdateAPIOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::InitKeyvaneKeys(ops::InitKeyvaneKeysParams params) {
  NoError(keyvaneService->InitKeyvaneKeys(ContextOf(params)));
  return Answer<ops::InitKeyvaneKeysOK>(Done());
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneKeys(ops::UpdateKeyvaneKeysParams params) {
  auto stored =
      Raised(keyvaneService->UpdateKeyvaneKeys(ContextOf(params), params.Body.value_or(spec::models::KeyvaneKeys{})));
  spec::models::KeyvaneKeysResponse body;
  // Answers what the service returned, not what the request sent, and the two may differ.
  body.Data = std::move(stored);
  return Answer<ops::UpdateKeyvaneKeysOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CountKeyvaneByStatus(ops::CountKeyvaneByStatusParams params) {
  const int64_t n = Raised(keyvaneService->CountKeyvaneByStatus(ContextOf(params), params.Status));
  return Counted<ops::CountKeyvaneByStatusOK, spec::models::KeyvaneCountByStatusResponse>(n);
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CountAssignedKeyvane(ops::CountAssignedKeyvaneParams params) {
  const int64_t n = Raised(keyvaneService->CountAssignedKeyvane(ContextOf(params)));
  return Counted<ops::CountAssignedKeyvaneOK, spec::models::KeyvaneCountResponse>(n);
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::RecheckKeyvaneSupport(ops::RecheckKeyvaneSupportParams) {
  // The check retries up to 50 times with waits growing to an hour, so it
  // runs on a thread of its own; its outcome is success in every case.
  if (recheckRunning->exchange(true)) {
    // The exchange above tests and sets in one step, so of several simultaneous requests one goes
    // on. The others leave here, before the reset, and cannot wipe a verdict the running check has
    // just stored.
    opsLog->Infof("RecheckKeyvaneSupport: a support check is still running, none started");
    return Answer<ops::RecheckKeyvaneSupportOK>(Done());
  }
  const lib::Context bg;
  // Done before the thread starts; a later reset could overwrite the new verdict.
  lib::IgnoreError(localConfigs->SetBool(bg, kCheckKeyvaneWhitelist, false),
                   "the check then keeps its earlier verdict");
  // Captures copies and not this, because the controller may be destroyed while the check is
  // waiting.
  auto run = [running = recheckRunning, cloud = identityCloudService, log = opsLog] {
    {
      // Cleared also when the check throws, so a later recheck can start.
      struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { flag->store(false); }
      } release{running};
      // A fresh context, since the request is answered long before the check may end.
      cloud->CheckSupportKeyvane(lib::Context());
    }
    // Logged after the inner scope has cleared the flag, so whoever sees this line can start
    // another recheck at once.
    log->Infof("RecheckKeyvaneSupport: support check ended");
  };
  try {
    lib::utils::SafeThread("keyvane/support-recheck", std::move(run));
  } catch (...) {
    // No thread, no check: a later recheck must be able to start one.
    recheckRunning->store(false);
    // Passed on so that the request fails instead of reporting a check that never started.
    throw;
  }
  return Answer<ops::RecheckKeyvaneSupportOK>(Done());
}

}  // namespace controller::http
