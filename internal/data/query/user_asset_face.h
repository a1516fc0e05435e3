// The typed table object of `user_asset_face`.
#pragma once

#include "internal/data/model/user_asset_face.h"
#include "internal/data/query/table_object.h"

namespace data::query {

// Gives queries typed column handles for the table that model::UserAssetFace names, with the
// feature, resource path and token columns carried as CipherText values.
class userAssetFace : public TableObject<userAssetFace, model::UserAssetFace> {
  // Lets the base class call the private updateTableName.
  friend TableObject;
 public:
  explicit userAssetFace(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetFace::TableName());
  }

  Field ALL;
  Uint ID;
  String UniqueID;
  Generic<pkg::valuer::CipherText> Feature;
  Generic<pkg::valuer::CipherText> ResourcePath;
  Generic<pkg::valuer::CipherText> Token;
  // A plain String, unlike Token beside it, so conditions on it take ordinary text.
  String TokenHash;
  Int LastActivity;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  // Rebuilds each handle from t, so they move to another table name together; one left out would
  // keep its earlier table.
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    UniqueID = String(t, "unique_id");
    Feature = Generic<pkg::valuer::CipherText>(t, "feature");
    ResourcePath = Generic<pkg::valuer::CipherText>(t, "resource_path");
    Token = Generic<pkg::valuer::CipherText>(t, "token");
    TokenHash = String(t, "token_hash");
    LastActivity = Int(t, "last_activity");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

}  // namespace data::query
