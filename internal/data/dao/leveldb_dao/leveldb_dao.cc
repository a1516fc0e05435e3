/*
 * Builds the statements for the soft-deleting leveldb table. Reads and deletions start from a
 * query limited to live rows, to which a key, a prefix or the caller's filter is added; deletions
 * then end in one shared step that changes the status. Insert, Update and Reset start from the
 * bare table instead, and Upsert is written as SQL because it depends on a conflict clause.
 */
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"

namespace data::dao::leveldb_dao {

using po::leveldb_po::kStatusDeleted;
using po::leveldb_po::kStatusLive;

Query All(Query q) { return q; }

namespace {

// Has to stay above the columns: they are built from it, and statics of one file are initialised
// in the order of their definition.
const std::string kTable = LevelDBPO::TableName();
const query::String kKey(kTable, "key");
const query::Int32 kStatus(kTable, "status");
const query::Int kId(kTable, "id");
const query::Time kUpdateTime(kTable, "update_time");

// PostgreSQL timestamps hold microseconds, so finer digits are cut off here and a stored time
// reads back equal. The clock can be replaced through query::SetClock.
query::Timestamp Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(query::Clock()->Now()); }

class levelDBDao final : public LevelDBDao {
 public:
  explicit levelDBDao(std::shared_ptr<lib::pg::Executor> db) : db_(std::move(db)) {}

  lib::Result<int64_t> CountPrefix(const lib::Context& ctx, const std::string& prefix) override {
    return Prefix(ctx, prefix).Count();
  }

  lib::Error Delete(const lib::Context& ctx, const Filter& filter) override {
    // The filter receives the live query and should build on it; a filter returning some other
    // query would lose the status condition.
    return MarkDeleted(filter(Live(ctx)));
  }

  lib::Error DeleteByKey(const lib::Context& ctx, const std::string& key) override {
    return MarkDeleted(Live(ctx).Where(kKey.Eq(key)));
  }

  lib::Error DeletePrefix(const lib::Context& ctx, const std::string& prefix) override {
    return MarkDeleted(Prefix(ctx, prefix));
  }

  lib::Result<bool> ExistByKey(const lib::Context& ctx, const std::string& key) override {
    // A count without grouping gives one row even when nothing matches, so reading the first cell
    // needs no row check.
    auto rs = Live(ctx).Where(kKey.Eq(key)).Select({query::Raw("count(*) > 0")}).Rows();
    if (!rs) return lib::Fail(rs.error());
    return rs->Bool(0, 0);
  }

  lib::Result<std::optional<LevelDBPO>> GetByKey(const lib::Context& ctx, const std::string& key) override {
    auto row = Live(ctx).Where(kKey.Eq(key)).Take();
    if (!row) {
      // Only "no such row" turns into an empty optional; other errors pass through, so callers can
      // tell a missing key from a failed query.
      if (lib::Is(row.error(), query::ErrRecordNotFound())) return std::optional<LevelDBPO>();
      return lib::Fail(row.error());
    }
    return std::optional<LevelDBPO>(std::move(*row));
  }

  lib::Result<int64_t> GetRevision(const lib::Context& ctx, const Filter& filter) override {
    auto rs = filter(Live(ctx)).Select({query::Raw("max(" + kUpdateTime.Qualified() + ") AS update_time")}).Rows();
    if (!rs) return lib::Fail(rs.error());
    // max over no rows still gives one row, holding NULL; that is the usual way to reach 0.
    if (rs->Rows() == 0 || rs->IsNull(0, 0)) return int64_t{0};
    auto t = rs->Time(0, 0);
    if (!t) return lib::Fail(t.error());
    // A temporary row is filled just to use its own conversion from time to revision.
    LevelDBPO row;
    row.UpdateTime = *t;
    return row.GetRevision();
  }

  lib::Error Insert(const lib::Context& ctx, LevelDBPO& row) override {
    // The caller's row is changed too: its status and both times are overwritten.
    row.Status = kStatusLive;
    row.CreateTime = row.UpdateTime = Now();
    return Table(ctx).Create(row);
  }

  lib::Result<std::vector<LevelDBPO>> List(const lib::Context& ctx, const Filter& filter) override {
    return filter(Live(ctx)).Find();
  }

  lib::Result<std::vector<LevelDBPO>> ListAll(const lib::Context& ctx) override { return List(ctx, All); }

  lib::Result<std::vector<LevelDBPO>> ListPrefix(const lib::Context& ctx, const std::string& prefix) override {
    return Prefix(ctx, prefix).Order(kId.Asc()).Find();
  }

  lib::Error Reset(const lib::Context& ctx) override { return lib::ErrorOf(Table(ctx).Delete()); }

  lib::Error Update(const lib::Context& ctx, const std::string& key, const LevelDBPO& row,
                    const std::vector<std::string>& columns) override {
    const auto& schema = *LevelDBPO::Schema();
    std::vector<query::Assign> sets;
    for (const auto& c : columns) {
      int i = schema.info.Find(c);
      // An unknown name returns before the update is sent, so a list with one bad column writes
      // nothing.
      if (i < 0) return lib::NewError("leveldb: no column " + c);
      sets.push_back(query::Field(kTable, c).ValueOf(schema.get[i](row)));
    }
    return lib::ErrorOf(Table(ctx).Where(kKey.Eq(key)).UpdateColumnSimple(std::move(sets)));
  }

  lib::Error Upsert(const lib::Context& ctx, const std::string& key, const lib::pg::Bytes& value) override {
    // The conflict target names the partial unique index on the live keys.
    static const std::string sql = "INSERT INTO " + lib::pg::QuoteIdent(kTable) +
                                   " (key, value, status, create_time, update_time) VALUES ($1, $2, 1, $3, $3)"
                                   " ON CONFLICT (key) WHERE status = 1 DO UPDATE SET value = EXCLUDED.value";
    // $3 serves both times of a new row. On a conflict only the value is set, so rewriting a key
    // does not move the result of GetRevision.
    auto rs = db_->Exec(ctx, sql, {key, value, Now()});
    return lib::ErrorOf(rs);
  }

 private:
  // Has no status condition. The query holds a plain pointer to the handle, so it must not outlive
  // the dao.
  Query Table(const lib::Context& ctx) const { return Query(LevelDBPO::Schema(), db_.get()).WithContext(ctx); }
  Query Live(const lib::Context& ctx) const { return Table(ctx).Where(kStatus.Eq(kStatusLive)); }
  Query Prefix(const lib::Context& ctx, const std::string& prefix) const {
    // The prefix is escaped before the wildcard is added: "a_" finds "a_b1" but not "axb2".
    return Live(ctx).Where(kKey.Like(query::EscapeLike(prefix) + "%"));
  }
  // Matching no row is no error, so deleting a missing or already deleted key succeeds.
  static lib::Error MarkDeleted(const Query& q) {
    return lib::ErrorOf(q.UpdateColumn(kStatus, int64_t{kStatusDeleted}));
  }

  std::shared_ptr<lib::pg::Executor> db_;
};

}  // namespace

LevelDBDaoPtr NewLevelDBDao(std::shared_ptr<lib::pg::Executor> db) {
  return std::make_shared<levelDBDao>(std::move(db));
}

}  // namespace data::dao::leveldb_dao
