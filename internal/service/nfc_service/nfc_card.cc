// Single cards: read, creation, update, deletion, recovery and checks.
#include <algorithm>
#include <chrono>

#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service::detail {
namespace {

// The parameters of a card read for a log line: no token form.
std::string paramsForLog(const ops::GetNfcCardParams& p) {
  lib::records::JsonWriter w;
  w.BeginObject();
  auto put = [&](std::string_view k, const std::optional<std::string>& v) {
    // An unset parameter is left out, so the line shows just what the caller gave.
    if (!v) return;
    w.Key(k);
    w.String(*v);
  };
  auto putBool = [&](std::string_view k, const std::optional<bool>& v) {
    if (!v) return;
    w.Key(k);
    w.Bool(*v);
  };
  put("asset_id", p.AssetID);
  putBool("include_acc_data", p.IncludeAccData);
  putBool("include_restore_token", p.IncludeRestoreToken);
  put("nfc_id", p.NfcID);
  put("qx_card_id", p.QxCardID);
  put("user_id", p.UserID);
  put("user_type", p.UserType);
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : text.error().Text();
}

// The parameters of an update for a log line: neither the new token nor the
// restore token.
std::string updateForLog(model::bo::nfc_bo::UpdateNfcParams p) {
  // The parameters were passed by value, so clearing the two secrets leaves the caller's copy
  // whole for the real update.
  p.NewNFCToken.reset();
  p.RestoreToken.reset();
  lib::records::JsonWriter w;
  p.WriteJSON(w);
  auto text = w.Finish();
  return text ? *text : text.error().Text();
}

}  // namespace

// Uses one criterion, the first one set in the order token, user, QxCardID, NfcID, AssetID, and
// ignores the rest. With both Token and AssetID set, for example, the asset id plays no part.
// UpdateNfc reads the changed card back through the AssetID branch.
lib::Result<NfcData> NfcServiceImpl::GetNfc(const lib::Context& ctx, const ops::GetNfcCardParams& p) {
  // The level is checked first so that the JSON text is not built when debug lines are off.
  if (l_->Enabled(lib::log::Level::kDebug)) l_->Debugf("GetNfc Params: %v", paramsForLog(p));
  const auto& nfc = q_.UserAssetNFC;
  const auto& ua = q_.UserAsset;
  auto d = data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx);
  if (p.Token) {
    // The stored token may equal any of the forms the caller passes, so they are joined with OR.
    // The MD5 and SHA-256 forms count only when Token is set as well.
    std::vector<Expr> any{cipherEq(nfc.Token, *p.Token)};
    if (p.Md5Token) any.push_back(cipherEq(nfc.Token, *p.Md5Token));
    if (p.Sha256Token) any.push_back(cipherEq(nfc.Token, *p.Sha256Token));
    d = std::move(d).Where(data::query::Or(std::move(any)));
  } else if (p.UserID) {
    // The user type falls back to USER, and this is the one branch that also leaves out cards
    // whose status is deleted.
    d = std::move(d).Where(ua.UserID.Eq(*p.UserID), ua.UserType.Eq(p.UserType.value_or("USER")),
                           nfc.Status.Neq(data::model::NFCStatusDeleted.Int()));
  } else if (p.QxCardID) {
    d = std::move(d).Where(nfc.QxCardID.Eq(*p.QxCardID));
  } else if (p.NfcID) {
    // Compares in upper case, so ab12 finds a card stored as AB12.
    d = std::move(d).Where(upperEq(nfc.NfcID, *p.NfcID));
  } else if (p.AssetID) {
    d = std::move(d).Where(nfc.UniqueId.Eq(*p.AssetID));
  } else {
    // A condition is added even when no criterion is given; without one, Take would return some
    // arbitrary card.
    d = std::move(d).Where(nfc.UniqueId.Eq(""));
  }
  auto row = d.Take();
  if (!row) {
    // A missing card becomes a CODE_NOT_EXIST response and is not logged as a warning, unlike a
    // failed query.
    if (notFound(row.error())) return lib::Fail(NewErrorResponse(pkg::error::CODE_NOT_EXIST, row.error().Text()));
    l_->Warnf("failed to get nfc: %v", row.error());
    return lib::Fail(row.error());
  }
  if (row->ID == 0) return lib::Fail(notExist());
  // Account data and the restore token are included only when the caller asks for them.
  return buildNfcResponse(*row, p.IncludeAccData.value_or(false), p.IncludeRestoreToken.value_or(false));
}

// Writes the card row and its asset row in one transaction. A token that already exists counts as
// success: a second call with the same token returns no error, writes nothing and publishes
// nothing, so the caller cannot tell the two outcomes apart.
lib::Error NfcServiceImpl::CreateNfc(const lib::Context& ctx, const model::bo::nfc_bo::CreateNfcRequest& req) {
  // Every later creation of an empty token would pass as a duplicate.
  if (req.Token.empty()) return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "token is required");
  // The caller's asset id is used when given; it becomes the card's unique id and the asset row's
  // AssetId.
  std::string uniqueId = req.AssetID;
  if (uniqueId.empty()) {
    auto id = lib::utils::NewUUID();
    if (!id) {
      l_->Warnf("failed to create nfc: %v", id.error());
      return id.error();
    }
    uniqueId = std::move(*id);
  }
  // The asset row needs an id of its own, separate from the card's. It is made before the
  // transaction, so a failure here leaves nothing to roll back.
  auto assetRowId = lib::utils::NewUUID();
  if (!assetRowId) {
    l_->Warnf("failed to create nfc: %v", assetRowId.error());
    return assetRowId.error();
  }
  // A token shorter than kDefaultAliasLength becomes the alias as a whole.
  const std::string alias =
      !req.Alias.empty() ? req.Alias : req.Token.substr(0, std::min(kDefaultAliasLength, req.Token.size()));

  // Carries the duplicate case out of the transaction, since an error returned from the lambda
  // would make the call fail.
  bool existed = false;
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    // The lock must come before the look-up. Otherwise two creations of one token could both find
    // nothing and both insert a card.
    if (auto e = LockCardCreation(ctx, tx)) return e;
    auto found = checkTokenExists(ctx, tx, req.Token);
    if (!found) {
      l_->Warnf("ExistByToken failed %v", found.error());
      return found.error();
    }
    if (*found) {
      existed = true;
      return {};
    }
    UserAssetNFC card;
    card.UniqueId = uniqueId;
    card.Token.Data = req.Token;
    card.PlainToken.Data = req.PlainToken;
    card.Status = data::model::NFCStatusPending;
    card.NfcID = req.NfcID;
    card.QxCardID = req.QxCardID;
    card.NeedProvision = req.NeedProvision;
    card.Alias = alias;
    card.SysID = req.SysID;
    card.QxCardPubKey = req.QxCardPubKey;
    card.DisplayID = req.DisplayID.value_or(0);
    card.CardFormat = req.CardFormat.value_or("");
    card.CardNumber = req.CardNumber.value_or("");
    card.FacilityCode = req.FacilityCode.value_or("");
    card.RawData = req.RawData.value_or("");
    if (auto e = tx.UserAssetNFC.WithContext(ctx).Create(card)) {
      l_->Warnf("failed to create nfc: %v", e);
      return e;
    }
    // This row ties the card to its holder. No user id is set here; UpdateNfc can fill it in
    // later.
    UserAsset asset;
    asset.UniqueID = *assetRowId;
    asset.AssetId = uniqueId;
    asset.Type = kKindNfc;
    asset.UserType = "USER";
    // An error here rolls the card back too, so no card is left without its asset row.
    if (auto e = tx.UserAsset.WithContext(ctx).Create(asset)) {
      l_->Warnf("failed to create user asset nfc: %v", e);
      return e;
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to create nfc: %v", err);
    return err;
  }
  if (existed) {
    l_->Warnf("already exist nfc with token %v", MaskPii(req.Token));
    return {};
  }
  NfcData ev;
  ev.UniqueId = uniqueId;
  ev.Token = req.Token;
  ev.PlainToken = req.PlainToken;
  ev.Status = "assigned";
  ev.NfcID = req.NfcID;
  ev.QxCardID = req.QxCardID;
  ev.NeedProvision = req.NeedProvision;
  ev.LastActivity = nowUnix();
  ev.Alias = alias;
  ev.SysID = req.SysID;
  ev.QxCardPubKey = req.QxCardPubKey;
  ev.Source = req.Source;
  ev.DeviceId = req.DeviceId;
  // Published after the commit, so listeners never hear of a card that was rolled back.
  publish(ctx, kTopicCreate, ev);
  // The card is already committed, so a failed change record is logged and does not fail the
  // creation.
  if (auto e = recordChanges(ctx, "add", ev)) l_->Warnf("record nfc changes failed %v", e);
  return {};
}

// Turns the fields that are set into column assignments, checks the alias, finds the card and then
// writes everything in one transaction. Unset fields keep their stored values. A call with no
// field set still needs an existing card and still publishes an update event.
lib::Error NfcServiceImpl::UpdateNfc(const lib::Context& ctx, const std::string& token,
                                     const model::bo::nfc_bo::UpdateNfcParams& p) {
  l_->Infof("update nfc %s with params: %v", MaskPii(token), updateForLog(p));
  const auto& nfc = q_.UserAssetNFC;
  const auto& ua = q_.UserAsset;
  std::vector<data::query::Assign> cardSets;
  if (p.Alias) cardSets.push_back(nfc.Alias_.Value(*p.Alias));
  // The status arrives as text and is stored as its number.
  if (p.Status) cardSets.push_back(nfc.Status.Value(data::model::NFCStatusStr(*p.Status).Int()));
  if (p.QxCardId) cardSets.push_back(nfc.QxCardID.Value(*p.QxCardId));
  if (p.SysId) cardSets.push_back(nfc.SysID.Value(*p.SysId));
  if (p.NeedProvision) cardSets.push_back(nfc.NeedProvision.Value(*p.NeedProvision));
  if (p.QxCardPubKey) cardSets.push_back(nfc.QxCardPubKey.Value(*p.QxCardPubKey));
  if (p.LastActivity) cardSets.push_back(nfc.LastActivity.Value(*p.LastActivity));
  if (p.RestoreToken) cardSets.push_back(nfc.RestoreToken.Value(*p.RestoreToken));
  if (p.NfcID) cardSets.push_back(nfc.NfcID.Value(*p.NfcID));
  if (p.AssetId) cardSets.push_back(nfc.UniqueId.Value(*p.AssetId));
  if (p.DisplayId) cardSets.push_back(nfc.DisplayID.Value(*p.DisplayId));
  if (p.NewNFCToken) {
    // The new token has to be enciphered for its column; a failure ends the call before anything
    // is written.
    auto set = cipherSet(nfc.Token, *p.NewNFCToken);
    if (!set) return set.error();
    cardSets.push_back(std::move(*set));
  }
  if (p.CardFormat) cardSets.push_back(nfc.CardFormat.Value(*p.CardFormat));
  if (p.CardNumber) cardSets.push_back(nfc.CardNumber.Value(*p.CardNumber));
  if (p.FacilityCode) cardSets.push_back(nfc.FacilityCode.Value(*p.FacilityCode));
  if (p.RawData) cardSets.push_back(nfc.RawData.Value(*p.RawData));
  std::vector<data::query::Assign> assetSets;
  // The asset id sits in both tables, as the card's unique id and as the asset row's link to it.
  // Both must change together or the card loses its holder.
  if (p.AssetId) assetSets.push_back(ua.AssetId.Value(*p.AssetId));
  // Stored in upper case because GetNfc compares with the exact value: "user" becomes "USER".
  if (p.UserType) assetSets.push_back(ua.UserType.Value(lib::UpperAscii(*p.UserType)));
  if (p.UserId) assetSets.push_back(ua.UserID.Value(*p.UserId));

  if (p.Alias && !p.AllowDupAlias.value_or(false)) {
    // Passing the card's own token with true leaves the card itself out, so sending its present
    // alias again is no conflict.
    auto taken = checkAliasExists(ctx, *p.Alias, token, true);
    if (!taken) return taken.error();
    if (*taken)
      return NewErrorResponse(pkg::error::CODE_CREDS_CARD_NAME_EXISTED, "card name " + *p.Alias + " had exist");
  }
  auto card = findNfcByToken(ctx, token, "failed to update nfc: %v");
  if (!card) return card.error();
  // The update may change the unique id, so the old one is kept to find the rows in both tables.
  const std::string oldId = card->UniqueId;
  std::optional<std::string> newAssetRowId;
  // The spare row id is made only when asset columns change. The transaction returns before using
  // it when there are none.
  if (!assetSets.empty()) {
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    newAssetRowId = std::move(*id);
  }

  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    const auto& tnfc = tx.UserAssetNFC;
    // The token is the key of every lookup: two live cards must not share
    // one. The check runs under the creation lock, as a creation's does.
    if (p.NewNFCToken) {
      if (auto e = LockCardCreation(ctx, tx)) return e;
      // The card itself is left out of the count, so setting the token it already has is accepted.
      auto holder = tnfc.WithContext(ctx).Where(cipherEq(tnfc.Token, *p.NewNFCToken), tnfc.UniqueId.Neq(oldId)).Count();
      if (!holder) {
        l_->Warnf("failed to update nfc: %v", holder.error());
        return holder.error();
      }
      if (*holder > 0) return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "the new nfc token is in use");
    }
    // A new holder is decided under the card row's lock, as an assignment
    // decides it, so the two cannot each add an assignment row.
    if (!assetSets.empty()) {
      if (auto locked = tnfc.WithContext(ctx).Where(tnfc.UniqueId.Eq(oldId)).Clauses("FOR UPDATE").Take(); !locked) {
        l_->Warnf("failed to update nfc: %v", locked.error());
        return locked.error();
      }
    }
    if (!cardSets.empty()) {
      auto n = tnfc.WithContext(ctx).Where(tnfc.UniqueId.Eq(oldId)).UpdateSimple(cardSets);
      if (!n) {
        l_->Warnf("failed to update nfc: %v", n.error());
        return n.error();
      }
    }
    if (assetSets.empty()) return {};
    // The update below changes existing rows only, so the asset row must be there first; the spare
    // id is for a row that has to be added.
    if (auto e = makesureAssetExist(ctx, tx, oldId, *newAssetRowId)) {
      l_->Warnf("makesureAssetExist for %v failed, %v", oldId, e);
      return e;
    }
    // Still looks for the old id: the card row may have moved by now, but the asset row moves with
    // this very statement.
    auto n = tx.UserAsset.WithContext(ctx).Where(tx.UserAsset.AssetId.Eq(oldId)).UpdateSimple(assetSets);
    if (!n) {
      l_->Warnf("failed to update nfc assets: %v", n.error());
      return n.error();
    }
    return {};
  });
  if (err) return err;

  if (p.Alias)
    if (auto e = recordChanges(ctx, "update", cardOnly(*card, true))) l_->Warnf("record nfc changes failed %v", e);
  // A moved card is read by its new unique id, so its update is announced.
  ops::GetNfcCardParams by;
  by.AssetID = p.AssetId.value_or(oldId);
  // Reads the card again so the event carries its state after the commit.
  auto after = GetNfc(ctx, by);
  if (!after) {
    l_->Warnf("failed to get nfc: %v", after.error());
    // The update itself succeeded, so a failed read costs the event but is not returned as an
    // error.
    return {};
  }
  publish(ctx, kTopicUpdate, *after);
  return {};
}

// Removes the asset rows and the card in one transaction. By default the rows are only marked as
// deleted, which RecoverNfcToken depends on; a hard delete removes them for good.
lib::Error NfcServiceImpl::DeleteNfc(const lib::Context& ctx, const std::string& token,
                                     const model::bo::nfc_bo::DeleteNfcOption& option) {
  l_->Infof("delete nfc: %s", MaskPii(token));
  auto card = findNfcByToken(ctx, token, "failed to get nfc: %v");
  if (!card) return card.error();
  const std::string id = card->UniqueId;
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto assets = tx.UserAsset.WithContext(ctx).Where(tx.UserAsset.AssetId.Eq(id), tx.UserAsset.Type.Eq(kKindNfc));
    // Unscoped turns the soft delete into a real one and also reaches rows already marked as
    // deleted.
    if (option.HardDelete) assets = std::move(assets).Unscoped();
    if (auto n = assets.Delete(); !n) {
      l_->Warnf("failed to delete nfc: %v", n.error());
      return n.error();
    }
    auto cards = tx.UserAssetNFC.WithContext(ctx).Where(tx.UserAssetNFC.UniqueId.Eq(id));
    if (option.HardDelete) cards = std::move(cards).Unscoped();
    if (auto n = cards.Delete(); !n) {
      l_->Warnf("failed to delete user asset nfc: %v", n.error());
      return n.error();
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to delete nfc: %v", err);
    return err;
  }
  // The event is built from the card as read before the deletion, when its row could still be
  // found.
  publish(ctx, kTopicDelete, cardOnly(*card, false));
  return {};
}

// Decides by which cards hold the token. A deleted card alone is restored as pending. A live card
// alone is not restored, though its holder may still be cleared. A live and a deleted card
// together give an error, and no card at all returns the look-up error.
lib::Error NfcServiceImpl::RecoverNfcToken(const lib::Context& ctx, const std::string& token) {
  l_->Debugf("recover nfc token: %s", MaskPii(token));
  // Under the creation lock, so no card of the token is created or given the
  // token between the look-up and the recovery.
  return q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    if (auto e = LockCardCreation(ctx, tx)) return e;
    const auto& nfc = tx.UserAssetNFC;
    const Expr deletedOfToken = data::query::And({cipherEq(nfc.Token, token), nfc.DeletedAt.IsNotNull()});
    // The live card first: while one holds the token, a deleted card of the
    // same token stays deleted (two live cards would share it).
    auto card = nfc.WithContext(ctx).Where(cipherEq(nfc.Token, token)).Take();
    if (card) {
      auto deleted = nfc.WithContext(ctx).Unscoped().Where(deletedOfToken).Count();
      if (!deleted) {
        l_->Warnf("failed to get nfc: %v", deleted.error());
        return deleted.error();
      }
      if (*deleted > 0) {
        l_->Warnf("nfc token %s is held by a live card, the deleted card stays", MaskPii(token));
        return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "the nfc token is in use");
      }
    } else if (notFound(card.error())) {
      // Several deleted cards may share the token; the one with the highest row id, the last one
      // inserted, is taken.
      card = nfc.WithContext(ctx).Unscoped().Where(deletedOfToken).Order(nfc.ID.Desc()).Take();
    }
    // Catches a failure of either look-up, including the case where no deleted card was found.
    if (!card) {
      l_->Warnf("failed to get nfc: %v", card.error());
      return card.error();
    }
    if (card->DeletedAt) {
      // Without Unscoped the update would skip the row, because it is still marked as deleted at
      // this point.
      auto n = nfc.WithContext(ctx)
                   .Unscoped()
                   .Where(nfc.UniqueId.Eq(card->UniqueId))
                   .UpdateSimple({nfc.DeletedAt.SetNull(), nfc.Status.Value(data::model::NFCStatusPending.Int())});
      if (!n) {
        l_->Warnf("failed to update nfc: %v", n.error());
        return n.error();
      }
    }
    // This tests the status read before the update above. A card stored as deleted therefore still
    // enters here, although its row is already pending, and loses its former holder.
    if (card->Status == data::model::NFCStatusNon || card->Status == data::model::NFCStatusDeleted) {
      const auto& ua = tx.UserAsset;
      auto n = ua.WithContext(ctx)
                   .Where(ua.AssetId.Eq(card->UniqueId))
                   .UpdateSimple({ua.UserID.Value(""), ua.UserType.Value("")});
      if (!n) {
        l_->Warnf("failed to update nfc: %v", n.error());
        return n.error();
      }
    }
    return {};
  });
}

lib::Result<spec::models::NfcCheckData> NfcServiceImpl::CheckNfcExists(const lib::Context& ctx,
                                                                       const ops::CheckNfcExistsParams& p) {
  // Starts as false, so an unknown field type is answered with "does not exist" and not with an
  // error.
  lib::Result<bool> found = false;
  if (p.FieldType == "token") {
    found = checkTokenExists(ctx, q_, p.Value);
    if (!found) l_->Warnf("failed to check token existence: %v", found.error());
  } else if (p.FieldType == "alias") {
    // The exclusions apply to the alias check alone, letting a card keep its own name.
    found = checkAliasExists(ctx, p.Value, p.ExcludeToken, p.ExcludeSelf);
  } else if (p.FieldType == "nfc_id") {
    // Card ids are compared without regard to letter case, while QxCardID below must match
    // exactly.
    found = firstExists(ctx, upperEq(q_.UserAssetNFC.NfcID, p.Value), "failed to check nfcId existence: %v");
  } else if (p.FieldType == "qx_card_id") {
    found = firstExists(ctx, q_.UserAssetNFC.QxCardID.Eq(p.Value), "failed to check qx_card_id existence: %v");
  }
  if (!found) return lib::Fail(found.error());
  spec::models::NfcCheckData out;
  out.Exists = *found;
  return out;
}

// Compares the id exactly as given, so ab12 does not list a card stored as AB12, which GetNfc
// would find. Cards come in row id order, without account data or restore token.
lib::Result<std::vector<NfcData>> NfcServiceImpl::ListNfcByNfcID(const lib::Context& ctx, const std::string& nfcId) {
  const auto& nfc = q_.UserAssetNFC;
  auto rows = data::query::UserAssetNfcDataDo(q_.db.get())
                  .WithContext(ctx)
                  .Where(nfc.NfcID.Eq(nfcId))
                  .Order(nfc.ID.Asc())
                  .Find();
  if (!rows) {
    l_->Warnf("failed to list nfc: %v", rows.error());
    return lib::Fail(rows.error());
  }
  std::vector<NfcData> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(buildNfcResponse(r, false, false));
  return out;
}

}  // namespace service::nfc_service::detail
