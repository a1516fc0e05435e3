// The change capture's cost on a statement, against the same statement on a
// handle with no interception attached, in the same run ("ratio" is captured
// over plain; the column cipher on, logs quiet):
// - a single-row card INSERT whose context holds an enabled hook context
//   while no capture mode is set (parse and guard only);
// - the same INSERT inside an open transaction with the door-access mode set
//   and callbacks that do nothing, timing the statement alone (parse, guard,
//   typed handler and collection);
// - reported only: a whole transaction (BEGIN, two INSERTs, COMMIT with the
//   re-read of what it wrote) and an UPDATE with its locate query.
//
// Needs a server: UR_TEST_PGHOST and the rest (bench_pg.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/migrated_schema.h"
#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/db_hook_service/db_hook_service.h"
#include "lib/ciphers/ciphers.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "testing/fake_clock.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

namespace dhs = service::db_hook_service;
// Both handles open with this schema as their search path, so captured and plain statements hit
// the same tables.
constexpr const char* kSchema = "capture_bench";

// State shared by the benchmarks below, built once by Get(). A non-empty skip means the set-up
// stopped part-way and the other members may be null, so test it before touching them.
struct Setup {
  std::string skip;
  lib::pg::DBPtr captured, plain;
  dhs::HookPasserImplPtr passer;
  dhs::DbHookServicePtr svc;
  // Numbers the cards of both handles from one sequence: the first is card-0, the next card-1,
  // whichever side asks. Separate counters would make the two sides insert the same UniqueId into
  // one table.
  std::atomic<int64_t> next{0};

  data::model::UserAssetNFC Card() {
    data::model::UserAssetNFC c;
    c.UniqueId = "card-" + std::to_string(next++);
    c.Token.Data = "token-of-" + c.UniqueId;
    c.NfcID = "nfc";
    return c;
  }
};

// Builds the set-up on the first call and keeps it for the life of the process. A failed set-up is
// kept too, so later benchmarks skip with the same reason instead of trying again.
Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    auto m = bench::OpenCipheredSchema(kSchema);
    if (!m.skip.empty()) {
      r->skip = m.skip;
      return r;
    }
    auto o = bench::LayerOptions(kSchema);
    // This driver is kept in a variable because the service receives it further down, after the
    // handle is already open on it.
    auto drv = lib::db_hook::NewHookDriver();
    o.seam = drv;
    auto c = lib::pg::DB::Open(lib::Context(), o);
    // The plain handle gets a driver of its own that nothing else is given. Both handles therefore
    // go through a seam, and the ratio shows the cost of what is attached to it.
    o.seam = lib::db_hook::NewHookDriver();
    auto p = lib::pg::DB::Open(lib::Context(), o);
    if (!c || !p) {
      // If both opens failed, the captured handle's error is the one reported.
      r->skip = "open: " + (c ? p.error() : c.error()).Text();
      return r;
    }
    r->captured = *c;
    r->plain = *p;
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    props->Set(wrapper::prop::keys::kUserAssetServe, std::string("pavix"));
    service::access_service::api::AccessAPIOptions ao;
    ao.BaseURL = "http://127.0.0.1:1";
    r->passer = dhs::NewHookPasserImpl(nullptr, service::access_service::api::NewAccessAPI(ao),
                                       {.props = props, .sleeper = std::make_shared<testing_support::ParkedSleeper>()});
    dhs::DBHookPlugin plugin;
    // The callbacks return an empty error, which counts as success, and DoNotOptimize keeps the
    // compiler from treating the collected rows as unused.
    plugin.UploadRadidiNfcCallback = [](const lib::Context&, const std::vector<dhs::db_hook_bo::UserNfcRadidiData>& d) {
      benchmark::DoNotOptimize(d.data());
      return lib::Error();
    };
    plugin.UploadRadidiPinCodeCallback = [](const lib::Context&,
                                            const std::vector<dhs::db_hook_bo::UserAssetCommonData>& d) {
      benchmark::DoNotOptimize(d.data());
      return lib::Error();
    };
    // Must be set before the next two statements: the engine takes the guard from the plugin, and
    // the service takes the plugin itself.
    plugin.HookGuard = dhs::HookPasser(r->passer);
    auto engine = lib::db_hook::hook::NewHookEngine(plugin.HookGuard, dhs::NewGormQuery(r->captured));
    r->svc = dhs::NewDbHookService(drv, engine, r->passer, plugin, lib::db_hook::postgres_parser::NewPostgresParser());
    return r;
  }();
  return *s;
}

// Used for both handles, so any cost of carrying the hook context falls on both sides of the
// ratio.
lib::Context HookCtx() { return pkg::db_hook_helper::InitHookCtx(lib::Context()); }

bool Skipped(benchmark::State& state, Setup& s) {
  if (s.skip.empty()) return false;
  state.SkipWithError(s.skip.c_str());
  return true;
}

// Makes a new card per call, inside the time the callers measure, so both sides pay equally for
// building it. False means the benchmark is already marked as failed and the caller must stop.
bool Insert(benchmark::State& state, data::query::Query q, Setup& s) {
  auto c = s.Card();
  if (auto err = q.UserAssetNFC.Create(c)) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  return true;
}

void BM_Capture_InsertNoMode(benchmark::State& state) {
  Setup& s = Get();
  if (Skipped(state, s)) return;
  // The mode lives in the shared service, so it is set here explicitly and does not depend on
  // which benchmark ran before.
  lib::IgnoreError(s.svc->UpdatePavixState({}, false), "never fails");
  const auto ctx = HookCtx();
  auto captured = data::query::Use(s.captured.get()).WithContext(ctx);
  auto plain = data::query::Use(s.plain.get()).WithContext(ctx);
  bench::Ratio(
      state, [&](benchmark::State& st) { return Insert(st, captured, s); },
      [&](benchmark::State& st) { return Insert(st, plain, s); });
}
// Wall time decides the iteration count, since much of each statement is spent waiting for the
// server, which CPU time would not show.
BENCHMARK(BM_Capture_InsertNoMode)->UseRealTime();

// Keeps its own clocks because bench::Ratio times a whole callable, which would count BEGIN and
// COMMIT as well.
void BM_Capture_InsertInTransaction(benchmark::State& state) {
  Setup& s = Get();
  if (Skipped(state, s)) return;
  lib::IgnoreError(s.svc->UpdatePavixState({}, true), "never fails");
  const auto ctx = HookCtx();
  auto captured = data::query::Use(s.captured.get()).WithContext(ctx);
  auto plain = data::query::Use(s.plain.get()).WithContext(ctx);
  bench::Clock::duration mine{}, base{};
  // One statement in a transaction of its own; only the statement is timed.
  auto one = [&](const data::query::Query& root, bench::Clock::duration& into) {
    auto tx = root.Begin();
    if (tx.Error) {
      state.SkipWithError(tx.Error.Text().c_str());
      return false;
    }
    auto t0 = bench::Clock::now();
    if (!Insert(state, tx, s)) return false;
    // Added before the commit, so the work done at COMMIT stays out of the ratio;
    // BM_Capture_WholeTransaction includes it.
    into += bench::Clock::now() - t0;
    if (auto err = tx.Commit()) {
      state.SkipWithError(err.Text().c_str());
      return false;
    }
    return true;
  };
  int64_t n = 0;
  // The time the library itself reports for an iteration still covers both whole transactions;
  // only the ratio counter is narrowed to the statements.
  for (auto _ : state) {
    if (!one(captured, mine) || !one(plain, base)) return;
    ++n;
  }
  lib::IgnoreError(s.svc->UpdatePavixState({}, false), "never fails");
  // Guards the division when nothing was timed. With 300 us captured and 200 us plain in total,
  // the ratio is 1.5.
  if (base.count() > 0)
    state.counters["ratio"] = static_cast<double>(mine.count()) / static_cast<double>(base.count());
}
BENCHMARK(BM_Capture_InsertInTransaction)->UseRealTime();

void BM_Capture_WholeTransaction(benchmark::State& state) {
  Setup& s = Get();
  if (Skipped(state, s)) return;
  lib::IgnoreError(s.svc->UpdatePavixState({}, true), "never fails");
  const auto ctx = HookCtx();
  auto captured = data::query::Use(s.captured.get()).WithContext(ctx);
  auto plain = data::query::Use(s.plain.get()).WithContext(ctx);
  // An error from the first INSERT returns before the second is tried. Any error Transaction hands
  // back fails the benchmark, and the false result makes Ratio stop.
  auto run = [&](benchmark::State& st, const data::query::Query& root) {
    lib::Error err = root.Transaction([&](data::query::Query& tx) -> lib::Error {
      auto a = s.Card();
      if (auto e = tx.UserAssetNFC.Create(a)) return e;
      auto b = s.Card();
      return tx.UserAssetNFC.Create(b);
    });
    if (err) st.SkipWithError(err.Text().c_str());
    return !err;
  };
  bench::Ratio(
      state, [&](benchmark::State& st) { return run(st, captured); },
      [&](benchmark::State& st) { return run(st, plain); });
  lib::IgnoreError(s.svc->UpdatePavixState({}, false), "never fails");
}
BENCHMARK(BM_Capture_WholeTransaction)->UseRealTime();

void BM_Capture_UpdateWithLocate(benchmark::State& state) {
  Setup& s = Get();
  if (Skipped(state, s)) return;
  const auto ctx = HookCtx();
  auto captured = data::query::Use(s.captured.get()).WithContext(ctx);
  auto plain = data::query::Use(s.plain.get()).WithContext(ctx);
  auto card = s.Card();
  // Inserted through the plain handle and before the mode is switched on, so preparing the row
  // involves no capture.
  if (auto err = plain.UserAssetNFC.Create(card)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  lib::IgnoreError(s.svc->UpdatePavixState({}, true), "never fails");
  // Shared by both sides, so each UPDATE writes a new value to the same row: captured writes
  // alias-0, plain alias-1, captured alias-2.
  int64_t i = 0;
  auto run = [&](benchmark::State& st, const data::query::Query& root) {
    auto n = root.UserAssetNFC.Where(root.UserAssetNFC.UniqueId.Eq(card.UniqueId))
                 .Update(root.UserAssetNFC.Alias_, "alias-" + std::to_string(i++));
    if (!n) st.SkipWithError(n.error().Text().c_str());
    return n.has_value();
  };
  bench::Ratio(
      state, [&](benchmark::State& st) { return run(st, captured); },
      [&](benchmark::State& st) { return run(st, plain); });
  // Switches the mode off again, because the service outlives this benchmark.
  lib::IgnoreError(s.svc->UpdatePavixState({}, false), "never fails");
}
BENCHMARK(BM_Capture_UpdateWithLocate)->UseRealTime();

}  // namespace
