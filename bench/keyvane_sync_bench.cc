// The cloud reconcile of an unchanged list: HandleKeyvaneUpdate of 10,000
// passes with two bundles each (token decryption, hashing, comparison, no
// write) with the column cipher on, against the bare SELECT of the same rows
// over libpq plus DecryptByAes of the same 20,000 tokens. The table is
// ANALYZEd first. "ratio" is the service's time over the baseline's, in one run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/migrated_schema.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

constexpr char kSchema[] = "bench_keyvane_sync";
constexpr int kPasses = 10000;
constexpr char kCloudKey[] = "6b65792d6f662d7468652d636c6f75642d666f722d62656e63686d61726b2121";
// Goes both into the stored token hashes and into the "common" config the service is given; the
// two must agree for an unchanged list to compare as unchanged.
constexpr char kSalt[] = "BeNcH";


// Accepts every event and drops it; the empty Error means success, so the config service works
// without a message broker.
class NoPub final : public event::pub::EventPub {
 public:
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

// The table rows, the cloud list and the tokens all come from the same loop in Get, so the service
// and the baseline work on the same data.
struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  data::query::Query q;
  std::shared_ptr<wrapper::prop::PropsImpl> props;
  std::vector<model::bo::identity_cloud_bo::CloudKeyvane> cloud;
  std::vector<std::string> tokens;  // as the cloud sends them
  std::shared_ptr<service::keyvane_service::KeyvaneServiceImpl> svc;
};

// Runs once, and the order matters: keys before the first encryption, rows before ANALYZE,
// instance id and salt before the service runs, and one checked run at the end. Any failure leaves
// its reason in skip, and every later call returns that same state.
Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    auto schema = bench::OpenCipheredSchema(kSchema);
    r->skip = schema.skip;
    r->bare = schema.bare;
    r->db = schema.db;
    if (!r->skip.empty()) return r;
    r->q = data::query::Use(r->db.get());
    r->props = std::make_shared<wrapper::prop::PropsImpl>();
    namespace keys = wrapper::prop::keys;
    // The same key under all four names, so encryption here and decryption later agree whichever
    // of them is read.
    for (auto key : {keys::kKeyvaneSecretAesKeyDf, keys::kKeyvaneSecretAesKeyStg, keys::kKeyvaneSecretAesKeyCellproto,
                     keys::kKeyvaneSecretAesKeyPrd})
      r->props->Set(key, kCloudKey);

    std::vector<data::model::UserAssetKeyvane> rows;
    rows.reserve(kPasses);
    for (int i = 0; i < kPasses; ++i) {
      model::bo::identity_cloud_bo::CloudKeyvane c;
      c.UniqueId = "pass-" + std::to_string(i);
      c.UserId = "user-" + std::to_string(i);
      c.UserStatus = "ACTIVE";
      c.Status = "ACTIVE";
      c.CardId = "C" + std::to_string(100000 + i);
      c.CardType = "EMPLOYEE";
      c.CardName = "Card of user " + std::to_string(i);
      c.UserEmail = "user" + std::to_string(i) + "@example.com";
      c.ActivatedAt = 1700000000 + i;
      c.ExpiredAt = 1800000000 + i;
      data::model::CardConfig cfg;
      cfg.CardConfigurationId = "cfg-" + std::to_string(i);
      c.CardConfig = cfg;
      for (int b = 0; b < 2; ++b) {
        const std::string token = "token-" + std::to_string(i) + "-" + std::to_string(b);
        // Each token is encrypted once, and that one ciphertext goes into the row, the cloud list
        // and the baseline's tokens.
        auto enc = service::identity_cloud_service::EncryptByAes(token, r->props.get());
        if (!enc) {
          r->skip = "encrypt: " + enc.error().Text();
          return r;
        }
        data::model::Bundle bd;
        bd.BundleId = "bundle-" + std::to_string(i) + "-" + std::to_string(b);
        bd.DeviceId = "device-" + std::to_string(i) + "-" + std::to_string(b);
        bd.DeviceType = b ? 3 : 1;
        bd.DeviceName = b ? "Watch" : "Phone";
        bd.BundleStatus = "ACTIVE";
        bd.AccessToken = *enc;
        // The hash is taken over the plain token with the salt appended, not over the ciphertext:
        // for pass 7 and its second bundle, over "token-7-1" followed by the salt.
        bd.AccessTokenHash = pkg::helper::Sha256(token + kSalt);
        bd.Source = "apple";
        bd.UserId = c.UserId;
        c.Bundles.push_back(bd);
        r->tokens.push_back(*enc);
      }
      // The row is derived from the cloud record itself, so the two cannot drift apart when a
      // field is added above. It must be made before the move on the next line empties c.
      rows.push_back(c.ToDBModel("inst-1"));
      r->cloud.push_back(std::move(c));
    }
    if (auto err = r->q.UserAssetKeyvane.CreateInBatches(rows, 500)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    PQclear(PQexec(r->bare, "ANALYZE"));

    auto cfg = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(r->db), nullptr));
    // Must be the same instance id that ToDBModel received above; otherwise the seeded rows would
    // belong to another instance than the configured one.
    if (auto err = cfg->SetString(lib::Context(), "access_instance_id", "inst-1")) {
      r->skip = "settings: " + err.Text();
      return r;
    }
    auto configs = service::user_asset_config::NewUserAssetConfigService(std::make_shared<NoPub>(), r->q);
    service::user_asset_config::UserAssetConfigBO common;
    common.Type = "common";
    common.Salt = kSalt;
    // Stored through the config service rather than by a bare INSERT, so the salt is found the way
    // the service reads it.
    if (auto made = configs->CreateUserAssetConfig(lib::Context(), common); !made) {
      r->skip = "salt: " + made.error().Text();
      return r;
    }
    service::keyvane_service::KeyvaneServiceDeps d;
    d.localConfigs = cfg;
    d.radidiConfigService = configs;
    service::keyvane_service::KeyvaneServiceOptions o;
    o.props = r->props;
    o.q = r->q;
    // No schedules or background work: the run alone.
    r->svc = std::make_shared<service::keyvane_service::KeyvaneServiceImpl>(std::move(d), std::move(o));
    // The list is the table: a run must write nothing.
    auto stamp = [&] {
      // The newest write time stands for the whole table: a write that sets updated_at to the
      // current time moves the maximum, even if it touches a single row.
      PGresult* rs = PQexec(r->bare, "SELECT max(updated_at)::text FROM user_radidi_keyvane");
      std::string v = PQresultStatus(rs) == PGRES_TUPLES_OK ? PQgetvalue(rs, 0, 0) : "?";
      PQclear(rs);
      return v;
    };
    // Taken after the seeding and right before the run, so that only the run can move it.
    const std::string before = stamp();
    // Uses the same list and flag as the timed calls, so what is proved here holds for them. The
    // first call's one-time costs also fall here, outside the measurement.
    if (auto err = r->svc->HandleKeyvaneUpdate(lib::Context(), r->cloud, true))
      r->skip = "first run: " + err.Text();
    else if (stamp() != before)
      r->skip = "the unchanged list wrote rows";
    return r;
  }();
  return *made;
}

// Tests for an error only: HandleKeyvaneUpdate does not report whether it changed anything, and
// reading the stamp here would add a query to the timed work.
bool ThroughService(Setup& s, benchmark::State& state) {
  auto err = s.svc->HandleKeyvaneUpdate(lib::Context(), s.cloud, true);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  return true;
}

// The same rows in one statement, binary results, and the tokens decrypted.
bool Bare(Setup& s, benchmark::State& state) {
  PGresult* rs = PQexecParams(s.bare,
                              "SELECT id, unique_id, user_id, user_status, activated_at, expired_at, "
                              "access_instance_id, organization_type, status, previous_status, card_name, card_id, "
                              "card_type, card_config, bundles, encrypt_data, user_email, last_activity, created_at, "
                              "updated_at, deleted_at FROM user_radidi_keyvane WHERE deleted_at IS NULL",
                              0, nullptr, nullptr, nullptr, nullptr, 1);
  // Asks for exactly kPasses rows, so a lost or extra row ends the run instead of skewing the
  // ratio. The column values are fetched but not decoded.
  if (!bench::CheckRows(state, rs, kPasses, "bare select")) {
    PQclear(rs);
    return false;
  }
  PQclear(rs);
  // Two tokens per pass, 20,000 in all, decrypted one after another on the calling thread.
  for (const auto& t : s.tokens) {
    auto plain = service::identity_cloud_service::DecryptByAes(t, s.props.get());
    if (!plain) {
      state.SkipWithError("decrypt failed");
      return false;
    }
    // Keeps the compiler from dropping a decryption whose result nobody reads.
    benchmark::DoNotOptimize(plain->data());
  }
  return true;
}

void BM_KeyvaneReconcileUnchangedRatio(benchmark::State& state) {
  Setup& s = Get();
  bench::ServedRatio(
      state, s.skip, [&](benchmark::State& st) { return ThroughService(s, st); },
      [&](benchmark::State& st) { return Bare(s, st); });
}
// Five iterations are enough because each one covers the whole list of 10,000 passes.
BENCHMARK(BM_KeyvaneReconcileUnchangedRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
