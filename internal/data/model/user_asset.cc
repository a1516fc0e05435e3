/*
 * Ties the columns of user_asset to the members of the assignment row. The schema is built on the
 * first call and shared from then on, so callers get the same immutable object.
 */
#include "internal/data/model/user_asset.h"

namespace data::model {

std::shared_ptr<const query::Schema<UserAsset>> UserAsset::Schema() {
  using namespace query;
  // UserType starts as an empty string in the struct, which is why its column carries the default
  // USER.
  static const auto s = SchemaBuilder<UserAsset>(TableName())
                            .Col("id", &UserAsset::ID, kPrimaryKey | kDbDefault)
                            .Col("unique_id", &UserAsset::UniqueID)
                            .Col("asset_id", &UserAsset::AssetId)
                            .Col("user_id", &UserAsset::UserID)
                            .ColDefault("user_type", &UserAsset::UserType, std::string("USER"))
                            .Col("type", &UserAsset::Type)
                            .Col("metadata", &UserAsset::Metadata)
                            .Col("created_at", &UserAsset::CreatedAt, kDbDefault | kCreatedAt)
                            .Col("updated_at", &UserAsset::UpdatedAt, kDbDefault | kUpdatedAt)
                            .Col("deleted_at", &UserAsset::DeletedAt, kDeletedAt)
                            .Build();
  return s;
}

}  // namespace data::model
