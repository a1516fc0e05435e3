// The key-value table `leveldb` as the typed query layer sees it. The settings
// store reaches the table through its own row access (data::dao::leveldb_dao).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/data/query/schema.h"

namespace data::model {

struct LevelDB {
  int64_t Id = 0;
  std::string Key;
  lib::pg::Bytes Value;
  int32_t Status = 0;  // 1 live, 2 deleted; 1 when left zero on insert
  query::Timestamp CreateTime;
  query::Timestamp UpdateTime;

  static constexpr const char* TableName() { return "leveldb"; }
  // UpdateTime in whole seconds since 1970.
  int64_t GetRevision() const;
  static std::shared_ptr<const query::Schema<LevelDB>> Schema();
};

}  // namespace data::model
