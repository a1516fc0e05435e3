#include "testing/postgres.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

namespace testing_support {
namespace {

// The database road: this binary's own database answers, on the server version the service runs on.
TEST(TestDatabaseTest, AnswersQueries) {
  UR_REQUIRE_DATABASE(params);
  PGconn* c = PQconnectdb(params.ConnInfo().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SELECT current_database(), current_setting('server_version_num')::int / 10000");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), params.dbname);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 1)), "15");
  PQclear(r);
  PQfinish(c);
}

// Test cases that share a process each get a database of their own, and the
// last one's is gone once it ended. Runs in this order (declaration order).
std::string first_case_db;
PGconn* left_open = nullptr;

TEST(TestDatabaseTest, CasesShareAProcessNotADatabase) {
  UR_REQUIRE_DATABASE(params);
  EXPECT_EQ(TestDatabase()->dbname, params.dbname) << "one database for the whole case";
  PGconn* c = PQconnectdb(params.ConnInfo().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "CREATE TABLE left_behind (x int)");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  left_open = c;  // the drop at the case's end must take an open connection too
  first_case_db = params.dbname;
}

TEST(TestDatabaseTest, TheNextCaseStartsEmpty) {
  UR_REQUIRE_DATABASE(params);
  PGconn* c = PQconnectdb(params.ConnInfo().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  auto count = [&](const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    std::string n = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : "?";
    PQclear(r);
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'left_behind'"), "0");
  if (!first_case_db.empty()) {
    EXPECT_NE(params.dbname, first_case_db);
    EXPECT_EQ(count("SELECT count(*) FROM pg_database WHERE datname = '" + first_case_db + "'"), "0");
  }
  PQfinish(c);
  if (left_open) PQfinish(left_open);
}

}  // namespace
}  // namespace testing_support
