// The statement seam of the database layer: every statement, and every BEGIN,
// COMMIT and ROLLBACK, is shown to the attached interception functions in
// attach order before it reaches the server. The first refusal wins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/pg/db.h"

namespace lib::db_hook {

// No error lets the statement pass; an error refuses it and is its result.
using InterceptFunc = std::function<Error(const Context& ctx, std::string_view sql, const pg::Args& args)>;

class HookDriver final : public pg::StatementSeam {
 public:
  explicit HookDriver(std::vector<InterceptFunc> fns = {}) : fns_(std::move(fns)) {}

  // Appends a function. Only during assembly, before statements run: the list
  // is read without a lock.
  void AttachIntercept(InterceptFunc fn) { fns_.push_back(std::move(fn)); }

  Error Intercept(const Context& ctx, std::string_view sql, const pg::Args& args) override {
    return interceptionPoint(ctx, sql, args);
  }
  Error interceptionPoint(const Context& ctx, std::string_view sql, const pg::Args& args) const {
    for (const auto& fn : fns_)
      if (auto err = fn(ctx, sql, args)) return err;
    return {};
  }

 private:
  std::vector<InterceptFunc> fns_;
};
using HookDriverPtr = std::shared_ptr<HookDriver>;

inline HookDriverPtr NewHookDriver(std::vector<InterceptFunc> fns = {}) {
  return std::make_shared<HookDriver>(std::move(fns));
}

}  // namespace lib::db_hook
