// The assignment table `user_asset`: which subject holds which credential.
#pragma once

#include <memory>
#include <string>

#include "internal/data/model/metadata.h"
#include "internal/data/query/schema.h"

namespace data::model {

struct UserAsset {
  uint64_t ID = 0;
  std::string UniqueID;
  std::string AssetId;
  std::string UserID;  // empty: held by nobody
  std::string UserType;  // "USER" (the default) or "VISITOR"
  std::string Type;      // the asset kind
  model::Metadata Metadata;
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_asset"; }
  static std::shared_ptr<const query::Schema<UserAsset>> Schema();
};

}  // namespace data::model
