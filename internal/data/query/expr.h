// Conditions, orderings and assignments of the typed table queries. Every
// value is a bound parameter: "$?" marks its place and becomes $1..$n when the
// statement is built. Column and table names come from the record schemas only.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/pg/value.h"

namespace data::query {

using lib::pg::Value;

// A piece of SQL with its arguments, in the order of its "$?" marks. error is
// set when a value could not be turned into its stored form; it travels with
// the expression into every statement built from it, which is then refused.
struct Expr {
  std::string sql;
  lib::pg::Args args;
  lib::Error error;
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

// A column of a table (or alias). The typed handles below only add compile-time
// checks of the values they take.
class Field {
 public:
  Field() = default;
  Field(std::string table, std::string column) : table_(std::move(table)), column_(std::move(column)) {}

  const std::string& ColumnName() const { return column_; }
  const std::string& TableName() const { return table_; }
  // "table"."column" (or the bare quoted column when the table is empty).
  std::string Qualified() const;

  Expr EqValue(Value v) const { return Cmp("=", std::move(v)); }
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
  Assign ValueOf(Value v) const { return Assign{column_, Expr{"$?", {std::move(v)}}}; }
  Assign SetNull() const { return Assign{column_, Expr{"NULL", {}}}; }
  Assign AddValue(int64_t n) const;

 protected:
  Expr Cmp(const char* op, Value v) const;
  std::string table_;
  std::string column_;
};

// Escapes %, _ and \ so that outside text matches itself in a LIKE pattern.
std::string EscapeLike(std::string_view text);

// Replaces the "$?" marks with $1..$n.
std::string Number(const std::string& sql);

}  // namespace data::query
