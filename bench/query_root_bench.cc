// The cost of the query layer around statements:
// - a transaction (BEGIN, one insert, COMMIT) through the query root against the
//   same three statements on a bare libpq connection; "ratio" is layer / bare;
// - building a 4-condition read chain and its statement text, per call (no
//   server needed).
//
// The transaction benchmarks need a server: UR_TEST_PGHOST, UR_TEST_PGPORT,
// UR_TEST_PGUSER, UR_TEST_PGPASSWORD, UR_TEST_PGDATABASE (default "postgres").
// Their table lives in a schema of its own, dropped at exit.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/bench_pg.h"
#include "internal/data/query/gen.h"

namespace {

constexpr const char* kSchema = "query_root_bench";

using bench::Env;

std::string ConnInfo() { return bench::ConnInfo(std::string("-c search_path=") + kSchema); }
void DropSchema() { bench::DropSchema(kSchema); }

struct Setup {
  std::string skip;
  lib::pg::DBPtr db;
  PGconn* bare = nullptr;
};

Setup* Load() {
  static Setup* s = [] {
    auto* r = new Setup;
    if (Env("UR_TEST_PGHOST").empty()) {
      r->skip = "no database: set UR_TEST_PGHOST (and UR_TEST_PGPORT, UR_TEST_PGUSER, UR_TEST_PGDATABASE)";
      return r;
    }
    r->bare = PQconnectdb(ConnInfo().c_str());
    if (PQstatus(r->bare) != CONNECTION_OK) {
      r->skip = std::string("connect: ") + PQerrorMessage(r->bare);
      return r;
    }
    PQsetNoticeProcessor(r->bare, [](void*, const char*) {}, nullptr);
    std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema + R"(;
      CREATE TABLE user_asset (id bigserial PRIMARY KEY, unique_id text NOT NULL, asset_id text NOT NULL,
        user_id text NOT NULL DEFAULT '', user_type text DEFAULT 'USER', type text NOT NULL, metadata jsonb,
        created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
        updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP, deleted_at timestamptz))";
    PGresult* res = PQexec(r->bare, setup.c_str());
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) r->skip = std::string("set up: ") + PQerrorMessage(r->bare);
    PQclear(res);
    if (!ok) return r;
    std::atexit(DropSchema);
    auto db = bench::OpenLayer(kSchema);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    r->db = *db;
    return r;
  }();
  return s;
}

lib::Error LayerTx(const data::query::Query& root, int i) {
  return root.TransactionWithContext(lib::Context(), [&](data::query::Query& tx) -> lib::Error {
    data::model::UserAsset a;
    a.UniqueID = "u" + std::to_string(i);
    a.AssetId = "a";
    a.Type = "nfc";
    return tx.UserAsset.Create(a);
  });
}

// The statements the layer sends, on a bare connection.
bool BareTx(PGconn* c, int i) {
  PGresult* r = PQexec(c, "BEGIN");
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  std::string uid = "u" + std::to_string(i);
  const char* values[] = {uid.c_str(), "a", "USER", "nfc"};
  r = PQexecParams(c,
                   "INSERT INTO \"user_asset\" (\"unique_id\", \"asset_id\", \"user_type\", \"type\") VALUES ($1, $2, "
                   "$3, $4) RETURNING \"id\", \"unique_id\", \"asset_id\", \"user_id\", \"user_type\", \"type\", "
                   "\"metadata\", \"created_at\", \"updated_at\", \"deleted_at\"",
                   4, nullptr, values, nullptr, nullptr, 0);
  ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  r = PQexec(c, "COMMIT");
  ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

void BM_TransactionRatio(benchmark::State& state) {
  Setup* s = Load();
  if (!s->skip.empty()) {
    state.SkipWithError(s->skip.c_str());
    return;
  }
  auto root = data::query::Use(s->db.get());
  using Clock = std::chrono::steady_clock;
  Clock::duration layer{}, bare{};
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto err = LayerTx(root, ++i);
    auto t1 = Clock::now();
    bool ok = BareTx(s->bare, ++i);
    auto t2 = Clock::now();
    if (err || !ok) {
      state.SkipWithError(err ? err.Text().c_str() : "bare transaction failed");
      break;
    }
    layer += t1 - t0;
    bare += t2 - t1;
  }
  if (bare.count() > 0) state.counters["ratio"] = static_cast<double>(layer.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_TransactionRatio)->Unit(benchmark::kMicrosecond);

// A read chain of four conditions, an order and a limit, built and turned into
// its statement text.
void BM_FourConditionChain(benchmark::State& state) {
  data::query::userAssetNFC nfc;
  for (auto _ : state) {
    auto d = nfc.WithContext(lib::Context())
                 .Where(nfc.UniqueId.Eq("0f4c"))
                 .Where(nfc.Status.In({1, 2}))
                 .Where(nfc.NfcID.Neq("x"))
                 .Where(nfc.DeletedAt.IsNull())
                 .Order(nfc.ID.Desc())
                 .Limit(10);
    auto e = data::query::build::Select(d.GetSchema().info, d.State());
    std::string sql = data::query::Number(e.sql);
    benchmark::DoNotOptimize(sql.data());
  }
}
BENCHMARK(BM_FourConditionChain)->Unit(benchmark::kMicrosecond);

}  // namespace
