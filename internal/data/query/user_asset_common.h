// The typed table object of `user_asset_common`, and the read of its joined
// view with the live assignment rows.
#pragma once

#include "internal/data/model/user_asset_common.h"
#include "internal/data/query/table_object.h"

namespace data::query {

class userAssetCommon : public TableObject<userAssetCommon, model::UserAssetCommon> {
  friend TableObject;
 public:
  explicit userAssetCommon(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetCommon::TableName());
  }

  Field ALL;
  Uint ID;
  String UniqueID;
  String Type;
  Generic<pkg::valuer::CipherText> Value;
  Generic<pkg::valuer::CipherText> Token;
  Generic<pkg::valuer::CipherTextByte> Metadata;
  Int Status;
  Int LastActivity;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    UniqueID = String(t, "unique_id");
    Type = String(t, "type");
    Value = Generic<pkg::valuer::CipherText>(t, "value");
    Token = Generic<pkg::valuer::CipherText>(t, "token");
    Metadata = Generic<pkg::valuer::CipherTextByte>(t, "metadata");
    Status = Int(t, "status");
    LastActivity = Int(t, "last_activity");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

// Credentials with their live assignment rows (none: empty subject), for reads
// only: the credential columns, the row's user_id and user_type, its unique_id
// as "user_asset_unique_id" and its metadata as "user_asset_metadata". Conditions
// use the handles of both tables; soft-deleted credentials stay out until Unscoped.
Do<model::UserAssetCommonData> UserAssetCommonDataDo(lib::pg::Executor* db);

}  // namespace data::query
