// The typed table object of `user_asset`.
#pragma once

#include "internal/data/model/user_asset.h"
#include "internal/data/query/do.h"

namespace data::query {

class userAsset : public Do<model::UserAsset> {
 public:
  explicit userAsset(lib::pg::Executor* db = nullptr)
      : Do(model::UserAsset::Schema(), db) {
    updateTableName(model::UserAsset::TableName());
  }

  // The same table object on another table of this shape, or under an alias.
  userAsset Table(const std::string& name) const {
    userAsset t = *this;
    static_cast<Do&>(t) = Do::Table(name);
    t.updateTableName(name);
    return t;
  }
  userAsset As(const std::string& alias) const {
    userAsset t = *this;
    static_cast<Do&>(t) = Do::As(alias);
    t.updateTableName(alias);
    return t;
  }
  userAsset ReplaceDB(lib::pg::Executor* db) const {
    userAsset t = *this;
    static_cast<Do&>(t) = Do::ReplaceDB(db);
    return t;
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
