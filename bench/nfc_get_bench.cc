// GET of one card by token through the whole served stack (loopback,
// keep-alive, the card controller and service, the column cipher) among 100k
// stored cards, against bare libpq running the same joined SELECT with the
// same encrypted parameter (its one row checked); "ratio" is stack / bare.
#include <benchmark/benchmark.h>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/served_stack.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"

namespace {

// Compares fetching one card over HTTP with running the service's own SELECT directly. Get
// prepares everything once: it opens the stack, seeds the cards and their holders, starts the
// server, then makes one read through the service to capture the statement. The order matters,
// since that read needs the seeded card and the baseline needs the captured text. The benchmark
// then gives both sides the same token, in plain text in the URL and encrypted as the bare
// parameter.
constexpr const char* kSchema = "nfc_get_bench";
constexpr int kCards = 100000;
// Cards per INSERT, so seeding takes 100000 / 5000 = 20 rounds. It must divide kCards evenly,
// because the inner loop always runs a full chunk.
constexpr int kChunk = 5000;

struct Setup {
  std::string skip;
  bench::ServedStack stack;
  service::nfc_service::NfcServicePtr svc;
  std::string sql;  // the joined read as the service issues it
  lib::ciphers::Bytes param;
  std::string token;
};

// Takes over the result and clears it whatever its status, so calls to PQexec can be passed
// straight in.
bool Ok(PGresult* r) {
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

// Returns an empty string on success, otherwise the reason, which Get stores in skip.
std::string Seed(Setup& s) {
  for (int from = 0; from < kCards; from += kChunk) {
    std::string cards = "INSERT INTO user_asset_nfc (unique_id, token, plain_token, status, nfc_id, alias) VALUES ";
    std::string rows = "INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type) VALUES ";
    for (int i = from; i < from + kChunk; ++i) {
      const std::string n = std::to_string(i);
      const std::string lit = bench::ServedStack::CipherLiteral("token-" + n);
      cards += (i > from ? ",('c" : "('c") + n + "'," + lit + "," + lit + ",1,'N" + n + "','card " + n + "')";
      // The holder's asset_id repeats the card's unique_id, which is what ties the two rows
      // together: card c7 is held through a7 by user u7.
      rows += (i > from ? ",('a" : "('a") + n + "','c" + n + "','u" + n + "','USER','nfc')";
    }
    if (!Ok(PQexec(s.stack.bare, cards.c_str())) || !Ok(PQexec(s.stack.bare, rows.c_str())))
      return std::string("seed: ") + PQerrorMessage(s.stack.bare);
  }
  // Refreshes the planner's statistics after the bulk load, so that plans are chosen for the full
  // tables.
  return Ok(PQexec(s.stack.bare, "ANALYZE")) ? std::string() : "analyze";
}

Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    r->skip = r->stack.Open(kSchema, UR_BENCH_SOURCE_DIR);
    if (!r->skip.empty()) return r;
    r->skip = Seed(*r);
    if (!r->skip.empty()) return r;
    r->svc = service::nfc_service::NewNfcService(nullptr, nullptr, nullptr, nullptr,
                                                 std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
                                                 r->stack.q);
    controller::http::Controllers c;
    c.NfcController = controller::http::NewNfcController(r->svc, nullptr, nullptr, nullptr, {}, nullptr, nullptr);
    r->skip = r->stack.Serve(std::move(c));
    if (!r->skip.empty()) return r;
    // A card from the middle of the seeded range, token-50000.
    r->token = "token-" + std::to_string(kCards / 2);
    // The statement the service runs, taken at the seam on a first read.
    r->stack.seam->needle = "LEFT JOIN";
    spec::restapi::operations::nfc::GetNfcCardParams p;
    p.Token = r->token;
    auto card = r->svc->GetNfc(lib::Context(), p);
    if (!card) {
      r->skip = "read: " + card.error().Text();
      return r;
    }
    r->sql = r->stack.seam->Captured();
    // The column stores ciphertext, so the bare side has to search with the encrypted token.
    // Encrypting once here leaves that work out of its timed part.
    r->param = lib::ciphers::CIPHER()->Encrypt(lib::ciphers::Bytes(r->token.begin(), r->token.end()));
    if (r->sql.empty()) r->skip = "no statement seen";
    return r;
  }();
  return *s;
}

void BM_NfcGetByToken(benchmark::State& state) {
  auto& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::KeepAliveClient client(s.stack.server->Port());
  const std::string path = "/api/v1/user_radidi/nfc?token=" + s.token;
  std::string body;
  // Points into the static Setup, so the bytes stay valid through all iterations.
  const char* values[] = {reinterpret_cast<const char*>(s.param.data())};
  const int lengths[] = {static_cast<int>(s.param.size())};
  // Format 1 sends the parameter as raw binary, with its size taken from lengths, so the
  // ciphertext needs no escaping and may contain zero bytes.
  const int formats[] = {1};
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        if (client.Get(path, body) != 200) {
          st.SkipWithError(("answer: " + body).c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) {
        PGresult* r = PQexecParams(s.stack.bare, s.sql.c_str(), 1, nullptr, values, lengths, formats, 0);
        // The outcome is kept in a variable so that the result is cleared on failure as well.
        const bool ok = bench::CheckRows(st, r, 1, "bare select");
        PQclear(r);
        return ok;
      });
}
BENCHMARK(BM_NfcGetByToken)->Unit(benchmark::kMicrosecond);

}  // namespace
