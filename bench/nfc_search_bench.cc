// The card search through the whole served stack (loopback, keep-alive, the
// card controller and service with the holders' details, the column cipher)
// against bare libpq running the statements the service issues, with the
// arguments it bound; "ratio" is stack / bare, "over_bare_ms" the stack's
// time minus the bare statements' per search. Each bare statement's rows are
// checked.
//   BM_NfcSearchAll: pagination off over 10k and 100k cards, half of them
//     held by 100 users, against the one joined SELECT ("ratio") and against
//     the search done by hand ("hand_ratio": the same cards read with libpq in
//     one statement in the same order, the token forms decrypted with one
//     OpenSSL context, each card with its holder's details written with
//     Boost.JSON's serializer into one buffer); "growth" is the time per card
//     at 100k over that at 10k.
//   BM_NfcSearchPage: a 20-card page of one holder's 1,000 cards among 100k
//     (a filter the indexes answer, "indexed"), against the count and the
//     page statement of the same query.
//   BM_NfcSearchDefaultPage: the first page of 20 in the default order at
//     2,000 and 100,000 cards, against the same two statements.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/by_hand.h"
#include "bench/everyone_directory.h"
#include "bench/served_stack.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_service/user_service.h"

namespace {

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

// Opens, seeds and serves; takes the statements of a first search at the
// seam, with their arguments and the rows they gave.
Setup* Make(const char* schema, int cards, const std::string& body, const std::vector<std::string>& needles) {
  auto* r = new Setup;
  r->skip = r->stack.Open(schema, UR_BENCH_SOURCE_DIR);
  if (!r->skip.empty()) return r;
  r->skip = r->stack.SeedCards(cards, kUsers);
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
// hand, when given, is the search done by hand (false after SkipWithError).
bench::Totals Run(benchmark::State& state, Setup& s, const std::string& body, const std::vector<int>& wantRows,
                  int64_t wantTotal, std::function<bool(benchmark::State&)> hand = nullptr) {
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return {};
  }
  for (size_t i = 0; i < s.sql.size(); ++i)
    if (s.sql[i].rows != wantRows[i]) {
      state.SkipWithError(("statement " + std::to_string(i) + " gives " + std::to_string(s.sql[i].rows) +
                           " rows, want " + std::to_string(wantRows[i]))
                              .c_str());
      return {};
    }
  bench::KeepAliveClient client(s.stack.server->Port());
  std::string answer;
  std::vector<std::vector<const char*>> values(s.sql.size());
  for (size_t i = 0; i < s.sql.size(); ++i)
    for (const auto& p : s.sql[i].params) values[i].push_back(p ? p->c_str() : nullptr);
  auto record = [&](benchmark::State& st) {
    if (client.Post("/api/v1/user_radidi/nfc/search", body, answer) != 200) {
      st.SkipWithError(("answer: " + answer).c_str());
      return false;
    }
    return true;
  };
  auto bare = [&](benchmark::State& st) {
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
  };
  const bench::Totals t = hand ? bench::Ratios(state, record, bare, hand) : bench::Ratio(state, record, bare);
  if (t.iterations) state.counters["over_bare_ms"] = t.MineMs() - t.BaseMs();
  return t;
}

// The unpaged search by hand: the cards with their holders in the order the
// search answers them, the token forms decrypted, each held card given the
// holder's details as the directory answers them, and the answer written
// into one buffer. False unless every card was read and written.
bool HandSearch(benchmark::State& st, Setup& s, int cards, std::string& out) {
  PGresult* r = PQexecParams(
      s.stack.bare,
      "SELECT n.unique_id, n.token, n.plain_token, n.status, n.nfc_id, n.qx_card_id, n.acc_data_status, "
      "n.need_provision, n.last_activity, n.alias, n.sys_id, n.restore_token, n.qx_card_pub_key, n.display_id, "
      "n.created_at, n.updated_at, n.card_format, n.card_number, n.facility_code, n.raw_data, a.user_id, a.user_type "
      "FROM user_asset_nfc n LEFT JOIN user_asset a ON a.asset_id = n.unique_id AND a.type = 'nfc' "
      "AND a.deleted_at IS NULL WHERE n.deleted_at IS NULL ORDER BY UPPER(n.alias), a.created_at DESC",
      0, nullptr, nullptr, nullptr, nullptr, 1);
  if (!bench::CheckRows(st, r, cards, "hand-done select")) {
    PQclear(r);
    return false;
  }
  static bench::HandCipher& cipher = *new bench::HandCipher(std::string(32, 'k'), std::string(16, 'v'));
  boost::json::monotonic_resource mr;
  boost::json::array data(&mr);
  if (!bench::RowsToJson(r, cipher, data)) {
    PQclear(r);
    st.SkipWithError("hand-done decrypt failed");
    return false;
  }
  const int userCol = PQfnumber(r, "user_id");
  for (int i = 0; i < PQntuples(r); ++i) {
    if (PQgetisnull(r, i, userCol) || PQgetlength(r, i, userCol) == 0) continue;
    const std::string_view id = bench::Column(r, i, userCol);
    boost::json::object user(&mr);
    user.emplace("user_id", id);
    user.emplace("worker_id", id);
    std::string name = "User ";
    name += id;
    user.emplace("name", boost::json::string_view(name));
    data[static_cast<size_t>(i)].as_object().emplace("user", std::move(user));
  }
  PQclear(r);
  boost::json::object answer(&mr);
  answer.emplace("code", "CODE_SUCCESS");
  answer.emplace("page", 1);
  answer.emplace("num", cards);
  answer.emplace("total", cards);
  answer.emplace("data", std::move(data));
  boost::json::serializer sr;
  sr.reset(&answer);
  out.clear();
  char buf[65536];
  while (!sr.done()) {
    const auto part = sr.read(buf);
    out.append(part.data(), part.size());
  }
  if (out.size() < static_cast<size_t>(cards) * 100) {
    st.SkipWithError(("hand-done answer of " + std::to_string(out.size()) + " bytes").c_str());
    return false;
  }
  return true;
}

// The plan of a statement as the service ran it, one line a node; with
// analyze, run and timed per node.
std::string PlanOf(Setup& s, const Statement& st, bool analyze = false) {
  std::vector<const char*> values;
  for (const auto& v : st.params) values.push_back(v ? v->c_str() : nullptr);
  PGresult* plan = PQexecParams(s.stack.bare, ((analyze ? "EXPLAIN (ANALYZE, BUFFERS) " : "EXPLAIN ") + st.sql).c_str(),
                                static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  std::string text;
  for (int i = 0; PQresultStatus(plan) == PGRES_TUPLES_OK && i < PQntuples(plan); ++i)
    text.append(PQgetvalue(plan, i, 0)).append("\n");
  PQclear(plan);
  return text;
}

// The median time of one bare statement run alone, in milliseconds; -1 when
// a run fails, so that a refused statement never reads as a fast one.
double AloneMs(Setup& s, const Statement& st, int runs = 15) {
  std::vector<const char*> values;
  for (const auto& v : st.params) values.push_back(v ? v->c_str() : nullptr);
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = bench::Clock::now();
    PGresult* r = PQexecParams(s.stack.bare, st.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    took.push_back(std::chrono::duration<double, std::milli>(bench::Clock::now() - t0).count());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    if (!ok) return -1;
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

const std::string kAllBody = "{}";
// One holder's cards (1,000 of 100k: every second card is held, by one of 100
// users), the first page of 20: the holder's index answers the filter.
const std::string kPageBody = R"({"enable_pagination":true,"page":1,"size":20,"user_id":"u42"})";

void BM_NfcSearchAll(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0));
  static std::map<int, Setup*>& made = *new std::map<int, Setup*>;
  Setup*& s = made[cards];
  if (!s) s = Make(("nfc_search_all_bench_" + std::to_string(cards)).c_str(), cards, kAllBody, {"ORDER BY"});
  std::string hand;
  auto t = Run(state, *s, kAllBody, {cards}, -1,
               [&](benchmark::State& st) { return HandSearch(st, *s, cards, hand); });
  bench::Growth(state, "nfc_search_all", cards, t);
}
BENCHMARK(BM_NfcSearchAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// "indexed" is 1 when neither statement reads the whole card table: the
// count finds the holder's cards through the index of live cards.
void BM_NfcSearchPage(benchmark::State& state) {
  static Setup* s = Make("nfc_search_page_bench", 100000, kPageBody, {"count(*)", "LIMIT"});
  auto t = Run(state, *s, kPageBody, {1, 20}, 1000);
  if (!t.iterations) return;
  const std::string count = PlanOf(*s, s->sql.front()), page = PlanOf(*s, s->sql.back());
  state.counters["indexed"] = count.find("idx_user_asset_nfc_live_unique_id") != std::string::npos &&
                              (count + page).find("Seq Scan on user_asset_nfc") == std::string::npos;
}
BENCHMARK(BM_NfcSearchPage)->Unit(benchmark::kMillisecond);

// The first page of 20 in the default order, no filter, at 2,000 and 100,000
// cards: the count and the page statement. "growth" is the page's time at
// 100,000 over that at 2,000 (not per card: a page costs what its rows cost),
// "bare_growth" the same for the bare statements; "indexed" is 1 when the
// page statement's plan reads the alias index. "count_ms" and "page_ms" are
// the two bare statements each run alone (median of 15), to tell which of
// them grows; with UR_BENCH_EXPLAIN set, their analysed plans go to stderr.
const std::string kDefaultPageBody = R"({"enable_pagination":true,"page":1,"size":20})";

void BM_NfcSearchDefaultPage(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0));
  static std::map<int, Setup*>& made = *new std::map<int, Setup*>;
  Setup*& s = made[cards];
  if (!s)
    s = Make(("nfc_search_default_page_bench_" + std::to_string(cards)).c_str(), cards, kDefaultPageBody,
             {"count(*)", "LIMIT"});
  auto t = Run(state, *s, kDefaultPageBody, {1, 20}, cards);
  if (!t.iterations) return;
  // The smallest size's latest page (stack, bare): the library's first short
  // run of a size, and earlier repetitions, are not what a growth compares.
  static std::pair<double, double> first;
  static int smallest = 0;
  if (smallest == 0 || cards <= smallest) {
    smallest = cards;
    first = {t.MineMs(), t.BaseMs()};
  } else {
    state.counters["growth"] = t.MineMs() / first.first;
    state.counters["bare_growth"] = t.BaseMs() / first.second;
  }
  state.counters["indexed"] = PlanOf(*s, s->sql.back()).find("idx_user_asset_nfc_live_upper_alias") != std::string::npos;
  state.counters["count_ms"] = AloneMs(*s, s->sql.front());
  state.counters["page_ms"] = AloneMs(*s, s->sql.back());
  if (std::getenv("UR_BENCH_EXPLAIN"))
    for (const auto& st : s->sql)
      std::fprintf(stderr, "-- %d cards: %s\n%s\n", cards, st.sql.c_str(), PlanOf(*s, st, true).c_str());
}
BENCHMARK(BM_NfcSearchDefaultPage)->Arg(2000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
