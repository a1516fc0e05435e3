// The chainable query of a table: every building operation gives a new query
// and leaves the receiver unchanged; reading and writing operations run one
// statement (or a few) on the handle or transaction the query is bound to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/query/schema.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/pg/db.h"

namespace data::query {

// "record not found": First, Take and Last with no matching row.
const lib::Error& ErrRecordNotFound();
// "WHERE conditions required": an update or delete without any condition.
const lib::Error& ErrMissingWhereClause();

// The clock for the times the query layer sets itself (updated_at, deleted_at,
// creation times without a database default). UTC.
lib::ClockPtr Clock();
void SetClock(lib::ClockPtr clock);

// The conflict handling of an insert: on a conflict of the unique index over
// columns (a partial index names its predicate in where), the existing row is
// updated from the proposed one. Column names come from the record schemas.
struct OnConflict {
  std::vector<std::string> columns;
  Expr where;  // empty sql: a plain unique index
  // The columns set from the proposed row; empty: every inserted column but the
  // primary key, the creation time and the conflict columns.
  std::vector<std::string> do_updates;
};

// What a query has been built up to, apart from its record type.
struct QueryState {
  lib::pg::ExecutorRef db;  // see Executor: a transaction's must not outlive it
  lib::Context ctx;
  std::string table;  // the table (or the name given by Table)
  std::string alias;
  std::vector<Expr> conds;  // joined by AND
  std::vector<std::string> joins;
  lib::pg::Args join_args;
  std::vector<std::string> orders;
  std::vector<Expr> selects;
  std::vector<std::string> omits;
  std::vector<std::string> groups;
  std::vector<Expr> havings;
  std::vector<std::string> clauses;  // e.g. "FOR UPDATE"
  std::optional<OnConflict> on_conflict;  // for Create
  lib::Error error;  // of building the query (a join condition); refuses every statement
  int64_t limit = -1;
  int64_t offset = -1;
  bool unscoped = false;
  bool distinct = false;
  bool debug = false;
};

// Statement building, shared by every table.
namespace build {
std::string From(const TableInfo& t, const QueryState& q);
// The WHERE text with its arguments (scope included), or "" when there is none.
Expr Where(const TableInfo& t, const QueryState& q);
Expr Select(const TableInfo& t, const QueryState& q, bool count = false);
lib::Result<lib::pg::ResultSet> Run(const QueryState& q, const Expr& e);
}  // namespace build

template <class R>
class Do {
 public:
  using Record = R;

  Do(std::shared_ptr<const Schema<R>> schema, lib::pg::Executor* db)
      : schema_(std::move(schema)) {
    q_.db = db;
    q_.table = schema_->info.name;
  }

  // Building (each gives a new query).
  Do WithContext(const lib::Context& ctx) const { return Change([&](QueryState& q) { q.ctx = ctx; }); }
  Do Debug() const { return Change([](QueryState& q) { q.debug = true; }); }
  Do Where(Expr e) const { return Change([&](QueryState& q) { q.conds.push_back(std::move(e)); }); }
  template <class... E>
  Do Where(Expr e, E... more) const {
    return Where(std::move(e)).Where(std::move(more)...);
  }
  // (all conditions so far) OR e.
  Do Or(Expr e) const {
    return Change([&](QueryState& q) {
      Expr prev = And(std::move(q.conds));
      q.conds.clear();
      q.conds.push_back(query::Or({std::move(prev), std::move(e)}));
    });
  }
  Do Not(Expr e) const { return Where(query::Not(std::move(e))); }
  Do Order(OrderExpr o) const { return Change([&](QueryState& q) { q.orders.push_back(std::move(o.sql)); }); }
  Do Limit(int64_t n) const { return Change([&](QueryState& q) { q.limit = n; }); }
  Do Offset(int64_t n) const { return Change([&](QueryState& q) { q.offset = n; }); }
  Do Unscoped() const { return Change([](QueryState& q) { q.unscoped = true; }); }
  Do Distinct() const { return Change([](QueryState& q) { q.distinct = true; }); }
  Do Select(std::vector<Expr> cols) const { return Change([&](QueryState& q) { q.selects = std::move(cols); }); }
  Do Omit(std::vector<Field> cols) const {
    return Change([&](QueryState& q) {
      for (auto& c : cols) q.omits.push_back(c.ColumnName());
    });
  }
  Do Group(const Field& f) const { return Change([&](QueryState& q) { q.groups.push_back(f.Qualified()); }); }
  Do Having(Expr e) const { return Change([&](QueryState& q) { q.havings.push_back(std::move(e)); }); }
  Do Join(const std::string& table, Expr on) const { return AddJoin("JOIN", table, std::move(on)); }
  Do LeftJoin(const std::string& table, Expr on) const { return AddJoin("LEFT JOIN", table, std::move(on)); }
  Do RightJoin(const std::string& table, Expr on) const { return AddJoin("RIGHT JOIN", table, std::move(on)); }
  // Row locking: "FOR UPDATE" and the like.
  Do Clauses(std::string clause) const { return Change([&](QueryState& q) { q.clauses.push_back(std::move(clause)); }); }
  // Conflict handling for Create: an upsert on another unique index than the primary key.
  Do Clauses(OnConflict c) const { return Change([&](QueryState& q) { q.on_conflict = std::move(c); }); }
  Do Scopes(const std::vector<std::function<Do(Do)>>& fns) const {
    Do d = *this;
    for (const auto& f : fns) d = f(d);
    return d;
  }
  Do Table(const std::string& name) const { return Change([&](QueryState& q) { q.table = name; }); }
  Do As(const std::string& alias) const { return Change([&](QueryState& q) { q.alias = alias; }); }
  // The same query on another handle or transaction.
  Do ReplaceDB(lib::pg::Executor* db) const { return Change([&](QueryState& q) { q.db = db; }); }
  Do ReadDB() const { return *this; }
  Do WriteDB() const { return *this; }

  const std::string& TableName() const { return q_.table; }
  lib::pg::Executor* UnderlyingDB() const { return q_.db.get(); }
  const QueryState& State() const { return q_; }
  const Schema<R>& GetSchema() const { return *schema_; }

  // Reading.
  lib::Result<std::vector<R>> Find() const { return Scan(build::Select(Info(), q_)); }
  lib::Result<R> First() const { return One(Order(PkOrder(false)).Limit(1)); }
  lib::Result<R> Last() const { return One(Change([&](QueryState& q) { q.orders = {PkOrder(true).sql}; }).Limit(1)); }
  lib::Result<R> Take() const { return One(Limit(1)); }
  lib::Result<int64_t> Count() const {
    auto r = build::Run(q_, build::Select(Info(), q_, /*count=*/true));
    if (!r) return lib::Fail(r.error());
    return r->Int64(0, 0);
  }
  // The rows of the query as the server gives them (for Select of expressions).
  lib::Result<lib::pg::ResultSet> Rows() const { return build::Run(q_, build::Select(Info(), q_)); }
  // Records from rows whose columns are named like the schema's (others are skipped).
  lib::Result<std::vector<R>> Decode(const lib::pg::ResultSet& rs) const {
    const auto& info = Info();
    std::vector<int> index(rs.Columns(), -1);
    for (int c = 0; c < rs.Columns(); ++c) index[c] = info.Find(rs.ColumnName(c));
    std::vector<R> out(rs.Rows());
    for (int r = 0; r < rs.Rows(); ++r)
      for (int c = 0; c < rs.Columns(); ++c)
        if (index[c] >= 0)
          if (auto err = schema_->set[index[c]](out[r], rs, r, c))
            return lib::Fail(lib::Wrapf(err, "read %s.%s", info.name, info.columns[index[c]].name));
    return out;
  }
  // The values of one column.
  template <class T>
  lib::Result<std::vector<T>> Pluck(const TypedField<T>& f) const {
    auto r = Select({Expr{f.Qualified(), {}}}).Rows();
    if (!r) return lib::Fail(r.error());
    std::vector<T> out;
    for (int i = 0; i < r->Rows(); ++i) {
      T v{};
      if (!r->IsNull(i, 0))
        if (auto err = Codec<T>::FromDb(*r, i, 0, v)) return lib::Fail(err);
      out.push_back(std::move(v));
    }
    return out;
  }

  struct Page {
    std::vector<R> rows;
    int64_t total = 0;
  };
  // The page, and the total of matching rows (counted only when the page does
  // not tell it).
  lib::Result<Page> FindByPage(int64_t offset, int64_t limit) const {
    auto rows = Offset(offset).Limit(limit).Find();
    if (!rows) return lib::Fail(rows.error());
    Page p;
    p.rows = std::move(*rows);
    int64_t n = static_cast<int64_t>(p.rows.size());
    if (limit > 0 && n >= 1 && n < limit) {
      p.total = (offset > 0 ? offset : 0) + n;
      return p;
    }
    auto total = Offset(-1).Limit(-1).Count();
    if (!total) return lib::Fail(total.error());
    p.total = *total;
    return p;
  }
  // Reads the matching rows in batches in primary-key order and calls fn with
  // each non-empty batch and its number (from 1); stops after a short batch or
  // at the first error.
  lib::Error FindInBatches(int64_t size, const std::function<lib::Error(std::vector<R>&, int)>& fn) const {
    const auto& info = Info();
    std::optional<Value> last;
    for (int batch = 1;; ++batch) {
      Do d = Order(PkOrder(false)).Limit(size);
      if (last) d = d.Where(PkField().GtValue(*last));
      auto rows = d.Find();
      if (!rows) return rows.error();
      if (rows->empty()) return {};
      if (auto err = fn(*rows, batch)) return err;
      if (static_cast<int64_t>(rows->size()) < size) return {};
      last = schema_->get[info.pk](rows->back());
    }
  }

  // Writing.
  // Inserts the records; database defaults are read back into them.
  lib::Error Create(std::vector<R>& records) const { return CreateImpl(records, false); }
  lib::Error Create(R& record) const {
    std::vector<R> v{record};
    if (auto err = Create(v)) return err;
    record = std::move(v[0]);
    return {};
  }
  lib::Error CreateInBatches(std::vector<R>& records, size_t size) const {
    for (size_t i = 0; i < records.size(); i += size) {
      std::vector<R> part(records.begin() + i, records.begin() + std::min(records.size(), i + size));
      if (auto err = Create(part)) return err;
      std::move(part.begin(), part.end(), records.begin() + i);
    }
    return {};
  }
  // Insert, or on a primary-key conflict update the other columns.
  lib::Error Save(std::vector<R>& records) const { return CreateImpl(records, true); }
  lib::Error Save(R& record) const {
    std::vector<R> v{record};
    if (auto err = Save(v)) return err;
    record = std::move(v[0]);
    return {};
  }

  // Updates of the matching rows; the number of rows changed.
  lib::Result<int64_t> Update(const Field& f, Value v) const { return UpdateSimple({f.ValueOf(std::move(v))}); }
  lib::Result<int64_t> UpdateSimple(std::vector<Assign> sets) const { return UpdateImpl(std::move(sets), true); }
  lib::Result<int64_t> UpdateColumn(const Field& f, Value v) const {
    return UpdateImpl({f.ValueOf(std::move(v))}, false);
  }
  lib::Result<int64_t> UpdateColumnSimple(std::vector<Assign> sets) const { return UpdateImpl(std::move(sets), false); }
  // The non-zero fields of the record.
  lib::Result<int64_t> Updates(const R& record) const { return UpdatesImpl(record, true); }
  lib::Result<int64_t> UpdateColumns(const R& record) const { return UpdatesImpl(record, false); }

  // Deletes the matching rows (soft where the table has deleted_at, until Unscoped).
  lib::Result<int64_t> Delete() const { return DeleteImpl(); }
  // Deletes these records by primary key.
  lib::Result<int64_t> Delete(const std::vector<R>& records) const {
    if (records.empty()) return DeleteImpl();
    std::vector<Value> keys;
    for (const auto& r : records) keys.push_back(schema_->get[Info().pk](r));
    return Where(PkField().InValues(std::move(keys))).DeleteImpl();
  }

  // The column handle of the named column (for orderings), or nothing.
  std::optional<Field> GetFieldByName(const std::string& column) const {
    int i = Info().Find(column);
    if (i < 0) return std::nullopt;
    return Field(q_.alias.empty() ? q_.table : q_.alias, column);
  }

 private:
  const TableInfo& Info() const { return schema_->info; }
  std::string Qual() const { return q_.alias.empty() ? q_.table : q_.alias; }
  Field PkField() const { return Field(Qual(), Info().columns[Info().pk].name); }
  OrderExpr PkOrder(bool desc) const { return desc ? PkField().Desc() : PkField().Asc(); }

  template <class F>
  Do Change(F&& f) const {
    Do d = *this;
    f(d.q_);
    return d;
  }
  Do AddJoin(const char* kind, const std::string& table, Expr on) const {
    return Change([&](QueryState& q) {
      q.joins.push_back(std::string(kind) + " " + lib::pg::QuoteIdent(table) + " ON " + on.sql);
      for (auto& a : on.args) q.join_args.push_back(std::move(a));
      if (!q.error && on.error) q.error = std::move(on.error);
    });
  }

  lib::Result<std::vector<R>> Scan(const Expr& e) const {
    auto rs = build::Run(q_, e);
    if (!rs) return lib::Fail(rs.error());
    return Decode(*rs);
  }
  lib::Result<R> One(const Do& d) const {
    auto rows = d.Find();
    if (!rows) return lib::Fail(rows.error());
    if (rows->empty()) return lib::Fail(ErrRecordNotFound());
    return std::move(rows->front());
  }

  std::vector<Assign> NonZero(const R& record) const {
    std::vector<Assign> sets;
    const auto& info = Info();
    for (size_t i = 0; i < info.columns.size(); ++i) {
      if (static_cast<int>(i) == info.pk || schema_->is_zero[i](record)) continue;
      sets.push_back(Assign{info.columns[i].name, Expr{"$?", {schema_->get[i](record)}}});
    }
    return sets;
  }

  lib::Result<int64_t> UpdatesImpl(const R& record, bool touch) const {
    std::vector<Assign> sets;
    try {
      sets = NonZero(record);
    } catch (const ValueError& e) {
      return lib::Fail(e.error());
    }
    return UpdateImpl(std::move(sets), touch);
  }

  lib::Error CreateImpl(std::vector<R>& records, bool upsert) const;
  lib::Error CreateRows(std::vector<R>& records, bool upsert) const;
  lib::Result<int64_t> UpdateImpl(std::vector<Assign> sets, bool touch) const;
  lib::Result<int64_t> DeleteImpl() const;

  std::shared_ptr<const Schema<R>> schema_;
  QueryState q_;
};

namespace build {
// One INSERT for rows of equal column sets: the columns, one value list per row.
struct InsertPlan {
  std::vector<int> columns;
  std::vector<lib::pg::Args> rows;
  std::vector<int> returning;  // columns read back
};
lib::Result<lib::pg::ResultSet> Insert(const TableInfo& t, const QueryState& q, const InsertPlan& plan, bool upsert);
lib::Result<int64_t> Update(const TableInfo& t, const QueryState& q, std::vector<Assign> sets, bool touch);
lib::Result<int64_t> Delete(const TableInfo& t, const QueryState& q);
Value Now();
}  // namespace build

// A codec that cannot give a stored form (ValueError) fails the whole write.
template <class R>
lib::Error Do<R>::CreateImpl(std::vector<R>& records, bool upsert) const {
  try {
    return CreateRows(records, upsert);
  } catch (const ValueError& e) {
    return e.error();
  }
}

template <class R>
lib::Error Do<R>::CreateRows(std::vector<R>& records, bool upsert) const {
  if (records.empty()) return {};
  const auto& info = Info();
  const auto& s = *schema_;
  // Plan per record: the columns it sets. Records with equal plans go in one statement.
  size_t start = 0;
  while (start < records.size()) {
    build::InsertPlan plan;
    auto plan_of = [&](R& r, std::vector<int>& cols, std::vector<int>& back) {
      for (size_t i = 0; i < info.columns.size(); ++i) {
        unsigned fl = info.columns[i].flags;
        if (s.apply_default[i]) s.apply_default[i](r);
        bool zero = s.is_zero[i](r);
        if (zero && (fl & kDbDefault)) {
          back.push_back(static_cast<int>(i));
          continue;
        }
        cols.push_back(static_cast<int>(i));
      }
    };
    std::vector<int> cols0, back0;
    plan_of(records[start], cols0, back0);
    plan.columns = cols0;
    plan.returning = back0;
    size_t end = start;
    for (; end < records.size(); ++end) {
      if (end > start) {
        std::vector<int> c, b;
        plan_of(records[end], c, b);
        if (c != cols0) break;
      }
      // Creation and update times without a database default come from the clock.
      lib::pg::Args row;
      for (int c : cols0) {
        bool stamp = (c == info.created_at || c == info.updated_at) && s.is_zero[c](records[end]);
        row.push_back(stamp ? build::Now() : s.get[c](records[end]));
      }
      plan.rows.push_back(std::move(row));
    }
    // The whole row comes back, so stamps set here reach the records too.
    plan.returning.clear();
    for (size_t i = 0; i < info.columns.size(); ++i) plan.returning.push_back(static_cast<int>(i));
    auto rs = build::Insert(info, q_, plan, upsert);
    if (!rs) return rs.error();
    for (int r = 0; r < rs->Rows() && start + r < end; ++r)
      for (int c = 0; c < rs->Columns(); ++c) {
        int idx = info.Find(rs->ColumnName(c));
        if (idx >= 0)
          if (auto err = s.set[idx](records[start + r], *rs, r, c)) return err;
      }
    start = end;
  }
  return {};
}

template <class R>
lib::Result<int64_t> Do<R>::UpdateImpl(std::vector<Assign> sets, bool touch) const {
  return build::Update(Info(), q_, std::move(sets), touch);
}

template <class R>
lib::Result<int64_t> Do<R>::DeleteImpl() const {
  return build::Delete(Info(), q_);
}

}  // namespace data::query
