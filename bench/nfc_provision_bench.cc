// The push of 10,000 unchanged cards (each held by a user) through
// POST /api/v1/user_radidi/nfc/provision on the assembled HTTP front, AES
// column cipher on, against bare libpq reading the same 10,000 joined rows
// and building the map by key that the reconcile needs. Needs a server
// (UR_TEST_PGHOST ...). "ratio" is the project's time over the baseline's.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <unordered_map>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/curl_post.h"
#include "bench/served_stack.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"

namespace {

constexpr int kCards = 10000;

struct QuietPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

struct ProvisionSetup {
  std::string skip;
  bench::ServedStack stack;
  std::string body;  // the pushed set
};

ProvisionSetup& Setup() {
  static ProvisionSetup* s = [] {
    auto* r = new ProvisionSetup;
    lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
    r->skip = r->stack.Open("nfc_provision_bench", UR_BENCH_SOURCE_DIR);
    if (!r->skip.empty()) return r;
    std::vector<data::model::UserAssetNFC> cards(kCards);
    std::vector<data::model::UserAsset> held(kCards);
    r->body = R"({"mode":"vyrne","nfcs":[)";
    for (int i = 0; i < kCards; ++i) {
      const std::string n = std::to_string(i);
      cards[i].UniqueId = "c" + n;
      cards[i].Token.Data = "card-token-" + n;
      cards[i].PlainToken.Data = "plain-" + n;
      cards[i].Status = data::model::NFCStatusAssigned;
      cards[i].NfcID = "NFC" + n;
      cards[i].Alias = "alias-" + n;
      cards[i].DisplayID = i + 1;
      held[i].UniqueID = "k" + n;
      held[i].AssetId = "c" + n;
      held[i].Type = "nfc";
      held[i].UserID = "u" + n;
      held[i].UserType = "USER";
      r->body += std::string(i ? "," : "") + R"({"token":"card-token-)" + n + R"(","unique_id":"c)" + n +
                 R"(","nfc_id":"NFC)" + n + R"(","user_id":"u)" + n + R"(","user_type":"USER","status":1,)" +
                 R"("alias":"alias-)" + n + R"(","display_id":)" + std::to_string(i + 1) + "}";
    }
    r->body += "]}";
    if (auto err = r->stack.q.UserAssetNFC.CreateInBatches(cards, 1000)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    if (auto err = r->stack.q.UserAsset.CreateInBatches(held, 1000)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    // The planner's statistics, as autovacuum keeps them on a running console.
    PQclear(PQexec(r->stack.bare, "ANALYZE"));
    auto pub = std::make_shared<QuietPub>();
    auto configs = service::user_asset_config::NewUserAssetConfigService(pub, r->stack.q);
    auto cfg = data::cfgs::NewLocalConfigs(data::dao::leveldb_dao::NewPostgresqlLevelDB(
        data::dao::leveldb_dao::NewLevelDBDao(r->stack.db), nullptr));
    auto nfc = service::nfc_service::NewNfcService(nullptr, pub, configs, cfg,
                                                   std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
                                                   r->stack.q);
    controller::http::Controllers c;
    c.NfcController = controller::http::NewNfcController(nfc, service::nfc_service::NewNfcMigrationService(cfg),
                                                         configs, nullptr, {}, nullptr, nullptr);
    if (auto why = r->stack.Serve(std::move(c)); !why.empty()) r->skip = why;
    return r;
  }();
  return *s;
}

void BM_NfcProvisionUnchanged(benchmark::State& state) {
  ProvisionSetup& s = Setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::CurlPost post(s.stack.server->Port(), "/api/v1/user_radidi/nfc/provision", s.body);
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        // Unchanged: the answer carries no data.
        if (!post.Post(R"({"code":"CODE_SUCCESS"})")) {
          st.SkipWithError(("push failed: " + post.Answer().substr(0, 200)).c_str());
          return false;
        }
        return true;
      },
      [&] {
        PGresult* rows = PQexecParams(
            s.stack.bare,
            "SELECT n.unique_id, n.token, n.plain_token, n.status, n.nfc_id, n.alias, n.sys_id, n.display_id, "
            "n.qx_card_id, n.qx_card_pub_key, n.need_provision, a.user_id, a.user_type "
            "FROM user_asset_nfc n LEFT JOIN user_asset a ON a.asset_id = n.unique_id AND a.deleted_at IS NULL "
            "WHERE n.deleted_at IS NULL",
            0, nullptr, nullptr, nullptr, nullptr, 1);
        std::unordered_map<std::string, int> byKey;
        const int n = PQntuples(rows);
        byKey.reserve(n);
        for (int i = 0; i < n; ++i) byKey.emplace(std::string(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1)), i);
        benchmark::DoNotOptimize(byKey.size());
        PQclear(rows);
      });
}
BENCHMARK(BM_NfcProvisionUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
