// The typed table object of `user_asset_record`.
#pragma once

#include "internal/data/model/user_asset_record.h"
#include "internal/data/query/table_object.h"

namespace data::query {

// Offers typed column handles for the table that model::UserAssetRecord names, covering an asset,
// a user, an actor, an action and a pair of statuses.
class userAssetRecord : public TableObject<userAssetRecord, model::UserAssetRecord> {
  friend TableObject;
 public:
  explicit userAssetRecord(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetRecord::TableName());
  }

  Field ALL;
  Int ID;
  String Type;
  String AssetID;
  String UserID;
  Int ToStatus;
  Int FromStatus;
  String Action;
  String ActorID;
  // The one encrypted value type in this table; the other handles are plain strings, numbers and
  // times, apart from DeletedAt.
  Generic<pkg::valuer::CipherTextByte> AdditionalAttributes;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Int(t, "id");
    Type = String(t, "type");
    AssetID = String(t, "asset_id");
    UserID = String(t, "user_id");
    // Both status handles are Int, so exchanging the column names of this line and the next would
    // still compile and silently reverse conditions on them.
    ToStatus = Int(t, "to_status");
    FromStatus = Int(t, "from_status");
    Action = String(t, "action");
    ActorID = String(t, "actor_id");
    AdditionalAttributes = Generic<pkg::valuer::CipherTextByte>(t, "additional_attributes");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

}  // namespace data::query
