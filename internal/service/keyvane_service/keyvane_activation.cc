// What a sibling application reports of a pass outside the console: its
// addition to a phone wallet, forwarded to the pass cloud with the owner's
// profile, and a status notice for a list of passes.
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/pkg/error/error.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_request.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/format.h"

namespace service::keyvane_service {

namespace icbo = model::bo::identity_cloud_bo;

namespace {

constexpr char kActivationDeviceEvent[] = "event:keyvane:update";
// The statuses a pass can have; a notice naming another is refused.
constexpr std::string_view kActivationPassStatuses[] = {"PENDING",  "ACTIVE",    "INACTIVE", "EXPIRED",
                                                        "DISABLED", "SUSPENDED", "UNLINK",   "DELETED"};

bool ActivationIsPassStatus(std::string_view status) {
  for (auto s : kActivationPassStatuses)
    if (s == status) return true;
  return false;
}

const lib::Error& ErrActivationNoPermission() {
  static const lib::Error& e = *new lib::Error(lib::NewError("no permission"));
  return e;
}

}  // namespace

lib::Result<icbo::PassActivationResult> KeyvaneServiceImpl::ReportPassActivation(
    const lib::Context& ctx, const std::string& actorId, const icbo::PassActivationParams& params) {
  icbo::PassActivationParams forLog = params;
  forLog.UserProfile = {};  // a profile never reaches the log
  auto shown = forLog.MarshalJSON();
  l->Infof("ReportPassActivation: actorId:%s params:%+v", actorId, shown ? *shown : std::string("<unwritable>"));
  auto row = passes(ctx).Where(o_.q.UserAssetKeyvane.UniqueID.Eq(params.KeyvaneId)).Take();
  if (!row) {
    l->Warnf("GetByUniqueId failed:%v", row.error());
    return lib::Fail(row.error());
  }
  if (actorId.empty() || actorId != row->UserId) {
    l->Warnf("no permisison,actor_id:%s, wallet_user_id:%s,id:%s", actorId, row->UserId, row->UniqueID);
    return lib::Fail(ErrActivationNoPermission());
  }
  std::string org;
  if (auto name = d_.identityCloudService->GetVyrneOrgName(ctx))
    org = std::move(*name);
  else
    l->Warnf("GetOrgName failed:%v", name.error());

  icbo::PassActivationParams report = params;
  auto owner = d_.userService->GetUserInfo(ctx, row->UserId);
  if (!owner)
    l->Warnf("GetUserInfoByUserID failed:%v", owner.error());
  else if (!*owner)
    l->Warnf("GetUserInfoByUserID failed:%v", lib::Sprintf("user %s not found", row->UserId));
  else
    report.UserProfile = HolderProfile(**owner, org, &*row);

  auto answer = d_.identityCloudService->ReportPassActivationToCloud(ctx, report);
  if (!answer) {
    l->Warnf("ReportPassActivationToCloud failed:%v", answer.error());
    return answer;
  }
  // The request may have ended by the time the event goes out.
  queue([this] {
    if (!d_.deviceService) return;
    if (auto err = d_.deviceService->PostUserRadidiEvent(lib::Context(), kActivationDeviceEvent, std::nullopt))
      l->Warnf("PostUserRadidiEvent failed:%v", err);
  });
  return answer;
}

lib::Error KeyvaneServiceImpl::OnWalletNfcStatusChange(const lib::Context& ctx, const std::string& status,
                                                       const std::vector<std::string>& uniqueIds) {
  l->Infof("onWalletNfcStatusChange status:%v walletNfcIds:%v", status, uniqueIds);
  // An empty or unknown status would be written into every listed pass.
  if (!ActivationIsPassStatus(status)) {
    l->Warnf("onWalletNfcStatusChange refused: %q is not a pass status", status);
    return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "status must be a pass status");
  }
  if (uniqueIds.empty()) return {};
  const auto& t = o_.q.UserAssetKeyvane;
  auto n = passes(ctx).Where(t.UniqueID.In(uniqueIds)).UpdateSimple({t.Status.Value(status)});
  if (!n) {
    l->Warnf("UpdateClosByUniqueId failed:%v", n.error());
    return n.error();
  }
  return {};
}

}  // namespace service::keyvane_service
