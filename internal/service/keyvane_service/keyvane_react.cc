// The pass's reactions to changes of its holder in the directory: the
// event handlers, the REST entry and the five reactions behind them. Each
// reaction runs on the service's executor with a background context, one
// user's reactions in the order they arrived.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/logs_bo/logs_bo.h"
#include "internal/pkg/system_builder/system_builder.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_request.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_radidi_service/subject_id.h"
#include "internal/service/user_service/user_service.h"
#include "lib/format.h"
#include "lib/records/datetime.h"
#include "lib/utils/keyed_serial.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace kbo = model::bo::keyvane_bo;
namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;
namespace logs_bo = model::bo::logs_bo;
using PassRow = data::model::UserAssetKeyvane;

namespace {


// Gives an empty string for a null message or one without a "topic" entry, so the handlers can log
// it without checking first.
std::string ReactTopic(const ::event::MessagePtr& msg) {
  if (!msg) return "";
  auto it = msg->Metadata.find("topic");
  return it == msg->Metadata.end() ? std::string() : it->second;
}

// What the log shows of a user record: its id and status, no profile.
std::string ReactUserForLog(const tovel_bo::User& u) {
  return lib::Sprintf("{unique_id:%s status:%s}", u.UserId, u.UserStatus);
}

// Falls back to UserEmail when Email is empty, so an address that merely moves from one field to
// the other is no change. The result refers into u and must not outlive it.
const std::string& ReactEmail(const tovel_bo::User& u) { return u.Email.empty() ? u.UserEmail : u.Email; }

// Absent, the zero time (a default DateTime), or exactly the Unix epoch.
bool ReactNeverActivated(const PassRow& row) {
  if (!row.ActivatedAt) return true;
  // Whole seconds are compared. floor rounds towards the past, so half a second before the epoch
  // gives -1 and is not mistaken for it, while half a second after gives 0 and is.
  const int64_t s = std::chrono::floor<std::chrono::seconds>(*row.ActivatedAt).time_since_epoch().count();
  return s == 0 || s == lib::records::DateTime().Unix();
}

// The fields every reaction's request shares.
icbo::UpdateKeyvaneRequest ReactRequest(const std::string& userId, const PassRow& row, const std::string& instance) {
  // Status, UserStatus, Reason and UserProfile are left to the caller. The profile update and the
  // deletion set no Status.
  icbo::UpdateKeyvaneRequest req;
  req.UserId = userId;
  req.UserType = "user";
  req.WalletNfcId = row.UniqueID;
  req.WalletNfcType = kWalletNfcApple;
  req.OpStatus = "update";
  req.AccessInstanceId = instance;
  return req;
}

}  // namespace

// ---- entries

lib::Error KeyvaneServiceImpl::OnUserCreated(const lib::Context& ctx, const tovel_bo::User& user,
                                             const ::event::MessagePtr& msg) {
  // Creations are handled in either mode; the handlers for updates and deletions return early
  // outside QXMode.
  l->Infof("OnUserCreated, topic: %s, data: %v", ReactTopic(msg), ReactUserForLog(user));
  OnKeyvaneUserChange(ctx, "CREATE", user.UserId);
  return {};  // an event handler never fails its chain
}

lib::Error KeyvaneServiceImpl::OnUserUpdated(const lib::Context& ctx, const std::vector<tovel_bo::User>& users,
                                             const ::event::MessagePtr& msg) {
  if (!isQXMode()) {
    l->Infof("OnUserUpdated, skip in not QXMode");
    return {};
  }
  // The records are expected as previous, then new. With fewer there is nothing to compare, and
  // the handler still returns no error.
  if (users.size() < 2) {
    l->Warnf("OnUserUpdated, %d records instead of the previous and the new one, skipped", users.size());
    return {};
  }
  const tovel_bo::User& before = users[0];
  const tovel_bo::User& after = users[1];
  l->Infof("OnUserUpdated, topic: %s, data: %v -> %v", ReactTopic(msg), ReactUserForLog(before),
           ReactUserForLog(after));
  // ACTIVE to DEACTIVATED gives "DEACTIVATED", and any other status to ACTIVE gives "ACTIVE".
  // Everything else stays "UPDATE", for example SUSPENDED to DEACTIVATED.
  std::string action = "UPDATE";
  if (after.UserStatus == "DEACTIVATED" && before.UserStatus == "ACTIVE")
    action = "DEACTIVATED";
  else if (after.UserStatus == "ACTIVE" && before.UserStatus != "ACTIVE")
    action = "ACTIVE";
  // Applies to "UPDATE" alone, as the two status actions must always go on. Status is compared too
  // because a change such as SUSPENDED to DEACTIVATED is still an "UPDATE" and has to reach the
  // cloud.
  if (action == "UPDATE" && before.Name == after.Name && ReactEmail(before) == ReactEmail(after) &&
      before.UserStatus == after.UserStatus && before.EmployeeNumber == after.EmployeeNumber) {
    l->Infof("OnUserUpdated skip KeyvaneUserChange (UPDATE), no keyvane relevant field change, userId=%s",
             after.UserId);
    return {};
  }
  OnKeyvaneUserChange(ctx, action, after.UserId);
  return {};
}

lib::Error KeyvaneServiceImpl::OnUserDeleted(const lib::Context&, const tovel_bo::User& user,
                                             const ::event::MessagePtr& msg) {
  if (!isQXMode()) {
    l->Infof("OnUserDeleted, skip in not QXMode");
    return {};
  }
  l->Infof("OnUserDeleted, topic: %s, data: %v", ReactTopic(msg), ReactUserForLog(user));
  // Id and name are copied into the closure, since the user reference need not live until the
  // reaction runs. The name from the event saves onUserDelete a directory lookup for a user who
  // has been deleted.
  startReaction(user.UserId, [this, id = user.UserId, name = user.Name] { onUserDelete(lib::Context(), id, name); });
  return {};
}

void KeyvaneServiceImpl::OnKeyvaneUserChange(const lib::Context&, const std::string& action,
                                             const std::string& userId) {
  // Stays null for "DELETE", whose reaction takes an extra name, and for unknown actions, which
  // are ignored without a log line.
  void (KeyvaneServiceImpl::*reaction)(const lib::Context&, const std::string&) = nullptr;
  if (action == "CREATE")
    reaction = &KeyvaneServiceImpl::onUserCreate;
  else if (action == "UPDATE")
    reaction = &KeyvaneServiceImpl::onUserProfileUpdate;
  else if (action == "ACTIVE")
    reaction = &KeyvaneServiceImpl::onUserActive;
  else if (action == "DEACTIVATED")
    reaction = &KeyvaneServiceImpl::onUserDeactivated;
  if (reaction) {
    // The caller's context is not passed on; the reaction gets a fresh one, so the end of the
    // request does not cancel it.
    startReaction(userId, [this, reaction, userId] { (this->*reaction)(lib::Context(), userId); });
  } else if (action == "DELETE") {
    // No name is known on this road; the empty one makes onUserDelete look it up.
    startReaction(userId, [this, userId] { onUserDelete(lib::Context(), userId, ""); });
  }
}

void KeyvaneServiceImpl::OnKeyvaneBatchUserChange(const lib::Context&, const std::string& action,
                                                  const std::vector<tovel_bo::User>& users) {
  if (users.empty()) return;
  l->Infof("OnKeyvaneBatchUserChange: action=%s, count=%d", action, users.size());
  // Actions other than "CREATE" are logged and then ignored. The recovery is called directly for
  // each user, not through startReaction.
  if (action != "CREATE") return;
  for (const auto& u : users) recoverUnlinkedKeyvaneAfterEmailUpdated(u);
}

void KeyvaneServiceImpl::startReaction(const std::string& userId, std::function<void()> reaction) {
  // The user id is the key that keeps one user's reactions in order. A refused submission is
  // dropped with a warning and not retried.
  if (reactions_->Submit(userId, std::move(reaction))) return;
  l->Warnf("user change reaction dropped: %d dropped so far", reactions_->Dropped());
}

// ---- shared steps

std::optional<PassRow> KeyvaneServiceImpl::reactPass(const lib::Context& ctx, const std::string& userId,
                                                     bool* notFound) {
  // Looks up by holder and takes a single row.
  auto got = passes(ctx).Where(o_.q.UserAssetKeyvane.UserId.Eq(userId)).Take();
  if (got) return std::move(*got);
  l->Warnf("query UserAssetKeyvane failed: %v", got.error());
  // Separates "no such pass" from a failed read, as callers may start a recovery for the former
  // alone. It is written just on failure, so callers set it to false first.
  if (notFound) *notFound = lib::Is(got.error(), dq::ErrRecordNotFound());
  return std::nullopt;
}

std::optional<tovel_bo::User> KeyvaneServiceImpl::reactUser(const lib::Context& ctx, const std::string& userId) {
  auto got = d_.userService->GetUserInfo(ctx, userId);
  if (!got) {
    l->Warnf("GetUserInfo failed: %v", got.error());
    return std::nullopt;
  }
  // A successful call can still carry no user; both cases end as nullopt, so callers have one
  // check to make.
  if (!*got) {
    l->Warnf("GetUserInfo failed: %v", lib::Sprintf("user %s not found", userId));
    return std::nullopt;
  }
  return std::move(**got);
}

// Returns nullopt for two different reasons: a failed read, which also fills readErr, and an empty
// id, which leaves readErr untouched. onUserDelete needs the difference for its log entry.
std::optional<std::string> KeyvaneServiceImpl::reactInstance(const lib::Context& ctx, lib::Error* readErr) {
  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    if (readErr) *readErr = id.err;
    return std::nullopt;
  }
  if (id.value.empty()) {
    // Not enrolled: the cloud must not get this console's users' profiles.
    l->Infof("console not enrolled with the pass cloud (no access instance id), nothing sent");
    return std::nullopt;
  }
  return std::move(id.value);
}

lib::Error KeyvaneServiceImpl::reactSend(const lib::Context& ctx, const char* line,
                                         const icbo::UpdateKeyvaneRequest& req) {
  // line serves as the format string and must hold one placeholder for the request, which is
  // logged in the form UpdateRequestForLog gives it.
  l->Infof(line, UpdateRequestForLog(req));
  auto err = d_.identityCloudService->UpdateWalletNfc(ctx, req);
  if (err) l->Warnf("UpdateWalletNfc failed:%v", err);
  // The failure is already logged, so callers simply stop when an error comes back.
  return err;
}

void KeyvaneServiceImpl::reactAnnounce(const lib::Context& ctx, const kbo::WalletNfc& nfc) {
  // Without a publisher the event is skipped, but the devices are still notified.
  if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", nfc), "publishing failures are not reported");
  notifyDeviceKeyvaneChange(ctx);
}

// ---- the reactions

void KeyvaneServiceImpl::onUserCreate(const lib::Context& ctx, const std::string& userId) {
  called("onUserCreate");
  auto user = reactUser(ctx, userId);
  if (!user) return;
  recoverUnlinkedKeyvaneAfterEmailUpdated(*user);
}

// Sends the holder's current profile and status to the cloud, then announces the pass. A failure
// at any step ends the reaction, so nothing is announced that the cloud did not accept.
void KeyvaneServiceImpl::onUserProfileUpdate(const lib::Context& ctx, const std::string& userId) {
  called("onUserProfileUpdate");
  auto user = reactUser(ctx, userId);
  if (!user) return;
  bool notFound = false;
  auto row = reactPass(ctx, userId, &notFound);
  if (!row) {
    // Recovery is tried when the user certainly has no pass. After a failed read the user may well
    // have one, so the reaction just stops.
    if (notFound) recoverUnlinkedKeyvaneAfterEmailUpdated(*user);
    return;
  }
  l->Infof("onUserProfileUpdate %v", userId);
  auto instance = reactInstance(ctx);
  if (!instance) return;
  auto req = ReactRequest(userId, *row, *instance);
  // The status comes from the directory record just read, whereas the other reactions send a fixed
  // one.
  req.UserStatus = user->UserStatus;
  req.UserProfile = HolderProfile(*user, getOrgName(), &*row);
  // Set by this reaction alone; the requests for activation, deactivation and deletion leave it at
  // its default.
  req.EnableDedupe = true;
  if (reactSend(ctx, "onUserUpdateEvent updateWalletNfcRequest: %v", req)) return;
  // The pass is read again after the send, so the announcement does not rest on the row loaded
  // before it.
  auto nfc = GetKeyvane(ctx, row->UniqueID);
  if (!nfc) {
    l->Warnf("GetKeyvane failed:%v", nfc.error());
    return;
  }
  reactAnnounce(ctx, *nfc);
}

// Three roads: no pass leads to the recovery, a SUSPENDED pass is set ACTIVE in the cloud, and a
// pass in another status gets a plain profile update. An INACTIVE pass is thus not made ACTIVE
// because its holder is.
void KeyvaneServiceImpl::onUserActive(const lib::Context& ctx, const std::string& userId) {
  called("onUserActive");
  bool notFound = false;
  auto row = reactPass(ctx, userId, &notFound);
  if (!row) {
    if (!notFound) return;
    if (auto user = reactUser(ctx, userId)) recoverUnlinkedKeyvaneAfterEmailUpdated(*user);
    return;
  }
  if (row->Status.String() != "SUSPENDED") {
    // Called directly rather than submitted, so it keeps this reaction's place in the user's
    // order. It reads the user and the pass anew.
    onUserProfileUpdate(ctx, userId);
    return;
  }
  auto user = reactUser(ctx, userId);
  if (!user) return;
  l->Infof("onUserActive %v", userId);
  auto instance = reactInstance(ctx);
  if (!instance) return;
  auto req = ReactRequest(userId, *row, *instance);
  req.Status = "ACTIVE";
  req.UserStatus = "ACTIVE";
  req.Reason = "ACTIVE_USER";
  req.UserProfile = HolderProfile(*user, getOrgName(), &*row);
  if (reactSend(ctx, "onUserUpdateEvent updateWalletNfcRequest: %v", req)) return;
  row->UserStatus = "ACTIVE";  // the record only: the row is not written here
  // Built from the row in hand, so it carries the new user status together with the pass status as
  // it was read.
  reactAnnounce(ctx, kbo::ToWalletNfcBo(&*row, {&*user}));
}

// The order matters: the cloud first, then the stored user status, then the event, the removal of
// the assignment and the device notification. A failed send or a failed update ends it before
// anything is announced.
void KeyvaneServiceImpl::onUserDeactivated(const lib::Context& ctx, const std::string& userId) {
  called("onUserDeactivated");
  auto row = reactPass(ctx, userId, nullptr);
  if (!row) return;
  auto user = reactUser(ctx, userId);
  if (!user) return;
  l->Infof("onUserDeactivated %v", userId);
  auto instance = reactInstance(ctx);
  if (!instance) return;
  // Decided once and used twice, for the status sent and for the lifecycle entry. A pass without
  // an activation time goes to "INACTIVE", an activated one to "SUSPENDED".
  const bool never = ReactNeverActivated(*row);
  auto req = ReactRequest(userId, *row, *instance);
  req.Status = never ? "INACTIVE" : "SUSPENDED";
  req.UserStatus = "DEACTIVATED";
  req.Reason = "DEACTIVATE_USER";
  req.UserProfile = HolderProfile(*user, getOrgName(), &*row);
  if (reactSend(ctx, "onUserUpdateEvent updateWalletNfcRequest: %v", req)) return;
  // Just the never-activated case is logged here. row still holds the status read at the start,
  // which serves as the old value.
  if (never)
    logPassLifecycleStatusChange(ctx, row->UniqueID, row->CardName.String(), userId, row->Status.String(), "INACTIVE");
  const auto& t = o_.q.UserAssetKeyvane;
  // Writes the user status alone; the pass status sent to the cloud is not stored here.
  auto n = passes(ctx).Where(t.UniqueID.Eq(row->UniqueID)).UpdateSimple({t.UserStatus.Value("DEACTIVATED")});
  if (!n) {
    l->Warnf("UpdateClosByUniqueId failed:%v", n.error());
    return;
  }
  // Brings the record in hand in line with the row just written, as the event below is built from
  // it.
  row->UserStatus = "DEACTIVATED";
  // Published here instead of through reactAnnounce because the assignment is removed between the
  // event and the device notification.
  if (d_.eventPub)
    lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", kbo::ToWalletNfcBo(&*row, {&*user})),
                     "publishing failures are not reported");
  lib::IgnoreError(removeApplePassAssignment(userId), "the removal logs its failure");
  notifyDeviceKeyvaneChange(ctx);
}

void KeyvaneServiceImpl::onUserDelete(const lib::Context& ctx, const std::string& userId, std::string userName) {
  called("onUserDelete");
  // An empty or unset id would select the unassigned passes.
  if (auto err = user_radidi_service::CheckSubjectId(userId)) {
    l->Warnf("onUserDelete without a valid user id, nothing changed: %v", err);
    return;
  }
  auto row = reactPass(ctx, userId, nullptr);
  if (!row) return;
  l->Infof("onUserDelete %v", userId);
  // The name serves the log entry alone. If the lookup fails, it stays empty and the deletion goes
  // on, where the other reactions would stop.
  if (userName.empty())
    if (auto user = reactUser(ctx, userId)) userName = user->Name;

  // Posted on every road below; its result is that of the cloud call.
  const kbo::WalletNfc shown = kbo::ToWalletNfcBo(&*row);
  auto post = [&](const lib::Error& result) {
    // Without a log client no entry is posted and the reaction carries on.
    if (!d_.logsRPC) return;
    auto b = pkg::system_builder::NewBuilder(d_.logsRPC, o_.clock);
    b.Data().Tag = "access";
    b.Source().Event.Type = "access.wallet_nfc.disable";
    b.Source().Event.LogKey = "access.keyvane.disabled.user-deleted";
    b.Source().Event.LogCategory = "Admin Activity";
    b.Source().Event.DisplayMessage = "Unlink User Keyvane";
    logs_bo::Entity target;
    target.Type = "user";
    target.ID = userId;
    target.DisplayName = userName;
    b.TargetWithEntities({target, shown.GetSystemlogEntity()});
    b.EventResultByError(result);
    b.Post(ctx);
  };

  // A pass that is not activated is not reported to the cloud. The entry is still posted, with an
  // empty error and so as a success.
  if (!row->IsActived()) {
    l->Infof("Current status %v ignore DISABLED", row->Status.String());
    post({});
    return;
  }
  lib::Error readErr;
  auto instance = reactInstance(ctx, &readErr);
  if (!instance) {
    // readErr is empty when the console is not enrolled, which posts a success; a failed read of
    // the instance id posts that failure.
    post(readErr);
    return;
  }
  auto req = ReactRequest(userId, *row, *instance);
  // The unlinking is expressed through the user status; neither a pass status nor a profile is
  // sent.
  req.UserStatus = "UNLINK";
  req.Reason = "DELETE_USER";
  auto err = reactSend(ctx, "onUserDelete updateWalletNfcRequest: %v", req);
  // Posted before the error is checked, so a failed cloud call leaves its entry too.
  post(err);
  if (err) return;
  // Read again after the send, as in onUserProfileUpdate; if that fails, the entry is posted
  // already but nothing is announced.
  auto nfc = GetKeyvane(ctx, row->UniqueID);
  if (!nfc) {
    l->Warnf("GetKeyvane failed:%v", nfc.error());
    return;
  }
  reactAnnounce(ctx, *nfc);
}

}  // namespace service::keyvane_service
