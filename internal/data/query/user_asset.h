// The typed table object of `user_asset`.
#pragma once

#include "internal/data/model/user_asset.h"
#include "internal/data/query/table_object.h"

namespace data::query {

// Builds typed column handles for the table that model::UserAsset names, so queries refer to
// columns through C++ members instead of loose strings.
class userAsset : public TableObject<userAsset, model::UserAsset> {
  friend TableObject;
 public:
  explicit userAsset(lib::pg::Executor* db = nullptr) : TableObject(db) {
    // Runs in the constructor body because the handles are members of this class and do not exist
    // yet while the TableObject base is being built.
    updateTableName(model::UserAsset::TableName());
  }

  Field ALL;
  Uint ID;
  String UniqueID;
  String AssetId;
  String UserID;
  String UserType;
  String Type;
  Generic<model::Metadata> Metadata;
  Time CreatedAt;
  Time UpdatedAt;
  // The query:: prefix is needed: inside the class the bare name DeletedAt means this member.
  Generic<query::DeletedAt> DeletedAt;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    UniqueID = String(t, "unique_id");
    AssetId = String(t, "asset_id");
    UserID = String(t, "user_id");
    UserType = String(t, "user_type");
    Type = String(t, "type");
    Metadata = Generic<model::Metadata>(t, "metadata");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

}  // namespace data::query
