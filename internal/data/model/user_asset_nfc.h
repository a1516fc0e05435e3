// The NFC card table `user_asset_nfc`, its joined view with the card's
// assignment row, and the card status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/data/model/metadata.h"
#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"

namespace data::model {

// The card status, a number; any number outside 1 to 5 reads as "non".
class NFCStatus {
 public:
  constexpr NFCStatus(int64_t v = 0) : v_(v) {}  // NOLINT: a status is its number
  constexpr operator int64_t() const { return v_; }  // NOLINT
  constexpr int64_t Int() const { return v_; }
  // ConvertNFCStatusToString of the number.
  std::string String() const;

 private:
  int64_t v_;
};

inline constexpr NFCStatus NFCStatusNon{0};
inline constexpr NFCStatus NFCStatusAssigned{1};
inline constexpr NFCStatus NFCStatusDeleted{2};
inline constexpr NFCStatus NFCStatusLoss{3};
inline constexpr NFCStatus NFCStatusDisabled{4};
inline constexpr NFCStatus NFCStatusPending{5};

// "non", "assigned", "deleted", "loss", "disabled", "pending"; "non" for any other number.
std::string ConvertNFCStatusToString(int64_t status);

// The text form of a status.
class NFCStatusStr {
 public:
  NFCStatusStr() = default;
  NFCStatusStr(std::string s) : s_(std::move(s)) {}  // NOLINT
  NFCStatusStr(const char* s) : s_(s) {}             // NOLINT
  const std::string& str() const { return s_; }
  // The status whose text equals this one exactly; 0 for every other text.
  ::data::model::NFCStatus NFCStatus() const;
  int64_t Int() const { return NFCStatus().Int(); }

 private:
  std::string s_;
};

// The card format's name ("raw", "wiegand-26", ...); empty: none. No checks of its own.
using CardFormat = std::string;

struct UserAssetNFC {
  uint64_t ID = 0;
  std::string UniqueId;
  pkg::valuer::CipherText Token;
  NFCStatus Status;  // 0 on insert stores NFCStatusPending
  pkg::valuer::CipherText PlainToken;
  std::string NfcID;
  std::string QxCardID;
  std::string AccDataStatus;
  pkg::valuer::CipherTextByte AccData;
  bool NeedProvision = false;
  int64_t LastActivity = 0;
  std::string Alias;
  std::string SysID;
  std::string RestoreToken;
  std::string QxCardPubKey;
  int64_t DisplayID = 0;  // 0 on insert: the next number of the display-id sequence
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;
  model::CardFormat CardFormat;
  std::string CardNumber;
  std::string FacilityCode;
  std::string RawData;

  static constexpr const char* TableName() { return "user_asset_nfc"; }
  static std::shared_ptr<const query::Schema<UserAssetNFC>> Schema();

  // True when the card still needs provisioning or carries a door-access public key.
  bool IsEasyProvisionMode() const { return NeedProvision || !QxCardPubKey.empty(); }
  // "qx_card" for a door-access card (a qx_card_id), else "id_card".
  std::string GetCardType() const { return QxCardID.empty() ? "id_card" : "qx_card"; }
};

// The sequence display_id draws from.
inline constexpr const char* kNfcDisplayIdSequence = "user_asset_nfc_display_id_seq";

// A card with the subject of its live assignment row (empty for an unassigned card).
struct UserAssetNfcData : UserAssetNFC {
  std::string UserID;
  std::string UserType;
  model::Metadata Metadata;

  // The card columns, then the assignment row's user_id, user_type and metadata.
  static std::shared_ptr<const query::Schema<UserAssetNfcData>> Schema();

  // The status text the NFC service answers: "pending" for an assigned card
  // without a subject, else the status's own text.
  std::string GetNfcStatus() const;
};

}  // namespace data::model

namespace data::query {
template <>
struct Codec<model::NFCStatus> {
  static Value ToDb(model::NFCStatus v) { return v.Int(); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::NFCStatus& out) {
    auto v = rs.Int64(row, col);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  static lib::Error FromText(std::string_view t, model::NFCStatus& out) {
    int64_t v = 0;
    if (auto err = text::Int64(t, v)) return err;
    out = v;
    return {};
  }
  static lib::Error FromValue(const Value& x, model::NFCStatus& out) {
    int64_t v = 0;
    if (auto err = value::Int64(x, v)) return err;
    out = v;
    return {};
  }
  static bool IsZero(model::NFCStatus v) { return v.Int() == 0; }
};
}  // namespace data::query
