// The common credential store over 10,000 PIN codes with the AES column
// cipher on. Needs a server (UR_TEST_PGHOST ...).
// - BM_CheckPinCodeExistsHttp: GET /api/v1/user_radidi/pin_code/exists through
//   the assembled HTTP front (one kept-alive client connection), against bare
//   libpq running the same (type, token) lookup and the assignment lookup.
// - BM_LastActivityByTokenPrefix: UpdateCommonAssetLastActivity by a token
//   prefix (every token is read and decrypted), against a bare SELECT of the
//   same 10,000 (unique_id, token) rows.
// "ratio" is the project's time over the baseline's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <libpq-fe.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "internal/controller/http/pin_code_controller.h"
#include "internal/data/query/gen.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/server.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/pin_code_service/pin_code_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "lib/ciphers/ciphers.h"

namespace {

// Get prepares one state for both benchmarks: schema, column cipher, salt, 10,000 seeded codes and
// an HTTP server running on its own thread. The cipher has to be installed and the salt chosen
// before seeding, since the lookups depend on both. A code is found by hashing it with the salt,
// encrypting the hash and comparing it with the stored token. The HTTP benchmark covers that path
// for single codes, while the prefix benchmark goes through the service directly and touches the
// whole table. Each baseline checks its row counts, so an empty or partly seeded table fails the
// run.
constexpr const char* kSchema = "common_asset_bench";
constexpr int kRows = 10000;
constexpr char kSalt[] = "bench";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Frees the result before returning, so it suits statements whose rows are not needed. A null
// result is reported by libpq as a fatal error and gives false; the message stays readable on the
// connection.
bool Ok(PGresult* r) {
  const auto st = PQresultStatus(r);
  PQclear(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Unique six-digit codes for the seeded range: 0 gives "100000" and 9999 gives "109999".
std::string Pin(int i) { return std::to_string(100000 + i); }

// Lives until the process ends. That matters for thread, which is never joined: destroying a
// joinable std::thread would terminate the program.
struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  data::query::Query q;
  service::user_asset_config::UserAssetConfigServicePtr configs;
  service::common_asset_service::CommonRadidIervicePtr common;
  server::http::ServerPtr server;
  std::thread thread;
  std::shared_ptr<lib::ciphers::AesCBCBlock> cipher;
};

struct NoPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

// Runs its set-up once and returns the same object afterwards. On failure, skip holds the reason
// and members assigned later, such as server, are still empty.
Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    if (bench::Env("UR_TEST_PGHOST").empty()) {
      r->skip = "UR_TEST_PGHOST unset: no database to measure against";
      return r;
    }
    lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
    r->bare = PQconnectdb(bench::ConnInfo(std::string("-c search_path=") + kSchema).c_str());
    if (PQstatus(r->bare) != CONNECTION_OK) {
      r->skip = std::string("connect: ") + PQerrorMessage(r->bare);
      return r;
    }
    PQsetNoticeProcessor(r->bare, [](void*, const char*) {}, nullptr);
    const std::string dir = std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations/";
    std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema + ";" +
                        ReadFile(dir + "1_user_asset.up.sql") + ReadFile(dir + "2_user_asset_config.up.sql") +
                        ReadFile(dir + "4_user_asset_common.up.sql");
    if (!Ok(PQexec(r->bare, setup.c_str()))) {
      r->skip = std::string("set up: ") + PQerrorMessage(r->bare);
      return r;
    }
    std::atexit([] { bench::DropSchema(kSchema); });
    // Key and IV are fixed, so equal tokens encrypt to equal bytes. The baseline's "token = $1"
    // lookup relies on this.
    r->cipher = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    if (auto err = r->cipher->Prepare()) {
      r->skip = "cipher: " + err.Text();
      return r;
    }
    lib::ciphers::SetCIPHER(r->cipher);
    auto db = bench::OpenLayer(kSchema);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    r->db = *db;
    r->q = data::query::Use(r->db.get());
    auto pub = std::make_shared<NoPub>();
    r->configs = service::user_asset_config::NewUserAssetConfigService(pub, r->q);
    // The salt must be the one used for the seeded tokens below. The baseline also reads this row
    // back and expects exactly one.
    if (!r->configs->CreateUserAssetConfig(lib::Context(), {"pin_code", kSalt, {""}})) {
      r->skip = "salt";
      return r;
    }
    std::vector<data::model::UserAssetCommon> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
      rows[i].UniqueID = "c" + std::to_string(i);
      rows[i].Type = "pin_code";
      rows[i].Value.Data = Pin(i);
      // For i = 7 the token is the SHA-256 of "100007bench", stored in row c7 beside the value
      // "100007".
      rows[i].Token.Data = pkg::helper::Sha256(Pin(i) + kSalt);
    }
    if (auto err = r->q.UserAssetCommon.CreateInBatches(rows, 1000)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    r->common = service::common_asset_service::NewCommonRadidIervice(r->q, nullptr, r->configs, nullptr, pub, nullptr);
    auto pins = service::pin_code_service::NewPinCodeService(nullptr, r->configs, r->common, nullptr, nullptr);
    controller::http::Controllers c;
    c.PinCodeController = controller::http::NewPinCodeController(r->common, r->configs, nullptr, pins);
    auto api = server::http::rest::NewSwaggerAPISpec();
    if (!api) {
      r->skip = "api: " + api.error().Text();
      return r;
    }
    server::http::ServerOptions o;
    o.listen = "127.0.0.1";
    auto srv = server::http::rest::NewHttpServer(o, std::move(c), nullptr, {}, *api, nullptr);
    if (!srv) {
      r->skip = "server: " + srv.error().Text();
      return r;
    }
    r->server = *srv;
    r->thread = std::thread([r] { lib::IgnoreError(r->server->Run(lib::Context()), "bench server"); });
    // Port() stays 0 until the server has one, and the request URLs need it. The wait is bounded
    // at 200 polls of 5 ms, about one second.
    for (int i = 0; i < 200 && r->server->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r;
  }();
  return *s;
}

// Keeps only the length of the body, as spaces. It must return the full byte count, because curl
// treats any other value as a write error and aborts the transfer.
size_t Sink(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, ' ');
  return size * n;
}

void BM_CheckPinCodeExistsHttp(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  // One handle serves all the requests, which lets curl reuse its connection, so connecting is not
  // paid for each time.
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  int i = 0;
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        // Only this side advances i. After the request for Pin(0) the baseline looks up Pin(1),
        // and after Pin(9999) the modulo takes it back to Pin(0).
        const std::string url = "http://127.0.0.1:" + std::to_string(s.server->Port()) +
                                "/api/v1/user_radidi/pin_code/exists?value=" + Pin(i++ % kRows);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        body.clear();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
          st.SkipWithError(("request failed: status " + std::to_string(status)).c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) {
        // The salt read, the token lookup and the assignment lookup (no code is held).
        const std::string token = pkg::helper::Sha256(Pin(i % kRows) + kSalt);
        const auto enc = s.cipher->Encrypt(lib::ciphers::Bytes(token.begin(), token.end()));
        const std::string bytes(enc.begin(), enc.end());
        const char* vals[] = {bytes.data()};
        // Ciphertext can contain zero bytes, so the parameter is sent in binary format with an
        // explicit length; as text it would end at the first zero.
        const int lens[] = {static_cast<int>(bytes.size())};
        const int fmts[] = {1};
        PGresult* salt = PQexec(s.bare, "SELECT salt FROM user_asset_config WHERE type = 'pin_code' "
                                        "AND deleted_at IS NULL ORDER BY id LIMIT 1");
        bool ok = bench::CheckRows(st, salt, 1, "salt");
        PQclear(salt);
        if (!ok) return false;
        PGresult* row = PQexecParams(s.bare,
                                     "SELECT unique_id FROM user_asset_common WHERE token = $1 AND type = 'pin_code' "
                                     "AND deleted_at IS NULL ORDER BY id LIMIT 1",
                                     1, nullptr, vals, lens, fmts, 0);
        ok = bench::CheckRows(st, row, 1, "token lookup");
        // Copied out because the value belongs to the result, which is cleared before the next
        // query uses the id.
        std::string id = ok ? PQgetvalue(row, 0, 0) : "";
        PQclear(row);
        if (!ok) return false;
        const char* p[] = {id.c_str()};
        PGresult* held = PQexecParams(s.bare,
                                      "SELECT * FROM user_asset WHERE asset_id = $1 AND deleted_at IS NULL "
                                      "ORDER BY id LIMIT 1",
                                      1, nullptr, p, nullptr, nullptr, 0);
        // Nothing is seeded into user_asset, so zero rows is the expected answer here, not a
        // failure.
        ok = bench::CheckRows(st, held, 0, "assignment lookup");
        PQclear(held);
        return ok;
      });
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CheckPinCodeExistsHttp)->Unit(benchmark::kMicrosecond);

void BM_LastActivityByTokenPrefix(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  int64_t stamp = 1;
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        model::bo::asset_bo::UpdateCredentialLastActivityParams p;
        p.AssetType = "pin_code";
        // Eight characters are less than one 16-byte AES block, so the prefix cannot be encrypted
        // and matched against stored tokens; they have to be decrypted to be compared. The prefix
        // comes from the seeded code "100007".
        p.TokenPrefix = pkg::helper::Sha256(Pin(7) + kSalt).substr(0, 8);
        // Starts at 2 and grows with each call, so no call repeats an earlier time.
        p.LastActivity = ++stamp;
        if (auto err = s.common->UpdateCommonAssetLastActivity(lib::Context(), p)) {
          st.SkipWithError(err.Text().c_str());
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) {
        // The final 1 asks for binary results, so tokens arrive as raw bytes and not as hex text
        // twice their size.
        PGresult* rows = PQexecParams(s.bare,
                                      "SELECT unique_id, token FROM user_asset_common WHERE type = 'pin_code' "
                                      "AND deleted_at IS NULL",
                                      0, nullptr, nullptr, nullptr, nullptr, 1);
        const bool ok = bench::CheckRows(st, rows, kRows, "bare select");
        PQclear(rows);
        return ok;
      });
}
BENCHMARK(BM_LastActivityByTokenPrefix)->Unit(benchmark::kMillisecond);

}  // namespace
