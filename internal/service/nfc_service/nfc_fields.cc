// Single fields of a card: its state, its access data and provisioning.
#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service::detail {
namespace {

using pkg::valuer::CipherTextByte;

// Wraps the text as a cipher column value and builds the assignment for it. Field::Value reports
// failure by throwing ValueError, which becomes a Result here so that callers can return it before
// they open a transaction.
lib::Result<data::query::Assign> accDataSet(const data::query::Generic<CipherTextByte>& f, const std::string& text) {
  CipherTextByte v;
  v.Data = pkg::valuer::Bytes(text.begin(), text.end());
  try {
    return f.Value(v);
  } catch (const data::query::ValueError& e) {
    return lib::Fail(e.error());
  }
}

// Access data in a log line: its length only.
std::string accDataForLog(const std::string& data) { return lib::Sprintf("<%d bytes>", data.size()); }

}  // namespace

// Finds the card by token, stores the new status code and, for the states that end an assignment,
// empties the holder in the same transaction. With "deleted", a card held by v1 at site s1 ends
// with code 2 and a row that still names s1; with "pending" the site goes too.
lib::Error NfcServiceImpl::UpdateNfcStatus(const lib::Context& ctx, const std::string& token, const std::string& status) {
  l_->Debugf("update nfc status: %s -> %s", MaskPii(token), status);
  auto card = findNfcByToken(ctx, token, "failed to get nfc: %v");
  if (!card) return card.error();
  const std::string id = card->UniqueId;
  const int64_t code = data::model::NFCStatusStr(status).Int();
  // "pending" means held by nobody; "deleted" drops the holder and keeps the
  // row's metadata. Every other state keeps the holder.
  const bool dropHolder = code == data::model::NFCStatusPending || code == data::model::NFCStatusDeleted;
  // The lambda's returned error rolls the transaction back, so a failed holder update also undoes
  // the status written just before it.
  return q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    const auto& n = tx.UserAssetNFC;
    const auto& ua = tx.UserAsset;
    auto set = n.WithContext(ctx).Where(n.UniqueId.Eq(id)).UpdateSimple({n.Status.Value(code)});
    if (!set) {
      l_->Warnf("failed to update nfc status: %v", set.error());
      return set.error();
    }
    if (!dropHolder) return {};
    std::vector<data::query::Assign> holder{ua.UserID.Value(""), ua.UserType.Value("")};
    // The site id is kept in the metadata, so a card back in "pending" must not carry over the
    // site of its last holder.
    if (code == data::model::NFCStatusPending) holder.push_back(ua.Metadata.SetNull());
    auto rows = ua.WithContext(ctx).Where(ua.AssetId.Eq(id)).UpdateSimple(std::move(holder));
    if (!rows) {
      l_->Warnf("failed to update user asset: %v", rows.error());
      return rows.error();
    }
    return {};
  });
}

// Stores new access data and its status for a held card that has a QX card id. A card without that
// id or without a holder is logged and answered with success, and nothing is written. An absent
// status in the request counts as empty.
lib::Error NfcServiceImpl::UpdateNfcAccessData(const lib::Context& ctx, const std::string& token,
                                               const spec::models::UpdateAccDataRequest& req) {
  const std::string status = req.Status.value_or("");
  auto card = findNfcByToken(ctx, token, "failed to get nfc: %v");
  if (!card) return card.error();
  const UserAssetNFC& c = *card;
  const auto& ua = q_.UserAsset;
  auto holder = ua.WithContext(ctx).Where(ua.AssetId.Eq(c.UniqueId)).First();
  // A missing assignment row is no failure here; it passes this check and is handled below as a
  // card without a holder.
  if (!holder && !notFound(holder.error())) {
    l_->Warnf("failed to get user asset nfc: %v", holder.error());
    return holder.error();
  }
  if (c.QxCardID.empty()) {
    l_->Warnf("can't set acc data status to third card: %v", MaskPii(token));
    return {};
  }
  // A card without an assignment row has no holder either.
  if (!holder || holder->UserID.empty()) {
    l_->Warnf("user id is empty, token: %v, acc data status: %v", MaskPii(token), status);
    return {};
  }
  const std::string stored = c.AccData.String();
  if (l_->Enabled(lib::log::Level::kDebug)) {
    l_->Debugf("old acc data: %v", accDataForLog(stored));
    l_->Debugf("new acc data: %v", accDataForLog(req.AccData));
  }
  const auto& n = q_.UserAssetNFC;
  // With unchanged data a non-empty status is ignored, while an empty one clears the stored
  // status. From d1/expired, sending d1 with "invalid" leaves d1/expired, and sending d1 with ""
  // gives an empty status.
  if (req.AccData == stored) {
    if (!status.empty()) {
      l_->Debugf("the nfc acc data is same, no need to update");
      return {};
    }
    auto set = n.WithContext(ctx).Where(n.UniqueId.Eq(c.UniqueId)).UpdateSimple({n.AccDataStatus.Value("")});
    if (!set) {
      l_->Warnf("Update AccData Status failed %v", set.error());
      return set.error();
    }
    return {};
  }
  // Built before the transaction opens, so a value that cannot be stored ends the call with
  // nothing written.
  auto data = accDataSet(n.AccData, req.AccData);
  if (!data) return data.error();
  // A red card is not turned yellow by new data: its status stays.
  const bool keepStatus = c.AccDataStatus == "invalid" && status == "expired";
  if (keepStatus)
    l_->Debugf("this card current is red status, can't set it to be yellow status, nfc token: %v", MaskPii(token));
  // The data and its status are written together, so a failure leaves neither.
  return q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    const auto& t = tx.UserAssetNFC;
    auto setData = t.WithContext(ctx).Where(t.UniqueId.Eq(c.UniqueId)).UpdateSimple({*data});
    if (!setData) {
      l_->Warnf("update user acc data failed %v", setData.error());
      return setData.error();
    }
    if (keepStatus) return {};
    auto setStatus = t.WithContext(ctx).Where(t.UniqueId.Eq(c.UniqueId)).UpdateSimple({t.AccDataStatus.Value(status)});
    if (!setStatus) {
      l_->Warnf("Update AccData Status failed %v", setStatus.error());
      return setStatus.error();
    }
    return {};
  });
}

// Empties the access data and its status together in one transaction, for a card with a QX card
// id; other cards are logged and left as they are.
lib::Error NfcServiceImpl::ClearAccDataStatusByNoUser(const lib::Context& ctx, const std::string& token,
                                                      const std::string&) {
  auto card = getNfcByToken(ctx, token);
  if (!card) return card.error();
  // A lookup that ran but found no card gives an empty result rather than an error, so both cases
  // need their own check.
  if (!*card) return lib::NewError("nfc not found");
  const UserAssetNFC& c = **card;
  if (c.QxCardID.empty()) {
    l_->Warnf("can't set acc data status to third card: %v", MaskPii(token));
    return {};
  }
  const auto& n = q_.UserAssetNFC;
  auto empty = accDataSet(n.AccData, "");
  if (!empty) return empty.error();
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    const auto& t = tx.UserAssetNFC;
    auto setData = t.WithContext(ctx).Where(t.UniqueId.Eq(c.UniqueId)).UpdateSimple({*empty});
    if (!setData) {
      l_->Warnf("update user acc data failed %v", setData.error());
      return setData.error();
    }
    auto setStatus = t.WithContext(ctx).Where(t.UniqueId.Eq(c.UniqueId)).UpdateSimple({t.AccDataStatus.Value("")});
    if (!setStatus) {
      l_->Warnf("Update AccData Status failed %v", setStatus.error());
      return setStatus.error();
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to clear user asset nfc: %v", err);
    return err;
  }
  return {};
}

// Clears the provisioning flag and blanks the plain token in one statement, so neither changes
// without the other. The id is compared without regard to case: "ab:cd" finds the card stored as
// "AB:CD". An id that matches no card is still a success.
lib::Error NfcServiceImpl::ProvisionNfc(const lib::Context& ctx, const std::string& nfcId) {
  l_->Debugf("provision nfc - nfcId: %s", nfcId);
  const auto& n = q_.UserAssetNFC;
  auto plain = cipherSet(n.PlainToken, "");
  if (!plain) return plain.error();
  auto set = n.WithContext(ctx).Where(upperEq(n.NfcID, nfcId)).UpdateSimple({n.NeedProvision.Value(false), *plain});
  if (!set) {
    l_->Warnf("failed to provision nfc: %v", set.error());
    return set.error();
  }
  return {};
}

}  // namespace service::nfc_service::detail
