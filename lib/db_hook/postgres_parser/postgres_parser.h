// The statement parser of the change capture, over PostgreSQL's own SQL
// parser. What a text compiles to (its shape: kinds, tables, which argument
// fills which cell, the rendered locate queries) depends on the text alone,
// so shapes are kept in an LRU keyed by the text; the query layer binds every
// value, so its texts repeat.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/db_hook/sql_parser.h"
#include "lib/log/logger.h"

namespace lib::db_hook::postgres_parser {

// "unimplment table expr": a statement target that is not a plain table.
const Error& ErrUnImplementTableExpr();
// "insert field missed": an INSERT row whose placeholders do not match its columns.
const Error& ErrInsertFieldMissed();

struct ParserOptions {
  // Shapes kept; 0 keeps none (every call parses).
  size_t cache_entries = 1024;
  // Longer texts are parsed every time and not kept.
  size_t max_cached_text = 8 * 1024;
  // Skipped captures and refused texts are logged here at warning level;
  // null: the "hook/parser" logger.
  lib::log::LoggerPtr logger;
};

class PostgresParser final : public SqlParser {
 public:
  explicit PostgresParser(ParserOptions opts = {});
  ~PostgresParser() override;

  // The entries of the text in statement order, or the dialect parser's error.
  // An analysis failure (see the errors above, or a placeholder beyond the
  // arguments) is no error: the entries before it are the result, and a
  // warning naming the table and the failure is logged once per text while
  // the text's shape is kept. A refused text is logged by error position and
  // length, never by its content.
  Result<std::vector<SqlContent>> Parse(const Context& ctx, std::string_view sql,
                                        const pg::Args& args) const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<PostgresParser> NewPostgresParser(ParserOptions opts = {});

}  // namespace lib::db_hook::postgres_parser
