// The kind configuration table `user_asset_config`: one live row per asset
// kind with the kind's salt and its metadata (the application key).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"

namespace data::model {

// The plain metadata of a kind, kept as JSON.
struct ConfigMetadata {
  std::string AppKey;  // "app_key"

  bool operator==(const ConfigMetadata&) const = default;
};

struct UserAssetConfig {
  uint64_t ID = 0;
  std::string UniqueID;
  std::string Type;  // the asset kind the row configures
  pkg::valuer::CipherText Salt;
  pkg::valuer::CipherTextByte Metadata;  // the JSON of a ConfigMetadata
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_asset_config"; }
  static std::shared_ptr<const query::Schema<UserAssetConfig>> Schema();

  // The plain metadata decoded; nothing when it does not decode (no metadata included).
  std::optional<ConfigMetadata> GetConfigMetadata() const;
};

}  // namespace data::model
