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

}  // namespace
}  // namespace testing_support
