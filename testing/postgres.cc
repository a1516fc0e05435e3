/*
 * Creates and drops databases through short libpq connections, one per statement, made to the
 * server's postgres database. TestDatabase records each new database in a map keyed by the running
 * gtest case, and later calls in that case get the recorded entry; the drop functions take entries
 * out again. One mutex is held across lookup and SQL, so two threads of a case can't both create.
 */
#include "testing/postgres.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace testing_support {

namespace {

// A variable set to the empty string counts as unset, so an empty UR_TEST_PGPORT still gives 5432.
std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// Backslash-escapes quotes and backslashes as libpq expects: it's becomes 'it\'s', and an empty
// value becomes ''.
std::string QuoteConn(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string BinaryName() {
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  std::string clean;
  for (char c : name) clean += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return clean.empty() ? "test" : clean;
}

std::mutex mu;
// The databases made, by the test case that asked (nullptr: outside any test).
std::map<const ::testing::TestInfo*, PgParams> made;
int serial = 0;

// Succeeds just for commands that return no rows; a SELECT would yield PGRES_TUPLES_OK and count
// as failed. err is written on failure only.
bool Exec(const PgParams& admin, const std::string& sql, std::string* err) {
  PGconn* c = PQconnectdb(admin.ConnInfo().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    *err = PQerrorMessage(c);
    PQfinish(c);
    return false;
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) *err = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return ok;
}

}  // namespace

std::string PgParams::ConnInfo() const {
  std::string s = "host=" + QuoteConn(host) + " port=" + QuoteConn(port) + " user=" + QuoteConn(user) +
                  " dbname=" + QuoteConn(dbname) + " connect_timeout='10'";
  if (!password.empty()) s += " password=" + QuoteConn(password);
  return s;
}

bool DatabaseRequired() { return Env("UR_TEST_REQUIRE_DB") == "1"; }

std::optional<PgParams> TestDatabase() {
  if (Env("UR_TEST_PGHOST").empty()) return std::nullopt;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = made.find(test); it != made.end()) return it->second;
  PgParams db{Env("UR_TEST_PGHOST"), Env("UR_TEST_PGPORT", "5432"), Env("UR_TEST_PGUSER", "postgres"),
              Env("UR_TEST_PGPASSWORD"), "postgres"};
  const PgParams admin = db;
  // Letters, digits and underscores only, so the name can stand in SQL as is; the
  // distinct part comes first, as the server cuts names at 63 characters.
  db.dbname = "ur_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_" + BinaryName();
  std::string err;
  // Clears a leftover from an earlier process that had the same pid and serial. The result is
  // ignored because a database that is still there makes the CREATE fail.
  Exec(admin, "DROP DATABASE IF EXISTS " + db.dbname, &err);
  if (!Exec(admin, "CREATE DATABASE " + db.dbname, &err)) {
    std::fprintf(stderr, "cannot create test database %s: %s\n", db.dbname.c_str(), err.c_str());
    std::abort();
  }
  made.emplace(test, db);
  return db;
}

namespace {

// Needs mu held by the caller. The entry goes even when the drop fails, which lets the loop in
// DropTestDatabase reach an empty map.
void DropLocked(std::map<const ::testing::TestInfo*, PgParams>::iterator it) {
  PgParams admin = it->second;
  admin.dbname = "postgres";
  std::string err;
  // FORCE: a connection the test left open (a peer process, a pool still closing) goes with it.
  if (!Exec(admin, "DROP DATABASE IF EXISTS " + it->second.dbname + " WITH (FORCE)", &err))
    std::fprintf(stderr, "cannot drop test database %s: %s\n", it->second.dbname.c_str(), err.c_str());
  made.erase(it);
}

}  // namespace

void DropTestCaseDatabase(const ::testing::TestInfo& test) {
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = made.find(&test); it != made.end()) DropLocked(it);
}

void DropTestDatabase() {
  std::lock_guard<std::mutex> lock(mu);
  while (!made.empty()) DropLocked(made.begin());
}

}  // namespace testing_support
