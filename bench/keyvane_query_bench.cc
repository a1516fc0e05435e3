// A reader's lookup of a pass: QueryKeyvane by a bundle's access token hash
// over 20,000 passes with two bundles each and the column cipher on, through
// the pass service, against the bare containment SELECT of the same row over
// libpq with its card name and e-mail decrypted by hand. The table is
// ANALYZEd first. Argument 0 drops the bundles' GIN index, 1 keeps it.
// "ratio" is the service's time over the baseline's, in one run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/migrated_schema.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/query/gen.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"
#include "wrapper/prop/prop.h"

namespace {

constexpr char kSchema[] = "bench_keyvane_query";
constexpr int kPasses = 20000;
constexpr int kProbes = 64;  // the looked-up passes, spread over the table


// Builds 64 hex digits: the bundle's own number in the first 32, a fixed tail in the rest. Pass 3
// with bundle 1 gives 3 * 2 + 1 + 1 = 8, and pass 4 with bundle 0 gives 9, so no two bundles share
// a hash as long as bundle is 0 or 1. The buffer must hold 65 bytes with the terminator.
std::string Hash(int pass, int bundle) {
  char b[72];
  std::snprintf(b, sizeof b, "%032x%032x", pass * 2 + bundle + 1, 0x5eed);
  return b;
}

// The holder's directory record comes at once: the lookup's own work is measured.
class ReadyDirectory final : public service::user_service::UserService {
 public:
  template <class T>
  using R = lib::Result<T>;
  // An empty optional inside a successful result means "no such admin", which is not an error.
  R<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&, const std::string&) override {
    return std::optional<service::user_service::AdminBO>();
  }
  // Answers for whatever id is asked, echoing it back, so no seeded holder can be missing. The
  // bulk lookups below return empty lists instead: a lookup that moved to them would find no
  // holder.
  R<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context&, const std::string& id) override {
    model::bo::tovel_bo::User u;
    u.UserId = id;
    u.Name = "Holder " + id;
    return std::optional<model::bo::tovel_bo::User>(std::move(u));
  }
  R<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string&,
                                                         const std::string&) override {
    return std::optional<spec::models::VisitorInfo>();
  }
  R<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&, const std::vector<std::string>&) override {
    return service::user_service::AdminBOs();
  }
  R<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>&) override {
    return model::bo::tovel_bo::Users();
  }
  R<service::user_service::VisitorInfos> ListVisitors(const lib::Context&,
                                                      const std::vector<service::user_service::VisitorQuery>&) override {
    return service::user_service::VisitorInfos();
  }
  R<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                                const std::optional<std::string>&, int64_t, int64_t) override {
    return model::bo::tovel_bo::Users();
  }
  R<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                        int64_t) override {
    return service::user_service::VisitorInfos();
  }
};

// Shared by both paths and by both index variants. A non-empty skip means that the setup stopped
// early and that the members after it may be unset.
struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  data::query::Query q;
  std::shared_ptr<service::keyvane_service::KeyvaneServiceImpl> svc;
  // Mirrors whether the GIN index exists; only UseIndex changes it. Starting at true makes a first
  // request for the index a no-op and a first request without it a drop.
  bool indexed = true;
};

// Seeds the table on the first call and hands out the same object afterwards, so both arguments
// measure the same rows. The object is never deleted. A failed setup is kept as well: later calls
// return its skip text without trying again.
Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    auto schema = bench::OpenCipheredSchema(kSchema);
    r->skip = schema.skip;
    r->bare = schema.bare;
    r->db = schema.db;
    if (!r->skip.empty()) return r;
    r->q = data::query::Use(r->db.get());
    std::vector<data::model::UserAssetKeyvane> rows(kPasses);
    for (int i = 0; i < kPasses; ++i) {
      auto& p = rows[i];
      p.UniqueID = "pass-" + std::to_string(i);
      p.UserId = "user-" + std::to_string(i);
      p.UserStatus = "ACTIVE";
      p.Status = "ACTIVE";
      p.CardName.Data = "Card of user " + std::to_string(i);
      p.CardId = "C" + std::to_string(100000 + i);
      p.CardType = "EMPLOYEE";
      p.UserEmail.Data = "user" + std::to_string(i) + "@example.com";
      std::vector<data::model::Bundle> bundles(2);
      for (int b = 0; b < 2; ++b) {
        bundles[b].BundleId = "bundle-" + std::to_string(i) + "-" + std::to_string(b);
        bundles[b].DeviceId = "device-" + std::to_string(i) + "-" + std::to_string(b);
        bundles[b].DeviceType = b ? 3 : 1;
        bundles[b].DeviceName = b ? "Watch" : "Phone";
        bundles[b].BundleStatus = "ACTIVE";
        // Must be the same function the probes use. As each hash occurs in one bundle of the whole
        // table, a lookup has exactly one right answer.
        bundles[b].AccessTokenHash = Hash(i, b);
        bundles[b].Source = "apple";
        bundles[b].UserId = p.UserId;
      }
      p.Bundles = data::model::Bundles(std::move(bundles));
      if (auto err = p.LoadEncryptData()) {
        r->skip = "index: " + err.Text();
        return r;
      }
    }
    // 20,000 rows in batches of 500 make 40 batches.
    if (auto err = r->q.UserAssetKeyvane.CreateInBatches(rows, 500)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    // Has to follow the seeding: the planner needs statistics of the full table to choose between
    // the index and a scan.
    PQclear(PQexec(r->bare, "ANALYZE"));
    service::keyvane_service::KeyvaneServiceDeps d;
    d.userService = std::make_shared<ReadyDirectory>();
    service::keyvane_service::KeyvaneServiceOptions o;
    o.props = std::make_shared<wrapper::prop::PropsImpl>();
    o.q = r->q;
    // No schedules or background work: the lookup alone.
    r->svc = std::make_shared<service::keyvane_service::KeyvaneServiceImpl>(std::move(d), std::move(o));
    return r;
  }();
  return *made;
}

// Brings the table to the wanted index state and does nothing if it is there already, so the
// variants may run in any order. Runs before the measurement, which keeps the index build out of
// the ratio.
bool UseIndex(Setup& s, bool on, benchmark::State& state) {
  if (s.indexed == on) return true;
  const char* sql = on ? "CREATE INDEX idx_user_radidi_keyvane_bundles ON user_radidi_keyvane USING gin "
                         "(bundles jsonb_path_ops); ANALYZE user_radidi_keyvane"
                       : "DROP INDEX idx_user_radidi_keyvane_bundles; ANALYZE user_radidi_keyvane";
  // Both statements travel in one PQexec, which PostgreSQL runs as a single transaction: if
  // ANALYZE fails, the index change is undone too, and the flag below rightly keeps its old value.
  if (!bench::PgOk(PQexec(s.bare, sql))) {
    state.SkipWithError("index change failed");
    return false;
  }
  s.indexed = on;
  return true;
}

// One call is kProbes lookups, the same ones in the same order as in Bare.
bool ThroughService(Setup& s, benchmark::State& state) {
  for (int k = 0; k < kProbes; ++k) {
    // 7919 shares no factor with 20,000, so the 64 probes hit 64 different passes. For k = 3,
    // 23757 % 20000 gives pass 3757, and k & 1 picks its second bundle.
    const int i = (k * 7919) % kPasses;
    spec::restapi::operations::keyvane::QueryKeyvaneParams p;
    p.AccessTokenHash = Hash(i, k & 1);
    auto pass = s.svc->QueryKeyvane(lib::Context(), p);
    // Checking the id keeps a fast but wrong answer from counting as a result.
    if (!pass || pass->UniqueId != "pass-" + std::to_string(i)) {
      state.SkipWithError(pass ? "the service found another pass" : pass.error().Text().c_str());
      return false;
    }
    benchmark::DoNotOptimize(pass->CardName.data());
  }
  return true;
}

// The same lookups in one statement each, binary results, the encrypted columns decrypted.
bool Bare(Setup& s, benchmark::State& state) {
  // Built on the first call and kept, so that its construction is not paid per lookup.
  static bench::HandCipher& cipher = *new bench::HandCipher(bench::kCipherKey, bench::kCipherIV);
  std::string name, email;
  for (int k = 0; k < kProbes; ++k) {
    const int i = (k * 7919) % kPasses;
    // Containment matches a row if any element of its bundles array has this key and value,
    // whatever its position or other keys. The hash is plain hex, so it needs no JSON escaping.
    const std::string cond = "[{\"access_token_hash\":\"" + Hash(i, k & 1) + "\"}]";
    const char* values[] = {cond.c_str()};
    PGresult* rs = PQexecParams(s.bare,
                                "SELECT id, unique_id, user_id, user_status, activated_at, expired_at, "
                                "access_instance_id, organization_type, status, previous_status, card_name, card_id, "
                                "card_type, card_config, bundles, encrypt_data, user_email, last_activity, created_at, "
                                "updated_at, deleted_at FROM user_radidi_keyvane WHERE deleted_at IS NULL AND "
                                "status <> 'DELETED' AND bundles @> $1::jsonb LIMIT 1",
                                1, nullptr, values, nullptr, nullptr, 1);
    if (!bench::CheckRows(state, rs, 1, "bare select")) {
      PQclear(rs);
      return false;
    }
    // Columns 10 and 16 are card_name and user_email, counted from 0 in the SELECT list; a change
    // to the list must move these numbers. Binary results may contain zero bytes, hence the
    // explicit lengths.
    if (!cipher.Decrypt(PQgetvalue(rs, 0, 10), PQgetlength(rs, 0, 10), name) ||
        !cipher.Decrypt(PQgetvalue(rs, 0, 16), PQgetlength(rs, 0, 16), email)) {
      PQclear(rs);
      state.SkipWithError("decrypt failed");
      return false;
    }
    benchmark::DoNotOptimize(name.data());
    PQclear(rs);
  }
  return true;
}

void BM_KeyvaneQueryByTokenHashRatio(benchmark::State& state) {
  Setup& s = Get();
  // The index is touched only after a good setup, since the connection may be unusable otherwise.
  // On failure UseIndex has already marked the state as skipped.
  if (s.skip.empty() && !UseIndex(s, state.range(0) != 0, state)) return;
  bench::ServedRatio(
      state, s.skip, [&](benchmark::State& st) { return ThroughService(s, st); },
      [&](benchmark::State& st) { return Bare(s, st); });
}
BENCHMARK(BM_KeyvaneQueryByTokenHashRatio)->ArgName("gin")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
