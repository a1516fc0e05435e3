#include "lib/db_hook/hook_driver.h"

#include <gtest/gtest.h>

namespace lib::db_hook {
namespace {

TEST(HookDriverTest, RunsInAttachOrderAndStopsAtTheFirstRefusal) {
  std::vector<std::string> calls;
  HookDriver d;
  EXPECT_FALSE(d.Intercept(Context(), "SELECT 1", {}));  // an empty list lets everything pass
  d.AttachIntercept([&](const Context&, std::string_view sql, const pg::Args&) {
    calls.push_back("first " + std::string(sql));
    return sql == "DELETE" ? NewError("no deletes") : Error();
  });
  d.AttachIntercept([&](const Context&, std::string_view sql, const pg::Args&) {
    calls.push_back("second " + std::string(sql));
    return Error();
  });
  EXPECT_FALSE(d.Intercept(Context(), "INSERT", {}));
  EXPECT_EQ(d.Intercept(Context(), "DELETE", {}).Text(), "no deletes");
  EXPECT_EQ(calls, (std::vector<std::string>{"first INSERT", "second INSERT", "first DELETE"}));
}

}  // namespace
}  // namespace lib::db_hook
