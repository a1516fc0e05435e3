// A statement seam for tests: counts the statements of a handle and, once
// armed, refuses the first one whose text contains the needle.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/pg/db.h"

namespace testing_support {

// Counts statements; once armed, refuses the first one containing the needle.
struct RefusingSeam final : lib::pg::StatementSeam {
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    if (observe) observe(ctx, sql);
    std::lock_guard<std::mutex> l(mu);
    ++statements;
    if (!needle.empty() && sql.find(needle) != std::string_view::npos) {
      needle.clear();
      return refused;
    }
    return {};
  }
  void Arm(std::string n) {
    std::lock_guard<std::mutex> l(mu);
    needle = std::move(n);
  }
  int Statements() {
    std::lock_guard<std::mutex> l(mu);
    return statements;
  }
  std::mutex mu;
  std::string needle;
  int statements = 0;
  lib::Error refused = lib::NewError("refused by the seam");
  // Sees every statement with its context first; set before statements run.
  std::function<void(const lib::Context&, std::string_view)> observe;
};

}  // namespace testing_support
