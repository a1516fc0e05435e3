// The page listing of wallet passes: GET /api/v1/user_radidi/keyvane/list of a
// 20-pass page out of 20,000 stored passes (card names, e-mails and the
// bundles' access tokens under the column cipher, two bundles a pass), through
// the whole served stack on loopback with keep-alive: the pass controller over
// the pass service, holders from a directory that answers at once. The table
// is ANALYZEd first. Two baselines in the same run:
//   "ratio": the count and the page statement the service issues, with the
//     arguments it bound, run over bare libpq;
//   "hand_ratio": the page done by hand: the count and the page read with
//     libpq (binary results), the card names, e-mails and tokens decrypted with
//     one OpenSSL context, the answer written with Boost.JSON's serializer into
//     one buffer.
// The argument is the page number: the first page, and one in the middle.
// Every served answer must hold 20 passes and the total 20,000; each baseline
// checks its own status and rows. Before measuring, the hand-done answer must
// equal the served one.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/by_hand.h"
#include "bench/everyone_directory.h"
#include "bench/served_stack.h"
#include "internal/controller/http/keyvane_controller.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/query/gen.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "wrapper/prop/prop.h"

namespace {

constexpr char kSchema[] = "bench_keyvane_list";
constexpr int kPasses = 20000;
constexpr int kPageSize = 20;
// The stored statuses, in turn; every pass but an inactive one has a holder.
constexpr const char* kStatuses[] = {"ACTIVE", "PENDING", "SUSPENDED", "INACTIVE"};

std::string ListPath(int page) {
  return "/api/v1/user_radidi/keyvane/list?page_num=" + std::to_string(page) +
         "&page_size=" + std::to_string(kPageSize);
}

struct Statement {
  std::string sql;
  std::vector<std::optional<std::string>> params;  // in text form; none: NULL
};

struct Setup {
  std::string skip;
  bench::ServedStack stack;
  std::shared_ptr<service::keyvane_service::KeyvaneServiceImpl> svc;
};

// The statements of one page as the service issued them: the count, then the page.
struct Page {
  std::string skip;
  std::vector<Statement> sql;
  std::vector<std::vector<const char*>> values;
};

Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    r->skip = r->stack.Open(kSchema, UR_BENCH_SOURCE_DIR);
    if (!r->skip.empty()) return r;
    std::vector<data::model::UserAssetKeyvane> rows(kPasses);
    for (int i = 0; i < kPasses; ++i) {
      char num[16];
      std::snprintf(num, sizeof num, "%05d", i);
      const std::string n = num;
      auto& p = rows[i];
      p.UniqueID = "pass-" + n;
      p.Status = kStatuses[i % 4];
      const bool held = p.Status.String() != "INACTIVE";
      p.UserId = held ? "user-" + n : "";
      p.UserStatus = held ? "ACTIVE" : "";
      p.CardName.Data = "Pass " + n;
      p.CardId = "C" + n;
      p.CardType = "EMPLOYEE";
      p.AccessInstanceId = "inst-1";
      p.OrganizationType = "ENTERPRISE";
      if (held) p.UserEmail.Data = "user" + n + "@example.com";
      p.CardConfig = data::model::CardConfig{.CardConfigurationId = "cfg-" + n, .CardTemplateId = "tpl-1"};
      if (p.Status.String() == "ACTIVE") {
        p.ActivatedAt = data::query::Timestamp(std::chrono::seconds(1700000000 + i));
        // Far ahead: the listing's expiry check finds nothing to refresh.
        p.ExpiredAt = data::query::Timestamp(std::chrono::seconds(4000000000LL + i));
        p.LastActivity = data::query::Timestamp(std::chrono::seconds(1750000000 + i));
      }
      if (held) {
        std::vector<data::model::Bundle> bundles(2);
        for (int b = 0; b < 2; ++b) {
          const std::string nb = n + "-" + std::to_string(b);
          bundles[b].BundleId = "bundle-" + nb;
          bundles[b].DeviceId = "device-" + nb;
          bundles[b].DeviceType = b ? 3 : 1;
          bundles[b].DeviceName = b ? "Watch" : "Phone";
          bundles[b].BundleStatus = "ACTIVE";
          bundles[b].AccessToken = "access-token-" + nb;
          bundles[b].AccessTokenHash = "hash-" + nb;
          bundles[b].Source = "apple";
          bundles[b].UserId = p.UserId;
        }
        p.Bundles = data::model::Bundles(std::move(bundles));
      }
      if (auto err = p.LoadEncryptData()) {
        r->skip = "index: " + err.Text();
        return r;
      }
    }
    if (auto err = r->stack.q.UserAssetKeyvane.CreateInBatches(rows, 500)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    if (!bench::PgOk(PQexec(r->stack.bare, "ANALYZE user_radidi_keyvane"))) {
      r->skip = std::string("analyze: ") + PQerrorMessage(r->stack.bare);
      return r;
    }
    // The stored tokens must be wrapped, as the service stores them.
    PGresult* clear = PQexec(r->stack.bare, ("SELECT count(*) FROM user_radidi_keyvane WHERE " +
                                             std::string(data::model::kBundlesHoldClearTokenSql))
                                                .c_str());
    const bool wrapped = PQresultStatus(clear) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(clear, 0, 0)) == "0";
    PQclear(clear);
    if (!wrapped) {
      r->skip = "the seeded bundles hold clear tokens";
      return r;
    }
    service::keyvane_service::KeyvaneServiceDeps d;
    d.userService = std::make_shared<bench::EveryoneDirectory>();
    service::keyvane_service::KeyvaneServiceOptions o;
    o.props = std::make_shared<wrapper::prop::PropsImpl>();
    o.q = r->stack.q;
    // No schedules or background work: the listing alone.
    r->svc = std::make_shared<service::keyvane_service::KeyvaneServiceImpl>(std::move(d), std::move(o));
    controller::http::Controllers c;
    c.KeyvaneController = controller::http::NewKeyvaneController(r->svc, nullptr, nullptr, nullptr);
    r->skip = r->stack.Serve(std::move(c));
    return r;
  }();
  return *made;
}

// The answer's check, cheap enough to run on every one: 200, the total and
// the number of passes on the page.
std::string CheckAnswer(int status, const std::string& body) {
  if (status != 200) return "answer " + std::to_string(status) + ": " + body.substr(0, 300);
  const std::string total = "\"total\":" + std::to_string(kPasses);
  const size_t at = body.find(total);
  if (at == std::string::npos || (at + total.size() < body.size() && std::isdigit(body[at + total.size()])))
    return "answer without the total: " + body.substr(0, 300);
  int passes = 0;
  for (size_t p = body.find("\"unique_id\":"); p != std::string::npos; p = body.find("\"unique_id\":", p + 1))
    ++passes;
  if (passes != kPageSize) return "answer of " + std::to_string(passes) + " passes";
  return {};
}

// ---- the page done by hand

int Rank(std::string_view status) {
  static const std::pair<std::string_view, int> ranks[] = {{"PENDING", 1},  {"ACTIVE", 2},  {"SUSPENDED", 3},
                                                           {"INACTIVE", 4}, {"EXPIRED", 5}, {"DISABLED", 6}};
  for (const auto& [s, r] : ranks)
    if (s == status) return r;
  return 7;
}

// A timestamptz that the answer shows: after the epoch.
bool ShownTime(const PGresult* r, int row, int col) {
  return !PQgetisnull(r, row, col) && bench::BinaryInt8(r, row, col) > -946684800LL * 1000000;
}

// A lower-case hex digit's value.
int Nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The bundles' stored JSON (binary jsonb: a version byte, then the text) with
// the shown bundles' tokens unwrapped and decrypted, appended to out. False
// when a token does not decrypt.
bool HandBundles(std::string_view stored, bench::HandCipher& cipher, boost::json::array& out, std::string& plain) {
  if (stored.size() < 2) return true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(stored.substr(1), ec, out.storage());
  if (ec || !v.is_array()) return false;
  std::string raw;
  for (auto& item : v.as_array()) {
    if (!item.is_object()) continue;
    auto& b = item.as_object();
    if (const auto* s = b.if_contains("bundle_status"); s && s->is_string() && s->as_string() == "DISABLED") continue;
    if (auto* t = b.if_contains("access_token"); t && t->is_string()) {
      const std::string_view wrapped(t->as_string());
      if (wrapped.starts_with(data::model::kWrappedAccessTokenPrefix)) {
        const std::string_view hex = wrapped.substr(data::model::kWrappedAccessTokenPrefix.size());
        raw.resize(hex.size() / 2);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
        if (!cipher.Decrypt(raw.data(), static_cast<int>(raw.size()), plain)) return false;
        *t = boost::json::string(plain, out.storage());
      }
    }
    out.push_back(std::move(item));
  }
  return true;
}

// The count and the page read with libpq, the shown values decrypted, the
// holders named as the directory names them, the answer into out. False after
// SkipWithError (when given) unless the count and the page's rows are right.
bool HandPage(benchmark::State* st, Setup& s, int page, std::string& out) {
  auto fail = [&](const std::string& why) {
    if (st) st->SkipWithError(why.c_str());
    return false;
  };
  PGresult* count = PQexecParams(s.stack.bare, "SELECT count(*) FROM user_radidi_keyvane WHERE deleted_at IS NULL", 0,
                                 nullptr, nullptr, nullptr, nullptr, 1);
  const bool counted = PQresultStatus(count) == PGRES_TUPLES_OK && PQntuples(count) == 1;
  const int64_t total = counted ? bench::BinaryInt8(count, 0, 0) : -1;
  PQclear(count);
  if (total != kPasses) return fail("hand-done count: " + std::to_string(total));
  const std::string offset = std::to_string((page - 1) * kPageSize);
  const char* values[] = {offset.c_str()};
  PGresult* r = PQexecParams(
      s.stack.bare,
      "SELECT unique_id, user_id, user_status, activated_at, expired_at, organization_type, status, previous_status, "
      "card_name, card_id, card_type, card_config, bundles, user_email, last_activity "
      "FROM user_radidi_keyvane WHERE deleted_at IS NULL ORDER BY CASE status WHEN 'PENDING' THEN 1 "
      "WHEN 'ACTIVE' THEN 2 WHEN 'SUSPENDED' THEN 3 WHEN 'INACTIVE' THEN 4 WHEN 'EXPIRED' THEN 5 "
      "WHEN 'DISABLED' THEN 6 ELSE 7 END, id LIMIT 20 OFFSET $1::int8",
      1, nullptr, values, nullptr, nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != kPageSize) {
    const std::string why = "hand-done page: " + std::to_string(PQntuples(r)) + " rows " + PQresultErrorMessage(r);
    PQclear(r);
    return fail(why);
  }
  static bench::HandCipher& cipher = *new bench::HandCipher(std::string(32, 'k'), std::string(16, 'v'));
  boost::json::monotonic_resource mr;
  boost::json::array data(&mr);
  data.reserve(kPageSize);
  std::string plain, text;
  struct Key {
    int rank;
    std::string name;
    size_t at;
  };
  std::vector<Key> order;
  for (int i = 0; i < kPageSize; ++i) {
    boost::json::object o(&mr);
    const std::string_view status = bench::Column(r, i, 6), user = bench::Column(r, i, 1),
                           userStatus = bench::Column(r, i, 2);
    const bool unlinked = userStatus == "UNLINK", held = !user.empty();
    const bool activated = ShownTime(r, i, 3);
    o.emplace("unique_id", bench::Column(r, i, 0));
    if (held) o.emplace("user_id", user);
    if (!userStatus.empty()) o.emplace("user_status", userStatus);
    if (held) {
      std::string name = "User ";
      name += user;
      o.emplace("user_name", boost::json::string_view(name));
    }
    if (PQgetlength(r, i, 13) > 0) {
      if (!cipher.Decrypt(PQgetvalue(r, i, 13), PQgetlength(r, i, 13), plain)) return fail("hand-done e-mail");
      o.emplace("user_email", boost::json::string_view(plain));
    }
    o.emplace("organization_type", bench::Column(r, i, 5));
    std::string name;
    if (PQgetlength(r, i, 8) > 0 && !cipher.Decrypt(PQgetvalue(r, i, 8), PQgetlength(r, i, 8), name))
      return fail("hand-done card name");
    o.emplace("card_name", boost::json::string_view(name));
    o.emplace("card_id", bench::Column(r, i, 9));
    o.emplace("card_type", bench::Column(r, i, 10));
    o.emplace("status", unlinked && status != "INACTIVE" && status != "DISABLED" ? std::string_view("DISABLED") : status);
    if (PQgetlength(r, i, 7) > 0) o.emplace("previous_status", bench::Column(r, i, 7));
    if (!PQgetisnull(r, i, 11)) {
      boost::system::error_code ec;
      auto cfg = boost::json::parse(bench::Column(r, i, 11).substr(1), ec, &mr);
      if (ec || !cfg.is_object()) return fail("hand-done card config");
      for (const auto& [from, to] : {std::pair<const char*, const char*>{"card_configuration_id", "card_configuration_id"},
                                     {"card_template_id", "card_template_id"}})
        if (const auto* v = cfg.as_object().if_contains(from)) o.emplace(to, *v);
    }
    for (const auto& [col, key] : {std::pair<int, const char*>{3, "activated_at"}, {4, "expired_at"}, {14, "last_activity"}})
      if (ShownTime(r, i, col)) {
        bench::BinaryTimestamp(r, i, col, text);
        o.emplace(key, boost::json::string_view(text));
      }
    boost::json::array bundles(&mr);
    if (!unlinked && !HandBundles(bench::Column(r, i, 12), cipher, bundles, plain)) return fail("hand-done bundles");
    o.emplace("bundles", std::move(bundles));
    // The answer shows the flags that are set.
    boost::json::object buttons(&mr);
    for (const auto& [key, on] :
         {std::pair<const char*, bool>{"support_assigned",
                                       !activated && (status == "INACTIVE" || (status == "SUSPENDED" && !held))},
          {"support_resuming", status == "SUSPENDED" && held && !unlinked},
          {"support_suspended", status == "ACTIVE" && !unlinked},
          {"support_unassigned", !activated && status == "PENDING" && held && !unlinked}})
      if (on) buttons.emplace(key, true);
    o.emplace("button_settings", std::move(buttons));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    order.push_back({Rank(status), std::move(name), data.size()});
    data.push_back(std::move(o));
  }
  PQclear(r);
  // The page in the answer's order: by status, then by card name.
  std::sort(order.begin(), order.end(),
            [](const Key& a, const Key& b) { return a.rank != b.rank ? a.rank < b.rank : a.name < b.name; });
  boost::json::array sorted(&mr);
  sorted.reserve(data.size());
  for (const auto& k : order) sorted.push_back(std::move(data[k.at]));
  boost::json::object answer(&mr);
  answer.emplace("code", "CODE_SUCCESS");
  answer.emplace("page", page);
  answer.emplace("num", kPageSize);
  answer.emplace("total", total);
  answer.emplace("data", std::move(sorted));
  boost::json::serializer sr;
  sr.reset(&answer);
  out.resize(32768);
  size_t used = 0;
  while (!sr.done()) {
    if (used == out.size()) out.resize(out.size() * 2);
    used += sr.read(out.data() + used, out.size() - used).size();
  }
  out.resize(used);
  return true;
}

// Where two answers first differ: the pass and the key, with both values.
std::string FirstDifference(const boost::json::value& served, const boost::json::value& hand) {
  const auto* a = served.is_object() ? served.as_object().if_contains("data") : nullptr;
  const auto* b = hand.is_object() ? hand.as_object().if_contains("data") : nullptr;
  if (!a || !b || !a->is_array() || !b->is_array() || a->as_array().size() != b->as_array().size())
    return "outside the passes: served " + boost::json::serialize(served).substr(0, 300);
  for (size_t i = 0; i < a->as_array().size(); ++i) {
    const auto& x = a->as_array()[i];
    const auto& y = b->as_array()[i];
    if (x == y) continue;
    if (!x.is_object() || !y.is_object()) return "pass " + std::to_string(i);
    for (const auto* o : {&x.as_object(), &y.as_object()})
      for (const auto& kv : *o) {
        const std::string_view key = kv.key();
        const auto* l = x.as_object().if_contains(key);
        const auto* r = y.as_object().if_contains(key);
        if (!l || !r || *l != *r)
          return "pass " + std::to_string(i) + " key " + std::string(key) + ": served " +
                 (l ? boost::json::serialize(*l) : "none") + ", hand " + (r ? boost::json::serialize(*r) : "none");
      }
  }
  return "outside the passes";
}

// Takes the count and the page statement of a first listing at the seam,
// and checks the hand-done answer against the served one.
Page* MakePage(Setup& s, int page) {
  auto* p = new Page;
  bench::KeepAliveClient client(s.stack.server->Port());
  std::string served;
  s.stack.seam->Record();
  const int status = client.Get(ListPath(page), served);
  auto seen = s.stack.seam->Recorded();
  if (p->skip = CheckAnswer(status, served); !p->skip.empty()) return p;
  for (const char* needle : {"count(", "LIMIT"}) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& st) { return st.sql.find(needle) != std::string::npos; });
    if (it == seen.end()) {
      p->skip = std::string("no statement seen for ") + needle;
      return p;
    }
    Statement st{it->sql, {}};
    for (const auto& a : it->args)
      st.params.push_back(std::holds_alternative<lib::pg::Null>(a) ? std::nullopt : std::optional(lib::pg::ValueText(a)));
    p->sql.push_back(std::move(st));
  }
  for (const auto& st : p->sql) {
    auto& v = p->values.emplace_back();
    for (const auto& x : st.params) v.push_back(x ? x->c_str() : nullptr);
  }
  std::string hand;
  if (!HandPage(nullptr, s, page, hand)) {
    p->skip = "the hand-done page failed";
    return p;
  }
  boost::system::error_code ec1, ec2;
  const auto mine = boost::json::parse(served, ec1), theirs = boost::json::parse(hand, ec2);
  if (ec1 || ec2) {
    p->skip = "an answer is not JSON";
  } else if (mine != theirs) {
    p->skip = "the hand-done page differs from the served one: " + FirstDifference(mine, theirs);
  }
  return p;
}

void BM_KeyvaneListPageRatio(benchmark::State& state) {
  const int page = static_cast<int>(state.range(0));
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  static std::map<int, Page*>& made = *new std::map<int, Page*>;
  Page*& p = made[page];
  if (!p) p = MakePage(s, page);
  if (!p->skip.empty()) {
    state.SkipWithError(p->skip.c_str());
    return;
  }
  bench::KeepAliveClient client(s.stack.server->Port());
  const std::string path = ListPath(page);
  std::string answer, hand;
  auto record = [&](benchmark::State& st) {
    const std::string why = CheckAnswer(client.Get(path, answer), answer);
    if (why.empty()) return true;
    st.SkipWithError(why.c_str());
    return false;
  };
  // The count must give the total, the page a full page.
  auto bare = [&](benchmark::State& st) {
    for (size_t i = 0; i < p->sql.size(); ++i) {
      const bool isCount = i == 0;
      PGresult* r = PQexecParams(s.stack.bare, p->sql[i].sql.c_str(), static_cast<int>(p->values[i].size()), nullptr,
                                 p->values[i].data(), nullptr, nullptr, 0);
      bool ok = bench::CheckRows(st, r, isCount ? 1 : kPageSize, isCount ? "bare count" : "bare page");
      if (ok && isCount && std::string_view(PQgetvalue(r, 0, 0)) != std::to_string(kPasses)) {
        st.SkipWithError(("bare count: " + std::string(PQgetvalue(r, 0, 0))).c_str());
        ok = false;
      }
      PQclear(r);
      if (!ok) return false;
    }
    return true;
  };
  auto byHand = [&](benchmark::State& st) {
    if (!HandPage(&st, s, page, hand)) return false;
    benchmark::DoNotOptimize(hand.data());
    return true;
  };
  const bench::Totals t = bench::Ratios(state, record, bare, byHand);
  state.counters["service_ms"] = t.MineMs();
  state.counters["bare_ms"] = t.BaseMs();
  state.counters["hand_ms"] = t.HandMs();
}
BENCHMARK(BM_KeyvaneListPageRatio)->Arg(1)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
