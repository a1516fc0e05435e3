// The typed table object of `leveldb`. No service uses it: the settings store
// reaches the table through its own row access.
#pragma once

#include "internal/data/model/leveldb.h"
#include "internal/data/query/table_object.h"

namespace data::query {

class levelDB : public TableObject<levelDB, model::LevelDB> {
  friend TableObject;
 public:
  explicit levelDB(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::LevelDB::TableName());
  }

  Field ALL;
  Int Id;
  String Key;
  Bytes Value;
  Int32 Status;
  Time CreateTime;
  Time UpdateTime;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    Id = Int(t, "id");
    Key = String(t, "key");
    Value = Bytes(t, "value");
    Status = Int32(t, "status");
    CreateTime = Time(t, "create_time");
    UpdateTime = Time(t, "update_time");
  }
};

}  // namespace data::query
