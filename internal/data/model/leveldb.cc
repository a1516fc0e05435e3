/*
 * Ties the rows of the leveldb table to their struct and turns a row's update time into a revision
 * number. Schema builds the column mapping on its first call and hands the same shared object to
 * later callers.
 */
#include "internal/data/model/leveldb.h"

namespace data::model {

int64_t LevelDB::GetRevision() const {
  // The cast drops the fraction of a second, so two updates within one second share a revision.
  return std::chrono::duration_cast<std::chrono::seconds>(UpdateTime.time_since_epoch()).count();
}

std::shared_ptr<const query::Schema<LevelDB>> LevelDB::Schema() {
  using namespace query;
  static const auto s = SchemaBuilder<LevelDB>(TableName())
                            .Col("id", &LevelDB::Id, kPrimaryKey | kDbDefault)
                            .Col("key", &LevelDB::Key)
                            .Col("value", &LevelDB::Value)
                            .ColDefault("status", &LevelDB::Status, int32_t{1})
                            .Col("create_time", &LevelDB::CreateTime, kCreatedAt)
                            .Col("update_time", &LevelDB::UpdateTime, kUpdatedAt)
                            .Build();
  return s;
}

}  // namespace data::model
