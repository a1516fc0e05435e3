// Batch assignment and unassignment of cards.
#include <unordered_map>

#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service::detail {
namespace {

// Assignment rows are written this many to a statement.
constexpr size_t kAssetBatchSize = 20;

// One accepted item of a batch of first assignments.
struct assignmentData {
  std::string token;
  std::string uniqueId;
  std::string userID;
  // Upper-cased, so it can be compared with VISITOR directly.
  std::string userType;
  std::optional<std::string> siteID;
  // The name the card ends up with: the item's, or the card's current one if the item gives none.
  std::string alias;
  // The card as it stood before the batch, for the change record written afterwards.
  NfcData oldNfcData;
};

}  // namespace

// Works item by item through UpdateNfc and AssignNfc, each AssignNfc call with its own
// transaction. The first failed assignment stops the loop, and the items before it stay assigned.
// A failed rename is logged and the assignment goes ahead.
lib::Error NfcServiceImpl::BatchAssignNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) {
  for (const auto& item : items) {
    if (!item) continue;
    if (!item->Name.empty()) {
      model::bo::nfc_bo::UpdateNfcParams rename;
      rename.Alias = item->Name;
      if (auto err = UpdateNfc(ctx, item->Token, rename)) l_->Warnf("failed to update nfc name: %v", err);
    }
    // An item without a holder can still serve to rename a card, so this check comes after the
    // rename.
    if (item->UserID.empty() || item->UserType.empty()) continue;
    spec::models::AssignNfcRequest req;
    req.UserID = item->UserID;
    req.UserType = item->UserType;
    // AssignNfc keeps the site only for a visitor.
    req.SiteID = item->SiteID;
    if (auto err = AssignNfc(ctx, item->Token, req)) {
      l_->Warnf("failed to batch assign nfc: %v", err);
      return err;
    }
  }
  return {};
}

// Assigns cards that have no asset row yet, all in one transaction, so the accepted items succeed
// or fail together. Items with empty fields or unknown tokens are dropped beforehand and do not
// fail the batch. A card that already has an asset row does fail it.
lib::Error NfcServiceImpl::BatchAssignNewNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) {
  if (items.empty()) return {};
  l_->Debugf("batch assign %d new nfc cards", items.size());
  std::vector<std::string> tokens;
  for (const auto& item : items) {
    if (!item) continue;
    if (item->Token.empty() || item->UserID.empty() || item->UserType.empty()) {
      l_->Warnf("invalid batch assign item: token=%s, userID=%s, userType=%s", MaskPii(item->Token), item->UserID,
                item->UserType);
      continue;
    }
    tokens.push_back(item->Token);
  }
  if (tokens.empty()) {
    l_->Warnf("no valid items to assign");
    return {};
  }
  const auto& nfc = q_.UserAssetNFC;
  std::vector<CipherText> cts;
  for (const auto& t : tokens) cts.push_back(CipherText{t});
  // Declared outside the try because the query below needs it. Building the condition can throw
  // ValueError, which becomes an ordinary returned error here.
  Expr byTokens;
  try {
    byTokens = nfc.Token.In(cts);
  } catch (const data::query::ValueError& e) {
    return e.error();
  }
  auto cards = nfc.WithContext(ctx).Where(std::move(byTokens)).Find();
  if (!cards) {
    l_->Warnf("failed to fetch existing nfcs: %v", cards.error());
    return cards.error();
  }
  // The pointers refer to elements of cards, and the transaction below still reads through them,
  // so cards must stay alive and unresized until then.
  std::unordered_map<std::string, const UserAssetNFC*> byToken;
  for (const auto& c : *cards) byToken.emplace(c.Token.String(), &c);

  // A card named twice takes the later item, in the place of its first.
  std::vector<assignmentData> assignments;
  std::unordered_map<std::string, size_t> slot;  // unique id -> index in assignments
  for (const auto& item : items) {
    if (!item || item->Token.empty() || item->UserID.empty() || item->UserType.empty()) continue;
    auto it = byToken.find(item->Token);
    if (it == byToken.end()) {
      l_->Warnf("nfc not found: %s, skipping", MaskPii(item->Token));
      continue;
    }
    const UserAssetNFC& card = *it->second;
    assignmentData a;
    a.token = item->Token;
    a.uniqueId = card.UniqueId;
    a.userID = item->UserID;
    a.userType = lib::UpperAscii(item->UserType);
    a.siteID = item->SiteID;
    // Falling back to the stored name lets the rename loop in the transaction skip this card,
    // since the two names compare equal.
    a.alias = item->Name.empty() ? card.Alias : item->Name;
    a.oldNfcData = cardOnly(card, false);
    a.oldNfcData.Status = data::model::ConvertNFCStatusToString(card.Status.Int());
    // Items for cards A, B, A give two entries: slot holds A at 0 and B at 1, and the third item
    // overwrites entry 0. Without this the insert would carry two rows for A.
    if (auto s = slot.find(a.uniqueId); s != slot.end()) {
      assignments[s->second] = std::move(a);
    } else {
      slot.emplace(a.uniqueId, assignments.size());
      assignments.push_back(std::move(a));
    }
  }
  if (assignments.empty()) {
    l_->Warnf("no valid assignments after validation");
    return {};
  }
  const int64_t now = nowUnix();
  std::vector<std::string> ids;
  for (const auto& a : assignments) ids.push_back(a.uniqueId);
  // The rows are complete before the transaction opens, so a failed UUID leaves the database
  // untouched and the locks are held for less time.
  std::vector<UserAsset> rows;
  for (const auto& a : assignments) {
    auto rowId = lib::utils::NewUUID();
    if (!rowId) return rowId.error();
    UserAsset r;
    r.UniqueID = std::move(*rowId);
    r.AssetId = a.uniqueId;
    r.Type = kKindNfc;
    r.UserType = a.userType;
    r.UserID = a.userID;
    if (a.userType == "VISITOR" && a.siteID && !a.siteID->empty()) r.Metadata.SetSiteID(*a.siteID);
    rows.push_back(std::move(r));
  }

  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    const auto& n = tx.UserAssetNFC;
    const auto& ua = tx.UserAsset;
    // The card rows' locks, taken in one order, make a concurrent batch of
    // the same cards wait and then see the rows written here.
    if (auto locked = n.WithContext(ctx).Where(n.UniqueId.In(ids)).Order(n.ID.Asc()).Clauses("FOR UPDATE").Find();
        !locked) {
      l_->Warnf("failed to batch update nfc status: %v", locked.error());
      return locked.error();
    }
    auto set = n.WithContext(ctx).Where(n.UniqueId.In(ids)).UpdateSimple(
        {n.Status.Value(data::model::NFCStatusAssigned.Int()), n.LastActivity.Value(now)});
    if (!set) {
      l_->Warnf("failed to batch update nfc status: %v", set.error());
      return set.error();
    }
    for (const auto& a : assignments) {
      // The lookup cannot throw, as an assignment is made only for a token found in byToken.
      if (a.alias == byToken.at(a.token)->Alias) continue;
      auto renamed = n.WithContext(ctx).Where(n.UniqueId.Eq(a.uniqueId)).UpdateSimple({n.Alias_.Value(a.alias)});
      if (!renamed) {
        l_->Warnf("failed to update alias for %s: %v", a.uniqueId, renamed.error());
        return renamed.error();
      }
    }
    auto existing = ua.WithContext(ctx).Where(ua.AssetId.In(ids)).Count();
    if (!existing) {
      l_->Warnf("failed to query existing user assets: %v", existing.error());
      return existing.error();
    }
    // One existing row for any of the cards refuses the whole batch, because this path inserts
    // asset rows and does not update them. Returning the error also gives up the status and name
    // changes made above.
    if (*existing > 0) return lib::NewError("nfc already assigned to user");
    if (auto e = ua.WithContext(ctx).CreateInBatches(rows, kAssetBatchSize)) {
      l_->Warnf("failed to batch create user assets: %v", e);
      return e;
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to batch assign nfc: %v", err);
    return err;
  }
  // The assignment is committed by now, so a failure to list or record is logged and the call
  // still succeeds.
  l_->Debugf("batch assignment completed, publishing events for %d cards", assignments.size());
  model::bo::nfc_bo::ListNfcRequest byIds;
  byIds.UniqueIds = ids;
  auto listed = ListNfc(ctx, byIds);
  if (!listed) {
    l_->Warnf("failed to fetch updated nfcs: %v", listed.error());
  } else {
    for (const auto& card : listed->Nfcs) {
      publish(ctx, kTopicUpdate, card);
      auto a = slot.find(card.UniqueId);
      if (a == slot.end()) continue;
      // slot leads from the listed card back to its item, whose snapshot gives the record the
      // state before the batch.
      if (auto e = recordChanges(ctx, "register", assignments[a->second].oldNfcData))
        l_->Warnf("record nfc changes failed %v", e);
    }
  }
  l_->Infof("successfully batch assigned %d nfc cards", assignments.size());
  return {};
}

// Turns holders into asset ids and leaves the rest to batchDeassignNfc. One bad id rejects the
// call before anything is read or changed.
lib::Error NfcServiceImpl::BatchDeassignNfcByUserIds(const lib::Context& ctx, const std::vector<std::string>& userIds) {
  l_->Debugf("batch deassign nfc for users: %v", userIds);
  if (userIds.empty()) return {};
  // Unassigned rows carry an empty user id: such an id would widen the
  // unassignment to cards nobody holds.
  for (const auto& id : userIds) {
    if (id.empty()) return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "subject id is required");
    if (id == "0") return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "invalid subject id \"0\"");
  }
  const auto& ua = q_.UserAsset;
  auto ids = ua.WithContext(ctx).Where(ua.UserID.In(userIds)).Pluck(ua.AssetId);
  if (!ids) {
    l_->Warnf("failed to query asset ids: %v", ids.error());
    return ids.error();
  }
  return batchDeassignNfc(ctx, *ids);
}

lib::Error NfcServiceImpl::BatchDeassignNfcByAssetIds(const lib::Context& ctx, const std::vector<std::string>& assetIds) {
  l_->Debugf("batch deassign nfc for assets: %v", assetIds);
  return batchDeassignNfc(ctx, assetIds);
}

// Clears the asset rows and resets the cards in one transaction, then publishes the cards. The
// same ids select AssetId in one table and UniqueId in the other.
lib::Error NfcServiceImpl::batchDeassignNfc(const lib::Context& ctx, const std::vector<std::string>& assetIds) {
  if (assetIds.empty()) return {};
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    const auto& n = tx.UserAssetNFC;
    const auto& ua = tx.UserAsset;
    // The type filter leaves rows of other asset kinds untouched, which matters because
    // BatchDeassignNfcByUserIds collects ids without looking at the type.
    auto rows = ua.WithContext(ctx)
                    .Where(ua.Type.Eq(kKindNfc), ua.AssetId.In(assetIds))
                    .UpdateSimple({ua.UserID.Value(""), ua.UserType.Value(""), ua.Metadata.SetNull()});
    if (!rows) {
      l_->Warnf("failed to batch deassign nfc: %v", rows.error());
      return rows.error();
    }
    // Lost, disabled and deleted cards keep their state and every card its name.
    auto cards = n.WithContext(ctx)
                     .Where(n.UniqueId.In(assetIds), n.Status.Eq(data::model::NFCStatusAssigned.Int()))
                     .UpdateSimple({n.Status.Value(data::model::NFCStatusPending.Int())});
    if (!cards) {
      l_->Warnf("failed to batch deassign nfc: %v", cards.error());
      return cards.error();
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to batch deassign nfc: %v", err);
    return err;
  }
  publishUpdated(ctx, assetIds, "failed to list nfcs: %v");
  return {};
}

// Reads the cards afresh and publishes each one on the update topic. failure is a format string
// and needs exactly one %v, which takes the listing error. That error is logged and not returned,
// as the callers have already committed their changes.
void NfcServiceImpl::publishUpdated(const lib::Context& ctx, const std::vector<std::string>& ids, const char* failure) {
  if (ids.empty()) return;
  model::bo::nfc_bo::ListNfcRequest byIds;
  byIds.UniqueIds = ids;
  auto listed = ListNfc(ctx, byIds);
  if (!listed) {
    l_->Warnf(failure, listed.error());
    return;
  }
  for (const auto& card : listed->Nfcs) publish(ctx, kTopicUpdate, card);
}

}  // namespace service::nfc_service::detail
