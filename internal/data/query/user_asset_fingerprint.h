// The typed table object of `user_asset_fingerprint`.
#pragma once

#include "internal/data/model/user_asset_fingerprint.h"
#include "internal/data/query/do.h"

namespace data::query {

class userAssetFingerprint : public Do<model::UserAssetFingerprint> {
 public:
  explicit userAssetFingerprint(lib::pg::Executor* db = nullptr) : Do(model::UserAssetFingerprint::Schema(), db) {
    updateTableName(model::UserAssetFingerprint::TableName());
  }

  // The same table object on another table of this shape, or under an alias.
  userAssetFingerprint Table(const std::string& name) const {
    userAssetFingerprint t = *this;
    static_cast<Do&>(t) = Do::Table(name);
    t.updateTableName(name);
    return t;
  }
  userAssetFingerprint As(const std::string& alias) const {
    userAssetFingerprint t = *this;
    static_cast<Do&>(t) = Do::As(alias);
    t.updateTableName(alias);
    return t;
  }
  userAssetFingerprint ReplaceDB(lib::pg::Executor* db) const {
    userAssetFingerprint t = *this;
    static_cast<Do&>(t) = Do::ReplaceDB(db);
    return t;
  }

  Field ALL;
  Uint ID;
  String UniqueId;
  Generic<pkg::valuer::CipherText> Data;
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
