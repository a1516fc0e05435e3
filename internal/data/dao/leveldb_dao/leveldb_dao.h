// Row access to the key-value table `leveldb`, and the key-value store over it.
// Deletion is soft: a removed entry keeps its row with status 2, and a later
// write of the key makes a new live row. A partial unique index keeps one live
// row per key.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/po/leveldb_po/leveldb_po.h"
#include "internal/data/query/do.h"
#include "lib/context.h"
#include "lib/ldb/ldb.h"
#include "lib/pg/db.h"

namespace data::dao::leveldb_dao {

using po::leveldb_po::LevelDBPO;
using Query = query::Do<LevelDBPO>;

// Adds conditions to a query over the live rows.
using Filter = std::function<Query(Query)>;
// Adds none.
Query All(Query q);

// Every operation but Update, Insert and Reset sees the live rows only.
class LevelDBDao {
 public:
  virtual ~LevelDBDao() = default;
  // Live rows whose key begins with prefix ("%" and "_" in it match themselves).
  virtual lib::Result<int64_t> CountPrefix(const lib::Context& ctx, const std::string& prefix) = 0;
  // Marks the rows the filter keeps as deleted.
  virtual lib::Error Delete(const lib::Context& ctx, const Filter& filter) = 0;
  virtual lib::Error DeleteByKey(const lib::Context& ctx, const std::string& key) = 0;
  virtual lib::Error DeletePrefix(const lib::Context& ctx, const std::string& prefix) = 0;
  virtual lib::Result<bool> ExistByKey(const lib::Context& ctx, const std::string& key) = 0;
  // The live row of the key, or nothing.
  virtual lib::Result<std::optional<LevelDBPO>> GetByKey(const lib::Context& ctx, const std::string& key) = 0;
  // The largest update_time of the rows the filter keeps, in seconds since 1970 (0 for none).
  virtual lib::Result<int64_t> GetRevision(const lib::Context& ctx, const Filter& filter) = 0;
  // Inserts the row as live, both times now.
  virtual lib::Error Insert(const lib::Context& ctx, LevelDBPO& row) = 0;
  virtual lib::Result<std::vector<LevelDBPO>> List(const lib::Context& ctx, const Filter& filter) = 0;
  virtual lib::Result<std::vector<LevelDBPO>> ListAll(const lib::Context& ctx) = 0;
  // Live rows whose key begins with prefix, in insertion order.
  virtual lib::Result<std::vector<LevelDBPO>> ListPrefix(const lib::Context& ctx, const std::string& prefix) = 0;
  // A delete without any condition, which the query layer refuses.
  virtual lib::Error Reset(const lib::Context& ctx) = 0;
  // Writes the named columns of row into every row of the key, whatever its status.
  virtual lib::Error Update(const lib::Context& ctx, const std::string& key, const LevelDBPO& row,
                            const std::vector<std::string>& columns) = 0;
  // In one statement: changes the value of the key's live row (its times stay),
  // or inserts a live row when there is none, so two first writes of a key at
  // the same moment still leave one live row.
  virtual lib::Error Upsert(const lib::Context& ctx, const std::string& key, const lib::pg::Bytes& value) = 0;
};
using LevelDBDaoPtr = std::shared_ptr<LevelDBDao>;

// Row access over the handle (kept alive by the dao).
LevelDBDaoPtr NewLevelDBDao(std::shared_ptr<lib::pg::Executor> db);

// The key-value store over the row access; hook may be null.
lib::ldb::LevelDBPtr NewPostgresqlLevelDB(LevelDBDaoPtr dao, lib::ldb::HookPtr hook);

}  // namespace data::dao::leveldb_dao
