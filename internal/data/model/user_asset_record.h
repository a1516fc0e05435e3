// The change log of credentials, `user_asset_record`: one row per recorded
// change, only ever inserted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/data/model/user_asset_nfc.h"
#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"
#include "lib/records/record.h"

namespace data::model {

// What was done: "add", "update", "register", "unbind" (the card service),
// "report_loss", "disable", "recover", "delete" (posted records), or an
// imported record's own text.
class NFCAction {
 public:
  NFCAction() = default;
  NFCAction(std::string s) : s_(std::move(s)) {}  // NOLINT: an action is its text
  NFCAction(const char* s) : s_(s) {}             // NOLINT
  const std::string& String() const { return s_; }
  bool operator==(const NFCAction&) const = default;

 private:
  std::string s_;
};

// The attributes of the moment of a change, kept as JSON (encrypted).
struct AdditionalAttributes {
  std::string Alias;     // "alias", always written
  std::string UserType;  // "user_type", always written
  std::string SiteID;    // "site_id", only when not empty
  std::string Source;    // "source", only when not empty
  std::string DeviceId;  // "device_id", only when not empty

  // The JSON text as bytes, ready for UserAssetRecord::AdditionalAttributes.
  std::vector<uint8_t> ToJson() const;

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  bool operator==(const AdditionalAttributes&) const = default;
};

struct UserAssetRecord {
  int64_t ID = 0;
  std::string Type;     // the credential kind: "nfc" in every row the system writes
  std::string AssetID;  // the credential's unique id
  std::string UserID;   // "" when the change concerns no subject
  NFCStatus ToStatus;
  NFCStatus FromStatus;
  NFCAction Action;
  std::string ActorID;
  pkg::valuer::CipherTextByte AdditionalAttributes;  // absent in imported rows
  query::Timestamp CreatedAt;  // the time of the change; now unless given
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_asset_record"; }
  static std::shared_ptr<const query::Schema<UserAssetRecord>> Schema();
};

}  // namespace data::model

namespace data::query {
template <>
struct Codec<model::NFCAction> {
  static Value ToDb(const model::NFCAction& v) { return v.String(); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::NFCAction& out) {
    out = model::NFCAction(std::string(rs.Text(row, col)));
    return {};
  }
  static bool IsZero(const model::NFCAction& v) { return v.String().empty(); }
};
}  // namespace data::query
