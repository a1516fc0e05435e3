// The credential cleanup over 20,000 licence-plate assignments (a quarter
// without subject, a quarter of persons the directory no longer knows), with
// the real person validator on an in-process directory, against bare libpq
// doing the same reads and soft deletes; "ratio" is cleanup time / libpq time.
// The other six tasks find no rows. Needs a server (UR_TEST_PGHOST ...).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "internal/commands/cleanup_commands/cleanup_commands.h"
#include "internal/data/query/gen.h"
#include "internal/service/validation_service/validation_service.h"
#include "testing/fake_directory.h"
#include "wrapper/prop/keys.h"

namespace {

// Get builds the shared state once: it creates the schema, seeds plates with matching credentials
// and opens the project's database layer on the same tables. The benchmark then hands
// RatioWithReset three closures: one revives the rows, one runs ExecuteAll and one runs BareLpr.
// Both measured sides soft-delete the same half of the rows, so each needs Restore to have run
// first, or it would find nothing left to remove. They judge users by the same ids, held once in
// the directory and once in a plain set.
constexpr const char* kSchema = "cleanup_lpr_bench";
constexpr int kRows = 20000;

// A text array literal of the ids, for "= ANY($1)".
std::string ArrayOf(const std::vector<std::string>& ids) {
  // Quotes each id but does not escape it, so ids must hold no double quote or backslash. Ids c0
  // and c1 give {"c0","c1"}, and an empty list gives {}, which matches no row.
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"' + ids[i] + '"';
  }
  return out + "}";
}

struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  std::shared_ptr<testing_support::FakeDirectory> directory;
  std::unordered_set<std::string> known;
};

// The first call does the whole set-up and later calls return the same object, which is never
// freed. A failed step fills skip and returns early, leaving the later members unset, so callers
// must test skip before using them.
Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    if (bench::Env("UR_TEST_PGHOST").empty()) {
      r->skip = "UR_TEST_PGHOST unset: no database to measure against";
      return r;
    }
    // The schema need not exist yet: the server resolves search_path names when they are used, so
    // unqualified tables created after CREATE SCHEMA land in it.
    r->bare = PQconnectdb(bench::ConnInfo(std::string("-c search_path=") + kSchema).c_str());
    if (PQstatus(r->bare) != CONNECTION_OK) {
      r->skip = std::string("connect: ") + PQerrorMessage(r->bare);
      return r;
    }
    PQsetNoticeProcessor(r->bare, [](void*, const char*) {}, nullptr);
    const std::string dir = std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations/";
    std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema + ";" +
                        bench::ReadFile(dir + "1_user_asset.up.sql") + bench::ReadFile(dir + "4_user_asset_common.up.sql");
    if (!bench::PgOk(PQexec(r->bare, setup.c_str()))) {
      r->skip = std::string("set up: ") + PQerrorMessage(r->bare);
      return r;
    }
    std::atexit([] { bench::DropSchema(kSchema); });
    r->directory = std::make_shared<testing_support::FakeDirectory>();
    std::string rows = "INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type) VALUES ";
    std::string creds = "INSERT INTO user_asset_common (unique_id, type, value, token) VALUES ";
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      // By i % 4: row 4 has no user, row 5 gets "gone5", which is not added to the directory, and
      // rows 6 and 7 get "k6" and "k7", which are.
      std::string user = i % 4 == 0 ? "" : (i % 4 == 1 ? "gone" + n : "k" + n);
      if (i % 4 > 1) {
        r->directory->Add(user);
        r->known.insert(user);
      }
      // Row 5 becomes ('a5','c5','gone5','USER','license'). Its asset_id c5 is the unique_id of
      // the credential row built next, and that link lets a removed assignment take its credential
      // along.
      rows += (i ? ",('a" : "('a") + n + "','c" + n + "','" + user + "','USER','license')";
      creds += (i ? ",('c" : "('c") + n + "','license','\\x00'::bytea,'tok" + n + "'::bytea)";
    }
    if (!bench::PgOk(PQexec(r->bare, rows.c_str())) || !bench::PgOk(PQexec(r->bare, creds.c_str()))) {
      r->skip = std::string("seed: ") + PQerrorMessage(r->bare);
      return r;
    }
    auto db = bench::OpenLayer(kSchema);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    r->db = *db;
    return r;
  }();
  return *s;
}

void Restore(Setup& s) {
  benchmark::DoNotOptimize(bench::PgOk(PQexec(s.bare,
                                     "UPDATE user_asset SET deleted_at = NULL WHERE deleted_at IS NOT NULL;"
                                     "UPDATE user_asset_common SET deleted_at = NULL WHERE deleted_at IS NOT NULL")));
}

// What the licence-plate task does, on one bare connection.
void BareLpr(Setup& s) {
  PGresult* rows = PQexec(s.bare,
                          "SELECT unique_id, user_id, user_type, asset_id FROM user_asset "
                          "WHERE type = 'license' AND deleted_at IS NULL");
  std::vector<std::string> assetIds, removal, removedAssets;
  const int n = PQntuples(rows);
  assetIds.reserve(n);
  for (int i = 0; i < n; ++i) assetIds.emplace_back(PQgetvalue(rows, i, 3));
  const std::string ids = ArrayOf(assetIds);
  const char* p1[] = {ids.c_str()};
  PGresult* tokens = PQexecParams(s.bare,
                                  "SELECT unique_id, token FROM user_asset_common "
                                  "WHERE unique_id = ANY($1) AND deleted_at IS NULL",
                                  1, nullptr, p1, nullptr, nullptr, 0);
  // The tokens are not used further; the query is there so that this side pays for the same read.
  benchmark::DoNotOptimize(PQntuples(tokens));
  PQclear(tokens);
  for (int i = 0; i < n; ++i) {
    const char* user = PQgetvalue(rows, i, 1);
    // PQgetvalue returns an empty string for SQL NULL as well, so a null user_id counts as having
    // no subject.
    if (*user == 0 || !s.known.contains(user)) {
      removal.emplace_back(PQgetvalue(rows, i, 0));
      removedAssets.emplace_back(PQgetvalue(rows, i, 3));
    }
  }
  // Pointers from PQgetvalue die with the result, so the ids had to be copied into strings before
  // this call.
  PQclear(rows);
  const std::string rm = ArrayOf(removal), rmAssets = ArrayOf(removedAssets);
  const char* p2[] = {rm.c_str()};
  benchmark::DoNotOptimize(bench::PgOk(PQexecParams(s.bare,
                                           "UPDATE user_asset SET deleted_at = now() WHERE unique_id = ANY($1) "
                                           "AND type = 'license' AND deleted_at IS NULL",
                                           1, nullptr, p2, nullptr, nullptr, 0)));
  const char* p3[] = {rmAssets.c_str()};
  benchmark::DoNotOptimize(bench::PgOk(PQexecParams(s.bare,
                                           "UPDATE user_asset_common SET deleted_at = now() WHERE unique_id = ANY($1) "
                                           "AND deleted_at IS NULL",
                                           1, nullptr, p3, nullptr, nullptr, 0)));
}

void BM_CleanupLprTask(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  props->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, true);
  auto validator = service::validation_service::NewPersonValidator(s.directory, props);
  auto cmd = commands::cleanup_commands::NewCleanupCommand(data::query::Use(s.db.get()), validator, props);
  bench::RatioWithReset(
      state, [&] { Restore(s); },
      [&](benchmark::State& st) {
        auto stats = cmd->ExecuteAll(lib::Context());
        // Remainders 0 and 1 are 5,000 rows each, so a full cleanup reports 10,000. Rows left
        // deleted by an earlier pass would lower the count and stop the benchmark instead of
        // giving a flattering time.
        if (!stats || stats->Tasks["lpr"].Cleaned != kRows / 2) {
          st.SkipWithError("unexpected cleanup result");
          return false;
        }
        return true;
      },
      [&] { BareLpr(s); });
  lib::log::SetSubModuleFactory(nullptr);
}
BENCHMARK(BM_CleanupLprTask)->Unit(benchmark::kMillisecond);

}  // namespace
