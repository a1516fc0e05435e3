// An administrator's changes of one pass: status, bundle statuses, previous
// status and card name (the cloud first, the row only once it accepted),
// the name and address update of the migrations, and the last activity.
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_request.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace kbo = model::bo::keyvane_bo;
namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;
using PassRow = data::model::UserAssetKeyvane;

namespace {


// Returns a view into the argument, so the caller's string must outlive it; the callers here copy
// it at once. Blank or empty input leaves early, before the length sum could use a missing
// position. For " ACTIVE\n", b is 1 and the last non-blank is 6, so the length is 6 - 1 + 1 = 6.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Whether the requested status may follow the stored one.
bool StatusChangeAllowed(const std::string& from, const std::string& to, const std::string& holderStatus) {
  // Deletion is allowed from whatever status is stored; a request for the status the row already
  // has does not reach this check.
  if (to == "DELETED") return true;
  if (to == "SUSPENDED") return from == "ACTIVE";
  // The holder's status is empty when the pass has no holder or the user lookup failed, so a pass
  // is not resumed in either case.
  if (to == "ACTIVE") return from == "SUSPENDED" && holderStatus == "ACTIVE";
  return false;
}

}  // namespace

// Works in stages: read the row, check the request, tell the cloud, write the columns, then
// announce. Each change goes both into row, from which the returned object is built, and into
// sets, which becomes one UPDATE. A new column change has to be entered in both.
lib::Result<kbo::WalletNfc> KeyvaneServiceImpl::UpdateWalletNfc(
    const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneParams& params) {
  const auto& t = o_.q.UserAssetKeyvane;
  // Stands in for a missing body as a request with no fields; static, so the reference stays
  // valid.
  static const spec::models::UpdateKeyvaneRequest kNoChange;
  const spec::models::UpdateKeyvaneRequest& body = params.Body ? *params.Body : kNoChange;

  // Held from the read to the write, so another holder of this lock cannot change the pass in
  // between.
  std::unique_lock<std::mutex> assignLock(passAssignLock);
  auto got = passes(ctx).Where(t.UniqueID.Eq(params.UniqueID)).Take();
  if (!got) {
    l->Warnf("GetByUniqueId failed:%v", got.error());
    return lib::Fail(got.error());
  }
  PassRow row = std::move(*got);
  // Kept apart because a deletion clears row.UserId, while the scope removal at the end still
  // needs the id.
  const std::string formerHolder = row.UserId;

  std::optional<tovel_bo::User> holder;
  if (!row.UserId.empty()) {
    // A failed lookup does not end the update. It goes on without a holder, which leaves the user
    // and profile out of the cloud request and refuses activation.
    auto user = d_.userService->GetUserInfo(ctx, row.UserId);
    if (!user)
      l->Warnf("GetUserInfo failed:%v", user.error());
    else
      holder = std::move(*user);
  }
  const std::string holderStatus = holder ? holder->UserStatus : std::string();

  std::vector<dq::Assign> sets;
  const std::string stored = row.Status.String();
  // An empty status, or the one already stored, counts as no change and skips the transition
  // check.
  const bool statusChange = body.Status && !body.Status->empty() && *body.Status != stored;
  if (statusChange) {
    if (!StatusChangeAllowed(stored, *body.Status, holderStatus)) {
      l->Warnf("The current status does not allow changes: old:%v new:%v user:%v", stored, *body.Status, holderStatus);
      return lib::Fail(lib::NewError("The current status does not allow changes"));
    }
    row.Status = *body.Status;
    sets.push_back(t.Status.Value(*body.Status));
    if (*body.Status == "DELETED") {
      row.UserId.clear();
      sets.push_back(t.UserId.Value(""));
    }
  }

  std::vector<data::model::Bundle> changed;
  bool bundlesMarked = false;
  if (body.Bundles && !body.Bundles->empty()) {
    // With stored bundles b1 and b2, both ACTIVE, and b1 asked as DISABLED, changed gets b1 alone.
    // Ids the pass does not hold are ignored.
    std::unordered_map<std::string, std::string> asked;  // bundle id -> status, the last one of an id
    for (const auto& b : *body.Bundles)
      if (b) asked[b->BundleID] = b->BundleStatus;
    for (auto& b : row.Bundles.items()) {
      auto it = asked.find(b.BundleId);
      if (it == asked.end() || it->second == b.BundleStatus) continue;
      b.BundleStatus = it->second;
      if (b.BundleStatus == "DISABLED") b.Reason = "USER_DISABLED";
      changed.push_back(b);
      bundlesMarked = true;
    }
  }
  // Taken now because changed may be cleared and refilled below, and is later moved into the
  // request.
  const bool bundleChange = !changed.empty();
  if (statusChange && (*body.Status == "SUSPENDED" || *body.Status == "DELETED")) {
    // The devices go with the pass; the stored bundles catch up with the
    // cloud's list at the next reconcile.
    changed.clear();
    for (auto& b : row.Bundles.items())
      if (b.BundleStatus == "ACTIVE") {
        b.BundleStatus = "SUSPENDED";
        changed.push_back(b);
      }
  }

  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  // Leaves before the cloud or the table has been touched.
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return lib::Fail(id.err);
  }

  bool previous = false;
  std::string previousStatus, reason;
  // Both fields must be present for either to count. Values that are blank after trimming empty
  // the stored column, but the pair is then left out of the cloud request.
  if (body.PreviousStatus && body.Reason) {
    previous = true;
    previousStatus = std::string(TrimBlanks(*body.PreviousStatus));
    reason = std::string(TrimBlanks(*body.Reason));
    row.PreviousStatus = previousStatus;
    sets.push_back(t.PreviousStatus.Value(previousStatus));
  }

  // A new card name alone does not call the cloud.
  if (statusChange || bundleChange || previous) {
    icbo::UpdateKeyvaneRequest req;
    req.WalletNfcId = row.UniqueID;
    req.OpStatus = "update";
    req.AccessInstanceId = id.value;
    req.Bundles = std::move(changed);
    // The holder was loaded before a deletion cleared row.UserId, so the cloud still learns whose
    // pass is being deleted.
    if (holder) {
      req.UserId = holder->UserId;
      req.UserType = "user";
      icbo::UserProfile p;
      p.Name = holder->Name;
      p.Email = holder->GetEmail();
      p.StartDate = PassProfileTime(row.ActivatedAt);
      p.EndDate = PassProfileTime(row.ExpiredAt);
      p.EmployeeId = holder->EmployeeNumber;
      p.OrganizationName = getOrgName();
      req.UserProfile = std::move(p);
    }
    if (statusChange) {
      req.Status = *body.Status;
      req.Reason = "PASS_STATUS_UPDATE";
    }
    // Placed after the status block so that the caller's reason replaces PASS_STATUS_UPDATE when
    // both apply.
    if (!previousStatus.empty() && !reason.empty()) {
      req.PreviousStatus = previousStatus;
      req.Reason = reason;
    }
    // A refusal returns before the UPDATE, so the stored row keeps its old values.
    if (auto err = d_.identityCloudService->UpdateWalletNfc(ctx, req)) {
      l->Warnf("UpdateWalletNfc failed:%v", err);
      return lib::Fail(err);
    }
  }
  // The column holds the whole list, so row.Bundles is written and not just the changed entries.
  if (bundlesMarked) sets.push_back(t.Bundles.Value(row.Bundles));

  if (body.CardName && *body.CardName != row.CardName.String()) {
    row.CardName.Data = *body.CardName;
    // Must follow the new name, since encrypt_data is derived from the row as it stands; both
    // columns then go out in the same UPDATE.
    if (auto err = row.LoadEncryptData()) {
      l->Warnf("LoadEncryptData failed:%v", err);
      return lib::Fail(err);
    }
    sets.push_back(t.CardName.Value(row.CardName));
    sets.push_back(row.EncryptData ? t.EncryptData.Value(*row.EncryptData) : t.EncryptData.SetNull());
  }

  if (!sets.empty()) {
    auto n = passes(ctx).Where(t.UniqueID.Eq(row.UniqueID)).UpdateSimple(std::move(sets));
    if (!n) {
      l->Warnf("UpdateClosByUniqueId failed:%v", n.error());
      return lib::Fail(n.error());
    }
  }
  // Released before the notices, so they do not keep other updates waiting.
  assignLock.unlock();

  std::vector<const tovel_bo::User*> users;
  if (holder) users.push_back(&*holder);
  // Built from the row in memory, without a second read. The pointer in users refers to holder,
  // which lives until the return.
  kbo::WalletNfc nfc = kbo::ToWalletNfcBo(&row, users);
  // A deleted pass must not leave its former holder with the pass scope.
  if (statusChange && *body.Status == "DELETED" && !formerHolder.empty()) {
    lib::IgnoreError(removeApplePassAssignment(formerHolder), "the removal logs its failure");
    notifyIdentityUserCredentialUpdated("access_apple_pass_unassigned", {formerHolder});
  }
  if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", nfc), "logged by the publisher");
  notifyDeviceKeyvaneChange(ctx);
  return nfc;
}

// Writes the row before it calls the cloud, the reverse of UpdateWalletNfc, so a cloud error comes
// back with the row already changed. Empty fields in params leave their columns alone.
lib::Error KeyvaneServiceImpl::UpdatePassInfo(const lib::Context& ctx, const icbo::UpdateKeyvaneParams& params) {
  const auto& t = o_.q.UserAssetKeyvane;
  auto got = passes(ctx).Where(t.UniqueID.Eq(params.UniqueId)).Take();
  if (!got) {
    l->Warnf("GetByUniqueId failed:%v", got.error());
    return got.error();
  }
  std::vector<dq::Assign> sets;
  if (!params.CardName.empty()) {
    // The name search reads encrypt_data: it moves with the name.
    got->CardName.Data = params.CardName;
    if (auto err = got->LoadEncryptData()) {
      l->Warnf("UpdateKeyvaneInfo failed:%v", err);
      return err;
    }
    sets.push_back(t.CardName.Value(got->CardName));
    sets.push_back(got->EncryptData ? t.EncryptData.Value(*got->EncryptData) : t.EncryptData.SetNull());
  }
  if (!params.UserEmail.empty()) sets.push_back(t.UserEmail.Value(pkg::valuer::CipherText{params.UserEmail}));
  if (!sets.empty()) {
    auto n = passes(ctx).Where(t.UniqueID.Eq(params.UniqueId)).UpdateSimple(std::move(sets));
    if (!n) {
      l->Warnf("UpdateKeyvaneInfo failed:%v", n.error());
      return n.error();
    }
  }
  // Runs even when no column was written, so the cloud gets the params in any case.
  auto sent = d_.identityCloudService->UpdateWalletCards(ctx, {params});
  if (!sent) {
    l->Warnf("UpdateKeyvaneInfo failed:%v", sent.error());
    return sent.error();
  }
  // Read back after both writes, so the event carries the stored pass and not the params.
  auto nfc = GetKeyvane(ctx, params.UniqueId);
  if (!nfc) {
    l->Warnf("GetKeyvane failed:%v", nfc.error());
    return nfc.error();
  }
  if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", *nfc), "logged by the publisher");
  notifyDeviceKeyvaneChange(ctx);
  return {};
}

lib::Error KeyvaneServiceImpl::UpdateKeyvaneLastActivity(const lib::Context& ctx, const std::string& uniqueId) {
  const auto& t = o_.q.UserAssetKeyvane;
  // Cut to microseconds, the resolution of a PostgreSQL timestamp: 1.2345678 s is stored as
  // 1.234567 s. This write sends no event.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(o_.clock->Now());
  auto n = passes(ctx).Where(t.UniqueID.Eq(uniqueId)).UpdateSimple({t.LastActivity.Value(dq::Timestamp(now))});
  if (!n) {
    l->Warnf("UpdateLastActivity failed:%v", n.error());
    return n.error();
  }
  return {};
}

}  // namespace service::keyvane_service
