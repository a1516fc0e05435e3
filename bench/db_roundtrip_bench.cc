// One statement's round trip through the database layer (pool, seam, SQL log,
// cancellation watch) against the same statement on a bare libpq connection.
// Needs a server: UR_TEST_PGHOST / UR_TEST_PGPORT / UR_TEST_PGUSER (skipped when unset).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "lib/db_hook/hook_driver.h"
#include "lib/pg/db.h"

namespace {

// A variable that is set but empty counts as unset, so UR_TEST_PGPORT="" still gives "5432".
std::string Env(const char* k, const char* def) {
  const char* v = std::getenv(k);
  return v && *v ? v : def;
}

// SkipWithError only marks the run and does not leave the benchmark, so the caller has to return
// when this gives false.
bool HaveServer(benchmark::State& state) {
  if (Env("UR_TEST_PGHOST", "").empty()) {
    state.SkipWithError("UR_TEST_PGHOST unset: no database to measure against");
    return false;
  }
  return true;
}

void BM_LayerRoundTrip(benchmark::State& state) {
  if (!HaveServer(state)) return;
  lib::pg::DBOptions o;
  o.params = {{"host", Env("UR_TEST_PGHOST", "")}, {"port", Env("UR_TEST_PGPORT", "5432")},
              {"user", Env("UR_TEST_PGUSER", "postgres")}, {"dbname", "postgres"}};
  o.seam = lib::db_hook::NewHookDriver();
  auto db = lib::pg::DB::Open(lib::Context(), o);
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    // The number travels as a bound parameter, as on the bare side, and the server answers 42 to
    // both.
    auto r = (*db)->Exec(lib::Context(), "SELECT $1::bigint + 1", {int64_t{41}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LayerRoundTrip);

void BM_BareLibpqRoundTrip(benchmark::State& state) {
  if (!HaveServer(state)) return;
  std::string conn = "host=" + Env("UR_TEST_PGHOST", "") + " port=" + Env("UR_TEST_PGPORT", "5432") +
                     " user=" + Env("UR_TEST_PGUSER", "postgres") + " dbname=postgres";
  PGconn* c = PQconnectdb(conn.c_str());
  // PQerrorMessage points into the connection, so it is read before PQfinish, which a failed
  // connection needs too.
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  const char* values[] = {"41"};
  for (auto _ : state) {
    // The null types let the server take bigint from the cast, the null lengths and formats mean
    // text, and the final 0 asks for a text result.
    PGresult* r = PQexecParams(c, "SELECT $1::bigint + 1", 1, nullptr, values, nullptr, nullptr, 0);
    // The value belongs to r and is gone after PQclear, which has to run in every iteration or the
    // results would pile up.
    benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(c);
}
BENCHMARK(BM_BareLibpqRoundTrip);

}  // namespace
