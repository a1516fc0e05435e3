#include "internal/data/query/do.h"

#include <algorithm>
#include <mutex>

#include "lib/format.h"

namespace data::query {

const lib::Error& ErrRecordNotFound() {
  static const lib::Error e = lib::NewError("record not found");
  return e;
}

const lib::Error& ErrMissingWhereClause() {
  static const lib::Error e = lib::NewError("WHERE conditions required");
  return e;
}

namespace {
std::mutex clock_mu;
lib::ClockPtr& ClockSlot() {
  static lib::ClockPtr c = lib::SystemClock();
  return c;
}
}  // namespace

lib::ClockPtr Clock() {
  std::lock_guard<std::mutex> lock(clock_mu);
  return ClockSlot();
}

void SetClock(lib::ClockPtr clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  ClockSlot() = clock ? std::move(clock) : lib::SystemClock();
}

int TableInfo::Find(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return static_cast<int>(i);
  return -1;
}

namespace build {

namespace {

using lib::pg::QuoteIdent;

std::string Qual(const QueryState& q) { return q.alias.empty() ? q.table : q.alias; }

std::string Col(const QueryState& q, const std::string& column) {
  return QuoteIdent(Qual(q)) + "." + QuoteIdent(column);
}

void Append(Expr& out, const Expr& e) {
  out.sql += e.sql;
  out.args.insert(out.args.end(), e.args.begin(), e.args.end());
  if (!out.error && e.error) out.error = e.error;
}

// Conditions with the soft-deletion scope, joined by AND.
std::vector<Expr> Conditions(const TableInfo& t, const QueryState& q) {
  std::vector<Expr> conds = q.conds;
  if (t.deleted_at >= 0 && !q.unscoped) conds.push_back(Expr{Col(q, t.columns[t.deleted_at].name) + " IS NULL", {}});
  return conds;
}

}  // namespace

std::string From(const TableInfo& t, const QueryState& q) {
  std::string s = QuoteIdent(q.table);
  if (!q.alias.empty()) s += " AS " + QuoteIdent(q.alias);
  return s;
}

Expr Where(const TableInfo& t, const QueryState& q) {
  auto conds = Conditions(t, q);
  if (conds.empty()) return Expr{};
  Expr e{" WHERE ", {}};
  Append(e, And(std::move(conds)));
  return e;
}

Expr Select(const TableInfo& t, const QueryState& q, bool count) {
  Expr cols;
  if (q.selects.empty()) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) cols.sql += ", ";
      cols.sql += Col(q, t.columns[i].name);
    }
  } else {
    for (size_t i = 0; i < q.selects.size(); ++i) {
      if (i) cols.sql += ", ";
      Append(cols, q.selects[i]);
    }
  }
  Expr e{"SELECT ", {}};
  if (q.distinct) e.sql += "DISTINCT ";
  Append(e, cols);
  e.sql += " FROM " + From(t, q);
  for (const auto& j : q.joins) e.sql += " " + j;
  e.args.insert(e.args.end(), q.join_args.begin(), q.join_args.end());
  Append(e, Where(t, q));
  if (!q.groups.empty()) {
    e.sql += " GROUP BY ";
    for (size_t i = 0; i < q.groups.size(); ++i) e.sql += (i ? ", " : "") + q.groups[i];
  }
  if (!q.havings.empty()) {
    e.sql += " HAVING ";
    Append(e, And(q.havings));
  }
  if (count) {
    if (q.distinct || !q.groups.empty()) return Expr{"SELECT count(*) FROM (" + e.sql + ") AS counted", e.args};
    Expr c{"SELECT count(*) FROM " + From(t, q), {}};
    for (const auto& j : q.joins) c.sql += " " + j;
    c.args.insert(c.args.end(), q.join_args.begin(), q.join_args.end());
    Append(c, Where(t, q));
    return c;
  }
  if (!q.orders.empty()) {
    e.sql += " ORDER BY ";
    for (size_t i = 0; i < q.orders.size(); ++i) e.sql += (i ? ", " : "") + q.orders[i];
  }
  if (q.limit >= 0) e.sql += " LIMIT " + std::to_string(q.limit);
  if (q.offset > 0) e.sql += " OFFSET " + std::to_string(q.offset);
  for (const auto& c : q.clauses) e.sql += " " + c;
  return e;
}

lib::Result<lib::pg::ResultSet> Run(const QueryState& q, const Expr& e) {
  if (!q.db) return lib::Fail(lib::NewError("query has no database handle"));
  if (q.error) return lib::Fail(q.error);
  if (e.error) return lib::Fail(e.error);
  return q.db->Exec(q.ctx, Number(e.sql), e.args);
}

Value Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock()->Now());
}

lib::Result<lib::pg::ResultSet> Insert(const TableInfo& t, const QueryState& q, const InsertPlan& plan, bool upsert) {
  Expr e{"INSERT INTO " + QuoteIdent(q.table) + " (", {}};
  for (size_t i = 0; i < plan.columns.size(); ++i)
    e.sql += (i ? ", " : "") + QuoteIdent(t.columns[plan.columns[i]].name);
  e.sql += ") VALUES ";
  for (size_t r = 0; r < plan.rows.size(); ++r) {
    e.sql += r ? ", (" : "(";
    for (size_t i = 0; i < plan.rows[r].size(); ++i) e.sql += i ? ", $?" : "$?";
    e.sql += ")";
    e.args.insert(e.args.end(), plan.rows[r].begin(), plan.rows[r].end());
  }
  if (plan.columns.empty()) e = Expr{"INSERT INTO " + QuoteIdent(q.table) + " DEFAULT VALUES", {}};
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
    auto listed = [&](const std::string& n, const std::vector<std::string>& in) {
      return std::find(in.begin(), in.end(), n) != in.end();
    };
    if (sets.empty()) {
      for (int c : plan.columns) {
        const std::string& n = t.columns[c].name;
        if (c == t.pk || c == t.created_at || listed(n, oc.columns)) continue;
        sets.push_back(n);
      }
    }
    // The row changes, so its update time does too (the proposed row carries the
    // stamp or the column default).
    if (t.updated_at >= 0 && !listed(t.columns[t.updated_at].name, sets)) sets.push_back(t.columns[t.updated_at].name);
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
    if (first) e.sql += QuoteIdent(t.columns[t.pk].name) + " = EXCLUDED." + QuoteIdent(t.columns[t.pk].name);
  }
  if (!plan.returning.empty()) {
    e.sql += " RETURNING ";
    for (size_t i = 0; i < plan.returning.size(); ++i)
      e.sql += (i ? ", " : "") + QuoteIdent(t.columns[plan.returning[i]].name);
  }
  return Run(q, e);
}

lib::Result<int64_t> Update(const TableInfo& t, const QueryState& q, std::vector<Assign> sets, bool touch) {
  auto conds = q.conds;
  if (conds.empty()) return lib::Fail(ErrMissingWhereClause());
  if (touch && t.updated_at >= 0) {
    const std::string& n = t.columns[t.updated_at].name;
    bool present = false;
    for (const auto& s : sets) present = present || s.column == n;
    if (!present) sets.push_back(Assign{n, Expr{"$?", {Now()}}});
  }
  if (sets.empty()) return int64_t{0};
  Expr e{"UPDATE " + From(t, q) + " SET ", {}};
  for (size_t i = 0; i < sets.size(); ++i) {
    e.sql += (i ? ", " : "") + QuoteIdent(sets[i].column) + " = ";
    Append(e, sets[i].value);
  }
  Append(e, Where(t, q));
  auto r = Run(q, e);
  if (!r) return lib::Fail(r.error());
  return r->RowsAffected();
}

lib::Result<int64_t> Delete(const TableInfo& t, const QueryState& q) {
  if (q.conds.empty()) return lib::Fail(ErrMissingWhereClause());
  Expr e;
  if (t.deleted_at >= 0 && !q.unscoped) {
    e = Expr{"UPDATE " + From(t, q) + " SET " + QuoteIdent(t.columns[t.deleted_at].name) + " = $?", {Now()}};
  } else {
    e = Expr{"DELETE FROM " + From(t, q), {}};
  }
  Append(e, Where(t, q));
  auto r = Run(q, e);
  if (!r) return lib::Fail(r.error());
  return r->RowsAffected();
}

}  // namespace build
}  // namespace data::query
