// The push of 10,000 and of 100,000 unchanged PIN codes (each held by a user)
// through POST /api/v1/user_radidi/pin_codes/provision on the assembled HTTP
// front, AES column cipher on. Two baselines over the same rows: bare libpq
// reading the same joined rows and building the map by key that the
// reconcile needs ("ratio"), and the push done by hand ("hand_ratio": the
// body parsed with Boost.JSON, the held codes read in one statement, their
// tokens decrypted with one OpenSSL context, every pushed code compared by
// key with its stored row). "growth" is the time per code at 100,000 over
// that at 10,000. Needs a server (UR_TEST_PGHOST ...).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/json.hpp>

#include <cctype>
#include <map>
#include <string>
#include <unordered_map>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/curl_post.h"
#include "bench/served_stack.h"
#include "internal/controller/http/pin_code_controller.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"

namespace {


struct QuietPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

// A directory that knows nobody: holders keep the type they were pushed with.
class NobodyDirectory final : public service::user_service::UserService {
 public:
  template <class T>
  using R = lib::Result<T>;
  R<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&, const std::string&) override {
    return std::optional<service::user_service::AdminBO>();
  }
  R<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context&, const std::string&) override {
    return std::optional<model::bo::tovel_bo::User>();
  }
  R<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string&,
                                                         const std::string&) override {
    return std::optional<spec::models::VisitorInfo>();
  }
  R<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&, const std::vector<std::string>&) override {
    return service::user_service::AdminBOs{};
  }
  R<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>&) override {
    return model::bo::tovel_bo::Users{};
  }
  R<service::user_service::VisitorInfos> ListVisitors(const lib::Context&,
                                                      const std::vector<service::user_service::VisitorQuery>&) override {
    return service::user_service::VisitorInfos{};
  }
  R<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                                const std::optional<std::string>&, int64_t, int64_t) override {
    return model::bo::tovel_bo::Users{};
  }
  R<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                        int64_t) override {
    return service::user_service::VisitorInfos{};
  }
};

struct ProvisionSetup {
  std::string skip;
  int pins = 0;
  bench::ServedStack stack;
  std::string body;  // the pushed list
};

std::string Token(int i) { return "token-" + std::to_string(i); }

ProvisionSetup* Make(int size) {
  auto* r = new ProvisionSetup;
  r->pins = size;
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  r->skip = r->stack.Open("common_provision_bench_" + std::to_string(size), UR_BENCH_SOURCE_DIR);
  if (!r->skip.empty()) return r;
  std::vector<data::model::UserAssetCommon> pins(size);
  std::vector<data::model::UserAsset> held(size);
  r->body = "[";
  for (int i = 0; i < size; ++i) {
    const std::string n = std::to_string(i);
    pins[i].UniqueID = "c" + n;
    pins[i].Type = "pin_code";
    pins[i].Token.Data = Token(i);
    pins[i].Value.Data = std::to_string(100000 + i);
    held[i].UniqueID = "k" + n;
    held[i].AssetId = "c" + n;
    held[i].Type = "pin_code";
    held[i].UserID = "u" + n;
    held[i].UserType = "USER";
    r->body += std::string(i ? "," : "") + R"({"token":")" + Token(i) + R"(","nexil_id":"k)" + n +
               R"(","tovel_user_id":"u)" + n + R"(","user_type":"USER"})";
  }
  r->body += "]";
  if (auto err = r->stack.q.UserAssetCommon.CreateInBatches(pins, 1000)) {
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
  auto common = service::common_asset_service::NewCommonRadidIervice(
      r->stack.q, std::make_shared<NobodyDirectory>(), configs, nullptr, pub, nullptr);
  controller::http::Controllers c;
  c.PinCodeController = controller::http::NewPinCodeController(common, configs, nullptr, nullptr);
  if (auto why = r->stack.Serve(std::move(c)); !why.empty()) r->skip = why;
  return r;
}

ProvisionSetup& Setup(int pins) {
  static std::map<int, ProvisionSetup*>& made = *new std::map<int, ProvisionSetup*>;
  auto& s = made[pins];
  if (!s) s = Make(pins);
  return *s;
}

// The push by hand: the soft-deleted holders purged, the held codes read in
// one statement, the pushed list parsed, each pushed code found by its key
// (the holder's id) and compared as the reconcile compares (token, holder,
// holder type in any case). False (the benchmark failed) unless every code is
// unchanged and none is missing on either side.
bool HandDone(ProvisionSetup& s, benchmark::State& st) {
  PGresult* purge = PQexec(s.stack.bare, "DELETE FROM user_asset WHERE type = 'pin_code' AND deleted_at IS NOT NULL");
  bool ok = bench::CheckRows(st, purge, -1, "purge");
  PQclear(purge);
  if (!ok) return false;
  PGresult* rows = PQexecParams(s.stack.bare,
                                "SELECT a.unique_id, c.token, a.user_id, a.user_type FROM user_asset_common c "
                                "JOIN user_asset a ON a.asset_id = c.unique_id AND a.type = 'pin_code' "
                                "AND a.deleted_at IS NULL WHERE c.type = 'pin_code' AND c.deleted_at IS NULL "
                                "AND a.user_id <> ''",
                                0, nullptr, nullptr, nullptr, nullptr, 1);
  if (!bench::CheckRows(st, rows, s.pins, "hand-done select")) {
    PQclear(rows);
    return false;
  }
  static bench::HandCipher& cipher = *new bench::HandCipher(std::string(32, 'k'), std::string(16, 'v'));
  const int n = PQntuples(rows);
  std::unordered_map<std::string_view, int> byKey;
  byKey.reserve(n);
  for (int i = 0; i < n; ++i) byKey.emplace(bench::Column(rows, i, 0), i);
  boost::json::monotonic_resource mr;
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(s.body, ec, &mr);
  if (ec || !body.is_array()) {
    PQclear(rows);
    st.SkipWithError("hand-done parse failed");
    return false;
  }
  auto text = [](const boost::json::object& o, std::string_view k) -> std::string_view {
    const auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
  };
  auto sameFolded = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  std::string token;
  int unchanged = 0;
  for (const auto& item : body.as_array()) {
    if (!item.is_object()) continue;
    const auto& p = item.as_object();
    auto it = byKey.find(text(p, "nexil_id"));
    if (it == byKey.end()) continue;
    const int i = it->second;
    if (!cipher.Decrypt(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1), token)) {
      PQclear(rows);
      st.SkipWithError("decrypt failed");
      return false;
    }
    unchanged += token == text(p, "token") && text(p, "tovel_user_id") == bench::Column(rows, i, 2) &&
                 sameFolded(text(p, "user_type"), bench::Column(rows, i, 3));
  }
  PQclear(rows);
  if (unchanged != s.pins || static_cast<int>(body.as_array().size()) != s.pins) {
    st.SkipWithError(("hand-done: " + std::to_string(unchanged) + " unchanged of " + std::to_string(s.pins)).c_str());
    return false;
  }
  return true;
}

void BM_PinCodeProvisionUnchanged(benchmark::State& state) {
  const int pins = static_cast<int>(state.range(0));
  ProvisionSetup& s = Setup(pins);
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::CurlPost post(s.stack.server->Port(), "/api/v1/user_radidi/pin_codes/provision", s.body);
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
        PGresult* rows = PQexecParams(s.stack.bare,
                                      "SELECT c.unique_id, c.token, c.value, c.status, a.user_id, a.user_type, a.unique_id "
                                      "FROM user_asset_common c LEFT JOIN user_asset a ON a.asset_id = c.unique_id "
                                      "AND a.deleted_at IS NULL WHERE c.type = 'pin_code' AND c.deleted_at IS NULL",
                                      0, nullptr, nullptr, nullptr, nullptr, 1);
        if (!bench::CheckRows(st, rows, pins, "bare select")) {
          PQclear(rows);
          return false;
        }
        std::unordered_map<std::string, std::string> byKey;
        const int n = PQntuples(rows);
        byKey.reserve(n);
        for (int i = 0; i < n; ++i)
          byKey.emplace(std::string(PQgetvalue(rows, i, 6), PQgetlength(rows, i, 6)),
                        std::string(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1)));
        benchmark::DoNotOptimize(byKey.size());
        PQclear(rows);
        return true;
      },
      [&](benchmark::State& st) { return HandDone(s, st); });
  bench::Growth(state, "pin_code_provision", pins, t);
}
BENCHMARK(BM_PinCodeProvisionUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
