// The typed table object of `user_asset_fingerprint`.
#pragma once

#include "internal/data/model/user_asset_fingerprint.h"
#include "internal/data/query/table_object.h"

namespace data::query {

// Holds typed column handles for the table that model::UserAssetFingerprint names, all set from
// that one name during construction.
class userAssetFingerprint : public TableObject<userAssetFingerprint, model::UserAssetFingerprint> {
  friend TableObject;
 public:
  // A null db still yields a full set of handles, since they are built from the table name alone.
  explicit userAssetFingerprint(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetFingerprint::TableName());
  }

  Field ALL;
  Uint ID;
  String UniqueId;
  Generic<pkg::valuer::CipherText> Data;
  // An Int beside the CipherText Data column, so it can be compared as a number.
  Int FpId;
  Int LastActivity;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    UniqueId = String(t, "unique_id");
    Data = Generic<pkg::valuer::CipherText>(t, "data");
    FpId = Int(t, "fp_id");
    LastActivity = Int(t, "last_activity");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

}  // namespace data::query
