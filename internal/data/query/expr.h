// Conditions, orderings and assignments of the typed table queries. Every
// value is a bound parameter: "$?" marks its place and becomes $1..$n when the
// statement is built. Column and table names come from the record schemas only.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/pg/value.h"

namespace data::query {

using lib::pg::Value;

// A piece of SQL with its arguments, in the order of its "$?" marks. error is
// set when a value could not be turned into its stored form; it travels with
// the expression into every statement built from it, which is then refused.
struct ColumnId;
struct Expr {
  std::string sql;
  lib::pg::Args args;
  lib::Error error;
  // Set on "column = value" made by a handle: FirstOrInit fills a new record from it.
  const ColumnId* eq = nullptr;
};

// Raised by a codec that cannot give a value's stored form (the column cipher
// unset); the query layer turns it into the statement's error.
class ValueError : public std::exception {
 public:
  explicit ValueError(lib::Error err) : error_(std::move(err)) {}
  const lib::Error& error() const { return error_; }
  const char* what() const noexcept override { return "value has no stored form"; }

 private:
  lib::Error error_;
};

// "a AND b", "a OR b", "NOT a"; an empty list gives "TRUE".
Expr And(std::vector<Expr> parts);
Expr Or(std::vector<Expr> parts);
Expr Not(Expr e);
// Raw SQL written by the code (never from outside) with "$?" marks.
Expr Raw(std::string sql, lib::pg::Args args = {});

struct OrderExpr {
  std::string sql;
};

// column = value, in an UPDATE.
struct Assign {
  std::string column;
  Expr value;
};

// The interned name of one column of a table or alias: the table, the column
// and its quoted qualified form, made once per (table, column) for the life of
// the process. Names come from the code's own schemas, so the set stays small.
struct ColumnId {
  std::string table;
  std::string column;
  std::string qualified;  // "table"."column", the bare quoted column without a table
};
const ColumnId* InternColumn(std::string_view table, std::string_view column);

// A column of a table (or alias). The typed handles below only add compile-time
// checks of the values they take. A handle is one pointer, so table objects and
// their copies bound to a transaction copy no strings.
class Field {
 public:
  Field() : name_(InternColumn("", "")) {}
  Field(std::string_view table, std::string_view column) : name_(InternColumn(table, column)) {}

  const std::string& ColumnName() const { return name_->column; }
  const std::string& TableName() const { return name_->table; }
  // "table"."column" (or the bare quoted column when the table is empty).
  const std::string& Qualified() const { return name_->qualified; }

  Expr EqValue(Value v) const {
    Expr e = Cmp("=", std::move(v));
    e.eq = name_;
    return e;
  }
  Expr NeqValue(Value v) const { return Cmp("<>", std::move(v)); }
  Expr GtValue(Value v) const { return Cmp(">", std::move(v)); }
  Expr GteValue(Value v) const { return Cmp(">=", std::move(v)); }
  Expr LtValue(Value v) const { return Cmp("<", std::move(v)); }
  Expr LteValue(Value v) const { return Cmp("<=", std::move(v)); }
  // Membership; an empty list matches no row.
  Expr InValues(std::vector<Value> vs) const;
  // Non-membership; an empty list matches every row whose column is not null.
  Expr NotInValues(std::vector<Value> vs) const;
  Expr IsNull() const;
  Expr IsNotNull() const;
  Expr EqCol(const Field& other) const;
  // LIKE with a pattern written by the code; outside text in it goes through EscapeLike.
  Expr Like(std::string pattern) const;
  // The text under key of a JSON object column equals value (key and value bound).
  Expr JSONTextEq(const std::string& key, std::string value) const;
  OrderExpr Asc() const;
  OrderExpr Desc() const;
  // max(column), for Select.
  Expr Max() const;
  Expr As(const std::string& alias) const;
  Assign ValueOf(Value v) const { return Assign{ColumnName(), Expr{"$?", {std::move(v)}}}; }
  Assign SetNull() const { return Assign{ColumnName(), Expr{"NULL", {}}}; }
  Assign AddValue(int64_t n) const;

 protected:
  Expr Cmp(const char* op, Value v) const;
  const ColumnId* name_;
};

// Escapes %, _ and \ so that outside text matches itself in a LIKE pattern.
std::string EscapeLike(std::string_view text);

// Replaces the "$?" marks with $1..$n.
std::string Number(const std::string& sql);

}  // namespace data::query
