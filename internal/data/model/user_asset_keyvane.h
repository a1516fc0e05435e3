// The wallet-pass table `user_radidi_keyvane`: one row per pass the console
// knows, with its card data, holder, status, the wallet bundles that carry it
// and a search index of its encrypted card name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"
#include "lib/records/record.h"

namespace data::model {

// The pass status, a text.
class KeyvaneStatus {
 public:
  KeyvaneStatus() = default;
  KeyvaneStatus(std::string s) : s_(std::move(s)) {}  // NOLINT: a status is its text
  KeyvaneStatus(const char* s) : s_(s) {}             // NOLINT
  const std::string& String() const { return s_; }
  // The sort rank: "PENDING" 1, "ACTIVE" 2, "SUSPENDED" 3, "INACTIVE" 4,
  // "EXPIRED" 5, "DISABLED" 6, any other text (exact case) 7.
  int Order() const;
  bool operator==(const KeyvaneStatus&) const = default;

 private:
  std::string s_;
};

// Statuses that offer an action, consulted by the wallet-pass service.
extern const std::vector<KeyvaneStatus> AllowUserUnassignedStatus;      // PENDING
extern const std::vector<KeyvaneStatus> AllowUserSuspendStatus;         // ACTIVE
extern const std::vector<KeyvaneStatus> AllowUserAssignedStatus;        // INACTIVE
extern const std::vector<KeyvaneStatus> AllowUserResuming;              // SUSPENDED
extern const std::vector<KeyvaneStatus> RewriteKeyvaneStatusForUnlink;  // ACTIVE, PENDING, SUSPENDED, EXPIRED

// The card configuration from the wallet-pass cloud (`card_config`).
struct CardConfig {
  std::string CardConfigurationId;
  std::string CardTemplateId;
  std::string SharingInstanceId;
  std::string ProvisioningCredentialId;
  std::string EnvironmentId;
  std::string GooglePassId;
  std::string GooglePassSignedUrl;

  // The JSON text as bytes.
  lib::Result<lib::pg::Value> Value() const;
  // A byte value decoded as JSON; any other kind fails "type assertion to []byte failed".
  lib::Error Scan(const lib::pg::Value& v);

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  bool operator==(const CardConfig&) const = default;
};
// Both absent, or both present with the seven fields equal.
bool Equal(const std::optional<CardConfig>& a, const std::optional<CardConfig>& b);

using BundleSource = std::string;  // the wallet: "apple" or "google"

// A wallet bundle (a phone, tablet or watch) that carries the pass.
struct Bundle {
  std::string BundleId;
  std::string DeviceId;
  int64_t DeviceType = 0;  // 1 iPhone, 2 iPad, 3 Apple Watch, 20 Android phone, 21 Android tablet, 22 smartwatch
  std::string DeviceName;
  std::string BundleStatus;  // "ACTIVE", "DISABLED"
  std::string Reason;        // left out of the JSON when empty
  std::string AccessToken;   // left out of the JSON when empty
  std::string AccessTokenHash;
  BundleSource Source;
  std::string UserId;

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  bool operator==(const Bundle&) const = default;
};

// The stored form of a bundle's access token while the column cipher is on:
// "enc1:" and the lower-case hex of the token encrypted with the cipher.
inline constexpr std::string_view kWrappedAccessTokenPrefix = "enc1:";

// The bundles of a pass (`bundles`): NULL when empty. A null entry in the
// stored list reads as an empty bundle. With the column cipher on, the stored
// JSON holds each non-empty access token wrapped (above); reading unwraps it
// and passes a clear token (an older row) through, so callers only ever see
// the token as the cloud sent it.
class Bundles {
 public:
  Bundles() = default;
  Bundles(std::vector<Bundle> items) : items_(std::move(items)) {}  // NOLINT

  std::vector<Bundle>& items() { return items_; }
  const std::vector<Bundle>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  // The first bundle of the id, or null.
  const Bundle* GetById(std::string_view id) const;
  // Same length and, after sorting both lists in place by bundle id, equal
  // position by position. Lists of different lengths are left as they are.
  bool Equal(Bundles& other);

  // NULL for an empty list, else the JSON text, tokens wrapped while the
  // column cipher is on. An unset cipher fails when a token is to be wrapped.
  lib::Result<lib::pg::Value> Value() const;
  // Bytes or text: empty leaves the list as it is, else decoded; any other
  // kind (NULL included) fails "invalid data type".
  lib::Error Scan(const lib::pg::Value& v);

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  bool operator==(const Bundles&) const = default;

 private:
  std::vector<Bundle> items_;
};

// A row whose stored bundles hold a token that is not wrapped: the condition
// text (no parameters) for the table's `bundles` column.
inline constexpr std::string_view kBundlesHoldClearTokenSql =
    R"(jsonb_path_exists(bundles, '$[*] ? (@.access_token != "" && !(@.access_token starts with "enc1:"))'))";

// True while the column cipher is set and is not the pass-through one.
bool ColumnCipherOn();

// The search index of the card name (`encrypt_data`).
struct EncryptData {
  std::string Order;              // "order": the first character of the upper-cased name
  std::vector<std::string> Hexs;  // "hexs": hex of the encrypted byte prefixes, shortest first

  lib::Result<lib::pg::Value> Value() const;
  // As Bundles::Scan.
  lib::Error Scan(const lib::pg::Value& v);

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  bool operator==(const EncryptData&) const = default;
};

struct UserAssetKeyvane {
  int64_t ID = 0;
  std::string UniqueID;  // the pass's id in the wallet-pass cloud
  std::string UserId;    // the holder; "" while unassigned
  std::string UserStatus;
  std::optional<query::Timestamp> ActivatedAt;
  std::optional<query::Timestamp> ExpiredAt;
  std::string AccessInstanceId;
  std::string OrganizationType;
  KeyvaneStatus Status;
  std::string PreviousStatus;
  pkg::valuer::CipherText CardName;
  std::string CardId;
  std::string CardType;
  std::optional<model::CardConfig> CardConfig;
  model::Bundles Bundles;
  std::optional<model::EncryptData> EncryptData;
  pkg::valuer::CipherText UserEmail;
  std::string AssignConsoleId;  // NULL (read as "") until set
  query::Timestamp LastActivity;  // the zero instant: no activity
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_radidi_keyvane"; }
  static std::shared_ptr<const query::Schema<UserAssetKeyvane>> Schema();

  bool IsUnlink() const { return UserStatus == "UNLINK"; }
  bool IsSuspendByUserDeactivated() const { return UserStatus == "DEACTIVATED" && Status.String() == "SUSPENDED"; }
  bool CanAssignSuspendKeyvane() const { return UserId.empty() && Status.String() == "SUSPENDED"; }
  // Activated at a time after 1970-01-01T00:00:00Z in whole seconds.
  bool IsActived() const;
  // Builds the search index from the upper-cased card name. An absent or empty
  // name clears the index, so a renamed pass is not found under its old name.
  // The column cipher's error leaves the record as it was.
  lib::Error LoadEncryptData();
};

// Simple Unicode upper-case mapping, character by character; bytes that are
// not UTF-8 stay as they are.
std::string ToUpperUTF8(std::string_view s);

}  // namespace data::model

namespace data::query {

template <>
struct Codec<model::KeyvaneStatus> {
  static Value ToDb(const model::KeyvaneStatus& v) { return v.String(); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::KeyvaneStatus& out) {
    out = model::KeyvaneStatus(std::string(rs.Text(row, col)));
    return {};
  }
  static lib::Error FromValue(const Value& x, model::KeyvaneStatus& out) {
    std::string v;
    if (auto err = value::String(x, v)) return err;
    out = model::KeyvaneStatus(std::move(v));
    return {};
  }
  static bool IsZero(const model::KeyvaneStatus& v) { return v.String().empty(); }
};

namespace detail {
// A JSON column: the record's Value (bytes or text) sent as text, read back
// as the bytes the column holds.
template <class T>
Value JsonColumnToDb(const T& v) {
  auto stored = v.Value();
  if (!stored) throw ValueError(stored.error());
  if (auto* b = std::get_if<lib::pg::Bytes>(&*stored)) return std::string(b->begin(), b->end());
  return std::move(*stored);
}
template <class T>
lib::Error JsonColumnFromDb(const lib::pg::ResultSet& rs, int row, int col, T& out) {
  auto text = rs.Text(row, col);
  return out.Scan(lib::pg::Bytes(text.begin(), text.end()));
}
// From a statement value: text as the bytes the column holds, any other form
// to the record's own reader.
template <class T>
lib::Error JsonColumnFromValue(const Value& v, T& out) {
  if (const auto* s = std::get_if<std::string>(&v)) return out.Scan(lib::pg::Bytes(s->begin(), s->end()));
  return out.Scan(v);
}
}  // namespace detail

template <>
struct Codec<model::CardConfig> {
  static Value ToDb(const model::CardConfig& v) { return detail::JsonColumnToDb(v); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::CardConfig& out) {
    return detail::JsonColumnFromDb(rs, row, col, out);
  }
  static lib::Error FromValue(const Value& v, model::CardConfig& out) { return detail::JsonColumnFromValue(v, out); }
  static bool IsZero(const model::CardConfig&) { return false; }
};

template <>
struct Codec<model::Bundles> {
  static Value ToDb(const model::Bundles& v) { return detail::JsonColumnToDb(v); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::Bundles& out) {
    return detail::JsonColumnFromDb(rs, row, col, out);
  }
  static lib::Error FromValue(const Value& v, model::Bundles& out) { return detail::JsonColumnFromValue(v, out); }
  static bool IsZero(const model::Bundles& v) { return v.empty(); }
};

template <>
struct Codec<model::EncryptData> {
  static Value ToDb(const model::EncryptData& v) { return detail::JsonColumnToDb(v); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::EncryptData& out) {
    return detail::JsonColumnFromDb(rs, row, col, out);
  }
  static lib::Error FromValue(const Value& v, model::EncryptData& out) { return detail::JsonColumnFromValue(v, out); }
  static bool IsZero(const model::EncryptData&) { return false; }
};

}  // namespace data::query
