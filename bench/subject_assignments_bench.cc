// One user's credentials of five kinds through the whole served stack
// (loopback, keep-alive, the assignment controller and service over the card
// and common credential services, the column cipher), against bare libpq
// running the row reads the services issue for the same answer ("ratio" is
// stack / bare), and against the answer done by hand ("hand_ratio": the
// subject's cards and common credentials read with libpq in one statement
// each, their encrypted columns decrypted with one OpenSSL context, the answer
// written with Boost.JSON's serializer into one buffer). The answer carries
// the same ten credentials at either size, so its items are those ten:
// "growth" (and "hand_growth") is the answer's time at 100,000 of each kind
// over that at 10,000.
//
// The store holds 10,000 (or 100,000) credentials of each kind: cards, PIN codes, licence
// plates, QR codes and fingerprints. Nine in ten are held by 5,000 other
// users (about two of each kind apiece), the rest by nobody. The measured
// user holds 3 cards, 1 PIN code, 4 licence plates, 2 QR codes and 2
// fingerprints, spread through the tables. Fingerprints are not part of a
// subject's listing, so the answer carries the other ten credentials and the
// baseline reads no fingerprint either.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/by_hand.h"
#include "bench/everyone_directory.h"
#include "bench/served_stack.h"
#include "internal/controller/http/user_asset_controller.h"
#include "internal/data/model/user_asset.h"
#include "internal/data/model/user_asset_common.h"
#include "internal/data/model/user_asset_fingerprint.h"
#include "internal/data/model/user_asset_nfc.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "internal/service/user_service/user_service.h"

namespace {

constexpr int kOtherUsers = 5000;
constexpr size_t kBatch = 1000;
const std::string kSubject = "u0";
const std::string kPath =
    "/api/v1/user_radidi/user/" + kSubject + "/assignments?types=nfc,pin_code,license,qr_code,fingerprint";

struct Kind {
  const char* name;
  int held;  // how many the measured user holds
};
constexpr Kind kCards{"nfc", 3};
constexpr Kind kCommon[] = {{"pin_code", 1}, {"license", 4}, {"qr_code", 2}};
constexpr Kind kPrints{"fingerprint", 2};

// The holder of credential i of a kind the subject holds `held` of: the
// subject at `held` places spread through the table, else another user, or
// nobody ("") for one in ten.
std::string Holder(int i, int held, int perKind) {
  for (int k = 0; k < held; ++k)
    if (i == k * (perKind / held) + perKind / (2 * held) + 7) return kSubject;
  if (i % 10 == 9) return "";
  return "u" + std::to_string(1 + i % kOtherUsers);
}


// A statement as libpq takes it, its arguments bound as the database layer
// binds them (text, byte strings in binary).
struct BareStatement {
  explicit BareStatement(bench::CapturingSeam::Statement s) : sql(std::move(s.sql)) {
    const size_t n = s.args.size();
    storage.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    types.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (std::holds_alternative<lib::pg::Null>(s.args[i])) continue;
      storage[i] = lib::pg::ValueText(s.args[i]);
      lengths[i] = static_cast<int>(storage[i].size());
      if (std::holds_alternative<lib::pg::Bytes>(s.args[i])) {
        formats[i] = 1;
        types[i] = 17;  // bytea
      }
    }
    for (size_t i = 0; i < n; ++i)
      if (!std::holds_alternative<lib::pg::Null>(s.args[i])) values[i] = storage[i].data();
  }
  // The rows it reads; -1 when it fails. With a prefix ("EXPLAIN ..."), the
  // plan's lines go to out.
  int Run(PGconn* c, const char* prefix = nullptr, std::string* out = nullptr) const {
    const std::string text = prefix ? prefix + sql : sql;
    PGresult* r = PQexecParams(c, text.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 0);
    for (int i = 0; out && PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      out->append(PQgetvalue(r, i, 0)).append("\n");
    const int rows = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
    PQclear(r);
    return rows;
  }
  std::string sql;
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<unsigned> types;
};

struct Setup {
  std::string skip;
  int perKind = 0;
  bench::ServedStack stack;
  std::vector<BareStatement> reads;  // the row reads of one answer, in order
  int held = 0;                      // credentials the answer carries
};

template <class Row>
std::string Store(const char* what, std::vector<Row>& rows, const data::query::Do<Row>& table) {
  if (auto err = table.CreateInBatches(rows, kBatch)) return std::string("seed ") + what + ": " + err.Text();
  rows.clear();
  return {};
}

// An assignment row of credential id of the kind, or none for nobody (a
// card held by nobody keeps a row without a user, as unassigning leaves it).
void Assign(std::vector<data::model::UserAsset>& rows, const std::string& kind, const std::string& id,
            const std::string& holder) {
  if (holder.empty() && kind != "nfc") return;
  data::model::UserAsset a;
  a.UniqueID = "a-" + id;
  a.AssetId = id;
  a.UserID = holder;
  a.UserType = "USER";
  a.Type = kind;
  rows.push_back(std::move(a));
}

std::string Seed(Setup& s) {
  auto& q = s.stack.q;
  std::vector<data::model::UserAsset> assigned;
  {
    std::vector<data::model::UserAssetNFC> cards;
    for (int i = 0; i < s.perKind; ++i) {
      const std::string n = std::to_string(i), id = "nfc-" + n, holder = Holder(i, kCards.held, s.perKind);
      data::model::UserAssetNFC c;
      c.UniqueId = id;
      c.Token.Data = "card-token-" + n;
      c.PlainToken.Data = "card-token-" + n;
      c.Status = holder.empty() ? data::model::NFCStatusPending : data::model::NFCStatusAssigned;
      c.NfcID = "N" + n;
      c.Alias = "card " + n;
      cards.push_back(std::move(c));
      Assign(assigned, kCards.name, id, holder);
    }
    if (auto err = Store("cards", cards, q.UserAssetNFC); !err.empty()) return err;
  }
  for (const Kind& k : kCommon) {
    std::vector<data::model::UserAssetCommon> rows;
    const std::string kind = k.name;
    const std::string pinMeta = R"({"pin_code_length":6})";
    for (int i = 0; i < s.perKind; ++i) {
      const std::string n = std::to_string(i), id = kind + "-" + n;
      data::model::UserAssetCommon c;
      c.UniqueID = id;
      c.Type = kind;
      c.Value.Data = kind == "pin_code" ? std::to_string(100000 + i) : kind + "-value-" + n;
      c.Token.Data = kind + "-token-" + n;
      if (kind == "pin_code") c.Metadata.Data = lib::pg::Bytes(pinMeta.begin(), pinMeta.end());
      rows.push_back(std::move(c));
      Assign(assigned, kind, id, Holder(i, k.held, s.perKind));
    }
    if (auto err = Store(k.name, rows, q.UserAssetCommon); !err.empty()) return err;
  }
  {
    std::vector<data::model::UserAssetFingerprint> prints;
    const std::string tmpl(2048, 'T');  // a stored template of a realistic size
    for (int i = 0; i < s.perKind; ++i) {
      const std::string n = std::to_string(i), id = "fp-" + n;
      data::model::UserAssetFingerprint f;
      f.UniqueId = id;
      f.Data.Data = tmpl + n;
      f.FpId = i;
      prints.push_back(std::move(f));
      Assign(assigned, kPrints.name, id, Holder(i, kPrints.held, s.perKind));
    }
    if (auto err = Store("fingerprints", prints, q.UserAssetFingerprint); !err.empty()) return err;
  }
  if (auto err = Store("assignments", assigned, q.UserAsset); !err.empty()) return err;
  return bench::PgOk(PQexec(s.stack.bare, "ANALYZE")) ? std::string() : "analyze";
}

// How many credentials an answer carries: each has one unique id, which no
// metadata of these kinds repeats.
int Carried(const std::string& body) {
  int n = 0;
  for (size_t p = body.find("\"unique_id\""); p != std::string::npos; p = body.find("\"unique_id\"", p + 1)) ++n;
  return n;
}

Setup& Get(int perKind) {
  static std::map<int, Setup*>& made = *new std::map<int, Setup*>;
  Setup*& s = made[perKind];
  if (!s) s = [perKind] {
    auto* r = new Setup;
    r->perKind = perKind;
    r->skip = r->stack.Open("subject_assignments_bench_" + std::to_string(perKind), UR_BENCH_SOURCE_DIR);
    if (!r->skip.empty()) return r;
    r->skip = Seed(*r);
    if (!r->skip.empty()) return r;
    auto directory = std::make_shared<bench::EveryoneDirectory>();
    service::user_radidi_service::UserRadidiServiceDeps deps;
    deps.nfcService = service::nfc_service::NewNfcService(
        directory, nullptr, nullptr, nullptr, std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
        r->stack.q);
    deps.commonRadidIervice = service::common_asset_service::NewCommonRadidIervice(r->stack.q, directory, nullptr,
                                                                                   nullptr, nullptr, nullptr);
    auto common = deps.commonRadidIervice;
    auto assignments = service::user_radidi_service::NewUserRadidiService(r->stack.q, std::move(deps));
    controller::http::Controllers c;
    c.UserAssetController =
        controller::http::NewUserAssetController(assignments, nullptr, nullptr, nullptr, nullptr, common);
    r->skip = r->stack.Serve(std::move(c));
    if (!r->skip.empty()) return r;
    for (const Kind& k : {kCards, kCommon[0], kCommon[1], kCommon[2]}) r->held += k.held;

    // The statements of a first answer; its row reads (not the counts) are the baseline.
    bench::KeepAliveClient client(r->stack.server->Port());
    std::string answer;
    r->stack.seam->Record();
    const int status = client.Get(kPath, answer);
    auto seen = r->stack.seam->Recorded();
    if (status != 200) {
      r->skip = "answer " + std::to_string(status) + ": " + answer.substr(0, 300);
      return r;
    }
    if (Carried(answer) != r->held) {
      r->skip = "the answer carries " + std::to_string(Carried(answer)) + " credentials, not " +
                std::to_string(r->held);
      return r;
    }
    // With UR_BENCH_EXPLAIN set, every statement of the answer, analysed, to stderr.
    if (std::getenv("UR_BENCH_EXPLAIN"))
      for (const auto& st : seen) {
        std::string plan;
        BareStatement(st).Run(r->stack.bare, "EXPLAIN (ANALYZE, BUFFERS) ", &plan);
        std::fprintf(stderr, "-- %d per kind: %s\n%s\n", perKind, st.sql.c_str(), plan.c_str());
      }
    int rows = 0;
    for (auto& st : seen) {
      if (st.sql.rfind("SELECT", 0) != 0 || st.sql.find("count(*)") != std::string::npos) continue;
      r->reads.emplace_back(std::move(st));
      rows += r->reads.back().Run(r->stack.bare);
    }
    if (rows != r->held)
      r->skip = "the bare reads give " + std::to_string(rows) + " rows, not " + std::to_string(r->held);
    return r;
  }();
  return *s;
}

// The subject's answer by hand: its cards and its common credentials, each
// in one statement, the encrypted columns decrypted, written into one
// buffer. False unless every credential the answer carries was read.
bool HandDone(benchmark::State& st, Setup& s, std::string& out) {
  const char* subject[] = {kSubject.c_str()};
  PGresult* cards = PQexecParams(
      s.stack.bare,
      "SELECT a.unique_id AS user_asset_unique_id, a.type, a.user_id, a.user_type, n.unique_id, n.token, "
      "n.plain_token, n.status, n.nfc_id, n.alias, n.display_id, n.created_at, n.updated_at "
      "FROM user_asset a JOIN user_asset_nfc n ON n.unique_id = a.asset_id AND n.deleted_at IS NULL "
      "WHERE a.user_id = $1 AND a.type = 'nfc' AND a.deleted_at IS NULL",
      1, nullptr, subject, nullptr, nullptr, 1);
  PGresult* common = PQexecParams(
      s.stack.bare,
      "SELECT a.unique_id AS user_asset_unique_id, a.type, a.user_id, a.user_type, c.unique_id, c.token, "
      "c.value AS plain_token, c.metadata, c.status, c.created_at, c.updated_at "
      "FROM user_asset a JOIN user_asset_common c ON c.unique_id = a.asset_id AND c.type = a.type "
      "AND c.deleted_at IS NULL "
      "WHERE a.user_id = $1 AND a.type IN ('pin_code', 'license', 'qr_code') AND a.deleted_at IS NULL",
      1, nullptr, subject, nullptr, nullptr, 1);
  const bool read = bench::CheckRows(st, cards, kCards.held, "hand-done cards") &&
                    bench::CheckRows(st, common, s.held - kCards.held, "hand-done common");
  static bench::HandCipher& cipher = *new bench::HandCipher(std::string(32, 'k'), std::string(16, 'v'));
  boost::json::monotonic_resource mr;
  boost::json::array nfc(&mr), others(&mr);
  const bool ok = read && bench::RowsToJson(cards, cipher, nfc) && bench::RowsToJson(common, cipher, others);
  PQclear(cards);
  PQclear(common);
  if (!ok) {
    if (read) st.SkipWithError("hand-done decrypt failed");
    return false;
  }
  boost::json::object data(&mr);
  data.emplace("nfc", std::move(nfc));
  data.emplace("common", std::move(others));
  boost::json::object answer(&mr);
  answer.emplace("code", "CODE_SUCCESS");
  answer.emplace("data", std::move(data));
  boost::json::serializer sr;
  sr.reset(&answer);
  out.clear();
  char buf[16384];
  while (!sr.done()) {
    const auto part = sr.read(buf);
    out.append(part.data(), part.size());
  }
  return true;
}

void BM_SubjectAssignmentsFiveKinds(benchmark::State& state) {
  auto& s = Get(static_cast<int>(state.range(0)));
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::KeepAliveClient client(s.stack.server->Port());
  std::string body, hand;
  auto t = bench::Ratios(
      state,
      [&](benchmark::State& st) {
        if (client.Get(kPath, body) != 200) {
          st.SkipWithError(("answer: " + body).c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) {
        int rows = 0;
        for (const auto& r : s.reads) {
          const int n = r.Run(s.stack.bare);
          if (n < 0) {
            st.SkipWithError("bare read failed");
            return false;
          }
          rows += n;
        }
        if (rows != s.held) {
          st.SkipWithError(("bare reads give " + std::to_string(rows) + " rows").c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) { return HandDone(st, s, hand); });
  state.counters["statements_bare"] = static_cast<double>(s.reads.size());
  // Per answer: the same items at both sizes.
  static std::map<int, bench::Totals>& seen = *new std::map<int, bench::Totals>;
  if (t.iterations) {
    seen[s.perKind] = t;
    const auto& [smallest, ref] = *seen.begin();
    if (smallest != s.perKind && ref.MineMs() > 0) state.counters["growth"] = t.MineMs() / ref.MineMs();
    if (smallest != s.perKind && ref.HandMs() > 0) state.counters["hand_growth"] = t.HandMs() / ref.HandMs();
  }
}
// The work runs on the server's threads and in the database, not on the
// calling thread: runs are sized by the wall clock.
BENCHMARK(BM_SubjectAssignmentsFiveKinds)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
