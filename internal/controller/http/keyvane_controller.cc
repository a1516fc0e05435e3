/*
 * Serves the keyvane operations of the REST interface by calling the keyvane service and wrapping
 * what it returns in the operation's OK responder. A typical handler takes the context from the
 * parameters, passes the service's result through Raised or its error through NoError, converts
 * the value to API models and hands the body to Answer. The templates PassAnswer, PassesAnswer and
 * Done hold the common endings for one pass, a list of passes and no data. AssignKeyvane and
 * BatchAssignKeyvane do more: they find or create passes before assigning them.
 */
#include "internal/controller/http/keyvane_controller_impl.h"

#include "internal/data/query/do.h"
#include "internal/model/co/keyvane_co/keyvane_co.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/service/keyvane_service/keyvane_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {
namespace ops = spec::restapi::operations::keyvane;
namespace kco = model::co::keyvane_co;
using namespace keyvane_answer;
using pkg::error::assert::CodePanic;
using model::bo::keyvane_bo::WalletNfc;
using model::bo::keyvane_bo::WalletNfcs;

// Made per use: only the rare refusals log, and a logger made now follows the
// process's current log set-up.
lib::log::LoggerPtr logger() { return lib::log::NewForSubModule("http/KeyvaneController"); }

// The uniqueId of AssignKeyvane that lets the controller pick the pass.
constexpr std::string_view kAutoPass = "auto";

// One pass in API form.
std::optional<spec::models::Keyvane> OnePass(const WalletNfc& pass) { return kco::FromKeyvane(WalletNfcs{pass}).front(); }

// Responder is the operation's own OK type; the body is the same for all of them. OnePass goes
// through the list conversion, so a pass looks alike in single and list answers.
template <class Responder>
spec::runtime::ResponderPtr PassAnswer(const WalletNfc& pass) {
  spec::models::KeyvaneResponse body;
  body.Data = OnePass(pass);
  return Answer<Responder>(std::move(body));
}

template <class Responder>
spec::runtime::ResponderPtr PassesAnswer(const WalletNfcs& passes) {
  spec::models::KeyvaneListResponseNoPage body;
  body.Data = kco::FromKeyvane(passes);
  return Answer<Responder>(std::move(body));
}

// The service call is the argument, so it has finished before this runs. The error must go through
// NoError first, because the body built afterwards is a plain success with nothing about the error
// in it.
template <class Responder>
spec::runtime::ResponderPtr Done(const lib::Error& err) {
  NoError(err);
  return Answer<Responder>(spec::models::BaseResponse{});
}
}  // namespace

// Inside the parentheses the names mean the parameters, which hide the members; each pointer is
// moved into the member, so the parameters are empty afterwards.
KeyvaneControllerImpl::KeyvaneControllerImpl(
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::host_service::HostService> hostService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService)
    : keyvaneService(std::move(keyvaneService)),
      hostService(std::move(hostService)),
      localConfigs(std::move(localConfigs)),
      identityCloudService(std::move(identityCloudService)) {}

// Callers get the interface type and share ownership of the controller, which in turn shares
// ownership of the services passed in.
std::shared_ptr<KeyvaneController> NewKeyvaneController(
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::host_service::HostService> hostService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService) {
  return std::make_shared<KeyvaneControllerImpl>(std::move(keyvaneService), std::move(hostService),
                                                 std::move(localConfigs), std::move(identityCloudService));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvaneSetting(ops::GetKeyvaneSettingParams params) {
  auto setting = Raised(keyvaneService->GetWalletNfcSettings(ContextOf(params)));
  spec::models::KeyvaneSettingResponse body;
  body.Data = kco::FromKeyvaneSetting(setting);
  return Answer<ops::GetKeyvaneSettingOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneSettings(ops::UpdateKeyvaneSettingParams params) {
  // The service gets the whole parameter object and reads the new values itself. The answer is
  // built from the setting it returns, not from the request.
  auto setting = Raised(keyvaneService->UpdateWalletNfcSettings(ContextOf(params), params));
  spec::models::KeyvaneSettingResponse body;
  body.Data = kco::FromKeyvaneSetting(setting);
  return Answer<ops::UpdateKeyvaneSettingOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvaneExpressMode(ops::UpdateKeyvaneExpressModeParams params) {
  // A missing body or a missing flag counts as false, so such a request switches express mode off
  // instead of leaving it as it was.
  const bool on = params.Body && params.Body->ExpressMode.value_or(false);
  return Done<ops::UpdateKeyvaneExpressModeOK>(keyvaneService->UpdateExpressMode(ContextOf(params), on));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListKeyvane(ops::ListKeyvaneParams params) {
  auto listed = Raised(keyvaneService->ListKeyvaneWithParam(ContextOf(params), params));
  spec::models::KeyvaneListResponse body;
  body.Data = kco::FromKeyvane(listed.Nfcs);
  // The paging numbers come from the service's result and are not echoed from the query; the API
  // carries them as 32-bit integers.
  body.Page = static_cast<int32_t>(listed.Page.Page);
  body.Num = static_cast<int32_t>(listed.Page.Num);
  body.Total = static_cast<int32_t>(listed.Page.Total);
  return Answer<ops::ListKeyvaneOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::CreateKeyvane(ops::CreateKeyvaneParams params) {
  return PassesAnswer<ops::CreateKeyvaneOK>(Raised(keyvaneService->CreateKeyvane(ContextOf(params), params)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvane(ops::GetKeyvaneByUniqueIDParams params) {
  return PassAnswer<ops::GetKeyvaneByUniqueIDOK>(Raised(keyvaneService->GetKeyvane(ContextOf(params), params.UniqueID)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::QueryKeyvane(ops::QueryKeyvaneParams params) {
  return PassAnswer<ops::QueryKeyvaneOK>(Raised(keyvaneService->QueryKeyvane(ContextOf(params), params)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UpdateKeyvane(ops::UpdateKeyvaneParams params) {
  return PassAnswer<ops::UpdateKeyvaneOK>(Raised(keyvaneService->UpdateWalletNfc(ContextOf(params), params)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListAssignableKeyvane(ops::ListAssignableKeyvaneParams params) {
  return PassesAnswer<ops::ListAssignableKeyvaneOK>(Raised(keyvaneService->ListAssignableKeyvane(ContextOf(params))));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ListAssignableKeyvanesByEmail(
    ops::ListAssignableKeyvanesByEmailParams params) {
  return PassesAnswer<ops::ListAssignableKeyvanesByEmailOK>(
      Raised(keyvaneService->ListAssignableKeyvanesByEmail(ContextOf(params), params.Email)));
}

// Assigns the named pass to the user, or picks one when the id is kAutoPass: the first assignable
// pass if there is one, else a newly created one. Either way uniqueId holds a real pass id by the
// time the service is asked to assign.
spec::runtime::ResponderPtr KeyvaneControllerImpl::AssignKeyvane(ops::AssignKeyvaneParams params) {
  const lib::Context ctx = ContextOf(params);
  // Without a body the user id is empty and is passed on like that; this handler does not check
  // it.
  const std::string userId = params.Body ? params.Body->UserID : std::string();
  // A copy, since the automatic choice below replaces it.
  std::string uniqueId = params.UniqueID;
  // Only the exact word picks a pass; "Auto" or "auto " name a pass like any id.
  if (uniqueId == kAutoPass) {
    auto assignable = Raised(keyvaneService->ListAssignableKeyvane(ctx));
    if (!assignable.empty()) {
      uniqueId = assignable.front().UniqueId;
    } else {
      auto created = Raised(keyvaneService->AutoCreateWalletNfc(ctx, 1));
      // Creation can succeed and still give no pass, and front() on an empty list is undefined.
      // The line after this block relies on CodePanic not returning.
      if (created.empty()) {
        logger()->Warnf("automatic creation gave no pass for user %s", userId);
        CodePanic(pkg::error::CODE_USER_RADIDI_ERROR, "automatic creation gave no pass");
      }
      uniqueId = created.front().UniqueId;
    }
  }
  return PassAnswer<ops::AssignKeyvaneOK>(Raised(keyvaneService->AssignKeyvane(ctx, userId, uniqueId)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::UnassignKeyvane(ops::UnassignKeyvaneParams params) {
  return PassAnswer<ops::UnassignKeyvaneOK>(Raised(keyvaneService->UnassignKeyvane(ContextOf(params), params.UniqueID)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetUserKeyvane(ops::GetUserKeyvaneParams params) {
  // The result is kept whole here, not passed straight to Raised, so that its error can be looked
  // at first.
  auto pass = keyvaneService->GetUserKeyvane(ContextOf(params), params.UserID);
  // A user without a pass is an answer, not a failure.
  if (!pass && lib::Is(pass.error(), data::query::ErrRecordNotFound()))
    return Answer<ops::GetUserKeyvaneOK>(spec::models::KeyvaneResponse{});
  // What arrives here is a pass or an error other than "record not found"; Raised deals with the
  // latter as in the other handlers.
  return PassAnswer<ops::GetUserKeyvaneOK>(Raised(std::move(pass)));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvanesByUids(ops::GetKeyvanesByUidsParams params) {
  return PassesAnswer<ops::GetKeyvanesByUidsOK>(
      Raised(keyvaneService->GetKeyvanesByUids(ContextOf(params), params.UserIds)));
}

// The parameters are unnamed because nothing in them is needed: the service call takes no context,
// and its value goes into the body without Raised.
spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvaneKeys(ops::GetKeyvaneKeysParams) {
  spec::models::KeyvaneKeysResponse body;
  body.Data = keyvaneService->GetKeyvaneKeys();
  return Answer<ops::GetKeyvaneKeysOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::GetKeyvaneStatus(ops::GetKeyvaneStatusParams params) {
  spec::models::KeyvaneStatusResponse body;
  body.Data = Raised(keyvaneService->GetPassStatus(ContextOf(params)));
  return Answer<ops::GetKeyvaneStatusOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::SearchKeyvane(ops::KeyvaneSearchParams params) {
  // A missing condition is searched as an empty string, so the service cannot tell the two apart.
  return PassesAnswer<ops::KeyvaneSearchOK>(Raised(
      keyvaneService->SearchKeyvane(ContextOf(params), params.Condition.value_or(std::string()), params.UserIds)));
}

// Gathers as many assignable passes as there are ids, creating the shortage, and assigns them in
// one call. With 5 ids and 3 assignable passes, 2 are created; with 2 ids and 3 passes, none is
// created and one pass is left out.
spec::runtime::ResponderPtr KeyvaneControllerImpl::BatchAssignKeyvane(ops::BatchAssignKeyvaneParams params) {
  const lib::Context ctx = ContextOf(params);
  // A missing body or id list counts as zero. Nothing is created then, and the service is called
  // with an empty list of passes.
  const size_t wanted = params.Body && params.Body->Ids ? params.Body->Ids->size() : 0;
  WalletNfcs passes = Raised(keyvaneService->ListAssignableKeyvane(ctx));
  if (wanted > passes.size()) {
    // The subtraction is unsigned; the condition above keeps it from wrapping when there are more
    // passes than ids.
    auto created = Raised(keyvaneService->AutoCreateWalletNfc(ctx, static_cast<int64_t>(wanted - passes.size())));
    // The new passes go behind the existing ones, so existing passes are used first. They are
    // moved out, so created must not be read afterwards.
    passes.insert(passes.end(), std::make_move_iterator(created.begin()), std::make_move_iterator(created.end()));
  }
  // Creation may give fewer passes than asked for. This must be checked before the resize below,
  // which would otherwise fill the gap with default-made passes that have no real id.
  if (passes.size() < wanted) {
    // The passes created above stay, unassigned, for the next assignment.
    logger()->Warnf("batch assignment of %d users: only %d assignable passes", wanted, passes.size());
    CodePanic(pkg::error::CODE_USER_RADIDI_ERROR, "not enough assignable cards");
  }
  // Drops the surplus from the end, so the service receives exactly one pass for each requested
  // id.
  passes.resize(wanted);
  NoError(keyvaneService->BatchAssignKeyvane(params, passes));
  // The assignment reports just an error, so the answer is made from the list held here and not
  // from a list the service returns.
  return PassesAnswer<ops::BatchAssignKeyvaneOK>(passes);
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::SendKeyvaneInvitation(ops::SendKeyvaneInvitationParams params) {
  // Without a body the service gets an empty request, so deciding whether that is acceptable is
  // left to it.
  return Done<ops::SendKeyvaneInvitationOK>(keyvaneService->SendKeyvaneInvitation(
      ContextOf(params), params.Body.value_or(spec::models::SendKeyvaneInvitationRequest{})));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ProvisionKeyvane(ops::KeyvaneProvisionParams params) {
  // What the door-access application pushed is not passed back to it.
  const lib::Context off = pkg::db_hook_helper::DisableHook(ContextOf(params));
  // The pushed data is handed to the dump before it is converted and stored, so this happens even
  // when the provisioning below fails.
  pkg::dump::DumpPavixProvisionData("keyvane", params.Body);
  spec::models::KeyvaneProvisionResult body;
  // The context with the hook disabled must be the one passed here; with the request's plain
  // context the changes would run with the hook in place.
  body.Data = Raised(keyvaneService->ProvisionKeyvaneData(off, kco::FromProvsionRequest(params.Body)));
  return Answer<ops::KeyvaneProvisionOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::ReportPassActivation(ops::ReportPassActivationParams params) {
  const auto req = params.Body.value_or(spec::models::PassActivationRequest{});
  model::bo::identity_cloud_bo::PassActivationParams p;
  // Missing fields become empty strings, and a missing device type becomes 0, so the service sees
  // no difference between absent and empty. The actor id is not part of these parameters and
  // travels as a separate argument.
  p.KeyvaneId = req.KeyvaneID.value_or("");
  p.PassId = req.PassID.value_or("");
  p.DeviceId = req.DeviceID.value_or("");
  p.DeviceType = req.DeviceType.value_or(0);
  p.DeviceName = req.DeviceName.value_or("");
  auto result = Raised(keyvaneService->ReportPassActivation(ContextOf(params), req.ActorID.value_or(""), p));
  spec::models::PassActivationResult data;
  // Both strings are moved out of result, which must not be read after this.
  data.PassID = std::move(result.PassId);
  data.SignedURL = std::move(result.SignedUrl);
  spec::models::PassActivationResponse body;
  body.Data = std::move(data);
  return Answer<ops::ReportPassActivationOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::FetchAllConsolesByOwner(ops::FetchAllConsolesByOwnerParams params) {
  spec::models::KeyvaneConsoleListResponse body;
  // The reference is not const, so the strings can be moved into the API model instead of copied.
  // With no consoles the loop adds nothing and the answer is a success with an empty list.
  for (auto& c : Raised(keyvaneService->FetchAllConsolesByOwner(ContextOf(params)))) {
    spec::models::KeyvaneConsole console;
    console.ConsoleID = std::move(c.ConsoleId);
    console.ConsoleName = std::move(c.ConsoleName);
    console.ConsoleAlias = std::move(c.ConsoleAlias);
    console.ConsoleType = std::move(c.ConsoleType);
    console.KeyvaneQuantity = c.KeyvaneQuantity;
    body.Data.push_back(std::move(console));
  }
  return Answer<ops::FetchAllConsolesByOwnerOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::TransferConsolePasses(ops::TransferConsolePassesParams params) {
  const lib::Context ctx = ContextOf(params);
  // Without a body or an id the console id is empty and goes to the service like that.
  const std::string consoleId = params.Body ? params.Body->ConsoleID.value_or("") : std::string();
  // The transfer must come before the reconcile below, which would otherwise run over passes that
  // have not moved yet. Both use the same context.
  auto moved = Raised(keyvaneService->TransferConsolePassesAPI(ctx, consoleId));
  // The answer waits for the reconcile, so the caller's next read sees the moved passes settled.
  keyvaneService->CheckPassStatus(ctx);
  spec::models::TransferConsolePassesResponseAO1Data data;
  data.Site = std::move(moved.Site);
  data.TransferIds = std::move(moved.Ids);
  spec::models::TransferConsolePassesResponse body;
  body.Data = std::move(data);
  return Answer<ops::TransferConsolePassesOK>(std::move(body));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::OnKeyvaneUserChange(ops::KeyvaneUserChangeParams params) {
  // A missing body becomes an empty request, so the service is still told of a change and the
  // answer is still a success.
  const auto req = params.Body.value_or(spec::models::KeyvaneUserChangeRequest{});
  // The service queues the work and returns: the caller is answered at once.
  keyvaneService->OnKeyvaneUserChange(ContextOf(params), req.Action, req.UserID);
  return Answer<ops::KeyvaneUserChangeOK>(spec::models::BaseResponse{});
}

// Without a status the service refuses the change ("CODE_PARAMS_INVALID").
spec::runtime::ResponderPtr KeyvaneControllerImpl::OnWalletNfcStatusChange(ops::KeyvaneStatusChangeParams params) {
  const auto req = params.Body.value_or(spec::models::KeyvaneStatusChangeRequest{});
  return Done<ops::KeyvaneStatusChangeOK>(keyvaneService->OnWalletNfcStatusChange(
      ContextOf(params), req.Status, req.WalletNfcIds.value_or(std::vector<std::string>{})));
}

// Makes the same service call as OnWalletNfcStatusChange, from a different request type. Here a
// missing status is turned into an empty string first, whereas the other handler passes its status
// on as it came; missing ids become an empty list in both.
spec::runtime::ResponderPtr KeyvaneControllerImpl::HandleWalletNfcStatusChange(
    ops::HandleWalletNfcStatusChangeParams params) {
  const auto req = params.Body.value_or(spec::models::OnWalletNfcStatusChangeRequest{});
  return Done<ops::HandleWalletNfcStatusChangeOK>(keyvaneService->OnWalletNfcStatusChange(
      ContextOf(params), req.Status.value_or(""), req.WalletNfcIds.value_or(std::vector<std::string>{})));
}

spec::runtime::ResponderPtr KeyvaneControllerImpl::InitCardByCloud(ops::InitCardByCloudParams params) {
  return Done<ops::InitCardByCloudOK>(keyvaneService->InitCardByCloud(ContextOf(params)));
}

// Uses the same service call that fills a shortage in AssignKeyvane and BatchAssignKeyvane, but
// with the number taken from the request. This handler assigns the new passes to no one; it just
// returns them.
spec::runtime::ResponderPtr KeyvaneControllerImpl::AutoCreateWalletNfc(ops::AutoCreateWalletNfcParams params) {
  return PassesAnswer<ops::AutoCreateWalletNfcOK>(
      Raised(keyvaneService->AutoCreateWalletNfc(ContextOf(params), params.ScalingNum)));
}

}  // namespace controller::http
