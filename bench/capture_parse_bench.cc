// The change capture's statement parser and its seam:
// - Parse of a kept shape against a fresh parse of the same text ("ratio" is
//   kept / fresh), for the 17-column INSERT ... RETURNING of user_asset_nfc,
//   an UPDATE with = ANY and a SELECT by unique id, as the query layer sends them;
// - the round trip of one single-row card INSERT and of one SELECT by unique
//   id through a handle whose seam parses every statement and hands it to a
//   handler that does nothing, against the same statement on a handle whose
//   seam has nothing attached ("ratio" is parsed / plain).
//
// Needs a server: UR_TEST_PGHOST and the rest (bench_pg.h). The statements are
// taken from the query layer on a schema of the benchmark's own with the
// shipped migrations, dropped at exit.
#include <benchmark/benchmark.h>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "internal/data/migrate.h"
#include "internal/data/query/gen.h"
#include "lib/db_hook/hook_driver.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"

namespace {

constexpr const char* kSchema = "capture_parse_bench";

struct Recording final : lib::pg::StatementSeam {
  std::vector<std::pair<std::string, lib::pg::Args>> seen;
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    seen.emplace_back(std::string(sql), args);
    return {};
  }
};

struct Statement {
  std::string sql;
  lib::pg::Args args;
};

struct Setup {
  std::string skip;
  lib::pg::DBPtr parsed, plain;
  Statement insert, update, select;
};

void Drop() { bench::DropSchema(kSchema); }

// The statement the call sent (the last one it recorded).
std::string Take(Recording& rec, Statement& into, const lib::Error& err) {
  if (err) return err.Text();
  if (rec.seen.empty()) return "no statement seen";
  into = {rec.seen.back().first, rec.seen.back().second};
  rec.seen.clear();
  return "";
}

Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    if (bench::Env("UR_TEST_PGHOST").empty()) {
      r->skip = "no database: set UR_TEST_PGHOST";
      return r;
    }
    PGconn* admin = PQconnectdb(bench::ConnInfo().c_str());
    PQsetNoticeProcessor(admin, [](void*, const char*) {}, nullptr);
    const std::string make = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema;
    if (PQstatus(admin) != CONNECTION_OK || !bench::PgOk(PQexec(admin, make.c_str()))) {
      r->skip = std::string("set up: ") + PQerrorMessage(admin);
      PQfinish(admin);
      return r;
    }
    PQfinish(admin);
    std::atexit(Drop);

    auto rec = std::make_shared<Recording>();
    auto o = bench::LayerOptions(kSchema);
    o.seam = rec;
    auto db = lib::pg::DB::Open(lib::Context(), o);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    auto files = data::ReadMigrationFiles(std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations");
    if (!files) {
      r->skip = files.error().Text();
      return r;
    }
    data::Migrator m(*db, *files, lib::log::NewForSubModule("db/migrate"));
    if (auto err = m.Up(lib::Context())) {
      r->skip = "migrate: " + err.Text();
      return r;
    }
    rec->seen.clear();
    auto q = data::query::Use(db->get());
    data::model::UserAssetNFC card;
    card.UniqueId = "card-1";
    card.Token.Data = "token-1";
    card.NfcID = "nfc-1";
    card.Alias = "front door";
    r->skip = Take(*rec, r->insert, q.UserAssetNFC.Create(card));
    if (r->skip.empty()) {
      auto n = q.UserAssetNFC.Where(q.UserAssetNFC.UniqueId.In({"card-1", "card-2"}))
                   .UpdateSimple({q.UserAssetNFC.Status.Value(1)});
      r->skip = Take(*rec, r->update, n ? lib::Error() : n.error());
    }
    if (r->skip.empty()) {
      // A card of its own, so the read finds one row however many inserts ran.
      data::model::UserAssetNFC one;
      one.UniqueId = "card-0";
      one.Token.Data = "token-0";
      if (auto err = q.UserAssetNFC.Create(one)) r->skip = err.Text();
      rec->seen.clear();
    }
    if (r->skip.empty()) {
      auto found = q.UserAssetNFC.Where(q.UserAssetNFC.UniqueId.Eq("card-0")).Find();
      r->skip = Take(*rec, r->select, found ? lib::Error() : found.error());
    }
    if (!r->skip.empty()) return r;

    auto parsing = lib::db_hook::NewHookDriver();
    parsing->AttachIntercept(lib::db_hook::ParserInterception(
        lib::db_hook::postgres_parser::NewPostgresParser(),
        [](const lib::Context&, lib::pg::Tx*, const std::vector<lib::db_hook::SqlContent>& entries) {
          benchmark::DoNotOptimize(entries.data());
          return lib::Error();
        }));
    o.seam = parsing;
    auto p = lib::pg::DB::Open(lib::Context(), o);
    o.seam = lib::db_hook::NewHookDriver();
    auto b = lib::pg::DB::Open(lib::Context(), o);
    if (!p || !b) {
      r->skip = "open: " + (p ? b.error() : p.error()).Text();
      return r;
    }
    r->parsed = *p;
    r->plain = *b;
    return r;
  }();
  return *s;
}

void ParseRatio(benchmark::State& state, Statement Setup::*which) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  const Statement& st = s.*which;
  lib::db_hook::postgres_parser::PostgresParser kept, fresh({.cache_entries = 0});
  bench::Ratio(
      state,
      [&](benchmark::State& st2) {
        auto r = kept.Parse(lib::Context(), st.sql, st.args);
        if (!r || r->empty() != (which == &Setup::select)) {
          st2.SkipWithError("unexpected parse");
          return false;
        }
        benchmark::DoNotOptimize(r->data());
        return true;
      },
      [&] {
        auto r = fresh.Parse(lib::Context(), st.sql, st.args);
        benchmark::DoNotOptimize(r);
      });
}
void BM_CaptureParse_NfcInsertReturning(benchmark::State& state) { ParseRatio(state, &Setup::insert); }
void BM_CaptureParse_UpdateAny(benchmark::State& state) { ParseRatio(state, &Setup::update); }
void BM_CaptureParse_Select(benchmark::State& state) { ParseRatio(state, &Setup::select); }
BENCHMARK(BM_CaptureParse_NfcInsertReturning);
BENCHMARK(BM_CaptureParse_UpdateAny);
BENCHMARK(BM_CaptureParse_Select);

void RoundTripRatio(benchmark::State& state, Statement Setup::*which) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  const Statement& st = s.*which;
  auto run = [&](lib::pg::DB& db) {
    auto r = db.Exec(lib::Context(), st.sql, st.args);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    return r.has_value();
  };
  bench::Ratio(
      state, [&](benchmark::State&) { return run(*s.parsed); },
      [&](benchmark::State&) { return run(*s.plain); });
}
void BM_CaptureRoundTrip_NfcInsert(benchmark::State& state) { RoundTripRatio(state, &Setup::insert); }
void BM_CaptureRoundTrip_SelectByUniqueId(benchmark::State& state) { RoundTripRatio(state, &Setup::select); }
BENCHMARK(BM_CaptureRoundTrip_NfcInsert)->UseRealTime();
BENCHMARK(BM_CaptureRoundTrip_SelectByUniqueId)->UseRealTime();

}  // namespace
