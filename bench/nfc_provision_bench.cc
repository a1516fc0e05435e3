// The push of 10,000 and of 100,000 unchanged cards (each held by a user)
// through POST /api/v1/user_radidi/nfc/provision on the assembled HTTP front,
// AES column cipher on. Two baselines over the same rows: bare libpq reading
// the same joined rows and building the map by key that the reconcile needs
// ("ratio"), and the push done by hand ("hand_ratio": the body parsed with
// Boost.JSON, the stored rows read in one statement, the tokens decrypted with
// one OpenSSL context, every pushed card compared by token with its stored
// row). "growth" is the time per card at 100,000 over that at 10,000. Needs a
// server (UR_TEST_PGHOST ...).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <unordered_map>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/curl_post.h"
#include "bench/served_stack.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"

namespace {


struct QuietPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

struct ProvisionSetup {
  std::string skip;
  int cards = 0;
  bench::ServedStack stack;
  std::string body;  // the pushed set
};

ProvisionSetup* Make(int size) {
  auto* r = new ProvisionSetup;
  r->cards = size;
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  r->skip = r->stack.Open("nfc_provision_bench_" + std::to_string(size), UR_BENCH_SOURCE_DIR);
  if (!r->skip.empty()) return r;
  std::vector<data::model::UserAssetNFC> cards(size);
  std::vector<data::model::UserAsset> held(size);
  r->body = R"({"mode":"vyrne","nfcs":[)";
  for (int i = 0; i < size; ++i) {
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
}

ProvisionSetup& Setup(int cards) {
  static std::map<int, ProvisionSetup*>& made = *new std::map<int, ProvisionSetup*>;
  auto& s = made[cards];
  if (!s) s = Make(cards);
  return *s;
}

// The columns of the hand-done read, in order.
enum HandCol { kToken, kUniqueId, kStatus, kNfcId, kAlias, kSysId, kDisplayId, kPubKey, kNeedProvision, kUserId, kUserType };

// The push by hand: the stored set in one statement, the pushed set parsed,
// each pushed card found by its token among the decrypted stored tokens and
// compared field by field as the reconcile compares. False (the benchmark
// failed) unless every card is unchanged and none is missing on either side.
bool HandDone(ProvisionSetup& s, benchmark::State& st) {
  // The reconcile first purges soft-deleted cards and holders.
  for (const char* purge : {"DELETE FROM user_asset_nfc WHERE deleted_at IS NOT NULL",
                            "DELETE FROM user_asset WHERE type = 'nfc' AND deleted_at IS NOT NULL"}) {
    PGresult* r = PQexec(s.stack.bare, purge);
    const bool ok = bench::CheckRows(st, r, -1, "purge");
    PQclear(r);
    if (!ok) return false;
  }
  PGresult* rows = PQexecParams(
      s.stack.bare,
      "SELECT n.token, n.unique_id, n.status, n.nfc_id, n.alias, n.sys_id, n.display_id, n.qx_card_pub_key, "
      "n.need_provision, a.user_id, a.user_type "
      "FROM user_asset_nfc n LEFT JOIN user_asset a ON a.asset_id = n.unique_id AND a.type = 'nfc' "
      "AND a.deleted_at IS NULL WHERE n.deleted_at IS NULL",
      0, nullptr, nullptr, nullptr, nullptr, 1);
  if (!bench::CheckRows(st, rows, s.cards, "hand-done select")) {
    PQclear(rows);
    return false;
  }
  static bench::HandCipher& cipher = *new bench::HandCipher(std::string(32, 'k'), std::string(16, 'v'));
  const int n = PQntuples(rows);
  std::unordered_map<std::string, int> byToken;
  byToken.reserve(n);
  std::string token;
  for (int i = 0; i < n; ++i) {
    if (!cipher.Decrypt(PQgetvalue(rows, i, kToken), PQgetlength(rows, i, kToken), token)) {
      PQclear(rows);
      st.SkipWithError("decrypt failed");
      return false;
    }
    byToken.emplace(std::move(token), i);
  }
  boost::json::monotonic_resource mr;
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(s.body, ec, &mr);
  const boost::json::array* pushed = nullptr;
  if (!ec && body.is_object())
    if (const auto* v = body.as_object().if_contains("nfcs"); v && v->is_array()) pushed = &v->as_array();
  if (!pushed) {
    PQclear(rows);
    st.SkipWithError("hand-done parse failed");
    return false;
  }
  auto text = [](const boost::json::object& o, std::string_view k) -> std::string_view {
    const auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
  };
  auto number = [](const boost::json::object& o, std::string_view k) -> int64_t {
    const auto* v = o.if_contains(k);
    return v && v->is_int64() ? v->as_int64() : 0;
  };
  auto stored = [&](int i, int col) { return bench::Column(rows, i, col); };
  int unchanged = 0;
  for (const auto& item : *pushed) {
    if (!item.is_object()) continue;
    const auto& p = item.as_object();
    auto it = byToken.find(std::string(text(p, "token")));
    if (it == byToken.end()) continue;
    const int i = it->second;
    const int64_t display = number(p, "display_id");
    const std::string_view user = text(p, "user_id");
    const std::string_view storedUser = PQgetisnull(rows, i, kUserId) ? std::string_view() : stored(i, kUserId);
    const bool same =
        (display == 0 || (!PQgetisnull(rows, i, kDisplayId) && display == bench::BinaryInt8(rows, i, kDisplayId))) &&
        text(p, "nfc_id") == stored(i, kNfcId) && user == storedUser &&
        (user.empty() || text(p, "user_type") == stored(i, kUserType)) &&
        number(p, "status") == bench::BinaryInt8(rows, i, kStatus) && text(p, "alias") == stored(i, kAlias) &&
        text(p, "sys_id") == stored(i, kSysId) && text(p, "unique_id") == stored(i, kUniqueId) &&
        (!p.contains("qx_card_pub_key") || text(p, "qx_card_pub_key") == stored(i, kPubKey)) &&
        (!p.contains("need_provision") ||
         (p.at("need_provision").is_bool() && !PQgetisnull(rows, i, kNeedProvision) &&
          p.at("need_provision").as_bool() == (*PQgetvalue(rows, i, kNeedProvision) != 0)));
    unchanged += same;
  }
  PQclear(rows);
  if (unchanged != s.cards || static_cast<int>(pushed->size()) != s.cards) {
    st.SkipWithError(("hand-done: " + std::to_string(unchanged) + " unchanged of " + std::to_string(s.cards)).c_str());
    return false;
  }
  return true;
}

void BM_NfcProvisionUnchanged(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0));
  ProvisionSetup& s = Setup(cards);
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::CurlPost post(s.stack.server->Port(), "/api/v1/user_radidi/nfc/provision", s.body);
  auto t = bench::Ratios(
      state,
      [&](benchmark::State& st) {
        // Unchanged: the answer carries no data.
        if (!post.Post(R"({"code":"CODE_SUCCESS"})")) {
          st.SkipWithError(("push failed: " + post.Answer().substr(0, 200)).c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) {
        PGresult* rows = PQexecParams(
            s.stack.bare,
            "SELECT n.unique_id, n.token, n.plain_token, n.status, n.nfc_id, n.alias, n.sys_id, n.display_id, "
            "n.qx_card_id, n.qx_card_pub_key, n.need_provision, a.user_id, a.user_type "
            "FROM user_asset_nfc n LEFT JOIN user_asset a ON a.asset_id = n.unique_id AND a.deleted_at IS NULL "
            "WHERE n.deleted_at IS NULL",
            0, nullptr, nullptr, nullptr, nullptr, 1);
        if (!bench::CheckRows(st, rows, cards, "bare select")) {
          PQclear(rows);
          return false;
        }
        std::unordered_map<std::string, int> byKey;
        const int n = PQntuples(rows);
        byKey.reserve(n);
        for (int i = 0; i < n; ++i) byKey.emplace(std::string(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1)), i);
        benchmark::DoNotOptimize(byKey.size());
        PQclear(rows);
        return true;
      },
      [&](benchmark::State& st) { return HandDone(s, st); });
  bench::Growth(state, "nfc_provision", cards, t);
}
BENCHMARK(BM_NfcProvisionUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
