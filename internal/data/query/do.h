// The chainable query of a table: every building operation gives a new query
// and leaves the receiver unchanged; reading and writing operations run one
// statement (or a few, then inside one transaction or save point) on the
// handle or transaction the query is bound to.
//
// A query is a cheap handle: the schema and the built-up state are shared and
// copied on write, so binding a table object to a transaction or a context
// copies pointers. The && forms of the building steps change a temporary in
// place, so a chain of steps does not copy what it has built so far.
//
// A query bound to a transaction (ReplaceDB with a transaction, or a root given
// to a transaction callback) holds the transaction by raw pointer: it must not
// outlive the callback or the transaction's end.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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

// Where the statements of a query built with Debug are logged, whatever the
// level of the handle's own SQL logger. Null restores the default (the
// "db/query" logger, every statement).
void SetDebugSqlLogger(lib::pg::SqlLoggerPtr log);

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

// Settings of a derived query (Session).
struct SessionOptions {
  bool new_db = false;  // start over: no conditions, orderings or other steps
  bool debug = false;
  std::optional<lib::Context> context;
};

// What a query has been built up to, apart from its record type, handle and context.
struct QueryState {
  std::string table;  // empty: the schema's table (or the name given by Table)
  std::string alias;
  std::vector<Expr> conds;  // joined by AND
  std::vector<std::string> joins;
  lib::pg::Args join_args;
  std::vector<std::string> orders;
  std::vector<Expr> selects;
  std::vector<std::string> select_columns;  // Select of column handles: also the columns a write sets
  std::vector<std::string> omits;           // columns left out of writes
  std::vector<std::string> groups;
  std::vector<Expr> havings;
  std::vector<std::string> clauses;  // e.g. "FOR UPDATE"
  std::optional<OnConflict> on_conflict;  // for Create
  std::vector<Assign> attrs;    // FirstOrInit / FirstOrCreate: for a new record only
  std::vector<Assign> assigns;  // FirstOrInit / FirstOrCreate: in every case
  std::vector<std::string> returning;  // columns a write gives back ("*": all)
  void* returning_into = nullptr;      // std::vector<R>* of the query's record type
  lib::Error error;  // of building the query (a join condition); refuses every statement
  int64_t limit = -1;
  int64_t offset = -1;
  bool unscoped = false;
  bool distinct = false;
  bool debug = false;
};

// What a statement runs on.
struct Target {
  lib::pg::ExecutorRef db;
  const lib::Context* ctx = nullptr;
  bool debug = false;
};

// How the typed queries run their statements: reads decoded through the
// record's schema come in the binary form (bytea at its size, integers and
// time stamps unparsed); the reads are prepared per connection, as a listing
// or a full-set push runs the same ones on every call, those with a short
// list too (a subject's kinds, a few ids). Writes, whose texts change with
// their row counts, run plain.
inline constexpr lib::pg::StatementOptions kRecordRead{.binary = true, .prepare = true, .prepare_short_lists = true};
inline constexpr lib::pg::StatementOptions kPlainRead{.binary = false, .prepare = true, .prepare_short_lists = true};

// Statement building, shared by every table.
namespace build {
const QueryState& Empty();
std::string From(const TableInfo& t, const QueryState& q);
// The WHERE text with its arguments (scope included), or "" when there is none.
Expr Where(const TableInfo& t, const QueryState& q);
Expr Select(const TableInfo& t, const QueryState& q, bool count = false);
// Every column of the table but those named, qualified as Select qualifies
// them, as one select expression; a name that is no column of the table is
// the expression's error.
Expr ColumnsBut(const TableInfo& t, const QueryState& q, const std::vector<Field>& but);
lib::Result<lib::pg::ResultSet> Run(const Target& to, const QueryState& q, const Expr& e,
                                    const lib::pg::StatementOptions& how = {});
// A result of one row holding the values under the column names (no
// statement): fills a record from values through the schema's decoders.
lib::Result<lib::pg::ResultSet> LocalRow(const std::vector<std::string>& names, const lib::pg::Args& values);
// The conditions as one (no soft-deletion scope), for BeCond.
Expr Conds(const QueryState& q);
}  // namespace build

namespace build {
// One INSERT for rows of equal column sets: the columns, one value list per row.
struct InsertPlan {
  std::vector<int> columns;
  std::vector<lib::pg::Args> rows;
};
// The most rows one INSERT of ncols columns may carry (the server takes at
// most 65,535 bound parameters per statement).
size_t MaxRowsPerInsert(size_t ncols);
lib::Result<lib::pg::ResultSet> Insert(const TableInfo& t, const Target& to, const QueryState& q,
                                       const InsertPlan& plan, bool upsert);
lib::Result<lib::pg::ResultSet> Update(const TableInfo& t, const Target& to, const QueryState& q,
                                       std::vector<Assign> sets, bool touch);
lib::Result<lib::pg::ResultSet> Delete(const TableInfo& t, const Target& to, const QueryState& q);
Value Now();
bool Listed(const std::vector<std::string>& names, const std::string& n);
}  // namespace build

namespace detail {

// The result's columns that the schema names, each with its setter; looked
// up by name once per result, not per row.
template <class U>
class DecodeSlots {
 public:
  lib::Error Bind(const Schema<U>& s, const lib::pg::ResultSet& rs) {
    const int ncols = rs.Columns();
    if (ncols > 64) {
      more_.resize(ncols);
      sl_ = more_.data();
    }
    for (int c = 0; c < ncols; ++c) {
      int i = s.info.Find(rs.ColumnName(c));
      if (i < 0) continue;
      // A binary column of a type the result cannot read fails the read, never gives a wrong value.
      if (!rs.Readable(c))
        return lib::Errorf("read %s.%s: no reader for the binary form of type %d", s.info.name, s.info.columns[i].name,
                           static_cast<int>(rs.TypeOid(c)));
      sl_[n_++] = Slot{c, i, rs.Binary(c) ? &s.set_binary[i] : &s.set[i]};
    }
    return {};
  }
  // Row r of the result into rec.
  lib::Error Set(const Schema<U>& s, const lib::pg::ResultSet& rs, int r, U& rec) const {
    for (int k = 0; k < n_; ++k)
      if (auto err = (*sl_[k].set)(rec, rs, r, sl_[k].col))
        return lib::Wrapf(err, "read %s.%s", s.info.name, s.info.columns[sl_[k].index].name);
    return {};
  }

 private:
  struct Slot {
    int col;
    int index;
    const typename Schema<U>::SetFn* set;
  };
  Slot slots_[64];
  std::vector<Slot> more_;
  Slot* sl_ = slots_;
  int n_ = 0;
};

}  // namespace detail

// Sets the records' fields from rows whose columns are named like the
// schema's (others are skipped): row r into recs[first + r]. The column
// lookup by name runs once per result, not per row.
template <class U>
lib::Error DecodeInto(const Schema<U>& s, const lib::pg::ResultSet& rs, std::vector<U>& recs, size_t first = 0) {
  detail::DecodeSlots<U> slots;
  if (auto err = slots.Bind(s, rs)) return err;
  const size_t nrows = std::min(static_cast<size_t>(rs.Rows()), recs.size() - std::min(first, recs.size()));
  for (size_t r = 0; r < nrows; ++r)
    if (auto err = slots.Set(s, rs, static_cast<int>(r), recs[first + r])) return err;
  return {};
}

// Each row in turn into one record, handed to fn, which may move from it:
// the next row sets every column the result has again (a NULL resets), so a
// read of many rows keeps no list of full records.
// sized learns the row count first, to reserve for what fn keeps.
template <class U, class F, class S>
lib::Error DecodeEach(const Schema<U>& s, const lib::pg::ResultSet& rs, F&& fn, S&& sized) {
  detail::DecodeSlots<U> slots;
  if (auto err = slots.Bind(s, rs)) return err;
  sized(static_cast<size_t>(rs.Rows()));
  U rec{};
  for (int r = 0; r < rs.Rows(); ++r) {
    if (auto err = slots.Set(s, rs, r, rec)) return err;
    fn(rec);
  }
  return {};
}

template <class U>
lib::Result<std::vector<U>> DecodeRows(const Schema<U>& s, const lib::pg::ResultSet& rs) {
  std::vector<U> out(rs.Rows());
  if (auto err = DecodeInto(s, rs, out)) return lib::Fail(err);
  return out;
}

template <class T>
concept HasSchema = requires { T::Schema(); };
template <class T>
concept PlainColumn = requires(const lib::pg::ResultSet& rs, T& v) { Codec<T>::FromDb(rs, 0, 0, v); };

// The columns of a table as one condition operand: membership of a row of
// them in a sub-query.
class Columns {
 public:
  explicit Columns(std::vector<Field> cols) : cols_(std::move(cols)) {}
  // (a, b) IN (sub-query); the sub-query is any query's Select statement.
  Expr In(Expr subquery) const { return Op(" IN ", std::move(subquery)); }
  Expr NotIn(Expr subquery) const { return Op(" NOT IN ", std::move(subquery)); }

 private:
  Expr Op(const char* op, Expr sub) const;
  std::vector<Field> cols_;
};

template <class R>
class Do {
 public:
  using Record = R;
  using Step = std::function<Do(Do)>;

  Do(std::shared_ptr<const Schema<R>> schema, lib::pg::ExecutorRef db) : schema_(std::move(schema)), db_(std::move(db)) {}

  // Building (each gives a new query; the && forms reuse the temporary).

  Do WithContext(const lib::Context& ctx) const& { Do d = *this; d.ctx_ = ctx; return d; }
  Do WithContext(const lib::Context& ctx) && { ctx_ = ctx; return std::move(*this); }
  Do Debug() const& { return Do(*this).Debug(); }
  Do Debug() && { Mut().debug = true; return std::move(*this); }
  Do Session(const SessionOptions& o) const& { return Do(*this).Session(o); }
  Do Session(const SessionOptions& o) && {
    if (o.new_db) {
      QueryState fresh;
      fresh.table = State().table;
      fresh.alias = State().alias;
      st_ = std::make_shared<QueryState>(std::move(fresh));
    }
    if (o.debug) Mut().debug = true;
    if (o.context) ctx_ = *o.context;
    return std::move(*this);
  }

  Do Where(Expr e) const& { return Do(*this).Where(std::move(e)); }
  Do Where(Expr e) && { Mut().conds.push_back(std::move(e)); return std::move(*this); }
  template <class... E>
  Do Where(Expr e, E... more) const& { return Do(*this).Where(std::move(e), std::move(more)...); }
  template <class... E>
  Do Where(Expr e, E... more) && {
    Mut().conds.push_back(std::move(e));
    (Mut().conds.push_back(std::move(more)), ...);
    return std::move(*this);
  }
  // (all conditions so far) OR (e AND more...); with no earlier condition the
  // same as Where, so that Or as the first step selects only what it names.
  template <class... E>
  Do Or(Expr e, E... more) const& { return Do(*this).Or(std::move(e), std::move(more)...); }
  template <class... E>
  Do Or(Expr e, E... more) && {
    Expr rhs = AndOf(std::move(e), std::move(more)...);
    auto& q = Mut();
    if (q.conds.empty()) {
      q.conds.push_back(std::move(rhs));
    } else {
      Expr prev = query::And(std::move(q.conds));
      q.conds.clear();
      q.conds.push_back(query::Or({std::move(prev), std::move(rhs)}));
    }
    return std::move(*this);
  }
  // NOT (e AND more...), joined to the earlier conditions by AND.
  template <class... E>
  Do Not(Expr e, E... more) const& { return Do(*this).Not(std::move(e), std::move(more)...); }
  template <class... E>
  Do Not(Expr e, E... more) && {
    return std::move(*this).Where(query::Not(AndOf(std::move(e), std::move(more)...)));
  }
  Do Order(OrderExpr o) const& { return Do(*this).Order(std::move(o)); }
  Do Order(OrderExpr o) && { Mut().orders.push_back(std::move(o.sql)); return std::move(*this); }
  Do Limit(int64_t n) const& { return Do(*this).Limit(n); }
  Do Limit(int64_t n) && { Mut().limit = n; return std::move(*this); }
  Do Offset(int64_t n) const& { return Do(*this).Offset(n); }
  Do Offset(int64_t n) && { Mut().offset = n; return std::move(*this); }
  Do Unscoped() const& { return Do(*this).Unscoped(); }
  Do Unscoped() && { Mut().unscoped = true; return std::move(*this); }
  Do Distinct() const& { return Do(*this).Distinct(); }
  Do Distinct() && { Mut().distinct = true; return std::move(*this); }
  // Expressions a read gives (Rows, Scan).
  Do Select(std::vector<Expr> cols) const& { return Do(*this).Select(std::move(cols)); }
  Do Select(std::vector<Expr> cols) && {
    auto& q = Mut();
    q.selects = std::move(cols);
    q.select_columns.clear();
    return std::move(*this);
  }
  // Columns a read gives and a write sets: Create writes only these (the
  // others take their database defaults), Updates writes these even when zero.
  Do Select(const std::vector<Field>& cols) const& { return Do(*this).Select(cols); }
  Do Select(const std::vector<Field>& cols) && {
    auto& q = Mut();
    q.selects.clear();
    q.select_columns.clear();
    for (const auto& c : cols) {
      q.selects.push_back(Expr{c.Qualified(), {}});
      q.select_columns.push_back(c.ColumnName());
    }
    return std::move(*this);
  }
  // A read of every column but these (the fields stay zero), for reads that
  // answer less than a row; the list follows the schema, so a column added to
  // the record is read without a change here. Writes are not shaped by it.
  Do SelectAllBut(const std::vector<Field>& cols) const& { return Do(*this).SelectAllBut(cols); }
  Do SelectAllBut(const std::vector<Field>& cols) && {
    auto& q = Mut();
    q.selects.clear();
    q.select_columns.clear();
    q.selects.push_back(build::ColumnsBut(Info(), q, cols));
    return std::move(*this);
  }
  // Columns left out of Create (database default) and Updates (unchanged).
  Do Omit(const std::vector<Field>& cols) const& { return Do(*this).Omit(cols); }
  Do Omit(const std::vector<Field>& cols) && {
    for (const auto& c : cols) Mut().omits.push_back(c.ColumnName());
    return std::move(*this);
  }
  Do Group(const Field& f) const& { return Do(*this).Group(f); }
  Do Group(const Field& f) && { Mut().groups.push_back(f.Qualified()); return std::move(*this); }
  Do Having(Expr e) const& { return Do(*this).Having(std::move(e)); }
  Do Having(Expr e) && { Mut().havings.push_back(std::move(e)); return std::move(*this); }
  Do Join(const std::string& table, Expr on) const { return AddJoin("JOIN", table, std::move(on)); }
  Do LeftJoin(const std::string& table, Expr on) const { return AddJoin("LEFT JOIN", table, std::move(on)); }
  Do RightJoin(const std::string& table, Expr on) const { return AddJoin("RIGHT JOIN", table, std::move(on)); }
  // Row locking: "FOR UPDATE" and the like.
  Do Clauses(std::string clause) const {
    Do d = *this;
    d.Mut().clauses.push_back(std::move(clause));
    return d;
  }
  // Conflict handling for Create: an upsert on another unique index than the primary key.
  Do Clauses(OnConflict c) const {
    Do d = *this;
    d.Mut().on_conflict = std::move(c);
    return d;
  }
  // Values for FirstOrInit and FirstOrCreate: Attrs only when the record is
  // new, Assign in every case (FirstOrCreate stores them on a found row).
  Do Attrs(std::vector<query::Assign> a) const {
    Do d = *this;
    for (auto& x : a) d.Mut().attrs.push_back(std::move(x));
    return d;
  }
  Do Assign(std::vector<query::Assign> a) const {
    Do d = *this;
    for (auto& x : a) d.Mut().assigns.push_back(std::move(x));
    return d;
  }
  // Update, Updates, UpdateSimple, UpdateColumn(s) and Delete give back the
  // rows they changed (the named columns, all when none) into *into; Create
  // reads its records back anyway. into must live until the statement ran.
  Do Returning(std::vector<R>* into, const std::vector<Field>& cols = {}) const {
    Do d = *this;
    auto& q = d.Mut();
    q.returning.clear();
    for (const auto& c : cols) q.returning.push_back(c.ColumnName());
    if (q.returning.empty()) q.returning.push_back("*");
    q.returning_into = into;
    return d;
  }
  Do Scopes(const std::vector<Step>& fns) const {
    Do d = *this;
    for (const auto& f : fns) d = f(std::move(d));
    return d;
  }
  Do Table(const std::string& name) const {
    Do d = *this;
    d.Mut().table = name;
    return d;
  }
  Do As(const std::string& alias) const {
    Do d = *this;
    d.Mut().alias = alias;
    return d;
  }
  // The same query on another handle or transaction.
  Do ReplaceDB(lib::pg::Executor* db) const& { Do d = *this; d.db_ = db; return d; }
  Do ReplaceDB(lib::pg::Executor* db) && { db_ = db; return std::move(*this); }
  Do ReadDB() const { return *this; }
  Do WriteDB() const { return *this; }

  const std::string& TableName() const { return State().table.empty() ? Info().name : State().table; }
  lib::pg::Executor* UnderlyingDB() const { return db_.get(); }
  const lib::Context& GetContext() const { return ctx_; }
  const QueryState& State() const { return st_ ? *st_ : build::Empty(); }
  const Schema<R>& GetSchema() const { return *schema_; }

  // The conditions as one condition (without the soft-deletion scope), to
  // combine queries: Where(Or(a.BeCond(), b.BeCond())).
  Expr BeCond() const { return build::Conds(State()); }
  // The error of building the conditions, if any.
  lib::Error CondError() const {
    const auto& q = State();
    if (q.error) return q.error;
    for (const auto& c : q.conds)
      if (c.error) return c.error;
    return {};
  }
  // This query's SELECT statement, as a sub-query operand.
  Expr SubQuery() const {
    Expr e = build::Select(Info(), State());
    e.sql = "(" + e.sql + ")";
    return e;
  }

  // Reading.
  lib::Result<std::vector<R>> Find() const { return ScanRows(build::Select(Info(), State())); }
  // The matching rows one at a time (DecodeEach), for reads that keep a part
  // of each row. A row that cannot be read ends the read with its error,
  // after fn has seen the rows before it.
  template <class F, class S>
  lib::Error Each(F&& fn, S&& sized) const {
    auto rs = build::Run(To(), State(), build::Select(Info(), State()), kRecordRead);
    if (!rs) return rs.error();
    return DecodeEach(*schema_, *rs, std::forward<F>(fn), std::forward<S>(sized));
  }
  lib::Result<R> First() const { return One(Order(PkOrder(false)).Limit(1)); }
  lib::Result<R> Last() const {
    Do d = *this;
    d.Mut().orders = {PkOrder(true).sql};
    return One(std::move(d).Limit(1));
  }
  lib::Result<R> Take() const { return One(Limit(1)); }
  lib::Result<int64_t> Count() const {
    auto r = build::Run(To(), State(), build::Select(Info(), State(), /*count=*/true), kPlainRead);
    if (!r) return lib::Fail(r.error());
    return r->Int64(0, 0);
  }
  // The rows of the query as the server gives them (for Select of expressions).
  lib::Result<lib::pg::ResultSet> Rows() const {
    return build::Run(To(), State(), build::Select(Info(), State()), kPlainRead);
  }
  lib::Result<std::vector<R>> Decode(const lib::pg::ResultSet& rs) const { return DecodeRows(*schema_, rs); }

  // The matching rows into any destination: a record (the first row; none
  // leaves it unchanged), a list of records of any schema, a plain value (the
  // first column of the first row) or a list of plain values.
  template <class D>
  lib::Error Scan(D& dest) const {
    auto rs = Rows();
    if (!rs) return rs.error();
    return ScanInto(*rs, dest);
  }
  // The values of one column.
  template <class T>
  lib::Result<std::vector<T>> Pluck(const TypedField<T>& f) const {
    auto r = Select(std::vector<Expr>{Expr{f.Qualified(), {}}}).Rows();
    if (!r) return lib::Fail(r.error());
    std::vector<T> out;
    if (auto err = ScanInto(*r, out)) return lib::Fail(err);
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
  // Counts the matching rows, then scans the page into dest; the count.
  template <class D>
  lib::Result<int64_t> ScanByPage(D& dest, int64_t offset, int64_t limit) const {
    auto total = Offset(-1).Limit(-1).Count();
    if (!total) return lib::Fail(total.error());
    if (auto err = Offset(offset).Limit(limit).Scan(dest)) return lib::Fail(err);
    return *total;
  }
  // Reads the matching rows in batches in primary-key order and calls fn with
  // each non-empty batch and its number (from 1); stops after a short batch or
  // at the first error.
  lib::Error FindInBatches(int64_t size, const std::function<lib::Error(std::vector<R>&, int)>& fn) const {
    return Batches(size, [&](std::vector<R>& rows, int n) { return fn(rows, n); });
  }
  // As FindInBatches; every batch is also appended to the result after fn ran
  // on it, even when fn failed. Gives the rows appended and the error.
  struct Batched {
    std::vector<R> rows;
    lib::Error error;
  };
  Batched FindInBatch(int64_t size, const std::function<lib::Error(std::vector<R>&, int)>& fn) const {
    Batched out;
    out.error = Batches(size, [&](std::vector<R>& rows, int n) {
      lib::Error err = fn(rows, n);
      for (auto& r : rows) out.rows.push_back(r);
      return err;
    });
    return out;
  }

  // The first matching row, or a new record (not stored) filled from the
  // equality conditions, then Attrs, then Assign. Assign values are applied to
  // a found row too (in memory only).
  lib::Result<R> FirstOrInit() const {
    auto found = First();
    if (found) {
      if (auto err = Fill(*found, State().assigns)) return lib::Fail(err);
      return found;
    }
    if (!lib::Is(found.error(), ErrRecordNotFound())) return found;
    return NewFromConditions();
  }
  // The first matching row with the Assign values stored on it, or a new
  // record filled as for FirstOrInit and inserted.
  lib::Result<R> FirstOrCreate() const {
    auto found = First();
    if (found) {
      const auto& as = State().assigns;
      if (as.empty()) return found;
      if (auto err = Fill(*found, as)) return lib::Fail(err);
      Do byKey = Do(schema_, db_).WithContext(ctx_).Where(PkField().EqValue(schema_->get[Info().pk](*found)));
      if (!State().table.empty()) byKey = std::move(byKey).Table(State().table);
      auto n = byKey.UpdateSimple(as);
      if (!n) return lib::Fail(n.error());
      auto again = byKey.First();
      return again;
    }
    if (!lib::Is(found.error(), ErrRecordNotFound())) return found;
    auto rec = NewFromConditions();
    if (!rec) return rec;
    if (auto err = Create(*rec)) return lib::Fail(err);
    return rec;
  }

  // Writing.
  // Inserts the records; database defaults are read back into them. Several
  // statements (records that set different columns, or more rows than one
  // statement may bind) run in one transaction, or one save point inside a
  // transaction, so a failure leaves no row behind.
  lib::Error Create(std::vector<R>& records) const { return CreateImpl(records, false); }
  lib::Error Create(R& record) const {
    std::vector<R> v(1);
    v[0] = std::move(record);
    lib::Error err = Create(v);
    record = std::move(v[0]);
    return err;
  }
  lib::Error CreateInBatches(std::vector<R>& records, size_t size) const {
    if (size == 0) return Create(records);
    return InOneTransaction(records.size() > size, [&](const Do& d) -> lib::Error {
      for (size_t i = 0; i < records.size(); i += size) {
        std::vector<R> part(std::make_move_iterator(records.begin() + i),
                            std::make_move_iterator(records.begin() + std::min(records.size(), i + size)));
        lib::Error err = d.Create(part);
        std::move(part.begin(), part.end(), records.begin() + i);
        if (err) return err;
      }
      return {};
    });
  }
  // Insert, or on a primary-key conflict update the other columns.
  lib::Error Save(std::vector<R>& records) const { return CreateImpl(records, true); }
  lib::Error Save(R& record) const {
    std::vector<R> v(1);
    v[0] = std::move(record);
    lib::Error err = Save(v);
    record = std::move(v[0]);
    return err;
  }

  // Updates of the matching rows; the number of rows changed.
  lib::Result<int64_t> Update(const Field& f, Value v) const { return UpdateSimple({f.ValueOf(std::move(v))}); }
  lib::Result<int64_t> UpdateSimple(std::vector<query::Assign> sets) const { return UpdateImpl(std::move(sets), true); }
  lib::Result<int64_t> UpdateColumn(const Field& f, Value v) const {
    return UpdateImpl({f.ValueOf(std::move(v))}, false);
  }
  lib::Result<int64_t> UpdateColumnSimple(std::vector<query::Assign> sets) const {
    return UpdateImpl(std::move(sets), false);
  }
  // The non-zero fields of the record (with Select: the selected ones, zero or
  // not; Omit leaves columns alone). updated_at comes from the clock, never
  // from the record.
  lib::Result<int64_t> Updates(const R& record) const { return UpdatesImpl(record, true); }
  lib::Result<int64_t> UpdateColumns(const R& record) const { return UpdatesImpl(record, false); }

  // Deletes the matching rows (soft where the table has deleted_at, until Unscoped).
  lib::Result<int64_t> Delete() const { return Finish(build::Delete(Info(), To(), State())); }
  // Deletes these records by primary key.
  lib::Result<int64_t> Delete(const std::vector<R>& records) const {
    if (records.empty()) return Delete();
    std::vector<Value> keys;
    keys.reserve(records.size());
    for (const auto& r : records) keys.push_back(schema_->get[Info().pk](r));
    return Where(PkField().InValues(std::move(keys))).Delete();
  }

  // The column handle of the named column (for orderings), or nothing.
  std::optional<Field> GetFieldByName(const std::string& column) const {
    int i = Info().Find(column);
    if (i < 0) return std::nullopt;
    return Field(Qual(), column);
  }

 private:
  template <class>
  friend class Do;

  // e, or (e AND more...).
  template <class... E>
  static Expr AndOf(Expr e, E... more) {
    if constexpr (sizeof...(more) == 0) {
      return e;
    } else {
      std::vector<Expr> parts;
      parts.push_back(std::move(e));
      (parts.push_back(std::move(more)), ...);
      return query::And(std::move(parts));
    }
  }

  const TableInfo& Info() const { return schema_->info; }
  const std::string& Qual() const { return State().alias.empty() ? TableName() : State().alias; }
  Field PkField() const { return Field(Qual(), Info().columns[Info().pk].name); }
  OrderExpr PkOrder(bool desc) const { return desc ? PkField().Desc() : PkField().Asc(); }
  Target To() const { return Target{db_, &ctx_, State().debug}; }

  // The state to change: a private copy when it is shared.
  QueryState& Mut() {
    if (!st_)
      st_ = std::make_shared<QueryState>();
    else if (st_.use_count() > 1)
      st_ = std::make_shared<QueryState>(*st_);
    return *st_;
  }

  Do AddJoin(const char* kind, const std::string& table, Expr on) const {
    Do d = *this;
    auto& q = d.Mut();
    q.joins.push_back(std::string(kind) + " " + lib::pg::QuoteIdent(table) + " ON " + on.sql);
    for (auto& a : on.args) q.join_args.push_back(std::move(a));
    if (!q.error && on.error) q.error = std::move(on.error);
    return d;
  }

  lib::Result<std::vector<R>> ScanRows(const Expr& e) const {
    auto rs = build::Run(To(), State(), e, kRecordRead);
    if (!rs) return lib::Fail(rs.error());
    return Decode(*rs);
  }
  lib::Result<R> One(const Do& d) const {
    auto rows = d.Find();
    if (!rows) return lib::Fail(rows.error());
    if (rows->empty()) return lib::Fail(ErrRecordNotFound());
    return std::move(rows->front());
  }

  template <class D>
  lib::Error ScanInto(const lib::pg::ResultSet& rs, D& dest) const {
    if constexpr (std::is_same_v<D, R>) {
      std::vector<R> one(rs.Rows() > 0 ? 1 : 0);
      if (auto err = DecodeInto(*schema_, rs, one)) return err;
      if (!one.empty()) dest = std::move(one.front());
      return {};
    } else if constexpr (std::is_same_v<D, std::vector<R>>) {
      auto rows = Decode(rs);
      if (!rows) return rows.error();
      dest = std::move(*rows);
      return {};
    } else if constexpr (PlainColumn<D>) {
      if (rs.Rows() == 0 || rs.Columns() == 0) return {};
      if (rs.IsNull(0, 0)) {
        dest = D{};
        return {};
      }
      return Codec<D>::FromDb(rs, 0, 0, dest);
    } else if constexpr (HasSchema<D>) {
      auto rows = DecodeRows(*D::Schema(), rs);
      if (!rows) return rows.error();
      if (!rows->empty()) dest = std::move(rows->front());
      return {};
    } else {
      using E = typename D::value_type;
      static_assert(std::is_same_v<D, std::vector<E>>, "Scan takes a record, a value, or a list of them");
      if constexpr (HasSchema<E>) {
        auto rows = DecodeRows(*E::Schema(), rs);
        if (!rows) return rows.error();
        dest = std::move(*rows);
        return {};
      } else {
        static_assert(PlainColumn<E>, "Scan takes a record, a value, or a list of them");
        dest.clear();
        dest.reserve(rs.Rows());
        for (int i = 0; i < rs.Rows(); ++i) {
          E v{};
          if (!rs.IsNull(i, 0))
            if (auto err = Codec<E>::FromDb(rs, i, 0, v)) return err;
          dest.push_back(std::move(v));
        }
        return {};
      }
    }
  }

  template <class F>
  lib::Error Batches(int64_t size, F&& fn) const {
    const auto& info = Info();
    std::optional<Value> last;
    for (int batch = 1;; ++batch) {
      Do d = Order(PkOrder(false)).Limit(size);
      if (last) d = std::move(d).Where(PkField().GtValue(*last));
      auto rows = d.Find();
      if (!rows) return rows.error();
      if (rows->empty()) return {};
      Value next = schema_->get[info.pk](rows->back());
      if (auto err = fn(*rows, batch)) return err;
      if (static_cast<int64_t>(rows->size()) < size) return {};
      last = std::move(next);
    }
  }

  // Sets the record's fields from plain-value assignments ("$?" with one value).
  lib::Error Fill(R& rec, const std::vector<query::Assign>& sets) const {
    if (sets.empty()) return {};
    std::vector<std::string> names;
    lib::pg::Args values;
    for (const auto& a : sets) {
      if (a.value.error) return a.value.error;
      if (a.value.sql != "$?" || a.value.args.size() != 1)
        return lib::Errorf("%s: FirstOrInit and FirstOrCreate take plain values", a.column);
      names.push_back(a.column);
      values.push_back(a.value.args[0]);
    }
    auto rs = build::LocalRow(names, values);
    if (!rs) return rs.error();
    for (int c = 0; c < rs->Columns(); ++c) {
      int i = Info().Find(names[c]);
      if (i < 0) return lib::Errorf("%s has no column %s", Info().name, names[c]);
      if (auto err = schema_->set[i](rec, *rs, 0, c)) return err;
    }
    return {};
  }
  lib::Result<R> NewFromConditions() const {
    R rec{};
    std::vector<query::Assign> sets;
    for (const auto& c : State().conds)
      if (c.eq && c.args.size() == 1 && (c.eq->table == Qual() || c.eq->table.empty()))
        sets.push_back(query::Assign{c.eq->column, Expr{"$?", {c.args[0]}}});
    for (const auto& a : State().attrs) sets.push_back(a);
    for (const auto& a : State().assigns) sets.push_back(a);
    if (auto err = Fill(rec, sets)) return lib::Fail(err);
    return rec;
  }

  // Runs fn with this query, inside one transaction (a save point when already
  // in one) when several statements must stand or fall together.
  lib::Error InOneTransaction(bool several, const std::function<lib::Error(const Do&)>& fn) const {
    if (!several || !db_) return fn(*this);
    return db_->Transaction(ctx_, [&](lib::pg::Executor& tx) { return fn(ReplaceDB(&tx)); });
  }

  std::vector<query::Assign> Written(const R& record, bool touch) const;
  lib::Result<int64_t> UpdatesImpl(const R& record, bool touch) const {
    std::vector<query::Assign> sets;
    try {
      sets = Written(record, touch);
    } catch (const ValueError& e) {
      return lib::Fail(e.error());
    }
    return UpdateImpl(std::move(sets), touch);
  }
  lib::Result<int64_t> UpdateImpl(std::vector<query::Assign> sets, bool touch) const {
    return Finish(build::Update(Info(), To(), State(), std::move(sets), touch));
  }
  // Rows changed; with Returning, the rows given back go to the destination.
  lib::Result<int64_t> Finish(lib::Result<lib::pg::ResultSet> rs) const {
    if (!rs) return lib::Fail(rs.error());
    if (auto* into = static_cast<std::vector<R>*>(State().returning_into)) {
      auto rows = Decode(*rs);
      if (!rows) return lib::Fail(rows.error());
      *into = std::move(*rows);
    }
    return rs->RowsAffected();
  }

  lib::Error CreateImpl(std::vector<R>& records, bool upsert) const;

  std::shared_ptr<const Schema<R>> schema_;
  lib::pg::ExecutorRef db_;  // see Executor: a transaction's must not outlive it
  lib::Context ctx_;
  std::shared_ptr<QueryState> st_;  // null: nothing built yet
};


// The columns an update writes from a record: the non-zero fields, or the
// selected ones; never the primary key, an omitted column, or (when the update
// time is set from the clock) updated_at.
template <class R>
std::vector<query::Assign> Do<R>::Written(const R& record, bool touch) const {
  std::vector<query::Assign> sets;
  const auto& info = Info();
  const auto& q = State();
  for (size_t i = 0; i < info.columns.size(); ++i) {
    const int c = static_cast<int>(i);
    const std::string& name = info.columns[i].name;
    if (c == info.pk || (touch && c == info.updated_at) || build::Listed(q.omits, name)) continue;
    if (!q.select_columns.empty() ? !build::Listed(q.select_columns, name) : schema_->is_zero[i](record)) continue;
    sets.push_back(query::Assign{name, Expr{"$?", {schema_->get[i](record)}}});
  }
  return sets;
}

// A codec that cannot give a stored form (ValueError) fails the whole write.
template <class R>
lib::Error Do<R>::CreateImpl(std::vector<R>& records, bool upsert) const {
  if (records.empty()) return {};
  const auto& info = Info();
  const auto& s = *schema_;
  const auto& q = State();
  // The columns a record sets: selected (when Select named columns) and not
  // omitted; a zero field with a database default is left to the database.
  auto plan_of = [&](R& r, std::vector<int>& cols) {
    cols.clear();
    for (size_t i = 0; i < info.columns.size(); ++i) {
      const std::string& name = info.columns[i].name;
      if (build::Listed(q.omits, name)) continue;
      if (!q.select_columns.empty() && !build::Listed(q.select_columns, name)) continue;
      if (s.apply_default[i]) s.apply_default[i](r);
      if ((info.columns[i].flags & kDbDefault) && s.is_zero[i](r)) continue;
      cols.push_back(static_cast<int>(i));
    }
  };
  // Runs of records with equal plans, each cut to what one statement may bind.
  struct Group {
    size_t start, end;
    std::vector<int> cols;
  };
  std::vector<Group> groups;
  std::vector<int> cols;
  for (size_t i = 0; i < records.size(); ++i) {
    plan_of(records[i], cols);
    if (!groups.empty() && groups.back().cols == cols &&
        groups.back().end - groups.back().start < build::MaxRowsPerInsert(cols.size())) {
      groups.back().end = i + 1;
    } else {
      groups.push_back(Group{i, i + 1, cols});
    }
  }
  return InOneTransaction(groups.size() > 1, [&](const Do& d) -> lib::Error {
    for (const auto& g : groups) {
      build::InsertPlan plan;
      plan.columns = g.cols;
      plan.rows.reserve(g.end - g.start);
      try {
        for (size_t i = g.start; i < g.end; ++i) {
          // Creation and update times without a database default come from the clock.
          lib::pg::Args row;
          row.reserve(g.cols.size());
          for (int c : g.cols) {
            bool stamp = (c == info.created_at || c == info.updated_at) && s.is_zero[c](records[i]);
            row.push_back(stamp ? build::Now() : s.get[c](records[i]));
          }
          plan.rows.push_back(std::move(row));
        }
      } catch (const ValueError& e) {
        return e.error();
      }
      // The whole row comes back, so stamps and defaults set here reach the records too.
      auto rs = build::Insert(info, d.To(), q, plan, upsert);
      if (!rs) return rs.error();
      if (auto err = DecodeInto(s, *rs, records, g.start)) return err;
    }
    return {};
  });
}

}  // namespace data::query
