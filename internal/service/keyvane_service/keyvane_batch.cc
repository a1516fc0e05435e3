// Passes for many users at once, and passes that go back to a person of the
// same address: the batch assignment with its follow-up thread, the batch
// reassignment, and the recovery of an unlinked pass when its holder's
// address shows up again. Each holds the pass assignment lock from its
// checks to its row writes, as the single assignment does. Log lines name
// ids only; addresses are masked and profiles never written.
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/request.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_request.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/json_text.h"
#include "lib/records/json.h"
#include "lib/utils/executor.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace kbo = model::bo::keyvane_bo;
namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;
using PassRow = data::model::UserAssetKeyvane;

namespace {

// Waited once per batch, before the first mail.
constexpr auto kBatchInviteDelay = std::chrono::seconds(5);
// Waited before each mail, the first included: ten invitations take at least 5 s + 10 x 0.2 s = 7
// s of waiting.
constexpr auto kBatchEmailSpacing = std::chrono::milliseconds(200);

// A pass record of the batch for a warning: its id, holder and status only.
std::string BatchRecordDump(const kbo::WalletNfc& n) {
  return "{\"unique_id\":" + lib::JsonQuote(n.UniqueId) + ",\"user_id\":" + lib::JsonQuote(n.UserId) +
         ",\"status\":" + lib::JsonQuote(n.Status) + "}";
}

// Pass ids and user ids are the map's whole content.
std::string PassToUserDump(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  for (const auto& [pass, user] : m) {
    // At size 1 only the opening brace is there, so the first pair gets no comma. An empty map
    // gives "{}".
    if (out.size() > 1) out.push_back(',');
    out += lib::JsonQuote(pass) + ":" + lib::JsonQuote(user);
  }
  return out + "}";
}

// The old holder counts as gone when the directory says so in its error.
bool HolderGone(const lib::Error& err) {
  // The match is on the error text and case-sensitive. Any other failure, such as a timeout, must
  // not count as gone, or a pass could be taken from a holder who still exists.
  const std::string text = err.Text();
  for (const char* mark : {"does not exist", "not found", "100019"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

// ---- recovery of an unlinked pass

void KeyvaneServiceImpl::recoverUnlinkedKeyvaneAfterEmailUpdated(const tovel_bo::User& user) {
  // Finds an unlinked pass under the user's address, makes sure its old holder is no longer
  // active, moves it in the cloud and then clears the unlink mark on the row. There is no result
  // to return: each reason to stop is logged or passed over quietly, and the user simply gets no
  // pass back.
  const lib::Context ctx;
  const auto& t = o_.q.UserAssetKeyvane;
  l->Infof("recoverUnlinkedKeyvaneAfterEmailUpdated:%v, %v", pkg::helper::MaskPii(user.UserEmail), user.UserStatus);
  if (user.UserEmail.empty() || user.UserStatus != "ACTIVE") return;
  // An unenrolled console tells the cloud nothing.
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  // A failed read is warned about, while an empty id below is a normal state and ends the call
  // silently.
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return;
  }
  if (instance.value.empty()) return;

  // Held through the holder lookup and the cloud call, so that no assignment can take the row
  // between the checks and the write.
  std::unique_lock<std::mutex> assignLock(passAssignLock);
  // Takes a single row: if several unlinked passes carry this address, one is handled in this call
  // and the others stay as they are.
  auto got = passes(ctx).Where(t.UserStatus.Eq("UNLINK"), t.UserEmail.Eq(pkg::valuer::CipherText{user.UserEmail})).Take();
  if (!got) {
    // Having no unlinked pass is the common case and is told apart from a failing query only in
    // the log; both end the call.
    if (lib::Is(got.error(), dq::ErrRecordNotFound()))
      l->Warnf("the user email keyvane not find");
    else
      l->Warnf("Get pass by user email failed:%v", got.error());
    return;
  }
  const PassRow row = std::move(*got);
  if (row.Status.String() == "DISABLED") {
    l->Warnf("the user keyvane is disabled");
    return;
  }
  auto holder = d_.userService->GetUserInfo(ctx, row.UserId);
  // An unclear failure stops the recovery. It goes on when the error says the holder is gone, and
  // also when the lookup succeeds without a user.
  if (!holder && !HolderGone(holder.error())) {
    l->Warnf("GetUserInfoByUniqueId failed:%v", holder.error());
    return;
  }
  // Only an ACTIVE holder blocks the recovery; one who exists in any other status loses the pass
  // to the new user.
  if (holder && *holder && (*holder)->UserStatus == "ACTIVE") {
    l->Warnf("the user keyvane is already exist");
    return;
  }
  l->Infof("an unlinked Keyvane with the same email: (user_id:%s,email:%s,pass:%s) exists", user.UserId,
           pkg::helper::MaskPii(user.UserEmail), row.UniqueID);

  // UserId names the old holder from the row and NewUserId the one who takes over. Swapping them
  // would ask the cloud for the opposite move.
  icbo::UpdateKeyvaneRequest req;
  req.UserId = row.UserId;
  req.NewUserId = user.UserId;
  req.UserType = "user";
  req.WalletNfcId = row.UniqueID;
  req.WalletNfcType = kWalletNfcApple;
  req.Reason = "REASSIGN_USER";
  req.OpStatus = "update";
  req.AccessInstanceId = instance.value;
  req.UserProfile = HolderProfile(user, getOrgName(), &row);
  l->Infof("updateWalletNfcRequest: %v", UpdateRequestForLog(req));
  // The cloud goes first: if it refuses, the row keeps its UNLINK mark and a later call can find
  // and try it again.
  if (auto err = d_.identityCloudService->UpdateWalletNfc(ctx, req)) {
    l->Warnf("UpdateWalletNfc failed:%v", err);
    return;
  }
  // The new holder arrives with the cloud's pass list.
  auto n = passes(ctx).Where(t.UniqueID.In({row.UniqueID})).UpdateSimple({t.UserStatus.Value("")});
  // The cloud has already moved the pass at this point, so a failed row write is only logged and
  // the steps below still run.
  if (!n) l->Warnf("UpdateWalletNfc failed:%v", n.error());
  // Released once the row is written, so that reading back, publishing and notifying devices do
  // not hold up other assignments.
  assignLock.unlock();

  // Read again so that the event carries the pass as it is after the write, not the row taken
  // above.
  auto nfc = GetKeyvane(ctx, row.UniqueID);
  if (!nfc) {
    l->Warnf("GetKeyvane failed:%v", nfc.error());
    return;
  }
  if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", *nfc), "logged by the publisher");
  notifyDeviceKeyvaneChange(ctx);
}

// ---- batch reassignment

lib::Error KeyvaneServiceImpl::BatchReAssignKeyvane(const lib::Context& ctx,
                                                    const std::map<std::string, std::string>& passToUser) {
  // Moves each named pass to its new user: users are looked up, rows read under the lock, the
  // cloud told in one call, then the holders written. Pairs whose user or pass is unknown are left
  // out without an error, so success does not mean that every pair was moved.
  const auto& t = o_.q.UserAssetKeyvane;
  l->Infof("BatchReAssignKeyvane:%v", PassToUserDump(passToUser));
  if (passToUser.empty()) return {};
  std::vector<std::string> passIds, userIds;
  std::map<std::string, std::string> passOfUser;  // one user named twice keeps the pass met last
  for (const auto& [pass, user] : passToUser) {
    passIds.push_back(pass);
    userIds.push_back(user);
    // The map runs in order of pass id, so for {p1: u1, p2: u1} the entry ends as u1 to p2, and p1
    // keeps its holder.
    passOfUser[user] = pass;
  }
  auto users = d_.userService->ListUserInfos(ctx, userIds);
  if (!users) {
    l->Warnf("BatchReAssignKeyvane fail: %v", users.error());
    return users.error();
  }

  std::unique_lock<std::mutex> assignLock(passAssignLock);
  auto rows = passes(ctx).Where(t.UniqueID.In(passIds)).Find();
  if (!rows) {
    l->Warnf("ListByUserIds failed:%v", rows.error());
    return rows.error();
  }
  std::map<std::string, const PassRow*> rowById;
  // Points into rows, which must stay untouched while the requests are built.
  for (const auto& r : *rows) rowById[r.UniqueID] = &r;
  const std::string orgName = getOrgName();

  std::vector<icbo::UpdateKeyvaneRequest> reqs;
  std::vector<std::pair<std::string, std::string>> moves;  // (pass, user) of each request
  std::set<std::string> served;
  for (const auto& u : *users) {
    // The user list may hold empty entries or the same user twice; a second request for one user
    // is cut off here.
    if (!u || !served.insert(u->UserId).second) continue;
    auto pass = passOfUser.find(u->UserId);
    if (pass == passOfUser.end()) continue;
    auto row = rowById.find(pass->second);
    if (row == rowById.end()) continue;
    icbo::UpdateKeyvaneRequest req;
    // The old holder comes from the stored row, read under the lock, and not from the caller.
    req.UserId = row->second->UserId;
    req.NewUserId = u->UserId;
    req.UserType = "user";
    req.WalletNfcId = pass->second;
    req.WalletNfcType = kWalletNfcApple;
    // The cloud is told one of two values: every status but ACTIVE is sent as DEACTIVATED.
    req.UserStatus = u->UserStatus == "ACTIVE" ? "ACTIVE" : "DEACTIVATED";
    req.Reason = "REASSIGN_USER";
    req.OpStatus = "update";
    req.UserProfile = HolderProfile(*u, orgName);
    reqs.push_back(std::move(req));
    moves.emplace_back(pass->second, u->UserId);
  }
  // One call for the whole batch, before any row changes. If it fails, the table still shows the
  // old holders.
  if (auto err = d_.identityCloudService->ActivateWalletNfc(ctx, reqs)) {
    l->Warnf("ActivateWalletNfc fail: %v", err);
    return err;
  }
  // Only what the cloud was told: a holder it never heard of would stay here.
  for (const auto& [pass, user] : moves) {
    auto n = passes(ctx).Where(t.UniqueID.Eq(pass)).UpdateSimple({t.UserId.Value(user)});
    // One failed write does not stop the others, and the caller is not told: the cloud has already
    // accepted the whole batch.
    if (!n) l->Warnf("WalletNfc UpdateByUserId card :%s, failed: %v", pass, n.error());
  }
  assignLock.unlock();
  notifyDeviceKeyvaneChange(ctx);
  return {};
}

// ---- batch assignment

std::map<std::string, PassRow> KeyvaneServiceImpl::findActivatedPassesByUserEmails(
    const lib::Context& ctx, const tovel_bo::Users& users, const std::map<std::string, PassRow>& held) {
  // Finds, by address, passes that the users can take over instead of getting a new card. The
  // result is keyed by user id. Failures only shorten it: a user missing here is dealt a card from
  // the list, so the assignment need not stop.
  std::map<std::string, PassRow> out;
  std::vector<std::string> addresses;
  std::map<std::string, const tovel_bo::User*> byAddress;
  for (const auto& u : users) {
    // Deactivated users and those who already hold a pass are refused by BatchAssignKeyvane after
    // this call, so there is no point in searching for them.
    if (!u || u->UserStatus == "DEACTIVATED" || held.contains(u->UserId)) continue;
    addresses.push_back(u->UserEmail);
    // If two users share an address, the later one gets the claim to the pass. The pointers go
    // into the caller's user list.
    byAddress[u->UserEmail] = &*u;
  }
  if (addresses.empty()) return out;
  auto found = ListAssignableKeyvanesByEmails(ctx, addresses);
  if (!found) {
    l->Warnf("ListAssignableKeyvanesByEmails failed: %v", found.error());
    return out;
  }
  const auto& t = o_.q.UserAssetKeyvane;
  for (const auto& [address, nfcs] : *found) {
    auto user = byAddress.find(address);
    // The emptiness check must come before front() below.
    if (nfcs.empty() || user == byAddress.end()) continue;
    // The listing gives display objects, while the request builder needs the stored row with its
    // current holder, so the first listed pass is read again.
    auto row = passes(ctx).Where(t.UniqueID.Eq(nfcs.front().UniqueId)).Take();
    if (!row) {
      l->Warnf("Failed to get activated pass PO for user %s: %v", user->second->UserId, row.error());
      continue;
    }
    out.insert_or_assign(user->second->UserId, std::move(*row));
  }
  return out;
}

// Makes one request per user: a reusable pass first, otherwise the next card from the list. With
// users A, B and C, a reusable pass for A and one card, A gets the old pass, B the card and C only
// a warning. Dealt cards are changed in place through p.AssignableCards, so a caller who needs the
// listed values must copy them beforehand.
BatchAssignRequests KeyvaneServiceImpl::buildBatchAssignRequests(const lib::Context&,
                                                                 const BatchAssignRequestParams& p) {
  BatchAssignRequests out;
  kbo::WalletNfcs& cards = *p.AssignableCards;
  // Moves on only when a card is dealt, so users with a reused pass use up none.
  size_t next = 0;
  std::set<std::string> served;  // an id named twice would get two passes
  for (const auto& u : *p.Users) {
    if (!u || !served.insert(u->UserId).second) continue;
    const tovel_bo::User& user = *u;
    icbo::UpdateKeyvaneRequest req;
    req.UserType = "user";
    req.WalletNfcType = kWalletNfcApple;
    req.UserStatus = "ACTIVE";
    req.UserProfile = HolderProfile(user, p.OrgName);
    if (auto reuse = p.UserActivatedPassMap->find(user.UserId); reuse != p.UserActivatedPassMap->end()) {
      const PassRow& row = reuse->second;
      l->Infof("User %s already has an activated pass %s, reusing it", user.UserId, row.UniqueID);
      // As in the other reassignments, UserId is the holder in the row and NewUserId the one to
      // come.
      req.UserId = row.UserId;
      req.NewUserId = user.UserId;
      req.WalletNfcId = row.UniqueID;
      req.Reason = "REASSIGN_USER";
      req.OpStatus = "update";
      out.Requests.push_back(std::move(req));
      // The reused pass is not among the handed-in cards, so a small record stands for it in the
      // row write, invitation and event. Email stays empty; the invitation falls back to
      // UserEmail.
      kbo::WalletNfc back;
      back.UniqueId = row.UniqueID;
      back.UserId = user.UserId;
      back.Status = "PENDING";
      back.UserEmail = user.UserEmail;
      out.Reused.push_back(std::move(back));
      continue;
    }
    // Running out of cards does not fail the batch. The loop goes on because later users may still
    // have a pass to reuse.
    if (next >= cards.size()) {
      l->Warnf("No more assignable cards available for user: %v", user.UserId);
      continue;
    }
    // A reference on purpose: the holder and status set below must land in the caller's list.
    kbo::WalletNfc& card = cards[next++];
    req.WalletNfcId = card.UniqueId;
    // A dealt card brings its own start and end into the profile; they replace whatever
    // HolderProfile put there.
    req.UserProfile->StartDate = card.ActivatedAt;
    req.UserProfile->EndDate = card.ExpiredAt;
    // An unlinked card still names its former holder, so the cloud needs a reassignment and not a
    // first assignment. card.UserId must be read here, before it is overwritten with the new user
    // below.
    if (card.UserStatus == "UNLINK") {
      req.UserId = card.UserId;
      req.NewUserId = user.UserId;
      req.Reason = "REASSIGN_USER";
      req.OpStatus = "update";
    } else {
      // A first assignment: no NewUserId, reason or update status is set.
      req.UserId = user.UserId;
    }
    out.Requests.push_back(std::move(req));
    card.UserId = user.UserId;
    card.Status = "PENDING";
    card.UserName = user.Name;
    // The picture from single sign-on is preferred, the locally kept avatar is the fallback.
    card.UserAvatar = user.SsoPicture.empty() ? user.AvatarRelativePath : user.SsoPicture;
    card.Email = user.Email;
    card.UserEmail = user.UserEmail;
  }
  return out;
}

// The cards are input and output: they come in as listed and go back with their new holders. Every
// refusal comes before the cloud call, so a refused batch changes no row and tells the cloud
// nothing. After the cloud has accepted, failed row writes are only logged and the call still
// succeeds.
lib::Error KeyvaneServiceImpl::BatchAssignKeyvane(const spec::restapi::operations::keyvane::BatchAssignKeyvaneParams& params,
                                                  kbo::WalletNfcs& cards) {
  // Without an HTTP request a fresh context is used.
  const lib::Context ctx = params.HTTPRequest ? params.HTTPRequest->Ctx() : lib::Context();
  const auto& t = o_.q.UserAssetKeyvane;
  std::vector<std::string> ids;
  std::map<std::string, std::string> emails;
  if (params.Body) {
    ids = params.Body->Ids.value_or(std::vector<std::string>{});
    emails = params.Body->Emails;
  }
  auto users = d_.userService->ListUserInfos(ctx, ids);
  if (!users) {
    l->Infof("GetUserListByUniqueIds failed:%v", users.error());
    return users.error();
  }

  std::unique_lock<std::mutex> assignLock(passAssignLock);
  // Passes already held by the requested users, keyed by user id and read under the lock, so that
  // two batches running at once cannot both find a user free.
  std::map<std::string, PassRow> held;
  {
    auto rows = passes(ctx).Where(t.UserId.In(ids)).Find();
    if (!rows) {
      l->Warnf("ListByUserIds failed:%v", rows.error());
      return rows.error();
    }
    for (auto& r : *rows) held.insert_or_assign(r.UserId, std::move(r));
  }
  auto reuse = findActivatedPassesByUserEmails(ctx, *users, held);
  for (const auto& u : *users) {
    if (!u) continue;
    // One deactivated user refuses the whole batch, not just that user.
    if (u->UserStatus == "DEACTIVATED") {
      l->Warnf("can not assign credential to deactivated user: %v", u->UserId);
      return pkg::error::NewErrorResponse(pkg::error::CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST,
                                          "Cannot assign credential to deactivated user");
    }
    if (held.contains(u->UserId)) {
      l->Warnf("the user has been assigned a pass: %v", u->UserId);
      return pkg::error::NewErrorResponse(pkg::error::CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED,
                                          "The user has already been assigned a keyvane");
    }
  }
  // The handed-in passes were listed before the lock: one a single
  // assignment took meanwhile would get a second holder, or lose its first
  // when written back; one whose status changed meanwhile (disabled, say)
  // would be dealt out, or get its old status back.
  std::map<std::string, PassRow> fresh;
  // Holds each handed-in pass as its row reads now, for the write-back of cards that stay undealt.
  if (!cards.empty()) {
    std::vector<std::string> cardIds;
    for (const auto& c : cards) cardIds.push_back(c.UniqueId);
    auto now = passes(ctx).Where(t.UniqueID.In(cardIds)).Find();
    if (!now) {
      l->Warnf("ListByUniqueIds failed:%v", now.error());
      return now.error();
    }
    std::map<std::string, const kbo::WalletNfc*> handed;
    for (const auto& c : cards) handed[c.UniqueId] = &c;
    for (const auto& r : *now) {
      auto c = handed.find(r.UniqueID);
      if (c == handed.end()) continue;
      // A holder that is gone, or the same as listed, is fine. A card listed without a holder
      // whose row now says u7 refuses the batch.
      const bool otherHolder = !r.UserId.empty() && r.UserId != c->second->UserId;
      // Compared as listed: an unlinked pass shows DISABLED, an ACTIVE one
      // past its end EXPIRED.
      const std::string shown = kbo::ToWalletNfcBo(&r, {}).Status, listed = c->second->Status;
      // Expiry is worked out for display, so a card listed as EXPIRED may show ACTIVE here without
      // any change to the row. A card listed as INACTIVE that now shows DISABLED is a real change
      // and refuses the batch.
      const bool otherStatus = shown != listed && !(listed == "EXPIRED" && shown == "ACTIVE");
      if (!otherHolder && !otherStatus) {
        fresh.insert_or_assign(r.UniqueID, r);
        continue;
      }
      if (otherHolder)
        l->Warnf("%v:assigned to another user meanwhile", r.UniqueID);
      else
        l->Warnf("%v:status changed meanwhile", r.UniqueID);
      return lib::NewError("this card have bean assigned");
    }
  }

  BatchAssignRequestParams bp;
  bp.Users = &*users;
  bp.UserWalletNfcPosMap = &held;
  bp.UserActivatedPassMap = &reuse;
  bp.AssignableCards = &cards;
  bp.OrgName = getOrgName();
  // Must be copied before the requests are built, as building changes the cards in place. The
  // write loop compares against it to tell dealt cards from those left over.
  const kbo::WalletNfcs listed = cards;
  BatchAssignRequests built = buildBatchAssignRequests(ctx, bp);
  // The cloud comes before the rows: on failure the table keeps the old holders, though the
  // caller's cards already carry the new ones.
  if (auto err = d_.identityCloudService->ActivateWalletNfc(ctx, built.Requests)) {
    l->Warnf("ActivateWalletNfc fail: %v", err);
    return err;
  }
  std::vector<kbo::WalletNfc*> result;
  // The cards must come first, so that index i in result is index i in listed. The entries are
  // pointers into cards and built.Reused, so neither may grow or shrink from here on.
  result.reserve(cards.size() + built.Reused.size());
  for (auto& c : cards) result.push_back(&c);
  for (auto& c : built.Reused) result.push_back(&c);
  for (size_t i = 0; i < result.size(); ++i) {
    kbo::WalletNfc* n = result[i];
    // A pass left over keeps its stored values: the listed status is the
    // shown one, not what the row holds.
    const PassRow* own = nullptr;
    // Reused passes lie beyond listed.size() and are always written from their record. A card
    // equal to its listed copy was not dealt.
    if (i < listed.size() && *n == listed[i])
      if (auto f = fresh.find(n->UniqueId); f != fresh.end()) own = &f->second;
    // The address from the request fills a gap only. It is added after the comparison above, which
    // it would otherwise upset by making an undealt card look changed.
    if (n->UserEmail.empty())
      if (auto e = emails.find(n->UserId); e != emails.end()) n->UserEmail = e->second;
    // For an undealt card this writes back the values read under the lock. An unlinked pass is
    // listed as DISABLED; writing the listed value would store that status for good.
    auto w = own ? passes(ctx)
                       .Where(t.UniqueID.Eq(n->UniqueId))
                       .UpdateSimple({t.UserId.Value(own->UserId), t.Status.Value(own->Status.String()),
                                      t.UserEmail.Value(own->UserEmail)})
                 : passes(ctx)
                       .Where(t.UniqueID.Eq(n->UniqueId))
                       .UpdateSimple({t.UserId.Value(n->UserId), t.Status.Value(n->Status),
                                      t.UserEmail.Value(pkg::valuer::CipherText{n->UserEmail})});
    if (!w) l->Warnf("WalletNfc UpdateByUserId card :%s, failed: %v", BatchRecordDump(*n), w.error());
  }
  // The thread, the events and the device notice need no lock; all row writes are done.
  assignLock.unlock();

  // Holds copies of the strings, because the thread outlives both this call and the caller's
  // cards.
  std::vector<BatchInvite> invites;
  for (const kbo::WalletNfc* n : result)
    if (!n->UserId.empty()) invites.push_back({n->UserId, n->Email, n->UserEmail, n->UniqueId});
  // The emails are moved away here, so nothing after this line may read them.
  startBatchAssignFollowUp(ids, std::move(invites), std::move(emails));
  for (const kbo::WalletNfc* n : result)
    if (d_.eventPub) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", *n), "logged by the publisher");
  if (!result.empty()) notifyDeviceKeyvaneChange(ctx);
  return {};
}

// Runs the slow part after an assignment in its own thread: credential event, scope, mails, then
// one push. The thread holds the service only weakly, so it never keeps it alive while waiting,
// and it stops when the service is gone.
void KeyvaneServiceImpl::startBatchAssignFollowUp(std::vector<std::string> ids, std::vector<BatchInvite> invites,
                                                  std::map<std::string, std::string> emails) {
  {
    // Counted before the thread starts; if the thread did it itself, someone waiting for idle
    // could see zero with a follow-up about to begin.
    std::lock_guard<std::mutex> lock(followUps_->mu);
    ++followUps_->running;
  }
  // Counted down however the thread ends, also after a panic.
  struct Done {
    std::shared_ptr<FollowUps> f;
    // Works through its own share of the counter, so it can still count down when the service is
    // already destroyed. The last one to finish wakes whoever waits on idle.
    ~Done() {
      std::lock_guard<std::mutex> lock(f->mu);
      if (--f->running == 0) f->idle.notify_all();
    }
  };
  // Shared, so that copies of the closure count down once together, when the last of them goes.
  auto done = std::make_shared<Done>();
  done->f = followUps_;
  lib::utils::SafeThread(
      "keyvane-batch-invite", [w = weak_from_this(), sleeper = o_.sleeper, done, ids = std::move(ids),
                               invites = std::move(invites), emails = std::move(emails)]() mutable {
        // A context of its own, as the request that started the batch may be over long before the
        // mails are sent.
        const lib::Context bg;
        std::vector<std::string> holders;
        for (const auto& i : invites) holders.push_back(i.userId);
        // The strong reference ends with this block, so the service is not held through the
        // five-second wait. The event goes to all requested ids, the scope only to users in the
        // invitation list.
        if (auto self = w.lock()) {
          self->publishCredentialUpdated("access_apple_pass_assigned", ids);
          self->grantApplePassScope(holders);
        } else {
          return;
        }
        // The cloud needs a moment before the passes can go to the wallets.
        // A wait cut short means the follow-up is to stop.
        if (!sleeper->Sleep(bg, kBatchInviteDelay)) return;
        std::vector<std::string> pushed;
        for (auto& i : invites) {
          // Here the address from the request wins over the one on the card, unlike in the row
          // write, where it only fills a gap.
          if (auto e = emails.find(i.userId); e != emails.end()) i.email = e->second;
          if (!sleeper->Sleep(bg, kBatchEmailSpacing)) return;
          // Taken anew for each mail and dropped at the end of the round, so that no wait holds
          // the service.
          auto self = w.lock();
          if (!self) return;
          pushed.push_back(i.userId);
          // The mail address is used if there is one, else UserEmail, which is the usual way for a
          // reused pass.
          kbo::SendInvitationParam param{i.userId, i.email.empty() ? i.userEmail : i.email, i.uniqueId};
          if (self->sendApplePassAssignEmail(bg, param)) {
            self->l->Warnf("[BatchAssignWalletNfcs] failed to send email to user: %v", i.userId);
            return;
          }
        }
        auto self = w.lock();
        if (!self) return;
        // One push for all users on the list, sent only after the mail loop has run to its end.
        if (auto err = self->pushApplePassAssignNotification(bg, pushed))
          self->l->Warnf("[BatchAssignWalletNfcs] push notification failed: %v", err);
      });
}

}  // namespace service::keyvane_service
