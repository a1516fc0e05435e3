// Connection helpers of the benchmarks that need a server: UR_TEST_PGHOST,
// UR_TEST_PGPORT, UR_TEST_PGUSER, UR_TEST_PGPASSWORD, UR_TEST_PGDATABASE
// (default "postgres").
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/pg/db.h"

namespace bench {

inline std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// A libpq connection string from the environment; options (e.g. a search path)
// when not empty.
inline std::string ConnInfo(const std::string& options = "") {
  auto q = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string s = "host=" + q(Env("UR_TEST_PGHOST")) + " port=" + q(Env("UR_TEST_PGPORT", "5432")) +
                  " user=" + q(Env("UR_TEST_PGUSER", "postgres")) + " dbname=" + q(Env("UR_TEST_PGDATABASE", "postgres"));
  if (!Env("UR_TEST_PGPASSWORD").empty()) s += " password=" + q(Env("UR_TEST_PGPASSWORD"));
  if (!options.empty()) s += " options=" + q(options);
  return s;
}

// The database layer's handle on the same server, its search path the schema.
inline lib::pg::DBOptions LayerOptions(const std::string& schema) {
  lib::pg::DBOptions o;
  o.params = {{"host", Env("UR_TEST_PGHOST")},
              {"port", Env("UR_TEST_PGPORT", "5432")},
              {"user", Env("UR_TEST_PGUSER", "postgres")},
              {"dbname", Env("UR_TEST_PGDATABASE", "postgres")},
              {"options", "-c search_path=" + schema}};
  if (!Env("UR_TEST_PGPASSWORD").empty()) o.params["password"] = Env("UR_TEST_PGPASSWORD");
  return o;
}
inline lib::Result<lib::pg::DBPtr> OpenLayer(const std::string& schema) {
  return lib::pg::DB::Open(lib::Context(), LayerOptions(schema));
}

// The whole file (a migration), "" when unreadable.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when the statement succeeded; frees the result.
inline bool PgOk(PGresult* r) {
  const auto st = PQresultStatus(r);
  PQclear(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// True when the statement gave rows (a command: succeeded) and, unless want
// is negative, exactly want of them; otherwise the benchmark fails with what
// was wrong. Leaves r to the caller.
inline bool CheckRows(benchmark::State& state, const PGresult* r, int want, const char* what) {
  const auto st = PQresultStatus(r);
  std::string why;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    why = std::string(what) + ": " + PQresStatus(st) + " " + PQresultErrorMessage(r);
  } else if (want >= 0 && st == PGRES_TUPLES_OK && PQntuples(r) != want) {
    why = std::string(what) + ": " + std::to_string(PQntuples(r)) + " rows, want " + std::to_string(want);
  } else {
    return true;
  }
  state.SkipWithError(why.c_str());
  return false;
}

// Drops a benchmark's schema (at exit).
inline void DropSchema(const char* schema) {
  PGconn* c = PQconnectdb(ConnInfo().c_str());
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, (std::string("DROP SCHEMA IF EXISTS ") + schema + " CASCADE").c_str()));
  PQfinish(c);
}

}  // namespace bench
