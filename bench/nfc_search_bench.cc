// The card search through the whole served stack (loopback, keep-alive, the
// card controller and service with the holders' details, the column cipher)
// against bare libpq running the statements the service issues, with the
// arguments it bound; "ratio" is stack / bare, "over_bare_ms" the stack's
// time minus the bare statements' per search. Each bare statement's rows are
// checked.
//   BM_NfcSearchAll: pagination off over 10k cards, half of them held by 100
//     users, against the one joined SELECT.
//   BM_NfcSearchPage: a 20-card page of one holder's 1,000 cards among 100k
//     (a filter an index answers), against the count and the page statement
//     of the same query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/everyone_directory.h"
#include "bench/served_stack.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_service/user_service.h"

namespace {

constexpr int kChunk = 5000;
constexpr int kUsers = 100;


struct Statement {
  std::string sql;
  std::vector<std::optional<std::string>> params;  // in text form; none: NULL
  int rows = 0;  // as the service's first search read them
};

struct Setup {
  std::string skip;
  bench::ServedStack stack;
  service::nfc_service::NfcServicePtr svc;
  std::vector<Statement> sql;  // the statements the service issues, in order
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

// Opens, seeds and serves; takes the statements of a first search at the
// seam, with their arguments and the rows they gave.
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
  r->stack.seam->Record();
  if (client.Post("/api/v1/user_radidi/nfc/search", body, answer) != 200) {
    r->skip = "search: " + answer;
    return r;
  }
  auto seen = r->stack.seam->Recorded();
  for (const auto& needle : needles) {
    auto it = std::find_if(seen.begin(), seen.end(),
                           [&](const auto& st) { return st.sql.find(needle) != std::string::npos; });
    if (it == seen.end()) {
      r->skip = "no statement seen for " + needle;
      return r;
    }
    Statement st{it->sql, {}, 0};
    for (const auto& a : it->args)
      st.params.push_back(std::holds_alternative<lib::pg::Null>(a) ? std::nullopt
                                                                  : std::optional(lib::pg::ValueText(a)));
    auto rows = r->stack.db->Exec(lib::Context(), it->sql, it->args);
    if (!rows) {
      r->skip = "replay: " + rows.error().Text();
      return r;
    }
    st.rows = rows->Rows();
    r->sql.push_back(std::move(st));
  }
  return r;
}

// Runs the search and its bare statements; the rows every statement must give
// are wantRows (one count row, the page's cards...), and a count statement's
// value is wantTotal when not negative.
void Run(benchmark::State& state, Setup& s, const std::string& body, const std::vector<int>& wantRows,
         int64_t wantTotal) {
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  for (size_t i = 0; i < s.sql.size(); ++i)
    if (s.sql[i].rows != wantRows[i]) {
      state.SkipWithError(("statement " + std::to_string(i) + " gives " + std::to_string(s.sql[i].rows) +
                           " rows, want " + std::to_string(wantRows[i]))
                              .c_str());
      return;
    }
  bench::KeepAliveClient client(s.stack.server->Port());
  std::string answer;
  std::vector<std::vector<const char*>> values(s.sql.size());
  for (size_t i = 0; i < s.sql.size(); ++i)
    for (const auto& p : s.sql[i].params) values[i].push_back(p ? p->c_str() : nullptr);
  auto t = bench::Ratio(
      state,
      [&](benchmark::State& st) {
        if (client.Post("/api/v1/user_radidi/nfc/search", body, answer) != 200) {
          st.SkipWithError(("answer: " + answer).c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) {
        for (size_t i = 0; i < s.sql.size(); ++i) {
          PGresult* r = PQexecParams(s.stack.bare, s.sql[i].sql.c_str(), static_cast<int>(values[i].size()), nullptr,
                                     values[i].data(), nullptr, nullptr, 0);
          bool ok = bench::CheckRows(st, r, wantRows[i], "bare statement");
          if (ok && wantTotal >= 0 && s.sql[i].sql.find("count(*)") != std::string::npos &&
              std::string_view(PQgetvalue(r, 0, 0)) != std::to_string(wantTotal)) {
            st.SkipWithError(("bare count: " + std::string(PQgetvalue(r, 0, 0))).c_str());
            ok = false;
          }
          PQclear(r);
          if (!ok) return false;
        }
        return true;
      });
  if (t.iterations) state.counters["over_bare_ms"] = t.MineMs() - t.BaseMs();
}

const std::string kAllBody = "{}";
// One holder's cards (1,000 of 100k: every second card is held, by one of 100
// users), the first page of 20: the holder's index answers the filter.
const std::string kPageBody = R"({"enable_pagination":true,"page":1,"size":20,"user_id":"u42"})";

void BM_NfcSearchAll(benchmark::State& state) {
  static Setup* s = Make("nfc_search_all_bench", 10000, kAllBody, {"ORDER BY"});
  Run(state, *s, kAllBody, {10000}, -1);
}
BENCHMARK(BM_NfcSearchAll)->Unit(benchmark::kMillisecond);

void BM_NfcSearchPage(benchmark::State& state) {
  static Setup* s = Make("nfc_search_page_bench", 100000, kPageBody, {"count(*)", "LIMIT"});
  Run(state, *s, kPageBody, {1, 20}, 1000);
}
BENCHMARK(BM_NfcSearchPage)->Unit(benchmark::kMillisecond);

}  // namespace
