/*
 * Maps each field of the `leveldb` record to its column and derives the row's revision from its
 * update time; the mapping is built on first use and then shared by all callers.
 */
#include "internal/data/po/leveldb_po/leveldb_po.h"

namespace data::po::leveldb_po {

int64_t LevelDBPO::GetRevision() const {
  // The cast drops the fraction, so two updates within one second share a revision: 12.2 s and
  // 12.9 s both give 12.
  return std::chrono::duration_cast<std::chrono::seconds>(UpdateTime.time_since_epoch()).count();
}

std::shared_ptr<const query::Schema<LevelDBPO>> LevelDBPO::Schema() {
  using namespace query;
  static const auto s = SchemaBuilder<LevelDBPO>(TableName())
                            .Col("id", &LevelDBPO::Id, kPrimaryKey | kDbDefault)
                            .Col("key", &LevelDBPO::Key)
                            .Col("value", &LevelDBPO::Value)
                            .Col("status", &LevelDBPO::Status)
                            .Col("create_time", &LevelDBPO::CreateTime)
                            .Col("update_time", &LevelDBPO::UpdateTime)
                            .Build();
  return s;
}

}  // namespace data::po::leveldb_po
