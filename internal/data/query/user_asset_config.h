// The typed table object of `user_asset_config`.
#pragma once

#include "internal/data/model/user_asset_config.h"
#include "internal/data/query/table_object.h"

namespace data::query {

class userAssetConfig : public TableObject<userAssetConfig, model::UserAssetConfig> {
  friend TableObject;
 public:
  explicit userAssetConfig(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetConfig::TableName());
  }

  Field ALL;
  Uint ID;
  String UniqueID;
  String Type;
  Generic<pkg::valuer::CipherText> Salt;
  Generic<pkg::valuer::CipherTextByte> Metadata;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    UniqueID = String(t, "unique_id");
    Type = String(t, "type");
    Salt = Generic<pkg::valuer::CipherText>(t, "salt");
    Metadata = Generic<pkg::valuer::CipherTextByte>(t, "metadata");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

// The conflict handling that keeps one live row per kind (the partial unique
// index on live rows): t.Clauses(OneLiveConfigPerType(t)).Create(row) sets the
// kind's live row's salt and metadata (and update time) from row instead of
// adding a second row; the live row keeps its id and unique id, which come back
// into row. Other columns to set may be named instead.
inline OnConflict OneLiveConfigPerType(const userAssetConfig& t, std::vector<Field> do_updates = {}) {
  if (do_updates.empty()) do_updates = {t.Salt, t.Metadata};
  OnConflict c{{t.Type.ColumnName()}, t.DeletedAt.IsNull(), {}};
  for (const auto& f : do_updates) c.do_updates.push_back(f.ColumnName());
  return c;
}

}  // namespace data::query
