// The statement seam of the database layer: every statement, and every BEGIN,
// COMMIT and ROLLBACK, is shown to the attached interception functions in
// attach order before it reaches the server. The first refusal wins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/db_hook/sql_parser.h"
#include "lib/pg/db.h"

namespace lib::db_hook {

// No error lets the statement pass; an error refuses it and is its result.
// tx is the transaction the statement runs on (see pg::StatementSeam): null
// outside one and for BEGIN. A function may run statements on tx.
using InterceptFunc =
    std::function<Error(const Context& ctx, pg::Tx* tx, std::string_view sql, const pg::Args& args)>;
// True asks that a single statement outside a transaction run as a
// transaction of its own (see pg::StatementSeam::WantsTransaction).
using TransactionPredicate = std::function<bool(const Context& ctx, std::string_view sql, const pg::Args& args)>;

class HookDriver final : public pg::StatementSeam {
 public:
  explicit HookDriver(std::vector<InterceptFunc> fns = {}) : fns_(std::move(fns)) {}

  // Appends a function. Only during assembly, before statements run: the list
  // is read without a lock.
  void AttachIntercept(InterceptFunc fn) { fns_.push_back(std::move(fn)); }
  // Appends a predicate; the same rule as AttachIntercept.
  void AttachWantsTransaction(TransactionPredicate p) { wants_tx_.push_back(std::move(p)); }

  Error Intercept(const Context& ctx, pg::Tx* tx, std::string_view sql, const pg::Args& args) override {
    return interceptionPoint(ctx, tx, sql, args);
  }
  // True when any attached predicate is; false with none.
  bool WantsTransaction(const Context& ctx, std::string_view sql, const pg::Args& args) override {
    for (const auto& p : wants_tx_)
      if (p(ctx, sql, args)) return true;
    return false;
  }
  Error interceptionPoint(const Context& ctx, pg::Tx* tx, std::string_view sql, const pg::Args& args) const {
    for (const auto& fn : fns_)
      if (auto err = fn(ctx, tx, sql, args)) return err;
    return {};
  }

 private:
  std::vector<InterceptFunc> fns_;
  std::vector<TransactionPredicate> wants_tx_;
};
using HookDriverPtr = std::shared_ptr<HookDriver>;

inline HookDriverPtr NewHookDriver(std::vector<InterceptFunc> fns = {}) {
  return std::make_shared<HookDriver>(std::move(fns));
}

// Handles the entries of one statement; an error refuses the statement.
using SqlHandler = std::function<Error(const Context& ctx, pg::Tx* tx, const std::vector<SqlContent>& entries)>;

// An interception function that parses each statement and hands its entries
// (possibly none) to the handler. A text the parser cannot read is refused
// with the parser's error, whatever the context.
inline InterceptFunc ParserInterception(SqlParserPtr parser, SqlHandler handler) {
  return [parser = std::move(parser), handler = std::move(handler)](const Context& ctx, pg::Tx* tx,
                                                                      std::string_view sql,
                                                                      const pg::Args& args) -> Error {
    auto entries = parser->Parse(ctx, sql, args);
    if (!entries) return entries.error();
    return handler(ctx, tx, *entries);
  };
}

}  // namespace lib::db_hook
