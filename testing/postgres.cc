#include "testing/postgres.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace testing_support {

namespace {

std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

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
std::optional<PgParams> created;
bool tried = false;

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
  std::lock_guard<std::mutex> lock(mu);
  if (tried) return created;
  tried = true;
  if (Env("UR_TEST_PGHOST").empty()) return std::nullopt;
  PgParams admin{Env("UR_TEST_PGHOST"), Env("UR_TEST_PGPORT", "5432"), Env("UR_TEST_PGUSER", "postgres"),
                 Env("UR_TEST_PGPASSWORD"), "postgres"};
  PgParams db = admin;
  // The name is made of letters, digits and underscores only, so it can stand in SQL as is.
  db.dbname = "ur_" + BinaryName() + "_" + std::to_string(getpid());
  std::string err;
  Exec(admin, "DROP DATABASE IF EXISTS " + db.dbname, &err);
  if (!Exec(admin, "CREATE DATABASE " + db.dbname, &err)) {
    std::fprintf(stderr, "cannot create test database %s: %s\n", db.dbname.c_str(), err.c_str());
    std::abort();
  }
  created = db;
  return created;
}

void DropTestDatabase() {
  std::lock_guard<std::mutex> lock(mu);
  if (!created) return;
  PgParams admin = *created;
  admin.dbname = "postgres";
  std::string err;
  if (!Exec(admin, "DROP DATABASE IF EXISTS " + created->dbname + " WITH (FORCE)", &err))
    std::fprintf(stderr, "cannot drop test database %s: %s\n", created->dbname.c_str(), err.c_str());
  created.reset();
}

}  // namespace testing_support
