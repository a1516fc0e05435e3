// The card search through the whole served stack (loopback, keep-alive, the
// card controller and service with the holders' details, the column cipher)
// against bare libpq running the statements the service issues; "ratio" is
// stack / bare.
//   BM_NfcSearchAll: pagination off over 10k cards, half of them held by 100
//     users, against the one joined SELECT.
//   BM_NfcSearchPage: a 20-card page of a free-text search over 100k cards,
//     against the count and the page statement of the same query.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "bench/everyone_directory.h"
#include "bench/served_stack.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_service/user_service.h"

namespace {

constexpr int kChunk = 5000;
constexpr int kUsers = 100;


struct Setup {
  std::string skip;
  bench::ServedStack stack;
  service::nfc_service::NfcServicePtr svc;
  std::vector<std::string> sql;  // the statements the service issues, in order
};

bool Ok(PGresult* r) {
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

// Cards "card <n>"; every second one held by one of the users.
std::string Seed(Setup& s, int cards) {
  for (int from = 0; from < cards; from += kChunk) {
    std::string c = "INSERT INTO user_asset_nfc (unique_id, token, plain_token, status, nfc_id, alias) VALUES ";
    std::string rows = "INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type) VALUES ";
    for (int i = from; i < from + kChunk && i < cards; ++i) {
      const std::string n = std::to_string(i);
      const std::string lit = bench::ServedStack::CipherLiteral("token-" + n);
      const bool held = i % 2 == 0;
      c += (i > from ? ",('c" : "('c") + n + "'," + lit + "," + lit + "," + (held ? "1" : "5") + ",'N" + n +
           "','card " + n + "')";
      rows += (i > from ? ",('a" : "('a") + n + "','c" + n + "','" + (held ? "u" + std::to_string(i % kUsers) : "") +
              "','USER','nfc')";
    }
    if (!Ok(PQexec(s.stack.bare, c.c_str())) || !Ok(PQexec(s.stack.bare, rows.c_str())))
      return std::string("seed: ") + PQerrorMessage(s.stack.bare);
  }
  return Ok(PQexec(s.stack.bare, "ANALYZE")) ? std::string() : "analyze";
}

// Opens, seeds and serves; takes the statements of a first search at the seam.
Setup* Make(const char* schema, int cards, const std::string& body, const std::vector<std::string>& needles) {
  auto* r = new Setup;
  r->skip = r->stack.Open(schema, UR_BENCH_SOURCE_DIR);
  if (!r->skip.empty()) return r;
  r->skip = Seed(*r, cards);
  if (!r->skip.empty()) return r;
  r->svc = service::nfc_service::NewNfcService(std::make_shared<bench::EveryoneDirectory>(), nullptr, nullptr, nullptr,
                                               std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
                                               r->stack.q);
  controller::http::Controllers c;
  c.NfcController = controller::http::NewNfcController(r->svc, nullptr, nullptr, nullptr, {}, nullptr, nullptr);
  r->skip = r->stack.Serve(std::move(c));
  if (!r->skip.empty()) return r;
  bench::KeepAliveClient client(r->stack.server->Port());
  std::string answer;
  for (const auto& needle : needles) {
    r->stack.seam->captured.clear();
    r->stack.seam->needle = needle;
    if (client.Post("/api/v1/user_radidi/nfc/search", body, answer) != 200) {
      r->skip = "search: " + answer;
      return r;
    }
    r->sql.push_back(r->stack.seam->Captured());
    if (r->sql.back().empty()) r->skip = "no statement seen for " + needle;
  }
  r->stack.seam->needle.clear();
  return r;
}

void Run(benchmark::State& state, Setup& s, const std::string& body, const std::vector<std::string>& params) {
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::KeepAliveClient client(s.stack.server->Port());
  std::string answer;
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        if (client.Post("/api/v1/user_radidi/nfc/search", body, answer) != 200) {
          st.SkipWithError(("answer: " + answer).c_str());
          return false;
        }
        return true;
      },
      [&] {
        for (const auto& sql : s.sql) {
          PGresult* r = PQexecParams(s.stack.bare, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
          benchmark::DoNotOptimize(PQntuples(r));
          PQclear(r);
        }
      });
}

const std::string kAllBody = "{}";
// Matches "card 1234" and the cards whose alias begins so (11 of 100k).
const std::string kPageBody = R"({"enable_pagination":true,"page":1,"size":20,"search_condition":"card 1234"})";

void BM_NfcSearchAll(benchmark::State& state) {
  static Setup* s = Make("nfc_search_all_bench", 10000, kAllBody, {"ORDER BY"});
  Run(state, *s, kAllBody, {});
}
BENCHMARK(BM_NfcSearchAll)->Unit(benchmark::kMillisecond);

void BM_NfcSearchPage(benchmark::State& state) {
  static Setup* s = Make("nfc_search_page_bench", 100000, kPageBody, {"count(*)", "LIMIT"});
  // The search's three patterns: the shown display id, the alias and the nfc id.
  Run(state, *s, kPageBody, {"%card 1234%", "%CARD 1234%", "%CARD 1234%"});
}
BENCHMARK(BM_NfcSearchPage)->Unit(benchmark::kMillisecond);

}  // namespace
