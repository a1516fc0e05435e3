// What the change capture reads of one statement text: one entry per INSERT,
// UPDATE, DELETE, BEGIN, COMMIT and ROLLBACK in it, with the values written
// and the rows aimed at.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/pg/value.h"
#include "lib/result.h"

namespace lib::db_hook {

enum DmlType : int {
  DmlInsert = 1,
  DmlUpdate = 2,
  DmlDelete = 3,
  DmlSelect = 4,  // never produced
  DmlBegin = 5,
  DmlCommit = 6,
  DmlRollback = 7,
};

struct SqlContent {
  // The target table as the statement names it (schema included), in the
  // dialect's plain rendering; empty for BEGIN, COMMIT and ROLLBACK.
  std::string Table;
  // The statement's alias of the table, or empty.
  std::string Alias;
  DmlType Dml = DmlSelect;
  // INSERT: one map per row, column to value.
  std::vector<std::map<std::string, pg::Value>> CreateValue;
  // UPDATE: SET items whose value is a placeholder (its argument) or NULL.
  std::map<std::string, pg::Value> UpdateValue;
  // UPDATE: SET items whose value is a string literal, column to the literal's value.
  std::map<std::string, std::string> UpdateExpr;
  // UPDATE and DELETE: the WHERE condition rendered with its placeholders
  // renumbered $1..$k in reading order; none without a WHERE clause.
  std::optional<std::string> Where;
  // The values of Where's placeholders, in their new order.
  pg::Args WhereArgs;
  // UPDATE and DELETE: the query that reads the rows aimed at (every column
  // of the table under the statement's alias, Where as its condition), to be
  // run with WhereArgs. Rendered from the statement's own tree: it never
  // holds a value.
  std::string Locate;

  bool operator==(const SqlContent&) const = default;
};

// Reads statement texts. Safe for concurrent calls.
class SqlParser {
 public:
  virtual ~SqlParser() = default;
  // The entries of the text in statement order; an error when the text cannot
  // be read (the statement is then refused). Arguments are the statement's
  // bound values, $n standing for args[n-1].
  virtual Result<std::vector<SqlContent>> Parse(const Context& ctx, std::string_view sql,
                                                const pg::Args& args) const = 0;
};
using SqlParserPtr = std::shared_ptr<const SqlParser>;

}  // namespace lib::db_hook
