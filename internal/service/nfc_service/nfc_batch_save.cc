// Batch save of cards keyed by their physical card id: new cards are
// created pending, renamed cards updated, everything else left alone.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/pkg/metadata/metadata.h"
#include "internal/service/nfc_service/nfc_service_impl.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "lib/format.h"

namespace service::nfc_service::detail {
namespace {

using spec::models::BatchSaveNfcItem;
using spec::models::BatchSaveNfcResult;
using Items = std::vector<BatchSaveNfcItem*>;

// New cards go in this many rows to a statement, change records too.
constexpr size_t kCreateBatchSize = 100;
constexpr size_t kRecordBatchSize = 100;

// Values of a result's Operation. They are first chosen from the state read at the start, and a
// planned "created" falls back to "unchanged" if the card could not be inserted after all.
constexpr const char* kCreated = "created";
constexpr const char* kUpdated = "updated";
constexpr const char* kUnchanged = "unchanged";

// The items for a log line, without their token forms.
std::string itemsForLog(const std::vector<BatchSaveNfcItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // Works on a copy, because the caller's items still need their tokens.
    BatchSaveNfcItem shown = items[i];
    shown.Token.clear();
    shown.PlainToken.clear();
    auto text = shown.MarshalBinary();
    if (i) out += ",";
    out += text ? *text : text.error().Text();
  }
  return out + "]";
}

// The result fields a stored card gives.
void fillFromCard(BatchSaveNfcResult& r, const UserAssetNFC& card) {
  r.UniqueID = card.UniqueId;
  r.Token = card.Token.String();
  r.Alias = card.Alias;
  // The type is derived from the card: one with a QxCardID is reported as qx_card, one without as
  // id_card.
  r.CardType = card.QxCardID.empty() ? "id_card" : "qx_card";
  r.Status = data::model::ConvertNFCStatusToString(card.Status.Int());
  r.DisplayID = card.DisplayID;
  r.QxCardID = card.QxCardID;
}

// UPPER(column) is one of the (upper-cased) values, bound as one array.
Expr upperIn(const data::query::Field& f, lib::pg::TextArray values) {
  // SQL upper-cases the column side alone, so the caller must upper-case the values: a value
  // "ab12" would match no row, while "AB12" matches a stored "ab12". The array takes one
  // placeholder however many values it has.
  return data::query::Raw("UPPER(" + f.Qualified() + ") = ANY($?)", {std::move(values)});
}

}  // namespace

// Reads the stored cards, sorts each item into create, update or unchanged, writes the first two
// groups, then reads the cards again to record the changes and complete the results. There is one
// result for each distinct card id, in input order. Creation and update run in separate
// transactions, so cards created here stay if the update then fails and the call returns an error.
lib::Result<std::vector<BatchSaveNfcResult>> NfcServiceImpl::BatchSaveNfcCards(const lib::Context& ctx,
                                                                             std::vector<BatchSaveNfcItem> items) {
  if (l_->Enabled(lib::log::Level::kDebug)) l_->Debugf("batch save nfc cards: %v", itemsForLog(items));
  // The first item of each card id, case aside, in order.
  Items selected;
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    if (!item.NfcID || item.NfcID->empty()) continue;
    std::string id = lib::UpperAscii(*item.NfcID);
    if (!seen.insert(id).second) continue;
    // The item takes the upper-cased id because later steps look it up in maps keyed that way.
    // With "ab12" followed by "AB12", the first item is kept as AB12 and the second is dropped.
    item.NfcID = id;
    ids.push_back(std::move(id));
    // selected and the lists made from it point into items, so that vector must not grow or be
    // reordered from here on.
    selected.push_back(&item);
  }
  std::vector<BatchSaveNfcResult> results;
  if (selected.empty()) return results;

  auto existing = getBatchNfcsByNfcIds(ctx, ids);
  if (!existing) return lib::Fail(existing.error());
  auto conflicts = checkAllAliasConflicts(ctx, selected, *existing);
  if (!conflicts) return lib::Fail(conflicts.error());

  Items toCreate, toUpdate;
  results.reserve(selected.size());
  for (BatchSaveNfcItem* item : selected) {
    const std::string& id = *item->NfcID;
    BatchSaveNfcResult& r = results.emplace_back();
    r.NfcID = id;
    auto card = existing->find(id);
    const bool found = card != existing->end();
    // Conflicts are tested first and override both other outcomes: a stored card is not renamed
    // and a new one is not created. For a new id the result then carries little more than the id
    // and "unchanged".
    if (conflicts->contains(id)) {
      r.Operation = kUnchanged;
      if (found) fillFromCard(r, card->second);
    } else if (found && !item->Alias.empty() && item->Alias != card->second.Alias) {
      // A differing, non-empty alias is what makes an item an update. If just other fields differ,
      // such as SysID, the item falls to the next branch and nothing is written.
      r.Operation = kUpdated;
      toUpdate.push_back(item);
    } else if (found) {
      r.Operation = kUnchanged;
      fillFromCard(r, card->second);
    } else {
      r.Operation = kCreated;
      toCreate.push_back(item);
    }
  }

  std::unordered_set<std::string> created;
  if (!toCreate.empty()) {
    auto made = batchCreateNfcCards(ctx, toCreate);
    if (!made) return lib::Fail(made.error());
    created.insert(made->begin(), made->end());
    // Items that lost out during creation leave the list here, so no "add" record is written for a
    // card this call did not create.
    std::erase_if(toCreate, [&](const BatchSaveNfcItem* i) { return !created.contains(*i->NfcID); });
  }
  if (!toUpdate.empty())
    if (auto err = batchUpdateNfcCards(ctx, toUpdate, *existing)) return lib::Fail(err);

  // This second read supplies the unique ids and default aliases of the new cards, and shows cards
  // that other calls stored in the meantime.
  auto after = getBatchNfcsByNfcIds(ctx, ids);
  if (!after) return lib::Fail(after.error());
  // The cards are already saved at this point, so a failure to record them is logged and the
  // results are still returned.
  if (auto err = batchRecordChanges(ctx, toCreate, toUpdate, *existing, *after))
    l_->Warnf("failed to record changes: %v", err);

  std::unordered_map<std::string, const BatchSaveNfcItem*> itemOf;
  for (const BatchSaveNfcItem* item : selected) itemOf.emplace(*item->NfcID, item);
  for (auto& r : results) {
    auto card = after->find(r.NfcID);
    if (r.Operation == kCreated && !created.contains(r.NfcID)) {
      // Its token or card id was taken by another card meanwhile.
      r.Operation = kUnchanged;
      if (card != after->end()) fillFromCard(r, card->second);
      continue;
    }
    if (r.Operation == kUnchanged) {
      // A card of this id that a concurrent save created after the first
      // read is the card this item names.
      if (r.UniqueID.empty() && card != after->end()) fillFromCard(r, card->second);
      continue;
    }
    const BatchSaveNfcItem& item = *itemOf.at(r.NfcID);
    // By now batchCreateNfcCards or batchUpdateNfcCards has put the card's real token into the
    // item, computed or stored. These two values are all the result gets if the second read no
    // longer finds the card.
    r.Token = item.Token;
    r.Alias = item.Alias;
    if (card == after->end()) continue;
    // A created card may have been given a default alias that the item does not know, so the
    // stored one is reported. For an update it is the alias the item asked for.
    const std::string alias = r.Operation == kCreated ? card->second.Alias : item.Alias;
    fillFromCard(r, card->second);
    // fillFromCard has just overwritten both fields from the second read, so the values this call
    // wrote are put back.
    r.Token = item.Token;
    r.Alias = alias;
  }
  return results;
}

// Looks cards up by id without regard to case and returns them keyed by the upper-cased id. Ids
// with no card are simply absent from the map, and an empty list returns without a query.
lib::Result<NfcServiceImpl::NfcsByNfcId> NfcServiceImpl::getBatchNfcsByNfcIds(const lib::Context& ctx,
                                                                            const std::vector<std::string>& nfcIds) {
  NfcsByNfcId out;
  if (nfcIds.empty()) return out;
  std::unordered_set<std::string> distinct;
  lib::pg::TextArray wanted;
  for (const auto& id : nfcIds) {
    std::string u = lib::UpperAscii(id);
    if (distinct.insert(u).second) wanted.push_back(std::move(u));
  }
  const auto& nfc = q_.UserAssetNFC;
  // The ascending order matters: try_emplace below keeps the first row of each key, which makes it
  // the one with the lowest ID.
  auto rows = nfc.WithContext(ctx).Where(upperIn(nfc.NfcID, std::move(wanted))).Order(nfc.ID.Asc()).Find();
  if (!rows) {
    l_->Warnf("failed to get nfcs by nfc ids: %v", rows.error());
    return lib::Fail(rows.error());
  }
  // Of several live cards of one id, the oldest answers for it.
  for (auto& row : *rows) {
    std::string key = lib::UpperAscii(row.NfcID);
    out.try_emplace(std::move(key), std::move(row));
  }
  return out;
}

// Returns the ids of items whose alias cannot be used, either because several items of the batch
// want it or because another stored card has it. Items without an alias are ignored. The items
// must have distinct ids, or one card listed twice would conflict with itself.
lib::Result<std::set<std::string>> NfcServiceImpl::checkAllAliasConflicts(const lib::Context& ctx, const Items& items,
                                                                          const NfcsByNfcId& existing) {
  std::set<std::string> conflicts;
  std::map<std::string, std::vector<std::string>> idsByAlias;
  std::map<std::string, std::string> ownToken;  // nfc id -> the token of its stored card
  for (const BatchSaveNfcItem* item : items) {
    if (!item->NfcID || item->NfcID->empty() || item->Alias.empty()) continue;
    idsByAlias[item->Alias].push_back(*item->NfcID);
    if (auto c = existing.find(*item->NfcID); c != existing.end()) ownToken[*item->NfcID] = c->second.Token.String();
  }
  if (idsByAlias.empty()) return conflicts;

  std::vector<std::string> single;
  for (const auto& [alias, ids] : idsByAlias) {
    if (ids.size() > 1) {
      l_->Warnf("alias conflict within batch: %s is used by multiple items %v", alias, ids);
      // Every item sharing the alias is refused, not just the later ones: if A1 and B2 both ask
      // for "Gate", neither gets it. Such an alias needs no database check.
      conflicts.insert(ids.begin(), ids.end());
    } else {
      single.push_back(alias);
    }
  }
  if (single.empty()) return conflicts;
  const auto& nfc = q_.UserAssetNFC;
  auto rows = nfc.WithContext(ctx).Where(nfc.Alias_.In(single)).Find();
  if (!rows) {
    l_->Warnf("failed to batch check aliases: %v", rows.error());
    return lib::Fail(rows.error());
  }
  for (const auto& row : *rows) {
    // The query asked for aliases with a single id, so the first entry is the item that wants this
    // alias.
    const std::string& id = idsByAlias.at(row.Alias).front();
    auto own = ownToken.find(id);
    // Tokens tell whether the row is the item's own card, which may keep its alias. An item with
    // no stored card has no own token, so a row that carries a token and this alias counts as
    // another card.
    if (row.Token.String() != (own == ownToken.end() ? std::string() : own->second)) {
      l_->Warnf("alias conflict with database: %s already exists for another card, skipping nfc_id %s", row.Alias, id);
      conflicts.insert(id);
    }
  }
  return conflicts;
}

// Builds a row for each item, drops those that clash within the batch or with stored cards,
// inserts the rest and publishes them. The returned ids are those actually inserted, so the caller
// must compare them with what it asked for. Items are changed on the way: their token fields
// receive the values used.
lib::Result<std::vector<std::string>> NfcServiceImpl::batchCreateNfcCards(const lib::Context& ctx, const Items& items) {
  // The salt is read once, and only when an item needs it.
  std::optional<std::string> salt;
  std::vector<UserAssetNFC> rows;
  rows.reserve(items.size());
  for (BatchSaveNfcItem* item : items) {
    // The card id stands in for a plain token the item does not give.
    std::string plain = item->PlainToken.empty() ? *item->NfcID : item->PlainToken;
    std::string token = item->Token;
    if (token.empty()) {
      if (!salt) {
        if (!userAssetConfigService_) return lib::Fail(lib::NewError("no settings service for the nfc salt"));
        auto cfg = userAssetConfigService_->GetUserAssetConfig(ctx, kKindNfc);
        if (!cfg) {
          l_->Warnf("failed to get user asset config: %v", cfg.error());
          return lib::Fail(cfg.error());
        }
        salt = cfg->Salt.String();
      }
      // An item that brings its own token keeps it. Otherwise the token is the hash of plain token
      // and salt, so the same input gives the same token while the salt is unchanged.
      token = pkg::helper::Sha256(plain + *salt);
    }
    auto id = lib::utils::NewUUID();
    if (!id) {
      l_->Warnf("failed to batch create nfc cards: %v", id.error());
      return lib::Fail(id.error());
    }
    UserAssetNFC& card = rows.emplace_back();
    card.UniqueId = std::move(*id);
    card.Token.Data = token;
    card.PlainToken.Data = plain;
    card.Status = data::model::NFCStatusPending;
    card.NfcID = *item->NfcID;
    card.QxCardID = item->QxCardID;
    card.NeedProvision = item->NeedProvision.value_or(false);
    // Without an alias the card is named after the start of its token, or the whole token if that
    // is shorter than kDefaultAliasLength. This has to happen before the token is moved into the
    // item below.
    card.Alias = !item->Alias.empty() ? item->Alias : token.substr(0, std::min(kDefaultAliasLength, token.size()));
    card.SysID = item->SysID;
    card.QxCardPubKey = item->QxCardPubKey;
    card.CardFormat = item->CardFormat.value_or("");
    card.CardNumber = item->CardNumber.value_or("");
    card.FacilityCode = item->FacilityCode.value_or("");
    card.RawData = item->RawData.value_or("");
    item->Token = std::move(token);
    item->PlainToken = std::move(plain);
  }

  // Two new cards of the batch with one token: neither is the card of it.
  std::unordered_map<std::string, int> byToken;
  // The counts are complete before anything is erased, so all rows of a shared token go: tokens
  // T1, T1, T2 leave just the row with T2.
  for (const auto& r : rows) ++byToken[r.Token.String()];
  std::erase_if(rows, [&](const UserAssetNFC& r) {
    if (byToken[r.Token.String()] < 2) return false;
    l_->Warnf("token conflict within batch, skipping nfc_id %s", r.NfcID);
    return true;
  });
  if (rows.empty()) return std::vector<std::string>{};

  std::vector<std::string> createdIds;
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    // Under the creation lock, what another creation stored meanwhile is seen.
    if (auto e = LockCardCreation(ctx, tx)) return e;
    const auto& nfc = tx.UserAssetNFC;
    std::vector<std::string> tokens;
    lib::pg::TextArray nfcIds;
    for (const auto& r : rows) {
      tokens.push_back(r.Token.String());
      nfcIds.push_back(r.NfcID);
    }
    // A stored card blocks a new one by its token or by its card id, whichever matches, so both
    // are fetched in one query and sorted into two sets below.
    auto taken = nfc.WithContext(ctx).Where(data::query::Or({cipherIn(nfc.Token, tokens), upperIn(nfc.NfcID, nfcIds)})).Find();
    if (!taken) {
      l_->Warnf("failed to batch create user asset nfc records: %v", taken.error());
      return taken.error();
    }
    std::unordered_set<std::string> takenTokens, takenIds;
    for (const auto& t : *taken) {
      takenTokens.insert(t.Token.String());
      takenIds.insert(lib::UpperAscii(t.NfcID));
    }
    std::vector<UserAssetNFC> fresh;
    fresh.reserve(rows.size());
    for (auto& r : rows) {
      // r.NfcID can be compared as it is, because BatchSaveNfcCards has already upper-cased it
      // like the ids in takenIds.
      if (takenTokens.contains(r.Token.String()) || takenIds.contains(r.NfcID)) {
        l_->Warnf("nfc token or nfc_id %s is held by another card, skipping", r.NfcID);
        continue;
      }
      fresh.push_back(std::move(r));
    }
    // The rows were not moved in this case and createdIds stays empty, so the function returns
    // after the transaction without publishing.
    if (fresh.empty()) return {};
    if (auto e = nfc.WithContext(ctx).CreateInBatches(fresh, kCreateBatchSize)) {
      l_->Warnf("failed to batch create user asset nfc records: %v", e);
      return e;
    }
    // The kept rows were moved out of rows, leaving hollow elements behind. Replacing the vector
    // makes the unique ids collected after the transaction those of the inserted cards.
    rows = std::move(fresh);
    for (const auto& r : rows) createdIds.push_back(r.NfcID);
    return {};
  });
  if (err) {
    l_->Warnf("failed to batch create nfc cards: %v", err);
    return lib::Fail(err);
  }
  if (createdIds.empty()) return createdIds;
  std::vector<std::string> uniqueIds;
  uniqueIds.reserve(rows.size());
  for (const auto& r : rows) uniqueIds.push_back(r.UniqueId);
  model::bo::nfc_bo::ListNfcRequest byIds;
  byIds.UniqueIds = std::move(uniqueIds);
  // Events go out after the commit, so a failed listing costs the events but not the cards, and
  // the created ids are still returned.
  auto listed = ListNfc(ctx, byIds);
  if (!listed) {
    l_->Warnf("failed to list nfcs: %v", listed.error());
  } else {
    for (const auto& card : listed->Nfcs) publish(ctx, kTopicCreate, card);
  }
  return createdIds;
}

// Applies the changes found by groupUpdatesByFields in one transaction, so one failing group fails
// them all. The updated cards are published afterwards.
lib::Error NfcServiceImpl::batchUpdateNfcCards(const lib::Context& ctx, const Items& items,
                                               const NfcsByNfcId& existing) {
  std::vector<updateGroup> groups = groupUpdatesByFields(items, existing);
  for (BatchSaveNfcItem* item : items) {
    auto card = existing.find(*item->NfcID);
    if (card == existing.end()) continue;
    // An update does not change a card's token: whatever the item brought is replaced by the
    // stored values, and the caller then reports those in its result.
    item->Token = card->second.Token.String();
    item->PlainToken = card->second.PlainToken.String();
  }
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    for (const auto& g : groups) {
      if (g.UniqueIds.empty()) continue;
      if (auto e = executeBatchUpdate(ctx, tx, g)) {
        l_->Warnf("failed to execute batch update for group: %v", e);
        return e;
      }
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to batch update nfc cards: %v", err);
    return err;
  }
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.insert(ids.end(), g.UniqueIds.begin(), g.UniqueIds.end());
  publishUpdated(ctx, ids, "failed to list nfcs: %v");
  return {};
}

// Compares each item with its stored card and collects the fields that differ. An empty string in
// the item means "leave as it is", so this path cannot clear a field. Items with no stored card or
// no difference add nothing.
std::vector<NfcServiceImpl::updateGroup> NfcServiceImpl::groupUpdatesByFields(const Items& items,
                                                                              const NfcsByNfcId& existing) const {
  const auto& nfc = q_.UserAssetNFC;
  std::vector<updateGroup> groups;
  // Cards with the very same changes share one statement.
  std::map<std::string, size_t> byChanges;
  for (const BatchSaveNfcItem* item : items) {
    auto found = existing.find(*item->NfcID);
    if (found == existing.end()) continue;
    const UserAssetNFC& card = found->second;
    std::vector<data::query::Assign> sets;
    std::string key;
    auto change = [&](const data::query::Field& f, data::query::Assign a, const std::string& shown) {
      // The key strings together column, value and a separator for each change. The fields are
      // visited in a fixed order, so equal changes give equal keys.
      key += f.ColumnName() + "=" + shown + "\x1f";
      sets.push_back(std::move(a));
    };
    if (!item->Alias.empty() && item->Alias != card.Alias) change(nfc.Alias_, nfc.Alias_.Value(item->Alias), item->Alias);
    if (!item->QxCardID.empty() && item->QxCardID != card.QxCardID)
      change(nfc.QxCardID, nfc.QxCardID.Value(item->QxCardID), item->QxCardID);
    if (!item->SysID.empty() && item->SysID != card.SysID) change(nfc.SysID, nfc.SysID.Value(item->SysID), item->SysID);
    // NeedProvision is optional, so an explicit false is a change to be written, while an unset
    // value is not.
    if (item->NeedProvision && *item->NeedProvision != card.NeedProvision)
      change(nfc.NeedProvision, nfc.NeedProvision.Value(*item->NeedProvision), *item->NeedProvision ? "1" : "0");
    if (!item->QxCardPubKey.empty() && item->QxCardPubKey != card.QxCardPubKey)
      change(nfc.QxCardPubKey, nfc.QxCardPubKey.Value(item->QxCardPubKey), item->QxCardPubKey);
    if (sets.empty()) continue;
    // The index offered is the one emplace_back is about to fill. For items with changes K, L, K
    // the first opens group 0, the second group 1, and the third finds K and joins group 0.
    auto [slot, fresh] = byChanges.try_emplace(key, groups.size());
    if (fresh) {
      updateGroup& g = groups.emplace_back();
      g.Updates = std::move(sets);
      g.Description = lib::Sprintf("Update alias to %s", item->Alias);
    }
    groups[slot->second].UniqueIds.push_back(card.UniqueId);
  }
  return groups;
}

// Runs on the caller's transaction, so returning the error makes the whole set of groups fail. The
// logged count is what the database reports, which can be lower than the number of ids if a card
// has gone.
lib::Error NfcServiceImpl::executeBatchUpdate(const lib::Context& ctx, data::query::Query& tx,
                                              const updateGroup& group) {
  const auto& nfc = tx.UserAssetNFC;
  auto n = nfc.WithContext(ctx).Where(nfc.UniqueId.In(group.UniqueIds)).UpdateSimple(group.Updates);
  if (!n) {
    l_->Warnf("failed to batch update %d records (%s): %v", group.UniqueIds.size(), group.Description, n.error());
    return n.error();
  }
  l_->Debugf("successfully batch updated %d records: %s", *n, group.Description);
  return {};
}

// Writes one record for each created or updated card that the second read found. Both lists must
// hold just the items that were really written, which the caller ensures by pruning toCreate.
lib::Error NfcServiceImpl::batchRecordChanges(const lib::Context& ctx, const Items& created, const Items& updated,
                                              const NfcsByNfcId& before, const NfcsByNfcId& after) {
  auto actor = pkg::metadata::GetActorIdentity(ctx);
  // Records name who made the change. Without an actor none are written, and this counts as
  // success.
  if (!actor || !actor->Actor) {
    l_->Warnf("failed to get user identities and will not record changes");
    return {};
  }
  if (created.empty() && updated.empty()) return {};
  const std::string& actorId = actor->Actor->SubjectId;
  std::vector<data::model::UserAssetRecord> records;
  auto add = [&](const UserAssetNFC& card, const char* action, int64_t from, int64_t to,
                 data::model::AdditionalAttributes attrs) {
    data::model::UserAssetRecord& r = records.emplace_back();
    r.Type = kKindNfc;
    r.AssetID = card.UniqueId;
    r.Action = action;
    r.ActorID = actorId;
    r.FromStatus = from;
    r.ToStatus = to;
    r.AdditionalAttributes.Data = attrs.ToJson();
  };
  for (const BatchSaveNfcItem* item : created) {
    auto card = after.find(*item->NfcID);
    if (card == after.end()) continue;
    data::model::AdditionalAttributes attrs;
    attrs.Alias = card->second.Alias;
    attrs.Source = item->Source;
    // A new card has no earlier state, so its record goes from NFCStatusNon to pending, the status
    // batchCreateNfcCards stores.
    add(card->second, "add", data::model::NFCStatusNon.Int(), data::model::NFCStatusPending.Int(), std::move(attrs));
  }
  for (const BatchSaveNfcItem* item : updated) {
    auto old = before.find(*item->NfcID);
    auto card = after.find(*item->NfcID);
    if (old == before.end() || card == after.end()) continue;
    data::model::AdditionalAttributes attrs;
    attrs.Alias = item->Alias;
    const int64_t status = old->second.Status.Int();
    // This save does not touch the status, so the record shows the same one on both sides.
    add(card->second, "update", status, status, std::move(attrs));
  }
  // Chunk by chunk, no transaction around them: a failed chunk keeps the
  // earlier ones.
  const auto& rec = q_.UserAssetRecord;
  for (size_t i = 0; i < records.size(); i += kRecordBatchSize) {
    // The end is clamped to the record count: 250 records go out as 0 to 99, 100 to 199 and 200 to
    // 249. The records are moved, not copied, as each is used once.
    std::vector<data::model::UserAssetRecord> part(
        std::make_move_iterator(records.begin() + i),
        std::make_move_iterator(records.begin() + std::min(records.size(), i + kRecordBatchSize)));
    if (auto e = rec.WithContext(ctx).Create(part)) {
      l_->Warnf("failed to batch insert records: %v", e);
      return e;
    }
  }
  l_->Debugf("successfully recorded %d changes for batch operation", records.size());
  return {};
}

}  // namespace service::nfc_service::detail
