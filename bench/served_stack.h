// The served stack of the card benchmarks: a schema of the benchmark's own
// with the shipped migrations and the AES column cipher, the assembled HTTP
// front on loopback over the controllers a benchmark builds, and one
// keep-alive client connection. Needs a server: UR_TEST_PGHOST and the rest
// (bench_pg.h); the schema is dropped at exit.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/deployment_logs.h"
#include "internal/controller/http/controllers.h"
#include "internal/data/migrate.h"
#include "internal/data/query/gen.h"
#include "internal/server/http/rest/rest.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"

namespace bench {

// Keeps the text of the first statement that contains a needle, and while
// recording every statement with its arguments.
struct CapturingSeam final : lib::pg::StatementSeam {
  struct Statement {
    std::string sql;
    lib::pg::Args args;
  };
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    std::lock_guard<std::mutex> l(mu);
    if (!needle.empty() && captured.empty() && sql.find(needle) != std::string_view::npos) captured = sql;
    if (recording) recorded.push_back({std::string(sql), args});
    return {};
  }
  std::string Captured() {
    std::lock_guard<std::mutex> l(mu);
    return captured;
  }
  // Starts recording afresh.
  void Record() {
    std::lock_guard<std::mutex> l(mu);
    recorded.clear();
    recording = true;
  }
  // Stops recording; what was seen since Record.
  std::vector<Statement> Recorded() {
    std::lock_guard<std::mutex> l(mu);
    recording = false;
    return std::move(recorded);
  }
  std::mutex mu;
  std::string needle;
  std::string captured;
  bool recording = false;
  std::vector<Statement> recorded;
};

class ServedStack {
 public:
  ServedStack() = default;
  ServedStack(const ServedStack&) = delete;
  ServedStack& operator=(const ServedStack&) = delete;
  ~ServedStack() {
    if (server) lib::IgnoreError(server->Shutdown(lib::Context()), "benchmark end");
    if (thread_.joinable()) thread_.join();
    if (bare) PQfinish(bare);
  }

  // Makes the schema, applies the migrations and sets the AES column cipher.
  // An empty text when all is well, else why the benchmark skips.
  std::string Open(const std::string& schema, const std::string& sourceDir) {
    if (Env("UR_TEST_PGHOST").empty()) return "UR_TEST_PGHOST unset: no database to measure against";
    lib::log::SetSubModuleFactory(std::make_shared<DeploymentLogs>());
    schema_ = schema;
    bare = PQconnectdb(ConnInfo("-c search_path=" + schema).c_str());
    if (PQstatus(bare) != CONNECTION_OK) return std::string("connect: ") + PQerrorMessage(bare);
    PQsetNoticeProcessor(bare, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(bare, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema).c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return std::string("schema: ") + PQerrorMessage(bare);
    // Every stack's schema, dropped at exit.
    static std::vector<std::string>& dropped = *new std::vector<std::string>;
    dropped.push_back(schema);
    if (dropped.size() == 1)
      std::atexit([] {
        for (const auto& d : dropped) DropSchema(d.c_str());
      });
    lib::pg::DBOptions o = LayerOptions(schema);
    seam = std::make_shared<CapturingSeam>();
    o.seam = seam;
    auto d = lib::pg::DB::Open(lib::Context(), o);
    if (!d) return "open: " + d.error().Text();
    db = *d;
    auto files = data::ReadMigrationFiles(sourceDir + "/static/migrations");
    if (!files) return "migrations: " + files.error().Text();
    data::Migrator m(db, *files, lib::log::NewForSubModule("db/migrate"));
    if (auto err = m.Up(lib::Context())) return "migrate: " + err.Text();
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'v'));
    if (auto err = aes->Prepare()) return "cipher: " + err.Text();
    lib::ciphers::SetCIPHER(aes);
    q = data::query::Use(db.get());
    return {};
  }

  // Serves the controllers on a loopback port (no API middlewares), with the
  // latency recorder, if any, in the latency step.
  std::string Serve(controller::http::Controllers c,
                    service::health_service::checkers::LatencyRecorderPtr latency = nullptr) {
    auto api = server::http::rest::NewSwaggerAPISpec();
    if (!api) return "api: " + api.error().Text();
    server::http::ServerOptions o;
    o.listen = "127.0.0.1";
    o.port = 0;
    auto s = server::http::rest::NewHttpServer(std::move(o), std::move(c), nullptr, {}, *api, std::move(latency));
    if (!s) return "server: " + s.error().Text();
    server = *s;
    thread_ = std::thread([this] { lib::IgnoreError(server->Run(lib::Context()), "benchmark end"); });
    for (int i = 0; i < 200 && server->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server->Port() ? std::string() : "server did not listen";
  }

  // The stored form of a text under the column cipher, as a bytea literal.
  static std::string CipherLiteral(const std::string& text) {
    auto enc = lib::ciphers::CIPHER()->Encrypt(lib::ciphers::Bytes(text.begin(), text.end()));
    static const char* hex = "0123456789abcdef";
    std::string out = "'\\x";
    for (uint8_t b : enc) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out + "'::bytea";
  }

  // Cards "card <n>" with one assignment row each; every second one held by
  // one of `users` users ("u<n>"). An empty text when all went in.
  std::string SeedCards(int cards, int users) {
    constexpr int kChunk = 5000;
    auto ok = [](PGresult* r) {
      bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      return done;
    };
    // The seed commits durably: a VACUUM marks no page all-visible while its
    // rows' commits are still unflushed (the test clusters commit
    // asynchronously), and every index-only read would then visit the heap.
    if (!ok(PQexec(bare, "SET synchronous_commit = on"))) return std::string("seed: ") + PQerrorMessage(bare);
    for (int from = 0; from < cards; from += kChunk) {
      std::string c = "INSERT INTO user_asset_nfc (unique_id, token, plain_token, status, nfc_id, alias) VALUES ";
      std::string rows = "INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type) VALUES ";
      for (int i = from; i < from + kChunk && i < cards; ++i) {
        const std::string n = std::to_string(i);
        const std::string lit = CipherLiteral("token-" + n);
        const bool held = i % 2 == 0;
        c += (i > from ? ",('c" : "('c") + n + "'," + lit + "," + lit + "," + (held ? "1" : "5") + ",'N" + n +
             "','card " + n + "')";
        rows += (i > from ? ",('a" : "('a") + n + "','c" + n + "','" + (held ? "u" + std::to_string(i % users) : "") +
                "','USER','nfc')";
      }
      if (!ok(PQexec(bare, c.c_str())) || !ok(PQexec(bare, rows.c_str())))
        return std::string("seed: ") + PQerrorMessage(bare);
    }
    // Vacuumed as autovacuum leaves a table at rest, so index-only reads need
    // no heap visits on either side; checked, as that is what is measured.
    if (!ok(PQexec(bare, "VACUUM ANALYZE user_asset_nfc, user_asset")) || !ok(PQexec(bare, "RESET synchronous_commit")))
      return std::string("vacuum: ") + PQerrorMessage(bare);
    PGresult* r = PQexec(bare,
                         "SELECT count(*) FROM pg_class WHERE oid IN ('user_asset_nfc'::regclass, "
                         "'user_asset'::regclass) AND relallvisible < relpages");
    const bool visible = PQresultStatus(r) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(r, 0, 0)) == "0";
    PQclear(r);
    return visible ? std::string() : "vacuum left pages not all-visible";
  }

  lib::pg::DBPtr db;
  PGconn* bare = nullptr;
  std::shared_ptr<CapturingSeam> seam;
  data::query::Query q;
  server::http::ServerPtr server;

 private:
  std::string schema_;
  std::thread thread_;
};

// One keep-alive HTTP/1.1 connection; answers must carry Content-Length.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The status of one GET (0 on a broken connection); body holds the answer's body.
  int Get(const std::string& path, std::string& body) {
    return Exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", body);
  }
  // The same for a POST of a JSON body.
  int Post(const std::string& path, const std::string& json, std::string& body) {
    return Exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(json.size()) + "\r\n\r\n" + json,
                    body);
  }

 private:
  int Exchange(const std::string& req, std::string& body) {
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return 0;
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t len = 0;
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      size_t p = head.find(key);
      if (p != std::string::npos) len = std::stoul(head.substr(p + 16));
    }
    while (buf_.size() < len)
      if (!Fill()) return 0;
    body = buf_.substr(0, len);
    buf_.erase(0, len);
    return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
  }
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

}  // namespace bench
