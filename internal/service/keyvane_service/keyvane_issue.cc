// Issuing passes: the cloud makes them, the console stores them as INACTIVE
// passes without holder and announces them.
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"

namespace service::keyvane_service {

namespace kbo = model::bo::keyvane_bo;
namespace icbo = model::bo::identity_cloud_bo;
using PassRow = data::model::UserAssetKeyvane;

namespace {


}  // namespace

// Passes are ordered from the cloud first and stored second, by one method shared between creation
// on request and automatic creation. Both callers first need the console's own instance id, and
// the automatic one also needs cloud settings that name the same instance and have AutoScaling at
// 1. As the cloud has made the passes before the first insert, a failed insert skips only its own
// pass. The events follow once all inserts have been tried.
kbo::WalletNfcs KeyvaneServiceImpl::storeCreatedPasses(const lib::Context& ctx,
                                                       const std::vector<icbo::CreatedKeyvane>& created,
                                                       const std::string& accessInstanceId,
                                                       const std::string* orgType) {
  kbo::WalletNfcs out;
  out.reserve(created.size());
  for (const auto& c : created) {
    PassRow row;
    row.UniqueID = c.UniqueId;
    row.CardId = c.CardId;
    row.Status = "INACTIVE";
    row.AccessInstanceId = accessInstanceId;
    // A null pointer leaves the organization type unset; CreateKeyvane passes null,
    // AutoCreateWalletNfc the type from the cloud settings.
    if (orgType) row.OrganizationType = *orgType;
    // Taken before the insert: the record carries no database defaults.
    kbo::WalletNfc nfc = kbo::ToWalletNfcBo(&row);
    // A pass left out here comes in with the next full reconcile; answering
    // it would let a caller assign a pass the table does not hold.
    if (auto err = passes(ctx).Create(row)) {
      l->Warnf("Create pass failed:%v", err);
      continue;
    }
    // If the cloud made p1, p2 and p3 and the insert of p2 fails, the answer and the events hold
    // p1 and p3.
    out.push_back(std::move(nfc));
  }
  if (d_.eventPub)
    for (const auto& nfc : out) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_create", nfc), "logged by the publisher");
  return out;
}

lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::CreateKeyvane(
    const lib::Context& ctx, const spec::restapi::operations::keyvane::CreateKeyvaneParams& params) {
  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return lib::Fail(id.err);
  }
  // Checked before the cloud is called, so no passes are made for which the rows would have no
  // instance id.
  if (id.value.empty()) return lib::Fail(lib::NewError("accessInstanceId not exist"));
  if (!params.Body) return lib::Fail(lib::NewError("param.Body is nil"));
  icbo::CreateKeyvaneRequest req;
  req.Quantity = params.Body->Count;  // as given: the cloud bounds it
  req.IsAutoScaling = false;
  auto created = d_.identityCloudService->CreateWalletCards(ctx, req);
  if (!created) {
    l->Warnf("CreateWalletCards failed:%v", created.error());
    return lib::Fail(created.error());
  }
  return storeCreatedPasses(ctx, *created, id.value, nullptr);
}

lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::AutoCreateWalletNfc(const lib::Context& ctx, int64_t count) {
  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return lib::Fail(id.err);
  }
  if (id.value.empty()) return lib::Fail(lib::NewError("accessInstanceId not exist"));
  auto start = o_.clock->Now();
  auto setting = d_.identityCloudService->FetchConsoleBasicSetting(ctx);
  if (!setting) {
    l->Warnf("CreateWalletNfcByAuto failed:%v", setting.error());
    return lib::Fail(setting.error());
  }
  // Logs and returns the same words. The refusal for auto scaling is written out below because its
  // log line differs from its error.
  auto refuse = [&](const char* why) {
    l->Warnf("CreateWalletNfcByAuto failed:%v", why);
    return lib::NewError(why);
  };
  // The stored id is not empty at this point, so without this check an empty cloud id would be
  // reported as "not equal".
  if (setting->AccessInstanceId.empty()) return lib::Fail(refuse("accessInstanceId empty"));
  if (setting->AccessInstanceId != id.value) return lib::Fail(refuse("accessInstanceId not equal"));
  if (setting->AutoScaling != 1) {
    l->Warnf("create pass failed autoScaling is disable");
    return lib::Fail(lib::NewError("autoScaling is disable"));
  }
  l->Infof("check AutoScaling:%v", o_.clock->Now() - start);
  // The clock starts again, so the second timing line covers the creation alone and not the
  // settings check.
  start = o_.clock->Now();
  icbo::CreateKeyvaneRequest req;
  req.Quantity = count;
  req.IsAutoScaling = true;
  auto created = d_.identityCloudService->CreateWalletCards(ctx, req);
  if (!created) {
    l->Warnf("CreateWalletCards failed:%v", created.error());
    return lib::Fail(created.error());
  }
  l->Infof("CreateWalletCards:%v", o_.clock->Now() - start);
  // The type is passed by pointer into setting, which lives until this call has returned.
  return storeCreatedPasses(ctx, *created, id.value, &setting->OrganizationType);
}

}  // namespace service::keyvane_service
