/*
 * Turns a table description and a query state into PostgreSQL statements and sends them. The
 * builders write "$?" for a bound value and append the value to the same expression, so text and
 * arguments have to grow in the same order; Run numbers the placeholders just before execution. An
 * error met while building travels inside the expression and stops the statement in Run. The text
 * decoders read values in the server's text form, and LocalRow makes a result in that form without
 * a server. The clock and the debug logger are shared by the process, each behind its own mutex.
 */
#include "internal/data/query/do.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <source_location>

#include "lib/format.h"

namespace data::query {

const lib::Error& ErrRecordNotFound() {
  // The error is allocated and never freed, so the reference stays valid even while other static
  // objects are destroyed at exit.
  static const lib::Error& e = *new lib::Error(lib::NewError("record not found"));
  return e;
}

const lib::Error& ErrMissingWhereClause() {
  static const lib::Error& e = *new lib::Error(lib::NewError("WHERE conditions required"));
  return e;
}

namespace {
std::mutex clock_mu;
// Holds the process clock, at first the system clock. The slot does no locking itself, so callers
// hold clock_mu.
lib::ClockPtr& ClockSlot() {
  static lib::ClockPtr c = lib::SystemClock();
  return c;
}
}  // namespace

lib::ClockPtr Clock() {
  std::lock_guard<std::mutex> lock(clock_mu);
  return ClockSlot();
}

// A null clock puts the system clock back, so a test can undo its own clock with
// SetClock(nullptr).
void SetClock(lib::ClockPtr clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  ClockSlot() = clock ? std::move(clock) : lib::SystemClock();
}

// The index of the column with exactly this name, upper and lower case being distinct, or -1 when
// the table has none.
int TableInfo::Find(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return static_cast<int>(i);
  return -1;
}

namespace text {

lib::Error Int64(std::string_view t, int64_t& out) {
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text has to be used up: "12x" parses as 12 but stops before the x and is refused, as
  // are empty text and a number outside 64 bits. After an error `out` may already hold the parsed
  // part.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty())
    return lib::Errorf("not an integer: %q", t);
  return {};
}

lib::Error Bool(std::string_view t, bool& out) {
  if (t == "t" || t == "true") {
    out = true;
    return {};
  }
  if (t == "f" || t == "false") {
    out = false;
    return {};
  }
  return lib::Errorf("not a boolean: %q", t);
}

lib::Error Double(std::string_view t, double& out) {
  // strtod needs a terminating zero, which a view does not promise, hence the copy. It stops at
  // the first character it cannot use, so anything left at `end` means that the text is not a
  // number.
  std::string s(t);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  if (s.empty() || *end) return lib::Errorf("not a number: %q", t);
  return {};
}

// Decodes "\x" followed by pairs of hex digits. Resizing `out` keeps its capacity, so a caller
// that passes the same buffer again avoids an allocation. A bad digit ends the work halfway, so
// the content of `out` counts only on success.
lib::Error ByteA(std::string_view t, lib::pg::Bytes& out) {
  // Gives the value of each hex digit and -1 for other characters; it is built once, on first use.
  static const auto table = [] {
    std::array<int8_t, 256> a{};
    a.fill(-1);
    for (int c = 0; c < 10; ++c) a['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) a['a' + c] = a['A' + c] = static_cast<int8_t>(10 + c);
    return a;
  }();
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2) return lib::NewError("not a hex bytea value");
  const size_t n = (t.size() - 2) / 2;
  out.resize(n);
  const auto* p = reinterpret_cast<const unsigned char*>(t.data()) + 2;
  for (size_t i = 0; i < n; ++i) {
    int hi = table[p[2 * i]], lo = table[p[2 * i + 1]];
    // -1 has all its bits set, so the OR is negative when either digit is bad and one test covers
    // both. For "4a" the digits are 4 and 10, and 4 << 4 | 10 gives 74.
    if ((hi | lo) < 0) return lib::NewError("not a hex bytea value");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace text

// Prepares the column texts that the builders reuse, so it has to run after the name and columns
// are final. It clears the old texts first and can be run again. The select list is qualified by
// the table name, the returning list is not.
void FinishTableInfo(TableInfo& t) {
  t.select_list.clear();
  t.returning_list.clear();
  t.qualified_columns.clear();
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) {
      t.select_list += ", ";
      t.returning_list += ", ";
    }
    t.qualified_columns.push_back(Field(t.name, t.columns[i].name).Qualified());
    t.select_list += t.qualified_columns.back();
    t.returning_list += lib::pg::QuoteIdent(t.columns[i].name);
  }
}

namespace {
std::mutex debug_mu;
lib::pg::SqlLoggerPtr& DebugSlot() {
  static lib::pg::SqlLoggerPtr log;
  return log;
}
// Creates the default logger, which shows the SQL, when none is set, and returns a copy of the
// pointer taken under the lock.
lib::pg::SqlLoggerPtr DebugLogger() {
  std::lock_guard<std::mutex> lock(debug_mu);
  auto& slot = DebugSlot();
  if (!slot) slot = lib::pg::NewSqlLogger({lib::log::NewForSubModule("db/query"), /*show_sql=*/true});
  return slot;
}
}  // namespace

// A null logger empties the slot, and the next debugged statement then creates the default one
// again.
void SetDebugSqlLogger(lib::pg::SqlLoggerPtr log) {
  std::lock_guard<std::mutex> lock(debug_mu);
  DebugSlot() = std::move(log);
}

// Compares a row of columns with a subquery, as in ("t"."a", "t"."b") op (subquery). The column
// list binds no values, so the subquery's arguments can be taken over as they are. `op` is put in
// without added spaces.
Expr Columns::Op(const char* op, Expr sub) const {
  Expr e;
  e.sql = "(";
  for (size_t i = 0; i < cols_.size(); ++i) e.sql += (i ? ", " : "") + cols_[i].Qualified();
  e.sql += ")";
  e.sql += op;
  // Adds the parentheses that SQL requires around the subquery, unless the text already begins
  // with one.
  if (sub.sql.empty() || sub.sql.front() != '(') {
    e.sql += "(" + sub.sql + ")";
  } else {
    e.sql += sub.sql;
  }
  e.args = std::move(sub.args);
  e.error = std::move(sub.error);
  return e;
}

namespace build {

namespace {

using lib::pg::QuoteIdent;

const std::string& TableOf(const TableInfo& t, const QueryState& q) { return q.table.empty() ? t.name : q.table; }
// Once a table has an alias, PostgreSQL no longer accepts the table's own name as a qualifier in
// that statement, so the alias comes first.
const std::string& Qual(const TableInfo& t, const QueryState& q) { return q.alias.empty() ? TableOf(t, q) : q.alias; }

std::string Col(const TableInfo& t, const QueryState& q, const std::string& column) {
  return Field(Qual(t, q), column).Qualified();
}

// Adds text and arguments in one step, which keeps placeholders and values in line. Of several
// errors the first is kept.
void Append(Expr& out, const Expr& e) {
  out.sql += e.sql;
  out.args.insert(out.args.end(), e.args.begin(), e.args.end());
  if (!out.error && e.error) out.error = e.error;
}

// Conditions with the soft-deletion scope, joined by AND, appended to out.
void AppendConditions(Expr& out, const TableInfo& t, const QueryState& q) {
  // A negative deleted_at index means that the table has no such column, and then there is nothing
  // to scope.
  bool scope = t.deleted_at >= 0 && !q.unscoped;
  size_t n = q.conds.size() + (scope ? 1 : 0);
  if (n == 0) return;
  out.sql += " WHERE ";
  // With n equal to 1 there is either the scope alone or one condition alone, and no parentheses
  // are needed. From two on, each part gets its own, so that an OR inside a condition cannot reach
  // across the AND and past the soft-deletion scope.
  if (n == 1) {
    if (scope) {
      out.sql += Col(t, q, t.columns[t.deleted_at].name);
      out.sql += " IS NULL";
    } else {
      Append(out, q.conds[0]);
    }
    return;
  }
  bool first = true;
  for (const auto& c : q.conds) {
    out.sql += first ? "(" : " AND (";
    first = false;
    Append(out, c);
    out.sql += ")";
  }
  if (scope) {
    out.sql += first ? "(" : " AND (";
    out.sql += Col(t, q, t.columns[t.deleted_at].name);
    out.sql += " IS NULL)";
  }
}

void AppendReturning(Expr& e, const TableInfo& t, const QueryState& q) {
  if (q.returning.empty()) return;
  e.sql += " RETURNING ";
  if (q.returning.size() == 1 && q.returning[0] == "*") {
    // "*" is written out as the schema's own list, so the columns come back in schema order
    // whatever their order in the database.
    e.sql += t.returning_list;
    return;
  }
  for (size_t i = 0; i < q.returning.size(); ++i) e.sql += (i ? ", " : "") + QuoteIdent(q.returning[i]);
}

}  // namespace

const QueryState& Empty() {
  static const QueryState empty;
  return empty;
}

bool Listed(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

std::string From(const TableInfo& t, const QueryState& q) {
  std::string s = QuoteIdent(TableOf(t, q));
  if (!q.alias.empty()) s += " AS " + QuoteIdent(q.alias);
  return s;
}

// The text begins with " WHERE ", or is empty when there are neither conditions nor a scope, so it
// can be appended directly.
Expr Where(const TableInfo& t, const QueryState& q) {
  Expr e;
  AppendConditions(e, t, q);
  return e;
}

Expr Conds(const QueryState& q) { return And(q.conds); }

// Adds the parts in the order in which they stand in the statement: select list, joins,
// conditions, HAVING. The arguments follow the same order, so a part that binds values cannot be
// moved without moving them too.
Expr Select(const TableInfo& t, const QueryState& q, bool count) {
  Expr e{"SELECT ", {}};
  // DISTINCT and GROUP BY change the number of rows, so a count over them has to build the full
  // select first and is wrapped around it further down.
  if (count && !q.distinct && q.groups.empty()) {
    e.sql += "count(*)";
  } else {
    if (q.distinct) e.sql += "DISTINCT ";
    if (!q.selects.empty()) {
      for (size_t i = 0; i < q.selects.size(); ++i) {
        if (i) e.sql += ", ";
        Append(e, q.selects[i]);
      }
    } else if (q.table.empty() && q.alias.empty()) {
      e.sql += t.select_list;
    } else {
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) e.sql += ", ";
        e.sql += Col(t, q, t.columns[i].name);
      }
    }
  }
  e.sql += " FROM ";
  e.sql += From(t, q);
  for (const auto& j : q.joins) {
    e.sql += ' ';
    e.sql += j;
  }
  // The join values come after those of the select list and before those of the conditions, as the
  // join text does.
  e.args.insert(e.args.end(), q.join_args.begin(), q.join_args.end());
  AppendConditions(e, t, q);
  if (!q.groups.empty()) {
    e.sql += " GROUP BY ";
    for (size_t i = 0; i < q.groups.size(); ++i) e.sql += (i ? ", " : "") + q.groups[i];
  }
  if (!q.havings.empty()) {
    e.sql += " HAVING ";
    Append(e, And(q.havings));
  }
  // A count ends before ordering and paging: with a limit of 10 and 35 matching rows it gives 35.
  if (count) {
    if (q.distinct || !q.groups.empty()) {
      e.sql = "SELECT count(*) FROM (" + e.sql + ") AS counted";
    }
    return e;
  }
  if (!q.orders.empty()) {
    e.sql += " ORDER BY ";
    for (size_t i = 0; i < q.orders.size(); ++i) e.sql += (i ? ", " : "") + q.orders[i];
  }
  // A negative limit means none, while 0 is written out and returns no rows. An offset of 0
  // changes nothing and is left out.
  if (q.limit >= 0) e.sql += " LIMIT " + std::to_string(q.limit);
  if (q.offset > 0) e.sql += " OFFSET " + std::to_string(q.offset);
  for (const auto& c : q.clauses) e.sql += " " + c;
  return e;
}

Expr ColumnsBut(const TableInfo& t, const QueryState& q, const std::vector<Field>& but) {
  Expr e;
  // Names are checked before any text is built, so a misspelt column gives an error and not a list
  // that still contains the column meant to be left out.
  for (const auto& f : but)
    if (t.Find(f.ColumnName()) < 0) {
      e.error = lib::Errorf("%s has no column %s", t.name, f.ColumnName());
      return e;
    }
  // The table's own columns are qualified once, with the schema; another
  // table of the shape or an alias qualifies them here.
  const bool own = q.table.empty() && q.alias.empty();
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const std::string& name = t.columns[i].name;
    if (std::any_of(but.begin(), but.end(), [&](const Field& f) { return f.ColumnName() == name; })) continue;
    if (!e.sql.empty()) e.sql += ", ";
    e.sql += own ? t.qualified_columns[i] : Col(t, q, name);
  }
  return e;
}

// The one way by which the builders here reach the database. It refuses a missing handle, then an
// error of the query state, then one of the expression, all before anything is sent.
lib::Result<lib::pg::ResultSet> Run(const Target& to, const QueryState& q, const Expr& e,
                                    const lib::pg::StatementOptions& how) {
  if (!to.db) return lib::Fail(lib::NewError("query has no database handle"));
  if (q.error) return lib::Fail(q.error);
  if (e.error) return lib::Fail(e.error);
  // Static, because the reference taken below needs an object that outlives the choice.
  static const lib::Context none;
  const lib::Context& ctx = to.ctx ? *to.ctx : none;
  std::string sql = Number(e.sql);
  if (!to.debug) return to.db->Exec(ctx, sql, e.args, how);
  auto start = std::chrono::steady_clock::now();
  auto r = to.db->Exec(ctx, sql, e.args, how);
  // A failed statement is traced as well, with -1 for the row count and its error.
  DebugLogger()->Trace(ctx, std::source_location::current(), std::chrono::steady_clock::now() - start, sql,
                       r ? r->RowsAffected() : -1, r ? lib::Error() : r.error(), e.args);
  return r;
}

// Makes a result of one row from values at hand, so that the decoders for server results can read
// it. `values` has to hold one value per name, in the same order.
lib::Result<lib::pg::ResultSet> LocalRow(const std::vector<std::string>& names, const lib::pg::Args& values) {
  const int n = static_cast<int>(names.size());
  // The shared pointer frees the result through PQclear, also on the early returns below.
  std::shared_ptr<PGresult> res(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), PQclear);
  if (!res) return lib::Fail(lib::NewError("out of memory"));
  std::vector<PGresAttDesc> attrs(n);
  for (int i = 0; i < n; ++i) {
    attrs[i] = PGresAttDesc{};
    // libpq copies the names into the result and does not change them, so the cast does no harm
    // and `names` need not outlive the call.
    attrs[i].name = const_cast<char*>(names[i].c_str());
    attrs[i].format = 0;
  }
  if (n > 0 && !PQsetResultAttrs(res.get(), n, attrs.data())) return lib::Fail(lib::NewError("out of memory"));
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    const Value& v = values[i];
    if (std::holds_alternative<lib::pg::Null>(v)) {
      // A null pointer with length -1 is how libpq marks SQL NULL, as distinct from an empty text
      // of length 0.
      if (!PQsetvalue(res.get(), 0, i, nullptr, -1)) return lib::Fail(lib::NewError("out of memory"));
      continue;
    }
    std::string text;
    if (const auto* b = std::get_if<lib::pg::Bytes>(&v)) {
      // The server's bytea output form, which the decoders read.
      text = "\\x";
      for (uint8_t c : *b) {
        text += hex[c >> 4];
        text += hex[c & 15];
      }
    } else if (const auto* flag = std::get_if<bool>(&v)) {
      text = *flag ? "t" : "f";
    } else {
      text = lib::pg::ValueText(v);
    }
    if (!PQsetvalue(res.get(), 0, i, text.data(), static_cast<int>(text.size())))
      return lib::Fail(lib::NewError("out of memory"));
  }
  return lib::pg::ResultSet(std::move(res));
}

Value Now() {
  // PostgreSQL stores times in microseconds, so cutting the finer part here makes the written time
  // equal to the one read back.
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock()->Now());
}

size_t MaxRowsPerInsert(size_t ncols) {
  constexpr size_t kMaxParams = 65535;
  // The protocol counts parameters in 16 bits, so a statement can bind at most 65535. With 23
  // columns that makes 65535 / 23 = 2849 rows. The result is at least 1, so a loop over batches
  // moves on even for a table without columns.
  return ncols == 0 ? 1 : std::max<size_t>(1, kMaxParams / ncols);
}

// `plan.columns` holds indexes into the table's columns, and each row has to bring its values in
// that order. The rows are not split here, so the caller keeps their number within
// MaxRowsPerInsert.
lib::Result<lib::pg::ResultSet> Insert(const TableInfo& t, const Target& to, const QueryState& q,
                                       const InsertPlan& plan, bool upsert) {
  const std::string& table = TableOf(t, q);
  Expr e{"INSERT INTO " + QuoteIdent(table), {}};
  if (plan.columns.empty()) {
    // Every column from its default; one statement per row.
    if (plan.rows.size() > 1) {
      // DEFAULT VALUES inserts exactly one row. Selecting no columns from a series of n numbers
      // inserts n rows of defaults with one statement.
      e.sql += " SELECT FROM generate_series(1, " + std::to_string(plan.rows.size()) + ")";
    } else {
      e.sql += " DEFAULT VALUES";
    }
  } else {
    e.sql += " (";
    for (size_t i = 0; i < plan.columns.size(); ++i)
      e.sql += (i ? ", " : "") + QuoteIdent(t.columns[plan.columns[i]].name);
    e.sql += ") VALUES ";
    size_t total = 0;
    for (const auto& r : plan.rows) total += r.size();
    e.args.reserve(total);
    for (size_t r = 0; r < plan.rows.size(); ++r) {
      e.sql += r ? ", (" : "(";
      for (size_t i = 0; i < plan.rows[r].size(); ++i) e.sql += i ? ", $?" : "$?";
      e.sql += ")";
      e.args.insert(e.args.end(), plan.rows[r].begin(), plan.rows[r].end());
    }
  }
  if (q.on_conflict) {
    const OnConflict& oc = *q.on_conflict;
    e.sql += " ON CONFLICT (";
    for (size_t i = 0; i < oc.columns.size(); ++i) e.sql += (i ? ", " : "") + QuoteIdent(oc.columns[i]);
    e.sql += ")";
    if (!oc.where.sql.empty()) {
      e.sql += " WHERE ";
      Append(e, oc.where);
    }
    std::vector<std::string> sets = oc.do_updates;
    // With no columns named, each inserted column is updated except the primary key, the creation
    // time and the conflict columns. Inserting id, key and value with a conflict on key thus
    // updates just value.
    if (sets.empty()) {
      for (int c : plan.columns) {
        const std::string& n = t.columns[c].name;
        if (c == t.pk || c == t.created_at || Listed(oc.columns, n)) continue;
        sets.push_back(n);
      }
    }
    // The row changes, so its update time does too (the proposed row carries the
    // stamp or the column default).
    if (t.updated_at >= 0 && !Listed(sets, t.columns[t.updated_at].name) &&
        !Listed(q.omits, t.columns[t.updated_at].name))
      sets.push_back(t.columns[t.updated_at].name);
    // DO UPDATE needs at least one assignment, and DO NOTHING would return no row for a conflict.
    // Setting a conflict column to its proposed value meets both needs.
    if (sets.empty() && !oc.columns.empty()) sets.push_back(oc.columns.front());
    e.sql += " DO UPDATE SET ";
    for (size_t i = 0; i < sets.size(); ++i)
      e.sql += (i ? ", " : "") + QuoteIdent(sets[i]) + " = EXCLUDED." + QuoteIdent(sets[i]);
  } else if (upsert && t.pk >= 0) {
    e.sql += " ON CONFLICT (" + QuoteIdent(t.columns[t.pk].name) + ") DO UPDATE SET ";
    bool first = true;
    for (int c : plan.columns) {
      if (c == t.pk || c == t.created_at) continue;
      const std::string& n = t.columns[c].name;
      e.sql += (first ? "" : ", ") + QuoteIdent(n) + " = EXCLUDED." + QuoteIdent(n);
      first = false;
    }
    // The same device for an insert that has no column left to update: the key is set to itself
    // and the row still comes back.
    if (first) e.sql += QuoteIdent(t.columns[t.pk].name) + " = EXCLUDED." + QuoteIdent(t.columns[t.pk].name);
  }
  e.sql += " RETURNING ";
  e.sql += t.returning_list;
  // The rows come back into the records through the schema.
  return Run(to, q, e, lib::pg::StatementOptions{.binary = true});
}

lib::Result<lib::pg::ResultSet> Update(const TableInfo& t, const Target& to, const QueryState& q,
                                       std::vector<Assign> sets, bool touch) {
  // Just the caller's own conditions count. The soft-deletion scope does not, so an update of all
  // live rows by oversight is refused.
  if (q.conds.empty()) return lib::Fail(ErrMissingWhereClause());
  if (touch && t.updated_at >= 0) {
    const std::string& n = t.columns[t.updated_at].name;
    // A time the caller sets explicitly wins, since naming a column twice in SET is an error in
    // PostgreSQL. An omitted column stays untouched.
    bool present = false;
    for (const auto& s : sets) present = present || s.column == n;
    if (!present && !Listed(q.omits, n)) sets.push_back(Assign{n, Expr{"$?", {Now()}}});
  }
  // With nothing to set there is no valid UPDATE to write, so an empty result is returned and
  // nothing is sent.
  if (sets.empty()) return lib::pg::ResultSet();
  Expr e{"UPDATE " + From(t, q) + " SET ", {}};
  for (size_t i = 0; i < sets.size(); ++i) {
    e.sql += (i ? ", " : "") + QuoteIdent(sets[i].column) + " = ";
    Append(e, sets[i].value);
  }
  AppendConditions(e, t, q);
  AppendReturning(e, t, q);
  // The binary format is asked for just when the returned rows are to be read into records.
  return Run(to, q, e, lib::pg::StatementOptions{.binary = q.returning_into != nullptr});
}

lib::Result<lib::pg::ResultSet> Delete(const TableInfo& t, const Target& to, const QueryState& q) {
  if (q.conds.empty()) return lib::Fail(ErrMissingWhereClause());
  Expr e;
  // A soft deletion is an UPDATE that stamps the time. The scope added below limits it to live
  // rows, so a row deleted earlier keeps its first time. Unscoped queries and tables without the
  // column remove the rows.
  if (t.deleted_at >= 0 && !q.unscoped) {
    e = Expr{"UPDATE " + From(t, q) + " SET " + QuoteIdent(t.columns[t.deleted_at].name) + " = $?", {Now()}};
  } else {
    e = Expr{"DELETE FROM " + From(t, q), {}};
  }
  AppendConditions(e, t, q);
  AppendReturning(e, t, q);
  return Run(to, q, e, lib::pg::StatementOptions{.binary = q.returning_into != nullptr});
}

}  // namespace build
}  // namespace data::query
