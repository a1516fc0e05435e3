// Assignment and unassignment of one card.
#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service::detail {
namespace {

// A request that cannot be marshalled yields the error's text instead, so logging never makes an
// assignment fail.
std::string assignForLog(const spec::models::AssignNfcRequest& r) {
  auto text = r.MarshalBinary();
  return text ? *text : text.error().Text();
}

}  // namespace

// Resolves the token to its card, then in one transaction marks the card assigned and writes its
// asset row, updating the row if the card has one and inserting it otherwise. The card as read
// before the change is kept in before and handed to afterSubjectChange once the transaction has
// succeeded.
lib::Error NfcServiceImpl::AssignNfc(const lib::Context& ctx, const std::string& token,
                                     const spec::models::AssignNfcRequest& req) {
  // The level is checked first because the arguments, the marshalled request among them, are built
  // before Debugf is entered.
  if (l_->Enabled(lib::log::Level::kDebug))
    l_->Debugf("assign nfc %s to user %s, params: %v", MaskPii(token), req.UserID, assignForLog(req));
  ops::GetNfcCardParams byToken;
  byToken.Token = token;
  auto before = GetNfc(ctx, byToken);
  if (!before) {
    l_->Warnf("failed to check token existence: %v", before.error());
    return before.error();
  }
  const std::string id = before->UniqueId;
  // Upper-casing makes the comparison and the stored value independent of the caller's spelling:
  // "visitor" is stored as VISITOR and counts as one. For other types site stays empty whatever
  // SiteID holds.
  const std::string subjectType = lib::UpperAscii(req.UserType);
  const bool visitor = subjectType == "VISITOR";
  const std::string site = visitor ? req.SiteID.value_or("") : "";
  // Made ahead of the transaction so that a failure here returns before any write. The id goes
  // unused when the card already has an asset row.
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
    auto n =
        nfc.WithContext(ctx)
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
    // DeassignNfc blanks the asset row but leaves it in place, so a card assigned earlier lands
    // here and its row is reused rather than doubled.
    if (*count > 0) {
      auto first = rows.First();
      if (!first) {
        l_->Warnf("failed to get existing user asset: %v", first.error());
        return first.error();
      }
      std::vector<data::query::Assign> sets{ua.UserType.Value(subjectType), ua.UserID.Value(req.UserID)};
      if (visitor && !site.empty()) {
        // Starts from the stored metadata so that replacing the site leaves the other keys as they
        // are.
        data::model::Metadata m = first->Metadata.present() ? first->Metadata : data::model::Metadata::Empty();
        m.SetSiteID(site);
        sets.push_back(ua.Metadata.Value(m));
      } else if (!visitor && !first->Metadata.GetSiteID().empty()) {
        // A user holds no site: a visitor's one would stay with the card.
        sets.push_back(
            data::query::Assign{ua.Metadata.ColumnName(), data::query::Raw(ua.Metadata.Qualified() + " - 'site_id'")});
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

// Returns the card to pending and blanks the holder, type and metadata of its asset row, both in
// one transaction. The row itself is kept, which lets a later AssignNfc find and refill it.
lib::Error NfcServiceImpl::DeassignNfc(const lib::Context& ctx, const std::string& token) {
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
    // The metadata goes together with the holder, so a visitor's site does not pass on to the next
    // one.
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

}  // namespace service::nfc_service::detail
