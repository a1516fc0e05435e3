// The periodic pass check: every held pass against its holder's directory
// record, the cloud told about deactivated, returned and departed holders
// (one pass at a time), the unlink mark kept on the rows; plus the on-demand
// reconcile, the organisation-name push and the directory lookup by e-mail.
#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_request.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/casefold/casefold.h"
#include "lib/records/json.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;
using PassRow = data::model::UserAssetKeyvane;

namespace {

// Several users may share a part of the address; the page must reach the one
// whose address it is.
constexpr int64_t kCheckEmailPageSize = 20;

}  // namespace

std::optional<tovel_bo::User> KeyvaneServiceImpl::findUserByEmail(const std::string& email) {
  if (email.empty()) return std::nullopt;
  auto page = d_.userService->SearchPageUsers(lib::Context(), email, std::nullopt, kCheckEmailPageSize, 1);
  if (!page) {
    l->Warnf("SearchKeyvane fail: %v", page.error());
    return std::nullopt;
  }
  // The keyword search matches parts of names and addresses; a departed
  // holder's pass may only go to the user whose address it is.
  for (auto& u : *page) {
    if (!u) continue;
    const std::string& own = u->UserEmail.empty() ? u->Email : u->UserEmail;
    if (lib::casefold::EqualFold(own, email)) return std::move(*u);
  }
  return std::nullopt;
}

void KeyvaneServiceImpl::CheckPassStatus(const lib::Context&) {
  called("CheckPassStatus");
  if (skipCloudKeyvaneSync("CheckPassStatus") || !SupportKeyvane()) return;
  // Every step runs on a context of its own: the caller's request may end
  // before the run does.
  const lib::Context ctx;
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return;
  }
  // An unenrolled console has no passes at the cloud to tell about.
  if (instance.value.empty()) return;
  // The schedules, the transfer timers and the REST trigger overlap; a second
  // run at once would send every request again.
  if (passCheckRunning_.exchange(true)) {
    l->Infof("CheckPassStatus already running, skipped");
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{passCheckRunning_};

  l->Infof("CheckPassStatus start");
  lib::IgnoreError(handleWalletNfcNewDayUpdateStatus(ctx), "the check works on the rows as they are");

  const auto& t = o_.q.UserAssetKeyvane;
  auto listed = passes(ctx).Order(t.ID.Asc()).Find();
  if (!listed) {
    l->Warnf("ListAll failed:%v", listed.error());
    return;
  }
  const std::vector<PassRow>& rows = *listed;
  auto checked = [](const PassRow& r) { return !r.UserId.empty() && r.Status.String() != "DISABLED"; };
  std::vector<std::string> holderIds;
  for (const auto& r : rows)
    if (checked(r)) holderIds.push_back(r.UserId);
  if (holderIds.empty()) return;

  auto users = d_.userService->ListUserInfos(ctx, holderIds);
  if (!users) {
    l->Warnf("GetUserListByUniqueIds failed:%v", users.error());
    return;
  }
  std::unordered_map<std::string, const tovel_bo::User*> byId;
  byId.reserve(users->size());
  for (const auto& u : *users)
    if (u) byId.emplace(u->UserId, &*u);

  const std::string org = getOrgName();
  std::vector<std::string> toUnlink, toRemoveMark;
  bool sentAny = false;

  for (const auto& row : rows) {
    if (!checked(row)) continue;
    const std::string status = row.Status.String();
    auto at = byId.find(row.UserId);
    const tovel_bo::User* holder = at == byId.end() ? nullptr : at->second;

    std::string holderState, reason;
    bool due = false;
    if (holder && holder->UserStatus == "DEACTIVATED") {
      holderState = "DEACTIVATED";
      reason = "DEACTIVATE_USER";
      due = true;
    }
    if (!holder) {
      reason = "UNLINK_USER";
      due = true;
    }
    if (row.IsUnlink() && holder) {
      if (holder->UserStatus == "ACTIVE") holderState = "ACTIVE";
      if (holder->UserStatus == "DEACTIVATED") holderState = "DEACTIVATED";
      due = true;
    }
    if (row.IsSuspendByUserDeactivated() && holder && holder->UserStatus == "ACTIVE") {
      holderState = "ACTIVE";
      due = true;
    }

    const bool activated = row.IsActived();
    std::string target;
    if (!activated) {
      if (status != "PENDING") continue;
      target = "INACTIVE";
    } else {
      target = "SUSPENDED";
    }
    if (activated && !holder) {
      target = status;
      holderState = "UNLINK";
    }

    const bool reactivate = row.IsSuspendByUserDeactivated() && holderState == "ACTIVE";
    bool unlink = !row.IsUnlink() && holderState == "UNLINK";
    const bool removeMark = row.IsUnlink() && holderState != "UNLINK";
    bool reassign = false;

    // Only an activated pass whose holder is gone can move to another user.
    std::optional<tovel_bo::User> sameEmail;
    if (activated && !holder && !removeMark) {
      const std::string address = row.UserEmail.Data.value_or("");
      sameEmail = findUserByEmail(address);
      if (!sameEmail) {
        l->Infof("not find the user email keyvane:%v", pkg::helper::MaskPii(address));
      } else {
        auto held = passes(ctx).Where(t.UserId.Eq(sameEmail->UserId)).Count();
        if (!held) {
          l->Warnf("count user keyvane failed:%v", held.error());
        } else if (*held >= 1) {
          l->Warnf("this user:%v have been assigned another card", sameEmail->UserId);
        } else {
          l->Infof("[CheckPassStatus]an unlinked Keyvane with the same email:%s, user_id:%s, wallet_id:%s",
                   pkg::helper::MaskPii(sameEmail->UserEmail), sameEmail->UserId, row.UniqueID);
          target = status;
          holderState = sameEmail->UserStatus;
          reason = "REASSIGN_USER";
          due = true;
          reassign = true;
          unlink = false;
        }
      }
    }
    if (!due) continue;
    if (reactivate) target = "ACTIVE";
    if (removeMark) target = status;
    if (target == status && !unlink && !removeMark && !reactivate && !reassign) continue;

    icbo::UpdateKeyvaneRequest req;
    req.UserId = row.UserId;
    req.UserType = "user";
    req.WalletNfcId = row.UniqueID;
    req.WalletNfcType = kWalletNfcApple;
    req.UserStatus = holderState;
    req.Status = target;
    req.Reason = reason;
    req.OpStatus = "update";
    req.AccessInstanceId = instance.value;
    if (unlink) {
      req.Status.clear();
      l->Infof("toUnlink, card.UniqueID:%s, passStatus:%v, card.Status:%v", row.UniqueID, target, status);
    }
    if (sameEmail) {
      req.NewUserId = sameEmail->UserId;
      req.UserProfile = HolderProfile(*sameEmail, org, &row);
    } else if (holder) {
      req.UserProfile = HolderProfile(*holder, org, &row);
    }

    l->Infof("updateWalletNfcRequest: %v", UpdateRequestForLog(req));
    sentAny = true;
    if (auto err = d_.identityCloudService->UpdateWalletNfc(ctx, req)) {
      // The row stays as it was: the next run computes it again.
      l->Warnf("UpdateWalletNfc failed:%v", err);
      continue;
    }
    if (unlink) toUnlink.push_back(row.UniqueID);
    if (removeMark) toRemoveMark.push_back(row.UniqueID);
    if (target == "INACTIVE") {
      lib::IgnoreError(removeApplePassAssignment(row.UserId), "the removal logs its own failure");
      notifyIdentityUserCredentialUpdated("access_apple_pass_unassigned", {row.UserId});
    }
  }

  // The marks go in after the cloud has been told, one statement per kind.
  struct MarkWrite {
    const std::vector<std::string>& ids;
    const char* value;
    const char* logLine;
    const char* failed;
  } writes[] = {
      {toUnlink, "UNLINK", "cards update to unlink:%v", "SetToUnlink failed:%v"},
      {toRemoveMark, "", "cards remove unlink:%v", "RemoveUnlink failed:%v"},
  };
  for (const auto& w : writes) {
    if (w.ids.empty()) continue;
    l->Infof(w.logLine, w.ids);
    auto n = passes(ctx).Where(t.UniqueID.In(w.ids)).UpdateSimple({t.UserStatus.Value(std::string(w.value))});
    if (!n) l->Warnf(w.failed, n.error());
    auto records = ListKeyvaneByIds(ctx, w.ids);
    if (!records) {
      l->Warnf("ListKeyvaneByIds failed:%v", records.error());
      continue;
    }
    if (d_.eventPub)
      for (const auto& r : *records) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", r), "logged by Pub");
  }
  if (sentAny) notifyDeviceKeyvaneChange(ctx);
}

lib::Error KeyvaneServiceImpl::CheckPassStatusAPI(const lib::Context& ctx) {
  CheckPassStatus(ctx);
  return {};
}

lib::Error KeyvaneServiceImpl::UpdateKeyvaneAPI(const lib::Context& ctx) {
  called("UpdateKeyvaneAPI");
  return handleWalletNfcNewDayUpdateStatus(ctx);
}

lib::Error KeyvaneServiceImpl::CheckOrgNameChange(const lib::Context& ctx) {
  called("CheckOrgNameChange");
  const std::string name = getOrgName();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (name.empty() || name == orgName) return {};
    // Stored first: a failed push waits for the next change of the name.
    orgName = name;
  }
  return UpdateBaseSetting(ctx);
}

}  // namespace service::keyvane_service
