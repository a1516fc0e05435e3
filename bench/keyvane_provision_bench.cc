// The push of an unchanged pass set: ProvisionKeyvaneData of 10,000 passes
// (two bundles each, tokens wrapped and card names encrypted by the column
// cipher) through the pass service, against the bare SELECT of the same rows
// over libpq plus building the map by unique id that the reconcile needs. The
// table is ANALYZEd first. "ratio" is the service's time over the baseline's,
// in one run. Every run must answer "no change" and write nothing; a set
// with one bundle changed must answer a change.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/migrated_schema.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/query/gen.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "wrapper/prop/prop.h"

namespace {

constexpr char kSchema[] = "bench_keyvane_provision";
constexpr int kPasses = 10000;

struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  data::query::Query q;
  model::bo::keyvane_bo::ProvisionKeyvaneList pushed;
  std::shared_ptr<service::keyvane_service::KeyvaneServiceImpl> svc;
};

// The newest write time and the number of rows, to see that a run wrote nothing.
std::string Stamp(PGconn* bare) {
  PGresult* rs = PQexec(bare, "SELECT max(updated_at)::text || ' ' || count(*)::text FROM user_radidi_keyvane");
  std::string v = PQresultStatus(rs) == PGRES_TUPLES_OK ? PQgetvalue(rs, 0, 0) : "?";
  PQclear(rs);
  return v;
}

Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    auto schema = bench::OpenCipheredSchema(kSchema);
    r->skip = schema.skip;
    r->bare = schema.bare;
    r->db = schema.db;
    if (!r->skip.empty()) return r;
    r->q = data::query::Use(r->db.get());

    std::vector<data::model::UserAssetKeyvane> rows;
    rows.reserve(kPasses);
    r->pushed.reserve(kPasses);
    for (int i = 0; i < kPasses; ++i) {
      const std::string n = std::to_string(i);
      model::bo::keyvane_bo::ProvisionKeyvane p;
      p.UniqueId = "pass-" + n;
      p.UserId = "user-" + n;
      p.Status = "ACTIVE";
      p.CardName = "Card of user " + n;
      p.CardId = "C" + std::to_string(100000 + i);
      p.CardType = "EMPLOYEE";
      p.CardConfig.CardConfigurationId = "cfg-" + n;
      p.CardConfig.CardTemplateId = "tpl-1";
      p.AccessInstanceId = "inst-1";
      for (int b = 0; b < 2; ++b) {
        data::model::Bundle bd;
        bd.BundleId = "bundle-" + n + "-" + std::to_string(b);
        bd.DeviceId = "device-" + n + "-" + std::to_string(b);
        bd.DeviceType = b ? 3 : 1;
        bd.DeviceName = b ? "Watch" : "Phone";
        bd.BundleStatus = "ACTIVE";
        bd.AccessToken = "access-token-" + n + "-" + std::to_string(b);
        bd.AccessTokenHash = "hash-" + n + "-" + std::to_string(b);
        bd.Source = "apple";
        p.Bundles.push_back(std::move(bd));
      }
      data::model::UserAssetKeyvane row;
      row.UniqueID = p.UniqueId;
      row.UserId = p.UserId;
      row.UserStatus = "ACTIVE";
      row.Status = p.Status;
      row.CardName.Data = p.CardName;
      row.CardId = p.CardId;
      row.CardType = p.CardType;
      row.CardConfig = p.CardConfig;
      // The stored bundles name their holder; the push does not.
      std::vector<data::model::Bundle> stored = p.Bundles;
      for (auto& bd : stored) bd.UserId = p.UserId;
      row.Bundles = data::model::Bundles(std::move(stored));
      row.AccessInstanceId = p.AccessInstanceId;
      row.ActivatedAt = data::query::Timestamp(std::chrono::seconds(1700000000 + i));
      if (auto err = row.LoadEncryptData()) {
        r->skip = "index: " + err.Text();
        return r;
      }
      rows.push_back(std::move(row));
      r->pushed.push_back(std::move(p));
    }
    if (auto err = r->q.UserAssetKeyvane.CreateInBatches(rows, 500)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    PQclear(PQexec(r->bare, "ANALYZE"));

    service::keyvane_service::KeyvaneServiceDeps d;
    service::keyvane_service::KeyvaneServiceOptions o;
    o.props = std::make_shared<wrapper::prop::PropsImpl>();
    o.q = r->q;
    // No schedules or background work: the push alone.
    r->svc = std::make_shared<service::keyvane_service::KeyvaneServiceImpl>(std::move(d), std::move(o));
    const std::string before = Stamp(r->bare);
    auto first = r->svc->ProvisionKeyvaneData(lib::Context(), r->pushed);
    if (!first)
      r->skip = "first run: " + first.error().Text();
    else if (*first)
      r->skip = "the unchanged set reported a change";
    else if (Stamp(r->bare) != before)
      r->skip = "the unchanged set wrote rows";
    if (!r->skip.empty()) return r;
    // The reconcile must still see a difference: one bundle changed is an
    // update, and the set pushed again puts it back.
    auto changedSet = r->pushed;
    changedSet[kPasses / 2].Bundles[1].BundleStatus = "SUSPENDED";
    for (const auto* set : {&changedSet, &r->pushed}) {
      auto run = r->svc->ProvisionKeyvaneData(lib::Context(), *set);
      if (!run || !*run) {
        r->skip = run ? "a changed pass was not updated" : "change run: " + run.error().Text();
        return r;
      }
    }
    return r;
  }();
  return *made;
}

bool ThroughService(Setup& s, benchmark::State& state) {
  auto changed = s.svc->ProvisionKeyvaneData(lib::Context(), s.pushed);
  if (!changed) {
    state.SkipWithError(changed.error().Text().c_str());
    return false;
  }
  if (*changed) {
    state.SkipWithError("the unchanged set reported a change");
    return false;
  }
  return true;
}

// The columns the reconcile compares, in one statement with binary results,
// and the stored rows keyed by unique id.
bool Bare(Setup& s, benchmark::State& state) {
  PGresult* rs = PQexecParams(s.bare,
                              "SELECT unique_id, user_id, status, card_name, card_id, card_type, card_config, "
                              "bundles, access_instance_id FROM user_radidi_keyvane WHERE deleted_at IS NULL",
                              0, nullptr, nullptr, nullptr, nullptr, 1);
  if (!bench::CheckRows(state, rs, kPasses, "bare select")) {
    PQclear(rs);
    return false;
  }
  const int n = PQntuples(rs);
  std::unordered_map<std::string, int> byKey;
  byKey.reserve(n);
  for (int i = 0; i < n; ++i) byKey.emplace(std::string(PQgetvalue(rs, i, 0), PQgetlength(rs, i, 0)), i);
  benchmark::DoNotOptimize(byKey.size());
  PQclear(rs);
  return true;
}

void BM_KeyvaneProvisionUnchangedRatio(benchmark::State& state) {
  Setup& s = Get();
  bench::ServedRatio(
      state, s.skip, [&](benchmark::State& st) { return ThroughService(s, st); },
      [&](benchmark::State& st) { return Bare(s, st); });
}
BENCHMARK(BM_KeyvaneProvisionUnchangedRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
