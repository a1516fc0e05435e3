// The push of 10,000 unchanged PIN codes (each held by a user) through
// POST /api/v1/user_radidi/pin_codes/provision on the assembled HTTP front,
// AES column cipher on, against bare libpq reading the same 10,000 joined
// rows and building the map by key that the reconcile needs. Needs a server
// (UR_TEST_PGHOST ...). "ratio" is the project's time over the baseline's.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <unordered_map>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/curl_post.h"
#include "bench/served_stack.h"
#include "internal/controller/http/pin_code_controller.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"

namespace {

constexpr int kPins = 10000;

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
  bench::ServedStack stack;
  std::string body;  // the pushed list
};

std::string Token(int i) { return "token-" + std::to_string(i); }

ProvisionSetup& Setup() {
  static ProvisionSetup* s = [] {
    auto* r = new ProvisionSetup;
    lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
    r->skip = r->stack.Open("common_provision_bench", UR_BENCH_SOURCE_DIR);
    if (!r->skip.empty()) return r;
    std::vector<data::model::UserAssetCommon> pins(kPins);
    std::vector<data::model::UserAsset> held(kPins);
    r->body = "[";
    for (int i = 0; i < kPins; ++i) {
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
  }();
  return *s;
}

void BM_PinCodeProvisionUnchanged(benchmark::State& state) {
  ProvisionSetup& s = Setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::CurlPost post(s.stack.server->Port(), "/api/v1/user_radidi/pin_codes/provision", s.body);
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
        PGresult* rows = PQexecParams(s.stack.bare,
                                      "SELECT c.unique_id, c.token, c.value, c.status, a.user_id, a.user_type, a.unique_id "
                                      "FROM user_asset_common c LEFT JOIN user_asset a ON a.asset_id = c.unique_id "
                                      "AND a.deleted_at IS NULL WHERE c.type = 'pin_code' AND c.deleted_at IS NULL",
                                      0, nullptr, nullptr, nullptr, nullptr, 1);
        std::unordered_map<std::string, std::string> byKey;
        const int n = PQntuples(rows);
        byKey.reserve(n);
        for (int i = 0; i < n; ++i)
          byKey.emplace(std::string(PQgetvalue(rows, i, 6), PQgetlength(rows, i, 6)),
                        std::string(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1)));
        benchmark::DoNotOptimize(byKey.size());
        PQclear(rows);
      });
}
BENCHMARK(BM_PinCodeProvisionUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
