// Card counts, change records and their history, last activity and the
// card token of the door-access product.
#include <unordered_map>
#include <unordered_set>

#include "internal/service/nfc_service/nfc_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/records/codec.h"

namespace service::nfc_service::detail {
namespace {

using data::model::AdditionalAttributes;

// Counts cards, writes and shows the change records of a card, stamps its last activity and makes
// new QX card tokens. Callers name a card by its token, but records hang on the card's unique id,
// so both the writing and the reading of history look the card up first. The history is built in
// three passes: collect the ids of the people, fetch those people in bulk, then fill one output
// row per record. Details of people that cannot be found do not remove a row from the history.
lib::Result<AdditionalAttributes> decodeAttributes(const pkg::valuer::CipherTextByte& stored) {
  if (!stored.Data) return lib::Fail(lib::NewError("no additional attributes"));
  AdditionalAttributes a;
  if (auto err = lib::records::Unmarshal(stored.String(), a)) return lib::Fail(err);
  return a;
}

// The request for a log line: no token.
std::string recordForLog(spec::models::CreateNfcRecordRequest r) {
  // r is a copy, so dropping the token here leaves the caller's request whole.
  r.Token.reset();
  auto text = r.MarshalBinary();
  // If the request cannot be serialised, the error text is logged in its place.
  return text ? *text : text.error().Text();
}

// One person of the history as shown: an admin, a user, a visitor, or
// "Unknown User". The site takes no part.
std::optional<spec::models::UserInfo> getUserInfo(
    const std::string& id, const std::string& /*siteId*/,
    const std::unordered_map<std::string, model::bo::tovel_bo::User>& users,
    const std::unordered_map<std::string, model::bo::tovel_bo::AdminBO>& admins,
    const std::unordered_map<std::string, spec::models::VisitorInfo>& visitors) {
  // An empty id gives no person at all, while an id found nowhere gives "Unknown User" below.
  if (id.empty()) return std::nullopt;
  spec::models::UserInfo info;
  // The order matters when an id is in more than one map: admin wins over user, and user over
  // visitor. An admin gets SsoID and leaves UserID unset; the others do the reverse.
  if (auto a = admins.find(id); a != admins.end()) {
    info.SsoID = a->second.Id;
    info.FirstName = a->second.FirstName;
    info.LastName = a->second.LastName;
    // Without a display name, "Ann" and "Lee" are shown as "Ann Lee".
    info.Name = !a->second.DisplayName.empty() ? a->second.DisplayName : a->second.FirstName + " " + a->second.LastName;
    info.Avatar = a->second.Avatar;
  } else if (auto u = users.find(id); u != users.end()) {
    info.UserID = u->second.UserId;
    info.FirstName = u->second.FirstName;
    info.LastName = u->second.LastName;
    info.Name = u->second.Name;
    info.Avatar = u->second.AvatarRelativePath;
  } else if (auto v = visitors.find(id); v != visitors.end()) {
    info.UserID = v->second.UniqueID;
    info.FirstName = v->second.FirstName;
    info.LastName = v->second.LastName;
    info.Name = v->second.FirstName + " " + v->second.LastName;
  } else {
    info.UserID = id;
    info.Name = "Unknown User";
  }
  return info;
}

}  // namespace

// The filters narrow the count together, and an absent filter does not restrict it. An unknown
// card type fails before the database is asked.
lib::Result<int64_t> NfcServiceImpl::CountNfcsCards(const lib::Context& ctx, const ops::CountNfcCardsParams& p) {
  const auto& n = q_.UserAssetNFC;
  auto d = n.WithContext(ctx);
  if (p.CardType) {
    // The type is not read from a column of its own: a card with an empty QX card id is an
    // id_card, any other a qx_card.
    if (*p.CardType == "id_card")
      d = std::move(d).Where(n.QxCardID.Eq(""));
    else if (*p.CardType == "qx_card")
      d = std::move(d).Where(n.QxCardID.Neq(""));
    else
      return lib::Fail(lib::NewError("invalid card type"));
  }
  // Status arrives as text but is stored as a number, so it is converted before comparing.
  if (p.Status) d = std::move(d).Where(n.Status.Eq(data::model::NFCStatusStr(*p.Status).Int()));
  auto count = d.Count();
  if (!count) {
    l_->Warnf("failed to count nfc cards: %v", count.error());
    return lib::Fail(count.error());
  }
  return *count;
}

lib::Error NfcServiceImpl::CreateNfcRecord(const lib::Context&, const spec::models::CreateNfcRecordRequest& req) {
  if (l_->Enabled(lib::log::Level::kDebug)) l_->Debugf("create nfc record: %v", recordForLog(req));
  // Outside the request's transaction and change capture.
  const lib::Context bg;
  const auto& n = q_.UserAssetNFC;
  // Unlike the lookup in GetNfcRecords, this one is unscoped. An absent token is looked up as
  // empty text.
  auto card = n.WithContext(bg).Unscoped().Where(cipherEq(n.Token, req.Token.value_or(""))).Take();
  if (!card) {
    l_->Warnf("failed to get asset id from token: %v", card.error());
    return card.error();
  }
  model::bo::nfc_bo::NfcRecord rec;
  // Ties the record to the card's unique id, which is what GetNfcRecords filters on.
  rec.UniqueId = card->UniqueId;
  rec.UserId = req.UserID.value_or("");
  rec.Action = req.Action.value_or("");
  rec.ActorId = req.OperatorID.value_or("");
  rec.ToStatus = data::model::NFCStatusStr(req.ToStatus).Int();
  rec.FromStatus = data::model::NFCStatusStr(req.FromStatus).Int();
  rec.UserType = req.UserType;
  auto row = rec.ToModel();
  if (auto err = q_.UserAssetRecord.WithContext(bg).Create(row)) {
    l_->Warnf("failed to create nfc record: %v", err);
    return err;
  }
  return {};
}

// Returns the card's history, newest first. An unknown token is an error, while a known card
// without records gives an empty list.
lib::Result<std::vector<spec::models::NfcRecordData>> NfcServiceImpl::GetNfcRecords(const lib::Context& ctx,
                                                                                   const std::string& token) {
  const auto& n = q_.UserAssetNFC;
  auto card = n.WithContext(ctx).Where(cipherEq(n.Token, token)).Take();
  if (!card) {
    l_->Warnf("failed to get asset id from token: %v", card.error());
    return lib::Fail(card.error());
  }
  const auto& r = q_.UserAssetRecord;
  auto records = r.WithContext(ctx).Where(r.AssetID.Eq(card->UniqueId)).Order(r.ID.Desc()).Find();
  if (!records) {
    l_->Warnf("failed to get nfc records: %v", records.error());
    return lib::Fail(records.error());
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  std::vector<user_service::VisitorQuery> visitorQueries;
  // Runs parallel to records by index. A record whose attributes are absent or unreadable keeps a
  // default entry, so its row still appears with those fields empty.
  std::vector<AdditionalAttributes> attrs(records->size());
  for (size_t i = 0; i < records->size(); ++i) {
    const auto& rec = (*records)[i];
    // Records (u1, a1) and (u1, a2) give the ids u1, a1, a2: each person is asked for once, as
    // holder or as operator.
    for (const auto* id : {&rec.UserID, &rec.ActorID})
      if (seen.insert(*id).second) ids.push_back(*id);
    if (!rec.AdditionalAttributes.Data) continue;
    auto a = decodeAttributes(rec.AdditionalAttributes);
    if (!a) {
      l_->Warnf("failed to unmarshal additional attributes: %v", a.error());
      continue;
    }
    attrs[i] = std::move(*a);
    // A visitor is looked up by id and site together, and the site is known only from the decoded
    // attributes.
    if (attrs[i].UserType == "VISITOR") visitorQueries.push_back({rec.UserID, attrs[i].SiteID});
  }
  std::unordered_map<std::string, model::bo::tovel_bo::User> users;
  std::unordered_map<std::string, model::bo::tovel_bo::AdminBO> admins;
  std::unordered_map<std::string, spec::models::VisitorInfo> visitors;
  // Without a user service the maps stay empty, and each non-empty id is shown as "Unknown User".
  if (userService_) {
    auto got = userService_->ListUserInfos(ctx, ids);
    // A failure here or in the admin lookup ends the call. A failed visitor lookup is only logged,
    // and the history is shown without visitor details.
    if (!got) {
      l_->Warnf("failed to get users: %v", got.error());
      return lib::Fail(got.error());
    }
    for (auto& u : *got)
      if (u) users.insert_or_assign(u->UserId, std::move(*u));
    if (hubMode_) {
      // Only in hub mode are the same ids also tried as SSO ids, which lets an operator be shown
      // as an admin.
      auto got = userService_->ListAdminsBySsoIds(ctx, ids);
      if (!got) {
        l_->Warnf("failed to get admins: %v", got.error());
        return lib::Fail(got.error());
      }
      for (auto& a : *got)
        if (a) admins.insert_or_assign(a->Id, std::move(*a));
    }
    if (!visitorQueries.empty()) {
      auto got = userService_->ListVisitors(ctx, visitorQueries);
      if (!got) {
        l_->Warnf("failed to get visitors: %v", got.error());
      } else {
        for (auto& v : *got)
          if (v) visitors.insert_or_assign(v->UniqueID, std::move(*v));
      }
    }
  }
  std::vector<spec::models::NfcRecordData> out;
  out.reserve(records->size());
  for (size_t i = 0; i < records->size(); ++i) {
    const auto& rec = (*records)[i];
    // The first pass skipped such records without a word, so the warning comes here, once per
    // record.
    if (!rec.AdditionalAttributes.Data) l_->Warnf("failed to unmarshal additional attributes: %v", "none stored");
    const AdditionalAttributes& a = attrs[i];
    spec::models::NfcRecordData d;
    d.Action = rec.Action.String();
    d.Alias = a.Alias;
    d.CreateTime = lib::records::DateTime::FromTimePoint(rec.CreatedAt);
    d.DeviceID = a.DeviceId;
    d.FromStatus = data::model::ConvertNFCStatusToString(rec.FromStatus.Int());
    d.ToStatus = data::model::ConvertNFCStatusToString(rec.ToStatus.Int());
    d.OperatorID = rec.ActorID;
    d.OperatorInfo = getUserInfo(rec.ActorID, "", users, admins, visitors);
    d.Source = a.Source;
    d.Token = token;
    d.UserID = rec.UserID;
    d.UserType = a.UserType;
    // For the holder the visitor map is tried first, the reverse of the order in getUserInfo. A
    // row carries either VisitorInfo or UserInfo, not both.
    if (auto v = visitors.find(rec.UserID); v != visitors.end()) {
      d.VisitorInfo = v->second;
    } else {
      d.UserInfo = getUserInfo(rec.UserID, a.SiteID, users, admins, visitors);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A token takes precedence and stamps exactly one card; the prefix and the user are then ignored.
// With neither token nor prefix the call succeeds and changes nothing.
lib::Error NfcServiceImpl::UpdateNfcLastActivity(const lib::Context& ctx,
                                                 const model::bo::nfc_bo::UpdateNfcLastActivityParams& p) {
  const auto& n = q_.UserAssetNFC;
  if (p.Token) {
    auto card = n.WithContext(ctx).Where(cipherEq(n.Token, *p.Token)).Take();
    if (!card) {
      l_->Warnf("failed to get nfc: %v", card.error());
      return card.error();
    }
    // The card is looked up with the caller's context but written with a fresh one, so this write
    // does not take part in what that context carries. The prefix path below writes with the
    // caller's context.
    auto set = n.WithContext(lib::Context())
                   .Where(n.UniqueId.Eq(card->UniqueId))
                   .UpdateSimple({n.LastActivity.Value(p.LastActivity)});
    if (!set) {
      l_->Warnf("failed to update nfc last activity: %v", set.error());
      return set.error();
    }
    return {};
  }
  if (!p.TokenPrefix) return {};
  std::vector<UserAssetNFC> cards;
  // A user id limits the search to the cards assigned to that user. Without one, all cards within
  // the query's scope are loaded.
  if (p.UserId) {
    const auto& ua = q_.UserAsset;
    auto assets = ua.WithContext(ctx).Where(ua.UserID.Eq(*p.UserId), ua.Type.Eq(kKindNfc)).Pluck(ua.AssetId);
    if (!assets) {
      l_->Warnf("failed to get user assets: %v", assets.error());
      return assets.error();
    }
    // A user without cards is no error.
    if (assets->empty()) return {};
    auto got = n.WithContext(ctx).Where(n.UniqueId.In(*assets)).Find();
    if (!got) {
      l_->Warnf("failed to get nfcs: %v", got.error());
      return got.error();
    }
    cards = std::move(*got);
  } else {
    // Only the id and the token are needed to match, so the wide card rows are not loaded.
    auto got = n.WithContext(ctx).Select(std::vector<data::query::Field>{n.UniqueId, n.Token}).Find();
    if (!got) {
      l_->Warnf("failed to get nfc: %v", got.error());
      return got.error();
    }
    cards = std::move(*got);
  }
  std::vector<std::string> ids;
  // The prefix is compared here on the token's text, not in the query. "04A1" matches "04A1FFEE"
  // but not "04a1FFEE", and an empty prefix matches every loaded card.
  for (const auto& c : cards)
    if (c.Token.String().starts_with(*p.TokenPrefix)) ids.push_back(c.UniqueId);
  if (ids.empty()) return {};
  auto set = n.WithContext(ctx).Where(n.UniqueId.In(ids)).UpdateSimple({n.LastActivity.Value(p.LastActivity)});
  if (!set) {
    l_->Warnf("failed to update nfc last activity: %v", set.error());
    return set.error();
  }
  return {};
}

// Takes the UUID as a result so that a failure to generate one passes through with context added.
// The MD5 text has 32 hex digits and the suffix 4, so a token has 36 upper-case characters.
lib::Result<std::string> QXCardTokenOf(const lib::Result<std::string>& uuid) {
  if (!uuid) return lib::Fail(lib::Wrap(uuid.error(), "generate qx card token"));
  return lib::UpperAscii(lib::utils::Md5String(*uuid) + "FFEE");
}

// Only makes the token: nothing is stored, and existing cards are not consulted.
lib::Result<std::string> NfcServiceImpl::GenerateQXCardToken(const lib::Context&) {
  auto token = QXCardTokenOf(lib::utils::NewUUID());
  if (!token) l_->Warnf("%v", token.error());
  return token;
}

}  // namespace service::nfc_service::detail
