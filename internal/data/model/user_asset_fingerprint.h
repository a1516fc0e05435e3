// The fingerprint table `user_asset_fingerprint`: the template a reader made
// and the fingerprint id the devices know it by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"

namespace data::model {

struct UserAssetFingerprint {
  uint64_t ID = 0;
  std::string UniqueId;          // the fingerprint's asset id; unique among live rows
  pkg::valuer::CipherText Data;  // the template as the device back end delivered it
  int64_t FpId = 0;              // from the fingerprint id pool, 0 to 65535
  int64_t LastActivity = 0;
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_asset_fingerprint"; }
  static std::shared_ptr<const query::Schema<UserAssetFingerprint>> Schema();
};

}  // namespace data::model
