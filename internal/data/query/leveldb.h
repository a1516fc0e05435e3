// The typed table object of `leveldb`. No service uses it: the settings store
// reaches the table through its own row access.
#pragma once

#include "internal/data/model/leveldb.h"
#include "internal/data/query/do.h"

namespace data::query {

class levelDB : public Do<model::LevelDB> {
 public:
  explicit levelDB(lib::pg::Executor* db = nullptr) : Do(model::LevelDB::Schema(), db) {
    updateTableName(model::LevelDB::TableName());
  }

  // The same table object on another table of this shape, or under an alias.
  levelDB Table(const std::string& name) const {
    levelDB t = *this;
    static_cast<Do&>(t) = Do::Table(name);
    t.updateTableName(name);
    return t;
  }
  levelDB As(const std::string& alias) const {
    levelDB t = *this;
    static_cast<Do&>(t) = Do::As(alias);
    t.updateTableName(alias);
    return t;
  }
  levelDB ReplaceDB(lib::pg::Executor* db) const {
    levelDB t = *this;
    static_cast<Do&>(t) = Do::ReplaceDB(db);
    return t;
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
