// The card service implementation, shared by the sources of this folder
// (each adds the operations of one area). Only this folder includes it.
#pragma once

#include "internal/service/nfc_service/nfc_service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include "internal/data/model/user_asset.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/ascii.h"
#include "lib/records/json.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"
#include "lib/utils/utils.h"
#include "wrapper/prop/prop.h"

namespace service::nfc_service {
namespace detail {


namespace ops = spec::restapi::operations::nfc;
using data::model::UserAsset;
using data::model::UserAssetNFC;
using data::model::UserAssetNfcData;
using data::query::Expr;
using model::bo::nfc_bo::NfcData;
using pkg::error::NewErrorResponse;
using pkg::helper::MaskPii;
using pkg::valuer::CipherText;

constexpr const char* kTopicCreate = "nfc_create";
constexpr const char* kTopicUpdate = "nfc_update";
constexpr const char* kTopicDelete = "nfc_delete";
constexpr const char* kKindNfc = "nfc";
// Fixed key of the lock that serialises card creation (pg_advisory_xact_lock).
constexpr int64_t kCardCreateLockKey = 0x55524e4643;  // "URNFC"
constexpr size_t kDefaultAliasLength = 8;

inline int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// column = the encrypted token; without a column cipher the condition
// carries the error and the statement built from it is refused.
inline Expr cipherEq(const data::query::Generic<CipherText>& f, const std::string& value) {
  try {
    return f.Eq(CipherText{value});
  } catch (const data::query::ValueError& e) {
    Expr x;
    x.sql = "FALSE";
    x.error = e.error();
    return x;
  }
}

// column = one of the values (each encrypted as stored); without a column
// cipher, as cipherEq.
inline Expr cipherIn(const data::query::Generic<CipherText>& f, const std::vector<std::string>& values) {
  std::vector<CipherText> cts;
  cts.reserve(values.size());
  for (const auto& v : values) cts.push_back(CipherText{v});
  try {
    return f.In(cts);
  } catch (const data::query::ValueError& e) {
    Expr x;
    x.sql = "FALSE";
    x.error = e.error();
    return x;
  }
}

inline lib::Result<data::query::Assign> cipherSet(const data::query::Generic<CipherText>& f, const std::string& value) {
  try {
    return f.Value(CipherText{value});
  } catch (const data::query::ValueError& e) {
    return lib::Fail(e.error());
  }
}

// UPPER(column) = UPPER(value).
inline Expr upperEq(const data::query::Field& f, const std::string& value) {
  return data::query::Raw("UPPER(" + f.Qualified() + ") = $?", {lib::UpperAscii(value)});
}

inline bool notFound(const lib::Error& err) { return lib::Is(err, data::query::ErrRecordNotFound()); }

inline lib::Error notExist() { return NewErrorResponse(pkg::error::CODE_NOT_EXIST, "record not found"); }

// The card as a response: access data and restore token only when asked.
inline NfcData buildNfcResponse(const UserAssetNfcData& row, bool includeAccData, bool includeRestoreToken) {
  NfcData n;
  n.UniqueId = row.UniqueId;
  n.NfcID = row.NfcID;
  n.QxCardID = row.QxCardID;
  n.NeedProvision = row.NeedProvision;
  n.QxCardPubKey = row.QxCardPubKey;
  n.LastActivity = row.LastActivity;
  n.Alias = row.Alias;
  n.SysID = row.SysID;
  n.CardFormat = row.CardFormat;
  n.CardNumber = row.CardNumber;
  n.FacilityCode = row.FacilityCode;
  n.RawData = row.RawData;
  n.CreateTime = row.CreatedAt;
  n.UpdateTime = row.UpdatedAt;
  n.DisplayID = model::bo::nfc_bo::ShownDisplayId(row.DisplayID);
  n.Token = row.Token.String();
  n.PlainToken = row.PlainToken.String();
  n.UserID = row.UserID;
  n.UserType = row.UserType;
  n.Status = row.GetNfcStatus();
  if (includeAccData) {
    n.AccData = row.AccData.String();
    n.AccDataStatus = row.AccDataStatus;
  }
  if (includeRestoreToken) n.RestoreToken = row.RestoreToken;
  n.SiteID = row.Metadata.GetSiteID();
  return n;
}

// A card row without its assignment: empty subject, state 1 reads "pending".
inline NfcData cardOnly(const UserAssetNFC& card, bool includeAccData) {
  UserAssetNfcData row;
  static_cast<UserAssetNFC&>(row) = card;
  return buildNfcResponse(row, includeAccData, false);
}

// The parameters of a card read for a log line: no token form.
inline std::string paramsForLog(const ops::GetNfcCardParams& p) {
  lib::records::JsonWriter w;
  w.BeginObject();
  auto put = [&](std::string_view k, const std::optional<std::string>& v) {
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

inline std::string updateForLog(model::bo::nfc_bo::UpdateNfcParams p) {
  p.NewNFCToken.reset();
  lib::records::JsonWriter w;
  p.WriteJSON(w);
  auto text = w.Finish();
  return text ? *text : text.error().Text();
}

inline std::string assignForLog(const spec::models::AssignNfcRequest& r) {
  auto text = r.MarshalBinary();
  return text ? *text : text.error().Text();
}

// The card token of the door-access product made from a drawn UUID: the
// upper-cased MD5 of its text followed by "FFEE"; a failed draw is an error.
lib::Result<std::string> QXCardTokenOf(const lib::Result<std::string>& uuid);

class NfcServiceImpl final : public NfcService {
 public:
  NfcServiceImpl(std::shared_ptr<user_service::UserService> userService, std::shared_ptr<event::pub::EventPub> eventPub,
                 std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                 std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                 std::shared_ptr<validation_service::PersonValidator> personValidator, const data::query::Query& q)
      : l_(lib::log::NewForSubModule("service/nfc")),
        userService_(std::move(userService)),
        eventPub_(std::move(eventPub)),
        hubMode_(wrapper::prop::IsServeBrellin()),
        userAssetConfigService_(std::move(userAssetConfigService)),
        localConfigs_(std::move(localConfigs)),
        registry_(std::move(registry)),
        personValidator_(std::move(personValidator)),
        q_(q),
        search_(std::make_unique<lib::utils::Executor>(
            lib::utils::Executor::Options{.name = "nfc-search", .workers = 2, .capacity = 64})) {}

  lib::Result<NfcData> GetNfc(const lib::Context& ctx, const ops::GetNfcCardParams& p) override {
    l_->Debugf("GetNfc Params: %v", paramsForLog(p));
    const auto& nfc = q_.UserAssetNFC;
    const auto& ua = q_.UserAsset;
    auto d = data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx);
    if (p.Token) {
      std::vector<Expr> any{cipherEq(nfc.Token, *p.Token)};
      if (p.Md5Token) any.push_back(cipherEq(nfc.Token, *p.Md5Token));
      if (p.Sha256Token) any.push_back(cipherEq(nfc.Token, *p.Sha256Token));
      d = std::move(d).Where(data::query::Or(std::move(any)));
    } else if (p.UserID) {
      d = std::move(d).Where(ua.UserID.Eq(*p.UserID), ua.UserType.Eq(p.UserType.value_or("USER")),
                             nfc.Status.Neq(data::model::NFCStatusDeleted.Int()));
    } else if (p.QxCardID) {
      d = std::move(d).Where(nfc.QxCardID.Eq(*p.QxCardID));
    } else if (p.NfcID) {
      d = std::move(d).Where(upperEq(nfc.NfcID, *p.NfcID));
    } else if (p.AssetID) {
      d = std::move(d).Where(nfc.UniqueId.Eq(*p.AssetID));
    } else {
      d = std::move(d).Where(nfc.UniqueId.Eq(""));
    }
    auto row = d.Take();
    if (!row) {
      if (notFound(row.error())) return lib::Fail(NewErrorResponse(pkg::error::CODE_NOT_EXIST, row.error().Text()));
      l_->Warnf("failed to get nfc: %v", row.error());
      return lib::Fail(row.error());
    }
    if (row->ID == 0) return lib::Fail(notExist());
    return buildNfcResponse(*row, p.IncludeAccData.value_or(false), p.IncludeRestoreToken.value_or(false));
  }

  lib::Error CreateNfc(const lib::Context& ctx, const model::bo::nfc_bo::CreateNfcRequest& req) override {
    // Every later creation of an empty token would pass as a duplicate.
    if (req.Token.empty()) return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "token is required");
    std::string uniqueId = req.AssetID;
    if (uniqueId.empty()) {
      auto id = lib::utils::NewUUID();
      if (!id) {
        l_->Warnf("failed to create nfc: %v", id.error());
        return id.error();
      }
      uniqueId = std::move(*id);
    }
    auto assetRowId = lib::utils::NewUUID();
    if (!assetRowId) {
      l_->Warnf("failed to create nfc: %v", assetRowId.error());
      return assetRowId.error();
    }
    const std::string alias =
        !req.Alias.empty() ? req.Alias : req.Token.substr(0, std::min(kDefaultAliasLength, req.Token.size()));

    bool existed = false;
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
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
      UserAsset asset;
      asset.UniqueID = *assetRowId;
      asset.AssetId = uniqueId;
      asset.Type = kKindNfc;
      asset.UserType = "USER";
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
    publish(ctx, kTopicCreate, ev);
    if (auto e = recordChanges(ctx, "add", ev)) l_->Warnf("record nfc changes failed %v", e);
    return {};
  }

  lib::Error UpdateNfc(const lib::Context& ctx, const std::string& token,
                       const model::bo::nfc_bo::UpdateNfcParams& p) override {
    l_->Infof("update nfc %s with params: %v", MaskPii(token), updateForLog(p));
    const auto& nfc = q_.UserAssetNFC;
    const auto& ua = q_.UserAsset;
    std::vector<data::query::Assign> cardSets;
    if (p.Alias) cardSets.push_back(nfc.Alias_.Value(*p.Alias));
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
      auto set = cipherSet(nfc.Token, *p.NewNFCToken);
      if (!set) return set.error();
      cardSets.push_back(std::move(*set));
    }
    if (p.CardFormat) cardSets.push_back(nfc.CardFormat.Value(*p.CardFormat));
    if (p.CardNumber) cardSets.push_back(nfc.CardNumber.Value(*p.CardNumber));
    if (p.FacilityCode) cardSets.push_back(nfc.FacilityCode.Value(*p.FacilityCode));
    if (p.RawData) cardSets.push_back(nfc.RawData.Value(*p.RawData));
    std::vector<data::query::Assign> assetSets;
    if (p.AssetId) assetSets.push_back(ua.AssetId.Value(*p.AssetId));
    if (p.UserType) assetSets.push_back(ua.UserType.Value(lib::UpperAscii(*p.UserType)));
    if (p.UserId) assetSets.push_back(ua.UserID.Value(*p.UserId));

    if (p.Alias && !p.AllowDupAlias.value_or(false)) {
      auto taken = checkAliasExists(ctx, *p.Alias, token, true);
      if (!taken) return taken.error();
      if (*taken)
        return NewErrorResponse(pkg::error::CODE_CREDS_CARD_NAME_EXISTED, "card name " + *p.Alias + " had exist");
    }
    auto card = findNfcByToken(ctx, token, "failed to update nfc: %v");
    if (!card) return card.error();
    const std::string oldId = card->UniqueId;
    // The token is the key of every lookup: two live cards must not share one.
    if (p.NewNFCToken) {
      auto holder = nfc.WithContext(ctx).Where(cipherEq(nfc.Token, *p.NewNFCToken), nfc.UniqueId.Neq(oldId)).Count();
      if (!holder) {
        l_->Warnf("failed to update nfc: %v", holder.error());
        return holder.error();
      }
      if (*holder > 0) return NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "the new nfc token is in use");
    }
    std::optional<std::string> newAssetRowId;
    if (!assetSets.empty()) {
      auto id = lib::utils::NewUUID();
      if (!id) return id.error();
      newAssetRowId = std::move(*id);
    }

    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      if (!cardSets.empty()) {
        auto n = tx.UserAssetNFC.WithContext(ctx).Where(tx.UserAssetNFC.UniqueId.Eq(oldId)).UpdateSimple(cardSets);
        if (!n) {
          l_->Warnf("failed to update nfc: %v", n.error());
          return n.error();
        }
      }
      if (assetSets.empty()) return {};
      if (auto e = makesureAssetExist(ctx, tx, oldId, *newAssetRowId)) {
        l_->Warnf("makesureAssetExist for %v failed, %v", oldId, e);
        return e;
      }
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
    auto after = GetNfc(ctx, by);
    if (!after) {
      l_->Warnf("failed to get nfc: %v", after.error());
      return {};
    }
    publish(ctx, kTopicUpdate, *after);
    return {};
  }

  lib::Error DeleteNfc(const lib::Context& ctx, const std::string& token,
                       const model::bo::nfc_bo::DeleteNfcOption& option) override {
    l_->Infof("delete nfc: %s", MaskPii(token));
    auto card = findNfcByToken(ctx, token, "failed to get nfc: %v");
    if (!card) return card.error();
    const std::string id = card->UniqueId;
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      auto assets = tx.UserAsset.WithContext(ctx).Where(tx.UserAsset.AssetId.Eq(id), tx.UserAsset.Type.Eq(kKindNfc));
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
    publish(ctx, kTopicDelete, cardOnly(*card, false));
    return {};
  }

  lib::Error RecoverNfcToken(const lib::Context& ctx, const std::string& token) override {
    l_->Debugf("recover nfc token: %s", MaskPii(token));
    const auto& nfc = q_.UserAssetNFC;
    auto card = nfc.WithContext(ctx).Unscoped().Where(cipherEq(nfc.Token, token)).Take();
    if (!card) {
      l_->Warnf("failed to get nfc: %v", card.error());
      return card.error();
    }
    if (card->DeletedAt) {
      auto n = nfc.WithContext(ctx)
                   .Unscoped()
                   .Where(nfc.UniqueId.Eq(card->UniqueId))
                   .UpdateSimple({nfc.DeletedAt.SetNull(), nfc.Status.Value(data::model::NFCStatusPending.Int())});
      if (!n) {
        l_->Warnf("failed to update nfc: %v", n.error());
        return n.error();
      }
    }
    if (card->Status == data::model::NFCStatusNon || card->Status == data::model::NFCStatusDeleted) {
      const auto& ua = q_.UserAsset;
      auto n = ua.WithContext(ctx)
                   .Where(ua.AssetId.Eq(card->UniqueId))
                   .UpdateSimple({ua.UserID.Value(""), ua.UserType.Value("")});
      if (!n) {
        l_->Warnf("failed to update nfc: %v", n.error());
        return n.error();
      }
    }
    return {};
  }

  lib::Error AssignNfc(const lib::Context& ctx, const std::string& token,
                       const spec::models::AssignNfcRequest& req) override {
    l_->Debugf("assign nfc %s to user %s, params: %v", MaskPii(token), req.UserID, assignForLog(req));
    ops::GetNfcCardParams byToken;
    byToken.Token = token;
    auto before = GetNfc(ctx, byToken);
    if (!before) {
      l_->Warnf("failed to check token existence: %v", before.error());
      return before.error();
    }
    const std::string id = before->UniqueId;
    const std::string subjectType = lib::UpperAscii(req.UserType);
    const bool visitor = subjectType == "VISITOR";
    const std::string site = visitor ? req.SiteID.value_or("") : "";
    auto assetRowId = lib::utils::NewUUID();
    if (!assetRowId) return assetRowId.error();

    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      const auto& nfc = tx.UserAssetNFC;
      const auto& ua = tx.UserAsset;
      // The card row's lock serialises assignments of one card, so the count
      // below and the insert cannot race another first assignment.
      if (auto locked = nfc.WithContext(ctx).Where(nfc.UniqueId.Eq(id)).Clauses("FOR UPDATE").Take(); !locked) {
        l_->Warnf("failed to assign nfc: %v", locked.error());
        return locked.error();
      }
      auto n = nfc.WithContext(ctx)
                   .Where(nfc.UniqueId.Eq(id))
                   .UpdateSimple({nfc.Status.Value(data::model::NFCStatusAssigned.Int()), nfc.LastActivity.Value(nowUnix())});
      if (!n) {
        l_->Warnf("failed to assign nfc: %v", n.error());
        return n.error();
      }
      auto rows = ua.WithContext(ctx).Where(ua.AssetId.Eq(id));
      auto count = rows.Count();
      if (!count) {
        l_->Warnf("Count userAsset failed %v", count.error());
        return count.error();
      }
      if (*count > 0) {
        auto first = rows.First();
        if (!first) {
          l_->Warnf("failed to get existing user asset: %v", first.error());
          return first.error();
        }
        std::vector<data::query::Assign> sets{ua.UserType.Value(subjectType), ua.UserID.Value(req.UserID)};
        if (visitor && !site.empty()) {
          data::model::Metadata m = first->Metadata.present() ? first->Metadata : data::model::Metadata::Empty();
          m.SetSiteID(site);
          sets.push_back(ua.Metadata.Value(m));
        } else if (!visitor && !first->Metadata.GetSiteID().empty()) {
          // A user holds no site: a visitor's one would stay with the card.
          sets.push_back(data::query::Assign{ua.Metadata.ColumnName(),
                                             data::query::Raw(ua.Metadata.Qualified() + " - 'site_id'")});
        }
        if (auto u = rows.UpdateSimple(sets); !u) {
          l_->Warnf("failed to assign nfc: %v", u.error());
          return u.error();
        }
        return {};
      }
      UserAsset asset;
      asset.UniqueID = *assetRowId;
      asset.AssetId = id;
      asset.Type = kKindNfc;
      asset.UserType = subjectType;
      asset.UserID = req.UserID;
      if (visitor && !site.empty()) asset.Metadata.SetSiteID(site);
      if (auto e = ua.WithContext(ctx).Create(asset)) {
        l_->Warnf("failed to create user asset nfc: %v", e);
        return e;
      }
      return {};
    });
    if (err) {
      l_->Warnf("failed to assign nfc: %v", err);
      return err;
    }
    afterSubjectChange(ctx, id, "register", *before);
    return {};
  }

  lib::Error DeassignNfc(const lib::Context& ctx, const std::string& token) override {
    l_->Debugf("deassign nfc: %s", MaskPii(token));
    ops::GetNfcCardParams byToken;
    byToken.Token = token;
    auto before = GetNfc(ctx, byToken);
    if (!before) {
      l_->Warnf("failed to get nfc: %v", before.error());
      return before.error();
    }
    const std::string id = before->UniqueId;
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      const auto& nfc = tx.UserAssetNFC;
      const auto& ua = tx.UserAsset;
      auto n = nfc.WithContext(ctx)
                   .Where(nfc.UniqueId.Eq(id))
                   .UpdateSimple({nfc.Status.Value(data::model::NFCStatusPending.Int())});
      if (!n) {
        l_->Warnf("failed to deassign nfc: %v", n.error());
        return n.error();
      }
      auto u = ua.WithContext(ctx)
                   .Where(ua.AssetId.Eq(id))
                   .UpdateSimple({ua.UserID.Value(""), ua.UserType.Value(""), ua.Metadata.SetNull()});
      if (!u) {
        l_->Warnf("failed to deassign nfc: %v", u.error());
        return u.error();
      }
      return {};
    });
    if (err) {
      l_->Warnf("failed to deassign nfc: %v", err);
      return err;
    }
    afterSubjectChange(ctx, id, "unbind", *before);
    return {};
  }

  lib::Result<spec::models::NfcCheckData> CheckNfcExists(const lib::Context& ctx,
                                                         const ops::CheckNfcExistsParams& p) override {
    lib::Result<bool> found = false;
    if (p.FieldType == "token") {
      found = checkTokenExists(ctx, q_, p.Value);
      if (!found) l_->Warnf("failed to check token existence: %v", found.error());
    } else if (p.FieldType == "alias") {
      found = checkAliasExists(ctx, p.Value, p.ExcludeToken, p.ExcludeSelf);
    } else if (p.FieldType == "nfc_id") {
      found = firstExists(ctx, upperEq(q_.UserAssetNFC.NfcID, p.Value), "failed to check nfcId existence: %v");
    } else if (p.FieldType == "qx_card_id") {
      found = firstExists(ctx, q_.UserAssetNFC.QxCardID.Eq(p.Value), "failed to check qx_card_id existence: %v");
    }
    if (!found) return lib::Fail(found.error());
    spec::models::NfcCheckData out;
    out.Exists = *found;
    return out;
  }

  // Listing (nfc_list.cc).
  lib::Result<model::bo::nfc_bo::ListNfcResult> ListNfc(const lib::Context& ctx,
                                                        const model::bo::nfc_bo::ListNfcRequest& req) override;
  lib::Result<std::vector<NfcData>> GetUserNfc(const lib::Context& ctx, const std::string& userId,
                                               const std::optional<std::string>& userType,
                                               const std::optional<bool>& includeAccData) override;

  // Batch assignment and unassignment (nfc_batch.cc).
  lib::Error BatchAssignNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) override;
  lib::Error BatchAssignNewNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) override;
  lib::Error BatchDeassignNfcByUserIds(const lib::Context& ctx, const std::vector<std::string>& userIds) override;
  lib::Error BatchDeassignNfcByAssetIds(const lib::Context& ctx, const std::vector<std::string>& assetIds) override;

  // Status, access data and provisioning (nfc_fields.cc).
  lib::Error UpdateNfcStatus(const lib::Context& ctx, const std::string& token, const std::string& status) override;
  lib::Error UpdateNfcAccessData(const lib::Context& ctx, const std::string& token,
                                 const spec::models::UpdateAccDataRequest& req) override;
  lib::Error ClearAccDataStatusByNoUser(const lib::Context& ctx, const std::string& token,
                                        const std::string& status) override;
  lib::Error ProvisionNfc(const lib::Context& ctx, const std::string& nfcId) override;

  // Counts, history, last activity and card tokens (nfc_record.cc).
  lib::Result<int64_t> CountNfcsCards(const lib::Context& ctx, const ops::CountNfcCardsParams& params) override;
  lib::Error CreateNfcRecord(const lib::Context& ctx, const spec::models::CreateNfcRecordRequest& req) override;
  lib::Result<std::vector<spec::models::NfcRecordData>> GetNfcRecords(const lib::Context& ctx,
                                                                     const std::string& token) override;
  lib::Error UpdateNfcLastActivity(const lib::Context& ctx,
                                   const model::bo::nfc_bo::UpdateNfcLastActivityParams& params) override;
  lib::Result<std::string> GenerateQXCardToken(const lib::Context& ctx) override;

  // Batch save (nfc_batch_save.cc), provisioning (nfc_provision.cc) and the
  // card scope (nfc_card_scope.cc).
  lib::Result<std::vector<spec::models::BatchSaveNfcResult>> BatchSaveNfcCards(
      const lib::Context& ctx, std::vector<spec::models::BatchSaveNfcItem> items) override;
  lib::Result<bool> ProvisionNfcData(const lib::Context& ctx, const model::bo::nfc_bo::UserNfcs& cards,
                                     const std::string& mode) override;
  lib::Error AddNfcAssignment(const lib::Context& ctx, const std::string& userId) override;
  lib::Error DeleteNfcAssignment(const lib::Context& ctx, const std::string& userId) override;

  lib::Result<std::vector<NfcData>> ListNfcByNfcID(const lib::Context& ctx, const std::string& nfcId) override {
    const auto& nfc = q_.UserAssetNFC;
    auto rows = data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx).Where(nfc.NfcID.Eq(nfcId)).Order(nfc.ID.Asc()).Find();
    if (!rows) {
      l_->Warnf("failed to list nfc: %v", rows.error());
      return lib::Fail(rows.error());
    }
    std::vector<NfcData> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(buildNfcResponse(r, false, false));
    return out;
  }

  // Reader devices and reading modes (nfc_reading.cc).
  lib::Result<model::co::device_co::Devices> ListNfcDorvikDevices(const lib::Context& ctx,
                                                                  const std::string& source) override;
  lib::Result<std::string> OpenReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                              const std::string& deviceMac) override;
  lib::Error ExitReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                const std::string& sessionId) override;
  // The platform client of the listing; null: the process's shared one.
  // Set before the service serves.
  std::shared_ptr<service::dorvik_service::DorvikAPIIntf> dorvik_;

  // Serialises card creation up to the end of tx: the token check and the
  // insert of every creation (one card or a batch) run under it.
  lib::Error LockCardCreation(const lib::Context& ctx, data::query::Query& tx) const {
    auto r = tx.db->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kCardCreateLockKey});
    if (!r) {
      l_->Warnf("failed to lock nfc creation: %v", r.error());
      return r.error();
    }
    return {};
  }

 private:
  // Batch save: the live cards by upper-cased nfc id, and the cards to
  // change with the columns to set (one statement per group).
  using NfcsByNfcId = std::map<std::string, UserAssetNFC>;
  struct updateGroup {
    std::vector<std::string> UniqueIds;
    std::vector<data::query::Assign> Updates;
    std::string Description;
  };
  lib::Result<NfcsByNfcId> getBatchNfcsByNfcIds(const lib::Context& ctx, const std::vector<std::string>& nfcIds);
  lib::Result<std::set<std::string>> checkAllAliasConflicts(const lib::Context& ctx,
                                                               const std::vector<spec::models::BatchSaveNfcItem*>& items,
                                                               const NfcsByNfcId& existing);
  // The ids of the items actually created; the others found their token or
  // nfc id taken when the insert ran.
  lib::Result<std::vector<std::string>> batchCreateNfcCards(const lib::Context& ctx,
                                                            const std::vector<spec::models::BatchSaveNfcItem*>& items);
  lib::Error batchUpdateNfcCards(const lib::Context& ctx, const std::vector<spec::models::BatchSaveNfcItem*>& items,
                                 const NfcsByNfcId& existing);
  std::vector<updateGroup> groupUpdatesByFields(const std::vector<spec::models::BatchSaveNfcItem*>& items,
                                                const NfcsByNfcId& existing) const;
  lib::Error executeBatchUpdate(const lib::Context& ctx, data::query::Query& tx, const updateGroup& group);
  lib::Error batchRecordChanges(const lib::Context& ctx, const std::vector<spec::models::BatchSaveNfcItem*>& created,
                                const std::vector<spec::models::BatchSaveNfcItem*>& updated,
                                const NfcsByNfcId& before, const NfcsByNfcId& after);

  // Provisioning.
  model::bo::nfc_bo::UserNfcs validatePersonsForProvision(const lib::Context& ctx,
                                                          const model::bo::nfc_bo::UserNfcs& cards);
  lib::Result<model::bo::nfc_bo::UserNfcs> provisionList(const lib::Context& ctx);
  static bool provisionEqual(const model::bo::nfc_bo::UserNfc& stored, const model::bo::nfc_bo::UserNfc& pushed);
  pkg::db_hook_helper::WriteOutcome provisionCreate(const lib::Context& ctx, model::bo::nfc_bo::UserNfc pushed);
  lib::Error provisionResolveUniqueIdConflict(const lib::Context& ctx, model::bo::nfc_bo::UserNfc& pushed);
  pkg::db_hook_helper::WriteOutcome provisionUpdate(const lib::Context& ctx, const model::bo::nfc_bo::UserNfc& old,
                                                    const model::bo::nfc_bo::UserNfc& pushed, const std::string& mode);
  pkg::db_hook_helper::WriteOutcome provisionDelete(const lib::Context& ctx, const model::bo::nfc_bo::UserNfc& stored);

  data::query::Do<UserAssetNfcData> applyFilters(const lib::Context& ctx, data::query::Do<UserAssetNfcData> d,
                                                 const model::bo::nfc_bo::ListNfcRequest& req);
  std::vector<std::string> searchUserByCondition(const lib::Context& ctx, const std::string& text);
  data::query::Do<UserAssetNfcData> applySorting(data::query::Do<UserAssetNfcData> d,
                                                 const model::bo::nfc_bo::ListNfcRequest& req) const;
  void addUserDetails(const lib::Context& ctx, std::vector<NfcData>& cards, lib::Error& err);
  lib::Error batchDeassignNfc(const lib::Context& ctx, const std::vector<std::string>& assetIds);
  // Announces "nfc_update" for each card of the unique ids as listed now.
  void publishUpdated(const lib::Context& ctx, const std::vector<std::string>& ids, const char* failure);

  void publish(const lib::Context& ctx, const char* topic, const NfcData& card) const {
    if (!eventPub_) return;
    lib::IgnoreError(eventPub_->Pub(ctx, topic, card), "the publisher logs its failures");
  }

  // After an assignment change: the card as it is now goes out and is recorded.
  void afterSubjectChange(const lib::Context& ctx, const std::string& id, const std::string& action,
                          const NfcData& before) {
    ops::GetNfcCardParams byId;
    byId.AssetID = id;
    auto after = GetNfc(ctx, byId);
    if (!after) {
      l_->Warnf("failed to get nfc: %v", after.error());
      return;
    }
    publish(ctx, kTopicUpdate, *after);
    if (auto e = recordChanges(ctx, action, before)) l_->Warnf("record nfc changes failed %v", e);
  }

  lib::Result<bool> checkTokenExists(const lib::Context& ctx, const data::query::Query& q, const std::string& token) const {
    const auto& nfc = q.UserAssetNFC;
    auto n = nfc.WithContext(ctx).Where(cipherEq(nfc.Token, token)).Count();
    if (!n) return lib::Fail(n.error());
    return *n > 0;
  }

  lib::Result<bool> checkAliasExists(const lib::Context& ctx, const std::string& alias,
                                     const std::optional<std::string>& token,
                                     const std::optional<bool>& excludeSelf) const {
    const auto& nfc = q_.UserAssetNFC;
    auto d = nfc.WithContext(ctx).Where(nfc.Alias_.Eq(alias));
    if (excludeSelf.value_or(false) && token) d = std::move(d).Not(cipherEq(nfc.Token, *token));
    auto row = d.Take();
    if (row) return true;
    if (notFound(row.error())) return false;
    l_->Warnf("failed to check alias existence: %v", row.error());
    return lib::Fail(row.error());
  }

  lib::Result<bool> firstExists(const lib::Context& ctx, Expr cond, const char* warning) const {
    auto row = q_.UserAssetNFC.WithContext(ctx).Where(std::move(cond)).Take();
    if (row) return true;
    if (notFound(row.error())) return false;
    l_->Warnf(warning, row.error());
    return lib::Fail(row.error());
  }

  // The live card of the token; none when no card has it.
  lib::Result<std::optional<UserAssetNFC>> getNfcByToken(const lib::Context& ctx, const std::string& token) const {
    const auto& nfc = q_.UserAssetNFC;
    auto row = nfc.WithContext(ctx).Where(cipherEq(nfc.Token, token)).Take();
    if (row) return std::optional<UserAssetNFC>(std::move(*row));
    if (notFound(row.error())) {
      l_->Warnf("not exist: %v", MaskPii(token));
      return std::optional<UserAssetNFC>();
    }
    l_->Warnf("GetByToken failed %v", row.error());
    return lib::Fail(row.error());
  }

  // The live card of the token; "CODE_NOT_EXIST" when none. A failed read is
  // logged with failure and returned.
  lib::Result<UserAssetNFC> findNfcByToken(const lib::Context& ctx, const std::string& token,
                                           const char* failure) const {
    auto card = getNfcByToken(ctx, token);
    if (!card) {
      l_->Warnf(failure, card.error());
      return lib::Fail(card.error());
    }
    if (!*card) {
      l_->Warnf("nfc not found: %s", MaskPii(token));
      return lib::Fail(notExist());
    }
    return std::move(**card);
  }

  // Gives the card an assignment row when it has none (inside tx).
  lib::Error makesureAssetExist(const lib::Context& ctx, data::query::Query& tx, const std::string& assetId,
                                const std::string& newRowId) const {
    const auto& ua = tx.UserAsset;
    auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(assetId), ua.Type.Eq(kKindNfc)).Count();
    if (!n) return n.error();
    if (*n > 0) {
      l_->Debugf("nfc asset %v already exist", assetId);
      return {};
    }
    l_->Infof("create asset for nfc %v", assetId);
    UserAsset asset;
    asset.UniqueID = newRowId;
    asset.AssetId = assetId;
    asset.Type = kKindNfc;
    asset.UserType = "USER";
    return ua.WithContext(ctx).Create(asset);
  }

  // Writes the change record of the card (before the change) when the
  // context names an actor.
  lib::Error recordChanges(const lib::Context& ctx, const std::string& action, const NfcData& before) {
    auto actor = pkg::metadata::GetActorIdentity(ctx);
    if (!actor || !actor->Actor) {
      l_->Warnf("failed to get user identities and will not record changes");
      return {};
    }
    ops::GetNfcCardParams byId;
    byId.AssetID = before.UniqueId;
    auto after = GetNfc(ctx, byId);
    if (!after) {
      l_->Warnf("failed to get nfc: %v", after.error());
      return after.error();
    }
    model::bo::nfc_bo::NfcRecord rec;
    rec.SetChanges(actor->Actor->SubjectId, action, before, *after);
    auto row = rec.ToModel();
    if (auto e = q_.UserAssetRecord.WithContext(ctx).Create(row)) {
      l_->Warnf("Insert NFCRecord failed %v", e);
      return e;
    }
    return {};
  }

  const lib::log::LoggerPtr l_;
  const std::shared_ptr<user_service::UserService> userService_;
  const std::shared_ptr<event::pub::EventPub> eventPub_;
  const bool hubMode_;
  const std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
  const NfcRegistryPtr registry_;
  const std::shared_ptr<validation_service::PersonValidator> personValidator_;
  const data::query::Query q_;
  // Runs the visitor half of a free-text search beside the user half.
  std::unique_ptr<lib::utils::Executor> search_;
};

}  // namespace detail
}  // namespace service::nfc_service
