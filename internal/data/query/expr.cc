/*
 * Builds SQL fragments that pair text with bound arguments, and numbers their marks for the
 * finished statement. Field methods take a column's quoted name from a process-wide table of
 * interned names and write one "$?" for each argument they add. And, Or and Not wrap such
 * fragments and carry their arguments and errors along. Marks and arguments must stay in the same
 * order, since Number tells them apart by position alone.
 */
#include "internal/data/query/expr.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/pg/db.h"

namespace data::query {

namespace {

// A single part passes through whole, with its eq mark; a joined result has none. The parentheses
// keep each part's own operators together: "a OR b" joined by AND with "c" gives "(a OR b) AND
// (c)". Of several errors the first is kept.
Expr Join(std::vector<Expr> parts, const char* op) {
  if (parts.empty()) return Expr{"TRUE", {}};
  if (parts.size() == 1) return std::move(parts[0]);
  Expr out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.sql += op;
    out.sql += "(" + parts[i].sql + ")";
    for (auto& a : parts[i].args) out.args.push_back(std::move(a));
    if (!out.error && parts[i].error) out.error = std::move(parts[i].error);
  }
  return out;
}

// A list as one array parameter when its values allow it ("" when they do
// not: one parameter per value); gives the cast the parameter needs. Byte
// values (encrypted columns) travel as one bytea[] literal of hex elements.
const char* AsArray(const std::vector<Value>& vs, Value* out) {
  bool all_text = true, all_int = true, all_bytes = true;
  for (const auto& v : vs) {
    all_text = all_text && std::holds_alternative<std::string>(v);
    all_int = all_int && std::holds_alternative<int64_t>(v);
    all_bytes = all_bytes && std::holds_alternative<lib::pg::Bytes>(v);
  }
  if (all_text) {
    lib::pg::TextArray a;
    a.reserve(vs.size());
    for (const auto& v : vs) a.push_back(std::get<std::string>(v));
    *out = std::move(a);
    return "";
  }
  if (all_int) {
    lib::pg::IntArray a;
    a.reserve(vs.size());
    for (const auto& v : vs) a.push_back(std::get<int64_t>(v));
    *out = std::move(a);
    return "";
  }
  if (all_bytes) {
    static const char* d = "0123456789abcdef";
    lib::pg::TextArray a;
    a.reserve(vs.size());
    for (const auto& v : vs) {
      const auto& b = std::get<lib::pg::Bytes>(v);
      std::string hex = "\\x";
      hex.reserve(2 + 2 * b.size());
      for (uint8_t c : b) {
        // High half first: byte 0x3a gives "3a".
        hex += d[c >> 4];
        hex += d[c & 15];
      }
      a.push_back(std::move(hex));
    }
    *out = std::move(a);
    return "::bytea[]";
  }
  // Null tells the caller that no single array fits, as with an integer beside a text. An empty
  // string is a non-null result: the array was made and needs no cast.
  return nullptr;
}

}  // namespace

Expr And(std::vector<Expr> parts) { return Join(std::move(parts), " AND "); }
Expr Or(std::vector<Expr> parts) { return Join(std::move(parts), " OR "); }
Expr Not(Expr e) { return Expr{"NOT (" + e.sql + ")", std::move(e.args), std::move(e.error)}; }
Expr Raw(std::string sql, lib::pg::Args args) { return Expr{std::move(sql), std::move(args)}; }

const ColumnId* InternColumn(std::string_view table, std::string_view column) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<ColumnId>> names;
  std::string key;
  key.reserve(table.size() + column.size() + 1);
  // The zero byte keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise share the key
  // "abc".
  key.append(table).append(1, '\0').append(column);
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = names[key];
  if (!slot) {
    auto id = std::make_unique<ColumnId>();
    id->table = std::string(table);
    id->column = std::string(column);
    if (column == "*")
      id->qualified = table.empty() ? "*" : lib::pg::QuoteIdent(table) + ".*";
    else if (table.empty())
      id->qualified = lib::pg::QuoteIdent(column);
    else
      id->qualified = lib::pg::QuoteIdent(table) + "." + lib::pg::QuoteIdent(column);
    // The slot is filled last, so if building throws it stays null and the next call builds again.
    // The map holds a pointer, so the ColumnId keeps its address when the map grows.
    slot = std::move(id);
  }
  return slot.get();
}

Expr Field::Cmp(const char* op, Value v) const {
  return Expr{Qualified() + " " + op + " $?", {std::move(v)}};
}

Expr Field::InValues(std::vector<Value> vs) const {
  if (vs.empty()) return Expr{"FALSE", {}};
  Value arr;
  if (const char* cast = AsArray(vs, &arr)) return Expr{Qualified() + " = ANY($?" + cast + ")", {std::move(arr)}};
  // Mixed values get one mark each: an integer and a text give "IN ($?,$?)". AsArray only read the
  // list, so its values can still be moved out.
  Expr e{Qualified() + " IN (", {}};
  for (size_t i = 0; i < vs.size(); ++i) {
    e.sql += i ? ",$?" : "$?";
    e.args.push_back(std::move(vs[i]));
  }
  e.sql += ")";
  return e;
}

Expr Field::NotInValues(std::vector<Value> vs) const {
  // A null column does not pass a non-empty NOT IN either, because SQL compares it to null, not
  // true; the empty list keeps that rule.
  if (vs.empty()) return IsNotNull();
  Value arr;
  if (const char* cast = AsArray(vs, &arr)) return Expr{Qualified() + " <> ALL($?" + cast + ")", {std::move(arr)}};
  Expr e{Qualified() + " NOT IN (", {}};
  for (size_t i = 0; i < vs.size(); ++i) {
    e.sql += i ? ",$?" : "$?";
    e.args.push_back(std::move(vs[i]));
  }
  e.sql += ")";
  return e;
}

Expr Field::IsNull() const { return Expr{Qualified() + " IS NULL", {}}; }
Expr Field::IsNotNull() const { return Expr{Qualified() + " IS NOT NULL", {}}; }
Expr Field::EqCol(const Field& other) const { return Expr{Qualified() + " = " + other.Qualified(), {}}; }
Expr Field::Like(std::string pattern) const { return Expr{Qualified() + " LIKE $?", {std::move(pattern)}}; }
OrderExpr Field::Asc() const { return OrderExpr{Qualified() + " ASC"}; }
OrderExpr Field::Desc() const { return OrderExpr{Qualified() + " DESC"}; }
Expr Field::JSONTextEq(const std::string& key, std::string value) const {
  // The cast settles which ->> is meant, since PostgreSQL has one for text keys and one for
  // integer indexes.
  return Expr{Qualified() + " ->> $?::text = $?", {key, std::move(value)}};
}
Expr Field::Max() const { return Expr{"max(" + Qualified() + ")", {}}; }
Expr Field::As(const std::string& alias) const {
  return Expr{Qualified() + " AS " + lib::pg::QuoteIdent(alias), {}};
}
Assign Field::AddValue(int64_t n) const {
  return Assign{ColumnName(), Expr{lib::pg::QuoteIdent(ColumnName()) + " + $?", {n}}};
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Backslash is LIKE's default escape character, so it is escaped as well: "5%_" becomes
    // "5\%\_".
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Must see the whole statement in one pass, since a piece numbered apart would start again at $1.
// "a = $? AND b = $?" becomes "a = $1 AND b = $2".
std::string Number(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] == '?') {
      out += '$';
      out += std::to_string(++n);
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

}  // namespace data::query
