// The common credential table `user_asset_common` (PIN codes, licence plates,
// QR codes), its joined view with the credential's assignment row, and the
// credential status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/data/model/metadata.h"
#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"

namespace data::model {

// "active" for 1, "non" for every other number.
std::string ConvertStatusToString(int64_t status);

// The credential status, a number with one named value.
class CommonStatus {
 public:
  constexpr CommonStatus(int64_t v = 0) : v_(v) {}  // NOLINT: a status is its number
  constexpr operator int64_t() const { return v_; }  // NOLINT
  constexpr int64_t Int() const { return v_; }
  std::string String() const { return ConvertStatusToString(v_); }

 private:
  int64_t v_;
};

inline constexpr CommonStatus CommonStatusActive{1};

// CommonStatusActive when the text in lower case is "active"; 0 otherwise (no trimming).
CommonStatus ParseCommonStatus(std::string_view text);

struct UserAssetCommon {
  uint64_t ID = 0;
  std::string UniqueID;
  std::string Type;  // "pin_code", "license" or "qr_code"
  pkg::valuer::CipherText Value;
  pkg::valuer::CipherText Token;
  pkg::valuer::CipherTextByte Metadata;  // JSON chosen by the common-asset service
  CommonStatus Status;  // 0 on insert stores CommonStatusActive
  int64_t LastActivity = 0;
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_asset_common"; }
  static std::shared_ptr<const query::Schema<UserAssetCommon>> Schema();
};

// A credential with its live assignment row: the row's subject, its unique id
// (column "user_asset_unique_id") and its metadata ("user_asset_metadata").
struct UserAssetCommonData : UserAssetCommon {
  std::string UserID;
  std::string UserType;
  std::string UserAssetUniqueID;
  model::Metadata UserAssetMetadata;

  static std::shared_ptr<const query::Schema<UserAssetCommonData>> Schema();
};

}  // namespace data::model

namespace data::query {
template <>
struct Codec<model::CommonStatus> {
  static Value ToDb(model::CommonStatus v) { return v.Int(); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::CommonStatus& out) {
    auto v = rs.Int64(row, col);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  static lib::Error FromText(std::string_view t, model::CommonStatus& out) {
    int64_t v = 0;
    if (auto err = text::Int64(t, v)) return err;
    out = v;
    return {};
  }
  static lib::Error FromValue(const Value& x, model::CommonStatus& out) {
    int64_t v = 0;
    if (auto err = value::Int64(x, v)) return err;
    out = v;
    return {};
  }
  static bool IsZero(model::CommonStatus v) { return v.Int() == 0; }
};
}  // namespace data::query
