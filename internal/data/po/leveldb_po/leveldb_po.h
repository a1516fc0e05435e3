// The `leveldb` row as the key-value store reads and writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/data/query/schema.h"

namespace data::po::leveldb_po {

inline constexpr int32_t kStatusLive = 1;
inline constexpr int32_t kStatusDeleted = 2;

struct LevelDBPO {
  int64_t Id = 0;
  std::string Key;
  lib::pg::Bytes Value;
  int32_t Status = 0;
  query::Timestamp CreateTime;
  query::Timestamp UpdateTime;

  static constexpr const char* TableName() { return "leveldb"; }
  // UpdateTime in whole seconds since 1970.
  int64_t GetRevision() const;
  // The row access sets both times itself, so the schema marks none of them.
  static std::shared_ptr<const query::Schema<LevelDBPO>> Schema();
};

}  // namespace data::po::leveldb_po
