// Full-set provisioning of cards: the stored cards made equal to the set a
// peer pushed, under the rules that keep some cards out of its reach.
#include "internal/data/cfgs/local_configs.h"
#include "internal/event/models/topic.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/service/nfc_service/context_mutex.h"
#include "internal/service/nfc_service/nfc_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "internal/service/validation_service/validation_service.h"

namespace service::nfc_service::detail {
namespace {

using model::bo::nfc_bo::UserNfc;
using model::bo::nfc_bo::UserNfcs;
using pkg::db_hook_helper::WriteOutcome;

constexpr std::string_view kVyrneSetup = "vyrne-setup";
constexpr std::string_view kNfcMigrated = "nfc-migrated";
constexpr const char* kModeNexil = "nexil";

// The card for a log line: ids, subject and states, no token form.
std::string cardForLog(const UserNfc& c) {
  lib::records::JsonWriter w;
  w.BeginObject();
  auto str = [&](std::string_view k, const std::string& v) {
    w.Key(k);
    w.String(v);
  };
  str("nfc_id", c.NfcId);
  str("unique_id", c.UniqueId);
  str("user_id", c.UserId);
  str("user_type", c.UserType);
  w.Key("status");
  w.Int(c.Status);
  str("qx_card_id", c.QxCardId);
  str("acc_data_status", c.AccDataStatus);
  str("display_id", c.DisplayId);
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : text.error().Text();
}

// Whether the subjects compare equal: none without a subject id, else the
// type followed by the id, compared as one text without building it.
bool sameSubject(const UserNfc& a, const UserNfc& b) {
  if (a.UserId.empty() || b.UserId.empty()) return a.UserId.empty() && b.UserId.empty();
  const std::string_view at = a.UserType, ai = a.UserId, bt = b.UserType, bi = b.UserId;
  if (at.size() + ai.size() != bt.size() + bi.size()) return false;
  auto charAt = [](std::string_view t, std::string_view i, size_t k) { return k < t.size() ? t[k] : i[k - t.size()]; };
  for (size_t k = 0; k < at.size() + ai.size(); ++k)
    if (charAt(at, ai, k) != charAt(bt, bi, k)) return false;
  return true;
}

// The number of the status text a card is listed with (GetNfcStatus), without
// making the text: an assigned card without a subject lists as pending, a
// number outside the known ones as "non".
int64_t provisionStatus(const data::model::UserAssetNfcData& r) {
  const int64_t s = r.Status.Int();
  if (s == data::model::NFCStatusAssigned.Int() && r.UserID.empty()) return data::model::NFCStatusPending.Int();
  return s >= data::model::NFCStatusAssigned.Int() && s <= data::model::NFCStatusPending.Int() ? s : 0;
}

// A pushed state that must not be left usable: deleted, lost, disabled.
bool unusableState(int64_t status) {
  return status == data::model::NFCStatusDeleted.Int() || status == data::model::NFCStatusLoss.Int() ||
         status == data::model::NFCStatusDisabled.Int();
}

}  // namespace

ContextMutex& ProvisionMutex() {
  static ContextMutex& m = *new ContextMutex();
  return m;
}

namespace {

// The record list of the last push's stored set, emptied, under
// ProvisionMutex: the next push fills memory already mapped. A fresh list of
// 100,000 cards is larger than what the allocator reuses, and faulting its
// pages in on first touch cost more than filling it.
UserNfcs& SpareStoredCards() {
  static UserNfcs& spare = *new UserNfcs();
  return spare;
}

}  // namespace

lib::Result<bool> NfcServiceImpl::ProvisionNfcData(const lib::Context& ctx, const UserNfcs& cards,
                                                   const std::string& mode) {
  ContextLockGuard lock(ProvisionMutex());
  if (auto err = lock.Lock(ctx)) {
    l_->Warnf("nfc provision is busy, the request ended while waiting: %v", err);
    return lib::Fail(NewErrorResponse(pkg::error::CODE_DEVICE_BUSY, ""));
  }
  const std::optional<UserNfcs> kept = validatePersonsForProvision(ctx, cards);
  const UserNfcs& pushed = kept ? *kept : cards;

  const auto& nfc = q_.UserAssetNFC;
  const auto& ua = q_.UserAsset;
  if (auto n = nfc.WithContext(ctx).Unscoped().Where(nfc.DeletedAt.IsNotNull()).Delete(); !n)
    l_->Warnf("clear soft deleted user asset nfc failed %v", n.error());
  if (auto n = ua.WithContext(ctx).Unscoped().Where(ua.Type.Eq(kKindNfc), ua.DeletedAt.IsNotNull()).Delete(); !n)
    l_->Warnf("clear soft deleted user asset failed %v", n.error());

  // The reconcile runs over views of the cards: the stored list stays here,
  // so that its memory serves the next push.
  using Card = const UserNfc*;
  UserNfcs stored;
  std::vector<Card> pushedViews;
  pushedViews.reserve(pushed.size());
  for (const UserNfc& c : pushed) pushedViews.push_back(&c);
  pkg::db_hook_helper::ProvisionFrameWork<Card> fw;
  fw.Type = kKindNfc;
  fw.Log = l_;
  fw.LogKey = [](Card c) { return c->UniqueId.empty() ? std::string() : "unique_id " + c->UniqueId; };
  fw.List = [this, &stored](const lib::Context& c) -> lib::Result<std::vector<Card>> {
    auto listed = provisionList(c);
    if (!listed) return lib::Fail(listed.error());
    stored = std::move(*listed);
    std::vector<Card> views;
    views.reserve(stored.size());
    for (const UserNfc& s : stored) views.push_back(&s);
    return views;
  };
  fw.Equal = [](Card s, Card p) { return provisionEqual(*s, *p); };
  fw.Create = [this](const lib::Context& c, Card p) { return provisionCreate(c, *p); };
  fw.Update = [this, &mode](const lib::Context& c, Card old, Card p) { return provisionUpdate(c, *old, *p, mode); };
  fw.Delete = [this](const lib::Context& c, Card s) { return provisionDelete(c, *s); };
  pkg::db_hook_helper::Result took;
  auto result = fw.Provision(ctx, pushedViews, &took);
  // The cards (their tokens among them) go now; the list's memory stays.
  stored.clear();
  SpareStoredCards() = std::move(stored);
  if (!result) l_->Warnf("execute provision failed %v", result.error());
  else if (localConfigs_)
    lib::IgnoreError(localConfigs_->SetBool(ctx, kNfcMigrated, true), "the next push sets it again");
  // Also when the run was cut off: what it committed stays, and a later
  // equal push would find nothing left to announce.
  const bool changed = took.Changed();
  if (changed && eventPub_) {
    model::bo::event_bo::DataChangedEvent e;
    e.Timestamp = nowUnix();
    lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicDataChanged, e), "the publisher logs its failures");
  }
  if (!result) return lib::Fail(result.error());
  return changed;
}

std::optional<UserNfcs> NfcServiceImpl::validatePersonsForProvision(const lib::Context& ctx, const UserNfcs& cards) {
  if (!personValidator_) return std::nullopt;
  std::vector<validation_service::PersonValidationRequest> requests;
  for (const auto& c : cards) {
    if (c.UserId.empty()) continue;
    validation_service::PersonValidationRequest r;
    r.UserID = c.UserId;
    r.UserType = c.UserType;
    r.SiteID = c.SiteID;
    r.CredentialType = kKindNfc;
    r.CredentialID = c.Token;
    requests.push_back(std::move(r));
  }
  if (requests.empty()) return std::nullopt;
  auto checked = personValidator_->ValidatePersonsForProvision(ctx, requests);
  if (!checked) {
    l_->Warnf("[NFC Provision] Person validation service error, skipping validation and continuing: %v",
              checked.error());
    return std::nullopt;
  }
  if (checked->Failures.empty()) return std::nullopt;
  l_->Warnf("[NFC Provision] Person validation failed for %d persons, filtering invalid items and continuing",
            checked->Failures.size());
  UserNfcs kept;
  kept.reserve(cards.size());
  for (const auto& c : cards) {
    if (!c.UserId.empty()) {
      auto it = checked->Found.find(c.UserId);
      if (it == checked->Found.end() || !it->second) continue;
    }
    kept.push_back(c);
  }
  return kept;
}

lib::Result<UserNfcs> NfcServiceImpl::provisionList(const lib::Context& ctx) {
  // Only the columns the comparison, the writes and their log lines read: the
  // token is the one value decrypted, and no row is built twice.
  static const data::query::userAssetNFC nfc;
  static const data::query::userAsset ua;
  static const data::query::Expr cols = [] {
    const data::query::Field* fields[] = {&nfc.Token,  &nfc.UniqueId,    &nfc.NfcID,        &nfc.Status,
                                          &nfc.QxCardID, &nfc.NeedProvision, &nfc.LastActivity, &nfc.Alias_,
                                          &nfc.SysID,  &nfc.QxCardPubKey, &nfc.DisplayID,    &ua.UserID,
                                          &ua.UserType};
    std::string sql;
    for (const data::query::Field* f : fields) sql += (sql.empty() ? "" : ", ") + f->Qualified();
    return data::query::Expr{std::move(sql), {}};
  }();
  static const data::query::OrderExpr byAlias{"UPPER(" + nfc.Alias_.Qualified() + ")"};
  static const data::query::OrderExpr byAssignment = ua.CreatedAt.Desc();
  UserNfcs out = std::move(SpareStoredCards());
  auto read = [&](bool ordered) {
    out.clear();
    auto query =
        data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx).Select(std::vector<data::query::Expr>{cols});
    if (ordered) query = std::move(query).Order(byAlias).Order(byAssignment);
    return query.Each(
        [&](data::model::UserAssetNfcData& r) {
          UserNfc& c = out.emplace_back();
          c.Status = provisionStatus(r);
          if (r.Token.Data) c.Token = std::move(*r.Token.Data);
          c.UserId = std::move(r.UserID);
          c.UserType = std::move(r.UserType);
          c.QxCardId = std::move(r.QxCardID);
          c.SysId = std::move(r.SysID);
          c.Alias = std::move(r.Alias);
          c.LastActivity = r.LastActivity;
          c.NfcId = std::move(r.NfcID);
          c.UniqueId = std::move(r.UniqueId);
          c.DisplayId = model::bo::nfc_bo::ShownDisplayId(r.DisplayID);
          c.NeedProvision = r.NeedProvision;
          c.QxCardPubKey = std::move(r.QxCardPubKey);
        },
        [&](size_t rows) { out.reserve(rows); });
  };
  // The order of the stored list only decides which of several rows of one
  // token counts (the last in the listing's order: by alias, then the oldest
  // assignment). Sorting every card cost more than the rest of the read, so
  // the rows come in the store's order, and again in the listing's order only
  // when some token repeats.
  lib::Error err = read(false);
  if (!err && pkg::db_hook_helper::RepeatsKey(out)) err = read(true);
  if (err) {
    l_->Warnf("list nfc list %v", err);
    return lib::Fail(err);
  }
  return out;
}

bool NfcServiceImpl::provisionEqual(const UserNfc& stored, const UserNfc& pushed) {
  // The same text is the same number; only differing texts are parsed.
  if (pushed.DisplayId != stored.DisplayId) {
    const int64_t display = pushed.GetDisplayId();
    if (display != 0 && display != stored.GetDisplayId()) return false;
  }
  if (pushed.NfcId != stored.NfcId) return false;
  // An unassigned card on both sides is equal whatever subject type either names.
  if (!sameSubject(pushed, stored)) return false;
  if (pushed.Status != stored.Status || pushed.Alias != stored.Alias || pushed.SysId != stored.SysId ||
      pushed.UniqueId != stored.UniqueId)
    return false;
  if (pushed.QxCardPubKey && *pushed.QxCardPubKey != stored.QxCardPubKey.value_or("")) return false;
  if (pushed.NeedProvision && *pushed.NeedProvision != stored.NeedProvision.value_or(false)) return false;
  return true;
}

WriteOutcome NfcServiceImpl::provisionCreate(const lib::Context& ctx, UserNfc pushed) {
  l_->Infof("create nfc %v", cardForLog(pushed));
  if (auto err = provisionResolveUniqueIdConflict(ctx, pushed)) {
    l_->Warnf("provisionCreate#resolve unique_id conflict failed: %v", err);
    return {false, err};
  }
  // A card the stored set did not list may have been stored meanwhile; the
  // creation would then change nothing.
  auto taken = checkTokenExists(ctx, q_, pushed.Token);
  if (!taken) return {false, taken.error()};
  if (*taken) return {false, lib::NewError("a card with this token exists already")};

  model::bo::nfc_bo::CreateNfcRequest req;
  req.NeedProvision = pushed.NeedProvision.value_or(false);
  req.NfcID = pushed.NfcId;
  req.PlainToken = pushed.PlainToken;
  req.SysID = pushed.SysId;
  req.Token = pushed.Token;
  req.QxCardID = pushed.QxCardId;
  req.QxCardPubKey = pushed.QxCardPubKey.value_or("");
  req.Alias = pushed.Alias;
  req.AssetID = pushed.UniqueId;
  if (const int64_t display = pushed.GetDisplayId(); display > 0) req.DisplayID = display;
  if (auto err = CreateNfc(ctx, req)) return {false, err};

  // A failed assignment leaves the card stored and unassigned; its pushed
  // state still applies below.
  lib::Error assignErr;
  if (!pushed.UserId.empty()) {
    spec::models::AssignNfcRequest assign;
    assign.UserID = pushed.UserId;
    assign.UserType = pushed.UserType;
    assignErr = AssignNfc(ctx, pushed.Token, assign);
    if (!assignErr)
      lib::IgnoreError(AddNfcAssignment(ctx, pushed.UserId), "logged; the next push grants it again");
  }
  if (unusableState(pushed.Status)) {
    // A lost or disabled card must not stay usable: without its state it goes.
    model::bo::nfc_bo::UpdateNfcParams state;
    state.Status = data::model::ConvertNFCStatusToString(pushed.Status);
    if (auto err = UpdateNfc(ctx, pushed.Token, state)) {
      l_->Warnf("failed to set status of new nfc %v: %v", pushed.UniqueId, err);
      model::bo::nfc_bo::DeleteNfcOption hard;
      hard.HardDelete = true;
      if (auto del = DeleteNfc(ctx, pushed.Token, hard)) return {true, err};
      if (!pushed.UserId.empty())
        lib::IgnoreError(DeleteNfcAssignment(ctx, pushed.UserId), "logged; the scope follows the cards");
      return {false, err};
    }
  }
  return {true, assignErr};
}

lib::Error NfcServiceImpl::provisionResolveUniqueIdConflict(const lib::Context& ctx, UserNfc& pushed) {
  if (pushed.UniqueId.empty()) return {};
  const auto& nfc = q_.UserAssetNFC;
  auto row = nfc.WithContext(ctx).Where(nfc.UniqueId.Eq(pushed.UniqueId)).Take();
  if (!row) {
    if (notFound(row.error())) return {};
    l_->Warnf("get nfc with unique_id %v failed, %v", pushed.UniqueId, row.error());
    return row.error();
  }
  if (row->NfcID == pushed.NfcId) {
    // The same physical card under an old token.
    l_->Infof("provisionCreate#delete existing nfc, same unique_id and nfc_id %s", pushed.UniqueId);
    model::bo::nfc_bo::DeleteNfcOption hard;
    hard.HardDelete = true;
    return DeleteNfc(ctx, row->Token.String(), hard);
  }
  auto fresh = lib::utils::NewUUID();
  if (!fresh) return fresh.error();
  l_->Infof("provisionCreate#reassign unique_id %s -> %s, already exist nfc with %s", pushed.UniqueId, *fresh,
            row->NfcID);
  pushed.UniqueId = std::move(*fresh);
  return {};
}

WriteOutcome NfcServiceImpl::provisionUpdate(const lib::Context& ctx, const UserNfc& old, const UserNfc& pushed,
                                             const std::string& mode) {
  l_->Infof("update nfc old:%s --> new:%s", cardForLog(old), cardForLog(pushed));
  if (mode == kModeNexil && !old.UserId.empty() && lib::UpperAscii(old.UserType) == "USER" && pushed.UserId.empty()) {
    if (!userService_) return {false, lib::NewError("no user service to check the holder")};
    auto user = userService_->GetUserInfo(ctx, old.UserId);
    if (!user) {
      l_->Warnf("check zos user nfc failed %v", user.error());
      return {false, user.error()};
    }
    if (*user && (*user)->NexilSsoId.empty()) {
      l_->Warnf("can't update zos nfc: %v", old.UniqueId);
      return {false, {}};
    }
  }

  model::bo::nfc_bo::UpdateNfcParams p;
  p.Alias = pushed.Alias;
  p.LastActivity = pushed.LastActivity;
  p.NfcID = pushed.NfcId;
  p.UserId = pushed.UserId;
  p.UserType = pushed.UserType;
  p.SysId = pushed.SysId;
  p.Status = data::model::ConvertNFCStatusToString(pushed.Status);
  p.QxCardPubKey = pushed.QxCardPubKey;
  p.NeedProvision = pushed.NeedProvision;
  p.AllowDupAlias = true;
  if (const int64_t display = pushed.GetDisplayId(); display > 0) p.DisplayId = display;
  if (pushed.UniqueId != old.UniqueId) {
    // Held by an assignment row or by a card (a batch-saved card has no
    // assignment row): two cards under one id would go together on deletion.
    const auto& ua = q_.UserAsset;
    const auto& nfc = q_.UserAssetNFC;
    auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(pushed.UniqueId)).Count();
    if (n && *n == 0) n = nfc.WithContext(ctx).Where(nfc.UniqueId.Eq(pushed.UniqueId)).Count();
    if (!n)
      l_->Warnf("provisionUpdate#ignore update uniqueId due to count by unique_id %v failed, %v", pushed.UniqueId,
                n.error());
    else if (*n > 0)
      l_->Warnf("provisionUpdate#ignore update uniqueId due to uniqueId %v already exist", pushed.UniqueId);
    else
      p.AssetId = pushed.UniqueId;
  }
  lib::Error err = UpdateNfc(ctx, old.Token, p);

  // The scopes follow the holders; a withdrawal counts the cards left first.
  if (!pushed.UserId.empty() && pushed.UserId != old.UserId)
    lib::IgnoreError(AddNfcAssignment(ctx, pushed.UserId), "logged; the next push grants it again");
  if (!old.UserId.empty() && pushed.UserId != old.UserId)
    lib::IgnoreError(DeleteNfcAssignment(ctx, old.UserId), "logged; the scope follows the cards");
  return {!err, err};
}

WriteOutcome NfcServiceImpl::provisionDelete(const lib::Context& ctx, const UserNfc& stored) {
  bool vyrneSetup = false;
  if (localConfigs_) {
    auto setup = localConfigs_->GetDefBool(ctx, kVyrneSetup, false);
    if (setup.err) {
      l_->Warnf("failed to get vyrne setup: %v", setup.err);
      return {false, setup.err};
    }
    vyrneSetup = setup.value;
  }
  if (stored.UserId.empty() && !vyrneSetup) {
    l_->Debugf("provisionDelete#keep unassigned nfc %v", stored.UniqueId);
    return {false, {}};
  }
  if (!stored.UserId.empty() && lib::UpperAscii(stored.UserType) == "USER" && userService_) {
    auto user = userService_->GetUserInfo(ctx, stored.UserId);
    if (!user) {
      l_->Warnf("check zos user nfc failed %v", user.error());
      return {false, user.error()};
    }
    if (*user && (*user)->NexilSsoId.empty() && (*user)->OrgUserId.empty()) {
      l_->Warnf("can't delete zos nfc: %v", stored.UniqueId);
      return {false, {}};
    }
  }
  model::bo::nfc_bo::DeleteNfcOption hard;
  hard.HardDelete = true;
  lib::Error err = DeleteNfc(ctx, stored.Token, hard);
  if (!stored.UserId.empty())
    lib::IgnoreError(DeleteNfcAssignment(ctx, stored.UserId), "logged; the scope follows the cards");
  return {!err, err};
}

}  // namespace service::nfc_service::detail
