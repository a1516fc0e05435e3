// A fresh PostgreSQL database for each test case on the throwaway cluster that
// scripts/test starts; made on first use and dropped when the test ends, so tests
// that share a process still start from an empty database.
#pragma once

#include <optional>
#include <string>

namespace testing {
class TestInfo;
}

namespace testing_support {

struct PgParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  // A libpq connection string with every value quoted.
  std::string ConnInfo() const;
};

// The database of the running test case (outside a test, one for the process),
// or nothing when no cluster is configured (UR_TEST_PGHOST unset). Aborts the
// binary when the database cannot be made.
std::optional<PgParams> TestDatabase();
// True when the run demands a database (UR_TEST_REQUIRE_DB=1, set by scripts/test).
bool DatabaseRequired();
// Drops the database the test made, if any; called when a test case ends.
void DropTestCaseDatabase(const ::testing::TestInfo& test);
// Drops every database still left; called once at the end of the run.
void DropTestDatabase();

}  // namespace testing_support

// Declares `params` with the test database, or fails (when required) / skips the test.
#define UR_REQUIRE_DATABASE(params)                                                 \
  auto params##_opt = ::testing_support::TestDatabase();                            \
  if (!params##_opt) {                                                              \
    if (::testing_support::DatabaseRequired()) FAIL() << "no test database";        \
    GTEST_SKIP() << "no PostgreSQL test cluster (UR_TEST_PGHOST unset)";            \
  }                                                                                 \
  const ::testing_support::PgParams& params = *params##_opt
