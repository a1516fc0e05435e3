// ListFingerprint with templates through the HTTP stack: 300 prints with 8 KB
// templates, the column cipher on, answered by the fingerprint controller over
// the service on loopback; the baseline is the bare SELECT of the same rows
// over libpq. The ratio benchmark reports stack time / bare SELECT time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "internal/controller/http/fingerprint_controller.h"
#include "internal/data/migrate.h"
#include "internal/event/pub/pub.h"
#include "internal/server/http/rest/rest.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"

namespace {

constexpr char kSchema[] = "bench_fingerprint_list";
constexpr int kPrints = 300;
constexpr int kTemplateBytes = 8192;

struct NoPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

lib::ciphers::Bytes B(std::string_view s) { return lib::ciphers::Bytes(s.begin(), s.end()); }

struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  service::fingerprint_service::FingerprintServicePtr svc;
  server::http::ServerPtr server;
  std::thread thread;
  int fd = -1;
  std::string request;
};

Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    if (bench::Env("UR_TEST_PGHOST").empty()) {
      r->skip = "UR_TEST_PGHOST unset: no database to measure against";
      return r;
    }
    lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(B("0123456789abcdef0123456789abcdef"), B("fedcba9876543210"));
    if (auto err = aes->Prepare()) {
      r->skip = "cipher: " + err.Text();
      return r;
    }
    lib::ciphers::SetCIPHER(aes);
    r->bare = PQconnectdb(bench::ConnInfo(std::string("-c search_path=") + kSchema).c_str());
    if (PQstatus(r->bare) != CONNECTION_OK) {
      r->skip = std::string("connect: ") + PQerrorMessage(r->bare);
      return r;
    }
    PQsetNoticeProcessor(r->bare, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(r->bare, (std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema)
                                .c_str()));
    std::atexit([] { bench::DropSchema(kSchema); });
    auto db = bench::OpenLayer(kSchema);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    r->db = *db;
    auto files = data::ReadMigrationFiles(std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations");
    if (!files) {
      r->skip = "migrations: " + files.error().Text();
      return r;
    }
    if (auto err = data::Migrator(r->db, *files, lib::log::NewForSubModule("db/migrate")).Up(lib::Context())) {
      r->skip = "migrate: " + err.Text();
      return r;
    }
    auto q = data::query::Use(r->db.get());
    std::string tmpl;
    for (int i = 0; i < kTemplateBytes / 3 * 4; ++i) tmpl.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh"[i % 34]);
    for (int i = 0; i < kPrints; ++i) {
      data::model::UserAssetFingerprint f;
      f.UniqueId = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
      f.Data.Data = tmpl + std::to_string(i);
      f.FpId = i;
      if (auto err = q.UserAssetFingerprint.Create(f)) {
        r->skip = "seed: " + err.Text();
        return r;
      }
    }
    service::fingerprint_service::FingerprintServiceOptions o;
    o.q = q;
    auto svc = service::fingerprint_service::NewFingerprintService(nullptr, nullptr, nullptr,
                                                                   std::make_shared<NoPub>(), nullptr, o);
    if (!svc) {
      r->skip = "service: " + svc.error().Text();
      return r;
    }
    r->svc = *svc;
    controller::http::Controllers c;
    c.FingerprintController = controller::http::NewFingerprintController(r->svc, nullptr, {});
    auto api = server::http::rest::NewSwaggerAPISpec();
    if (!api) {
      r->skip = "api: " + api.error().Text();
      return r;
    }
    server::http::ServerOptions so;
    so.listen = "127.0.0.1";
    so.port = 0;
    auto srv = server::http::rest::NewHttpServer(so, std::move(c), nullptr, {}, *api, nullptr);
    if (!srv) {
      r->skip = "server: " + srv.error().Text();
      return r;
    }
    r->server = *srv;
    r->thread = std::thread([r] { lib::IgnoreError(r->server->Run(lib::Context()), "runs until the process ends"); });
    r->thread.detach();
    for (int i = 0; i < 200 && r->server->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(r->server->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(r->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      r->skip = "connect to the front failed";
      return r;
    }
    r->request = "GET /api/v1/user_radidi/fingerprint?include_data=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return r;
  }();
  return *s;
}

// One request on the kept connection; false when the answer is not 200.
bool ThroughStack(benchmark::State& state) {
  Setup& s = Get();
  if (::send(s.fd, s.request.data(), s.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.request.size())) {
    state.SkipWithError("send failed");
    return false;
  }
  std::string buf;
  size_t head = std::string::npos, want = 0;
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(s.fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      state.SkipWithError("connection closed");
      return false;
    }
    buf.append(tmp, static_cast<size_t>(n));
    if (head == std::string::npos) {
      head = buf.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (buf.compare(9, 3, "200") != 0) {
        state.SkipWithError(buf.substr(0, 200).c_str());
        return false;
      }
      auto cl = buf.find("Content-Length: ");
      want = head + 4 + std::stoul(buf.substr(cl + 16));
    }
    if (buf.size() >= want) break;
  }
  benchmark::DoNotOptimize(buf.data());
  return true;
}

void BareSelect() {
  PGresult* rs = PQexecParams(Get().bare,
                              "SELECT unique_id, data, fp_id, last_activity, created_at FROM user_asset_fingerprint "
                              "WHERE deleted_at IS NULL",
                              0, nullptr, nullptr, nullptr, nullptr, 1);
  benchmark::DoNotOptimize(PQntuples(rs));
  PQclear(rs);
}

void BM_FingerprintListThroughStackRatio(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::Ratio(state, ThroughStack, BareSelect);
}
BENCHMARK(BM_FingerprintListThroughStackRatio)->Unit(benchmark::kMillisecond);

}  // namespace
