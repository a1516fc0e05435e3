// Giving a pass to a directory user and taking a pending one back: the
// checks, the cloud request and the row write under the pass assignment
// lock, then the announcements and the follow-up work (scope, notice, and
// after an assignment the invitation e-mail and push).
#include <chrono>
#include <optional>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_request.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/records/json.h"
#include "lib/utils/executor.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace kbo = model::bo::keyvane_bo;
namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;
using PassRow = data::model::UserAssetKeyvane;

namespace {

// Moves a pass between directory users by changing the pass cloud first and the database row
// second, so a cloud refusal leaves the row as it was. AssignKeyvane and UnassignKeyvane hold the
// same lock from their pass reads to the row write and release it before they announce the change.
// What follows an assignment runs on the service's queue, part of it after a timer of five
// seconds, and failures there are logged without changing the answer.
constexpr auto kAssignInviteDelay = std::chrono::seconds(5);

}  // namespace

// The answer may name another pass than uniqueId: a pass found by the user's address takes its
// place. A caller must therefore go by the returned pass.
lib::Result<kbo::WalletNfc> KeyvaneServiceImpl::AssignKeyvane(const lib::Context& ctx, const std::string& userId,
                                                              const std::string& uniqueId) {
  const auto& t = o_.q.UserAssetKeyvane;
  l->Debugf("AssignKeyvane start, user: %v, walletNfcId: %v", userId, uniqueId);
  auto found = d_.userService->GetUserInfo(ctx, userId);
  if (!found) {
    l->Warnf("GetUserInfo failed:%v", found.error());
    return lib::Fail(found.error());
  }
  if (!*found) {
    l->Warnf("User not found:%v", userId);
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "user not found"));
  }
  const tovel_bo::User& user = **found;
  if (user.UserStatus == "DEACTIVATED") {
    l->Warnf("can not assign credential to deactivated user: %v", userId);
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST,
                                                  "Cannot assign credential to deactivated user"));
  }

  // Count, pass read, cloud request and row write stay under one lock. Otherwise two calls could
  // both count zero passes for a user, or both find the same pass free, before either has written.
  std::unique_lock<std::mutex> assignLock(passAssignLock);
  // Counts rows whatever their status, so a DISABLED or unlinked pass that still names the user
  // also blocks a new one.
  auto held = passes(ctx).Where(t.UserId.Eq(userId)).Count();
  if (!held) {
    l->Warnf("count user keyvane failed:%v", held.error());
    return lib::Fail(held.error());
  }
  if (*held > 0) {
    l->Warnf("this user:%v have been assigned another card", userId);
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED,
                                                  "The user has already been assigned a keyvane"));
  }

  std::string passId = uniqueId;
  std::string formerHolder;
  bool byEmail = false;
  // A failed search is only logged, and the pass asked for is used.
  auto takeover = ListAssignableKeyvanesByEmail(ctx, user.UserEmail);
  if (!takeover) {
    l->Warnf("ListAssignableKeyvanesByEmail failed:%v", takeover.error());
  } else if (!takeover->empty()) {
    // The first match replaces the pass asked for. If "kept" names "departed" and u5 asks for
    // "asked", passId becomes "kept" and byEmail true; a match without a holder leaves byEmail
    // false and goes through the checks below.
    passId = takeover->front().UniqueId;
    formerHolder = takeover->front().UserId;
    byEmail = !formerHolder.empty() && formerHolder != userId;
    if (byEmail)
      l->Infof("Found assignable pass by email %s, reassigning from user %s to user %s, walletNfcId: %s",
               pkg::helper::MaskPii(user.UserEmail), formerHolder, userId, passId);
    else
      l->Infof("Found assignable pass by email %s, using walletNfcId: %s", pkg::helper::MaskPii(user.UserEmail),
               passId);
  }

  auto got = passes(ctx).Where(t.UniqueID.Eq(passId)).Take();
  if (!got) {
    l->Warnf("GetByUniqueId failed:%v", got.error());
    return lib::Fail(got.error());
  }
  PassRow row = std::move(*got);
  // A takeover skips these checks because the former holder's pass may well be ACTIVE and
  // activated, which they would refuse.
  if (!byEmail) {
    if (row.IsActived() && !row.CanAssignSuspendKeyvane()) {
      l->Warnf("activated keyvane cannot be reassigned");
      return lib::Fail(lib::NewError("activated keyvane cannot be reassigned"));
    }
    // An unlinked pass may still name its former holder, and that name does not block it.
    if (!row.UserId.empty() && !row.IsUnlink()) {
      l->Infof("%v:assigned to another user:%v", passId, userId);
      return lib::Fail(lib::NewError("this card have bean assigned"));
    }
    const bool inactive = row.Status.String() == "INACTIVE";
    if (!inactive && !row.CanAssignSuspendKeyvane()) return lib::Fail(lib::NewError("must assign to an inactive card"));
  }

  icbo::WalletNfcKey key;
  struct KeyRead {
    const char* name;
    const char* failure;
    std::string* into;
  } reads[] = {
      {"apple_nfc_express_key_00", "failed to get apple nfc express key 00: %v", &key.AppleNfcExpressKey00},
      {"apple_nfc_express_key_01", "failed to get apple nfc express key 01: %v", &key.AppleNfcExpressKey01},
      {"apple_nfc_secure_key_00", "failed to get apple nfc secure key 00: %v", &key.AppleNfcSecureKey00},
      {"apple_nfc_secure_key_01", "failed to get apple nfc secure key 01: %v", &key.AppleNfcSecureKey01},
  };
  // A key that is not set reads as empty and is sent that way; only a failed read stops the
  // assignment, before the cloud has been asked.
  for (const auto& r : reads) {
    auto v = d_.localConfigs->GetDefString(ctx, r.name, "");
    if (v.err) {
      l->Warnf(r.failure, v.err);
      return lib::Fail(v.err);
    }
    *r.into = std::move(v.value);
  }

  icbo::UserProfile profile = HolderProfile(user, getOrgName(), &row);
  auto sealed = pkg::crypto::EncryptWalletNfcKey(&key, o_.props.get());
  if (!sealed) {
    l->Warnf("encryptWalletNfcKey failed:%v", sealed.error());
    return lib::Fail(sealed.error());
  }

  icbo::UpdateKeyvaneRequest req;
  req.UserId = userId;
  req.UserType = "user";
  req.WalletNfcId = passId;
  req.WalletNfcType = kWalletNfcApple;
  req.UserProfile = std::move(profile);
  req.UserStatus = "ACTIVE";
  req.WalletNfcKey = std::move(*sealed);
  // Here the pass has to leave someone: UserId carries the former holder and NewUserId the new
  // one. For an unlinked pass held by "gone" and given to u3 that is UserId "gone", NewUserId
  // "u3".
  if (byEmail || row.IsUnlink()) {
    req.UserId = byEmail ? formerHolder : row.UserId;
    req.NewUserId = userId;
    req.Reason = "REASSIGN_USER";
    req.OpStatus = "update";
  }
  if (auto err = d_.identityCloudService->ActivateWalletNfc(ctx, {req})) {
    l->Warnf("ActivateWalletNfc fail: %v", err);
    return lib::Fail(err);
  }

  // UserStatus is not written, so an unlinked pass still reads UNLINK after the assignment.
  auto n = passes(ctx)
               .Where(t.UniqueID.Eq(passId))
               .UpdateSimple({t.UserId.Value(userId), t.Status.Value("PENDING"),
                              t.UserEmail.Value(pkg::valuer::CipherText{user.UserEmail})});
  if (!n) {
    l->Warnf("WalletNfc UpdateByUserId fail: %v", n.error());
    return lib::Fail(n.error());
  }
  // Released by hand so that the publishing below does not keep other assignments waiting.
  assignLock.unlock();

  // The stored address stays in the record; the conversion falls back to
  // the user's only when the row has none.
  row.UserId = userId;
  row.Status = "PENDING";
  kbo::WalletNfc nfc = kbo::ToWalletNfcBo(&row, {&user});
  // The invitation goes to the address from GetEmail(), which can differ from the UserEmail
  // written to the row.
  startAssignFollowUp(userId, user.GetEmail(), passId);
  if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", nfc), "logged by the publisher");
  notifyDeviceKeyvaneChange(ctx);
  return nfc;
}

void KeyvaneServiceImpl::startAssignFollowUp(const std::string& userId, const std::string& email,
                                             const std::string& uniqueId) {
  // One step, so the notice goes out before the grant on any worker count.
  queue([this, userId] {
    publishCredentialUpdated("access_apple_pass_assigned", {userId});
    grantApplePassScope({userId});
  });
  kbo::SendInvitationParam param{userId, email, uniqueId};
  // The e-mail waits for the cloud to have the pass ready for the wallet.
  o_.timers->AfterFunc("keyvane-assign-invite", kAssignInviteDelay, [w = weak_from_this(), param = std::move(param)] {
    // The timer does not own the service: if the service is gone when it fires, nothing is sent.
    auto self = w.lock();
    if (!self) return;
    self->queue([svc = self.get(), param] {
      // A new context, since the request that made the assignment may have ended before this runs.
      // A failed e-mail does not hold back the push.
      const lib::Context bg;
      lib::IgnoreError(svc->sendApplePassAssignEmail(bg, param), "the e-mail logs its failure");
      lib::IgnoreError(svc->pushApplePassAssignNotification(bg, {param.UserId}), "the push logs its failure");
    });
  });
}

lib::Result<kbo::WalletNfc> KeyvaneServiceImpl::UnassignKeyvane(const lib::Context& ctx, const std::string& uniqueId) {
  const auto& t = o_.q.UserAssetKeyvane;
  l->Infof("UnAssignWalletNfc: %v", uniqueId);
  // The same lock as in AssignKeyvane, so the pass cannot be given to someone between the status
  // check and the write.
  std::unique_lock<std::mutex> assignLock(passAssignLock);
  auto got = passes(ctx).Where(t.UniqueID.Eq(uniqueId)).Take();
  if (!got) {
    l->Warnf("GetByUniqueId failed:%v", got.error());
    return lib::Fail(got.error());
  }
  PassRow row = std::move(*got);
  if (row.Status.String() != "PENDING") {
    l->Warnf("UnAssignWalletNfc faile: Only pending pass are allowed to be unassigned");
    return lib::Fail(lib::NewError("Only pending pass are allowed to be unassigned"));
  }
  // A pass can be PENDING and activated at once, so the status check alone is not enough.
  if (row.IsActived()) {
    l->Warnf("activated keyvane cannot be unassigned");
    return lib::Fail(lib::NewError("activated keyvane cannot be unassigned"));
  }
  // Kept aside because the scope removal and the notice need the user after the row has lost it.
  const std::string formerHolder = row.UserId;
  icbo::UpdateKeyvaneRequest req;
  req.UserId = row.UserId;
  req.UserType = "user";
  req.WalletNfcId = row.UniqueID;
  req.WalletNfcType = kWalletNfcApple;
  req.UserProfile = icbo::UserProfile{};
  req.Status = "INACTIVE";
  req.Reason = "UNASSIGN_USER";
  req.OpStatus = "update";
  l->Infof("UnAssignWalletNfc updateWalletNfcRequest: %v", UpdateRequestForLog(req));
  if (auto err = d_.identityCloudService->UpdateWalletNfc(ctx, req)) {
    l->Warnf("UpdateWalletNfc failed:%v", err);
    return lib::Fail(err);
  }
  // The bundles are switched off in the copy and stored by the same update that clears the holder.
  // UserEmail is not in that update and stays in the row.
  for (auto& b : row.Bundles.items()) b.BundleStatus = "DISABLED";
  auto n = passes(ctx)
               .Where(t.UniqueID.Eq(row.UniqueID))
               .UpdateSimple({t.UserId.Value(""), t.Status.Value("INACTIVE"), t.Bundles.Value(row.Bundles)});
  if (!n) {
    l->Warnf("UpdateWalletNfc failed:%v", n.error());
    return lib::Fail(n.error());
  }
  assignLock.unlock();

  lib::IgnoreError(removeApplePassAssignment(formerHolder), "the removal logs its failure");
  notifyIdentityUserCredentialUpdated("access_apple_pass_unassigned", {formerHolder});
  auto nfc = GetKeyvane(ctx, uniqueId);
  if (!nfc) {
    // The change is done: answering it as failed would make a retry fail
    // on the status check.
    l->Warnf("GetKeyvane failed:%v", nfc.error());
    // Brings the copy in line with what was written; its bundles were already changed above.
    row.UserId.clear();
    row.Status = "INACTIVE";
    nfc = kbo::ToWalletNfcBo(&row);
  }
  if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", *nfc), "logged by the publisher");
  notifyDeviceKeyvaneChange(ctx);
  return nfc;
}

}  // namespace service::keyvane_service
