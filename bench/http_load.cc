// Load benchmark of the HTTP server: the load generator wrk against this
// server (whole chain, a stand-in handler with a small fixed JSON answer),
// against the assembled front (whole chain, router, binder and the system
// controller's answer to GET "/api/v1/check") and, in
// the same run, against a minimal hello server on the same I/O library as the
// baseline; and "/swagger.json" of the assembled front against a minimal
// server writing the same bytes. Loopback only; every run is bounded and ends
// by itself.
//
// With a database (UR_TEST_PGHOST ...), also the card page (POST
// "/api/v1/user_radidi/nfc/search", the first 20 of 2,000 cards in the
// default order) and the fingerprint listing (200 prints with 8 KB templates,
// templates not asked) over the served stack, against pgbench running the
// statements the service issued for one request, with the same arguments, at
// as many clients as wrk has connections. After a warm-up, it reports the
// ratio of requests to pgbench's transactions (three alternating pairs, the
// median), both p99s, and the database sessions started during the runs.
//
//   http_load_bench [seconds per run, default 5] [database: only the database load]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/deployment_logs.h"
#include "bench/everyone_directory.h"
#include "bench/served_stack.h"
#include "internal/controller/http/fingerprint_controller.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/event/pub/pub.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/controller/http/system_controller.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/server.h"
#include "internal/spec/restapi/embedded_spec.h"
#include "lib/log/logger.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr char kAnswer[] = R"({"code":"CODE_SUCCESS","data":{"status":"ok"}})";

// The baseline: keep-alive, one fixed answer, nothing else.
class Hello {
 public:
  Hello(size_t threads, std::string_view answer)
      : answer_(std::make_shared<const std::string>(answer)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Hello() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, std::shared_ptr<const std::string> a) : stream(std::move(s)), answer(std::move(a)) {}
    void Read() {
      req = {};
      bhttp::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        // The answer's bytes are written from where they are, never copied.
        auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>(bhttp::status::ok, 11);
        res->set(bhttp::field::content_type, "application/json");
        res->keep_alive(self->req.keep_alive());
        res->body() = {self->answer->data(), self->answer->size()};
        res->prepare_payload();
        bhttp::async_write(self->stream, *res, [self, res](beast::error_code e, size_t) {
          if (!e && res->keep_alive()) self->Read();
        });
      });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    std::shared_ptr<const std::string> answer;
  };
  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s), answer_)->Read();
      Accept();
    });
  }

  std::shared_ptr<const std::string> answer_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct Figures {
  double rps = 0;
  double p99ms = 0;
  bool ok = false;
};

double ToMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

// A non-2xx answer is worth a warning: every server here answers 200.
// script, when given, is a wrk Lua script (the method, body and headers).
Figures Wrk(int port, int connections, int seconds, const char* path, const std::string& script = "") {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency --timeout 5s " + (script.empty() ? "" : "-s " + script + " ") +
                    "http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  Figures f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return f;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|m))"))) f.p99ms = ToMs(std::stod(m[1]), m[2]);
  f.ok = f.rps > 0;
  if (!f.ok) std::fprintf(stderr, "wrk gave no figures:\n%s\n", out.c_str());
  if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "wrk saw failed answers:\n%s\n", out.c_str());
  return f;
}


// Output of a command run by the shell, stdout and stderr.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct NoPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

// The statements one request issued, as a pgbench script: each "$n" becomes
// the variable ":pn" given with -D, so that pgbench binds the same arguments
// as parameters in prepared mode. Empty when an argument is NULL (pgbench has
// no form for it).
std::string PgbenchArgs(const std::vector<bench::CapturingSeam::Statement>& seen, const std::string& file) {
  std::ofstream out(file);
  std::string defs;
  int var = 0;
  for (const auto& st : seen) {
    std::string sql = st.sql;
    std::replace(sql.begin(), sql.end(), '\n', ' ');
    for (size_t i = st.args.size(); i >= 1; --i) {
      if (std::holds_alternative<lib::pg::Null>(st.args[i - 1])) return {};
      const std::string name = "p" + std::to_string(++var);
      const std::string ph = "$" + std::to_string(i);
      for (size_t at = sql.find(ph); at != std::string::npos; at = sql.find(ph, at)) {
        // "$1" must not take the start of "$10".
        if (at + ph.size() < sql.size() && std::isdigit(static_cast<unsigned char>(sql[at + ph.size()]))) {
          at += ph.size();
          continue;
        }
        sql.replace(at, ph.size(), ":" + name);
        at += name.size() + 1;
      }
      defs += " -D " + ShellQuote(name + "=" + lib::pg::ValueText(st.args[i - 1]));
    }
    out << sql << ";\n";
  }
  return defs.empty() ? " " : defs;
}

struct PgbenchFigures {
  double tps = 0;
  double p99ms = 0;
  bool ok = false;
};

PgbenchFigures Pgbench(const std::string& script, const std::string& defs, const std::string& schema, int clients,
                       int seconds, const std::string& dir) {
  PgbenchFigures f;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string cmd = "cd " + ShellQuote(dir) + " && PGOPTIONS=" + ShellQuote("-c search_path=" + schema) +
                          " pgbench -n -M prepared -c " + std::to_string(clients) + " -j 2 -T " +
                          std::to_string(seconds) + " -l --log-prefix=tx" + defs + " -f " + ShellQuote(script) +
                          " -h " + ShellQuote(bench::Env("UR_TEST_PGHOST")) + " -p " +
                          ShellQuote(bench::Env("UR_TEST_PGPORT", "5432")) + " -U " +
                          ShellQuote(bench::Env("UR_TEST_PGUSER", "postgres")) + " " +
                          ShellQuote(bench::Env("UR_TEST_PGDATABASE", "postgres"));
  const std::string out = Capture(cmd);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(tps = ([0-9.]+))"))) f.tps = std::stod(m[1]);
  if (out.find("failed: 0") == std::string::npos && out.find("failed transactions: 0") == std::string::npos) f.tps = 0;
  // The per-transaction logs: the third field is the latency in microseconds.
  std::vector<double> lat;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    long client, tx, us;
    std::string rest;
    while (in >> client >> tx >> us && std::getline(in, rest)) lat.push_back(us / 1000.0);
  }
  if (!lat.empty()) {
    const size_t at = std::min(lat.size() - 1, lat.size() * 99 / 100);
    std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(at), lat.end());
    f.p99ms = lat[at];
  }
  f.ok = f.tps > 0;
  if (!f.ok) std::fprintf(stderr, "pgbench gave no figures:\n%s\n", out.c_str());
  std::filesystem::remove_all(dir);
  return f;
}

// The database's sessions so far (every backend started counts one), on the
// bare connection, which itself stays open.
int64_t Sessions(PGconn* bare) {
  PQclear(PQexec(bare, "SELECT pg_stat_clear_snapshot()"));
  PGresult* r = PQexec(bare, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
  const int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  return n;
}

// Brings the pool back to its size after a wrk run: wrk's end drops its
// connections mid-request, and a connection whose statement was cancelled is
// never pooled again. Concurrent whole requests, each answered.
void Refill(bench::ServedStack& stack, const char* path, const std::string& body) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&] {
      bench::KeepAliveClient c(stack.server->Port());
      std::string answer;
      for (int i = 0; i < 20; ++i)
        if ((body.empty() ? c.Get(path, answer) : c.Post(path, body, answer)) != 200) return;
    });
  for (auto& t : ts) t.join();
}

// Waits (up to 10 s) until the only client backends left are the pool's and
// the bare connection's: pgbench's backends count their sessions as they end.
void Settle(bench::ServedStack& stack) {
  for (int i = 0; i < 100; ++i) {
    PGresult* r = PQexec(stack.bare,
                         "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname = "
                         "current_database() AND pid <> pg_backend_pid()");
    const int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    if (n >= 0 && n <= stack.db->Stats().open) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One served request against pgbench running its statements; 0 when both
// ran and the figures were taken.
int LoadAgainstPgbench(bench::ServedStack& stack, const std::string& schema, const char* name, const char* path,
                       const std::string& body, int seconds) {
  const std::string dir = "/tmp/http_load_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string file = name;
  std::replace(file.begin(), file.end(), ' ', '_');
  std::string lua;
  if (!body.empty()) {
    lua = dir + "/" + file + ".lua";
    std::string quoted;
    for (char c : body) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    std::ofstream(lua) << "wrk.method = \"POST\"\nwrk.body = \"" << quoted
                       << "\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  }
  bench::KeepAliveClient client(stack.server->Port());
  std::string answer;
  stack.seam->Record();
  const int status = body.empty() ? client.Get(path, answer) : client.Post(path, body, answer);
  auto seen = stack.seam->Recorded();
  if (status != 200 || seen.empty()) {
    std::fprintf(stderr, "%s: answer %d with %zu statements: %s\n", name, status, seen.size(),
                 answer.substr(0, 300).c_str());
    return 1;
  }
  const std::string script = dir + "/" + file + ".sql";
  const std::string defs = PgbenchArgs(seen, script);
  for (const auto& st : seen) std::printf("%s statement: %s\n", name, st.sql.c_str());
  if (defs.empty()) {
    std::fprintf(stderr, "%s: a statement takes a NULL argument, which pgbench cannot bind\n", name);
    return 1;
  }
  constexpr int kConns = 64;
  constexpr int kPairs = 3;
  Wrk(stack.server->Port(), kConns, 2, path, lua);  // warm-up: the pool and the statements
  std::printf("%s: %zu statements a request, answer of %zu bytes\n", name, seen.size(), answer.size());
  // Runs of the service and of pgbench alternate, so that a change of the
  // machine's load between them weighs on both sides; the median pair counts.
  std::vector<double> ratios;
  std::vector<std::pair<Figures, PgbenchFigures>> pairs;
  int64_t sessions = 0;
  for (int i = 0; i < kPairs; ++i) {
    Refill(stack, path, body);
    Settle(stack);
    const lib::pg::PoolStats before = stack.db->Stats();
    const int64_t sessionsBefore = Sessions(stack.bare);
    const Figures ours = Wrk(stack.server->Port(), kConns, seconds, path, lua);
    const lib::pg::PoolStats after = stack.db->Stats();
    // Stats of backends started in the run reach the counter within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t sessionsAfter = Sessions(stack.bare);
    const PgbenchFigures base = Pgbench(script, defs, schema, kConns, seconds, dir + "/log");
    if (!ours.ok || !base.ok) return 1;
    sessions += sessionsAfter - sessionsBefore;
    std::printf("%-18s %6d %14.0f %10.2f   pgbench %8.0f %8.2f   ratio %.2f  (pool open %d -> %d, sessions %+lld)\n",
                name, kConns, ours.rps, ours.p99ms, base.tps, base.p99ms, ours.rps / base.tps, before.open,
                after.open, static_cast<long long>(sessionsAfter - sessionsBefore));
    pairs.push_back({ours, base});
    ratios.push_back(ours.rps / base.tps);
  }
  std::vector<size_t> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratios[a] < ratios[b]; });
  const auto& [ours, base] = pairs[order[order.size() / 2]];
  std::printf("ratio %s 64 conns: requests/s %.2f of pgbench's transactions/s (median of %d pairs, lowest %.2f), "
              "p99 %.2fx pgbench\n",
              name, ratios[order[order.size() / 2]], kPairs, ratios[order.front()],
              base.p99ms > 0 ? ours.p99ms / base.p99ms : 0.0);
  std::printf("%s: database sessions started during the warm runs %+lld\n", name, static_cast<long long>(sessions));
  return 0;
}

// The card page and the fingerprint listing over a schema of their own.
int DatabaseLoad(int seconds) {
  if (std::system("command -v pgbench >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "pgbench is not installed (Debian's postgresql-15 has it)\n");
    return 1;
  }
  const std::string schema = "http_load_bench";
  bench::ServedStack stack;
  std::string err = stack.Open(schema, UR_BENCH_SOURCE_DIR);
  if (err.empty()) err = stack.SeedCards(2000, 100);
  if (!err.empty()) {
    std::fprintf(stderr, "database: %s\n", err.c_str());
    return 1;
  }
  std::string tmpl(8192 / 3 * 4, 'A');
  std::vector<data::model::UserAssetFingerprint> prints(200);
  for (size_t i = 0; i < prints.size(); ++i) {
    prints[i].UniqueId = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
    prints[i].Data.Data = tmpl + std::to_string(i);
    prints[i].FpId = static_cast<int64_t>(i);
  }
  if (auto e = stack.q.UserAssetFingerprint.CreateInBatches(prints, 500)) {
    std::fprintf(stderr, "prints: %s\n", e.Text().c_str());
    return 1;
  }
  PQclear(PQexec(stack.bare, "ANALYZE"));
  auto cards = service::nfc_service::NewNfcService(std::make_shared<bench::EveryoneDirectory>(), nullptr, nullptr,
                                                   nullptr, std::make_shared<service::nfc_service::NfcRegistry>(),
                                                   nullptr, stack.q);
  service::fingerprint_service::FingerprintServiceOptions fo;
  fo.q = stack.q;
  auto fps = service::fingerprint_service::NewFingerprintService(nullptr, nullptr, nullptr,
                                                                 std::make_shared<NoPub>(), nullptr, fo);
  if (!fps) {
    std::fprintf(stderr, "fingerprint service: %s\n", fps.error().Text().c_str());
    return 1;
  }
  controller::http::Controllers c;
  c.NfcController = controller::http::NewNfcController(cards, nullptr, nullptr, nullptr, {}, nullptr, nullptr);
  c.FingerprintController = controller::http::NewFingerprintController(*fps, nullptr, {});
  err = stack.Serve(std::move(c));
  if (!err.empty()) {
    std::fprintf(stderr, "serve: %s\n", err.c_str());
    return 1;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::DeploymentLogs>());
  std::printf("%-18s %6s %14s %10s\n", "database load", "conns", "per second", "p99 ms");
  int status = LoadAgainstPgbench(stack, schema, "card page", "/api/v1/user_radidi/nfc/search",
                                  R"({"enable_pagination":true,"page":1,"size":20})", seconds);
  status |= LoadAgainstPgbench(stack, schema, "fingerprint list", "/api/v1/user_radidi/fingerprint", "", seconds);
  std::filesystem::remove_all("/tmp/http_load_bench_" + std::to_string(::getpid()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0 || seconds > 60) seconds = 5;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/setup installs it)\n");
    return 1;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::DeploymentLogs>());
  // The database load alone, as when profiling the served path.
  if (argc > 2 && std::string_view(argv[2]) == "database") return DatabaseLoad(seconds);

  server::http::ServerOptions o;
  o.listen = "127.0.0.1";
  o.port = 0;
  server::http::ServerDeps d;
  d.apiHandler = [](server::http::Request&, server::http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(kAnswer);
  };
  auto srv = server::http::NewHttpServer(o, d);
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().Text().c_str());
    return 1;
  }
  std::thread run([&] { (void)(*srv)->Run(lib::Context()); });
  auto api = server::http::rest::NewSwaggerAPISpec();
  if (!api) {
    std::fprintf(stderr, "api: %s\n", api.error().Text().c_str());
    return 1;
  }
  controller::http::Controllers controllers;
  controllers.SystemController = controller::http::NewSystemController({});
  auto front = server::http::rest::NewHttpServer(o, std::move(controllers), nullptr, {}, *api, nullptr);
  if (!front) {
    std::fprintf(stderr, "front: %s\n", front.error().Text().c_str());
    return 1;
  }
  std::thread runFront([&] { (void)(*front)->Run(lib::Context()); });
  Hello hello(o.ioThreads, kAnswer);
  Hello doc(o.ioThreads, ::spec::restapi::SwaggerJSON);

  std::printf("%-12s %6s %14s %10s\n", "server", "conns", "requests/s", "p99 ms");
  int status = 0;
  for (int conns : {64, 256}) {
    Figures ours = Wrk((*srv)->Port(), conns, seconds, "/api/v1/check");
    Figures check = Wrk((*front)->Port(), conns, seconds, "/api/v1/check");
    Figures base = Wrk(hello.port(), conns, seconds, "/api/v1/check");
    std::printf("%-12s %6d %14.0f %10.2f\n", "user-radidi", conns, ours.rps, ours.p99ms);
    std::printf("%-12s %6d %14.0f %10.2f\n", "api check", conns, check.rps, check.p99ms);
    std::printf("%-12s %6d %14.0f %10.2f\n", "hello", conns, base.rps, base.p99ms);
    for (const auto& [name, f] : {std::pair{"user-radidi", ours}, std::pair{"api check", check}}) {
      if (f.ok && base.ok) {
        std::printf("ratio %s %d conns: requests/s %.2f of hello, p99 %.2fx hello\n", name, conns, f.rps / base.rps,
                    base.p99ms > 0 ? f.p99ms / base.p99ms : 0.0);
      } else {
        status = 1;
      }
    }
  }
  {
    Figures ours = Wrk((*front)->Port(), 64, seconds, "/swagger.json");
    Figures base = Wrk(doc.port(), 64, seconds, "/swagger.json");
    std::printf("%-12s %6d %14.0f %10.2f\n", "swagger", 64, ours.rps, ours.p99ms);
    std::printf("%-12s %6d %14.0f %10.2f\n", "same bytes", 64, base.rps, base.p99ms);
    if (ours.ok && base.ok) {
      std::printf("ratio swagger 64 conns: requests/s %.2f of same bytes, p99 %.2fx\n", ours.rps / base.rps,
                  base.p99ms > 0 ? ours.p99ms / base.p99ms : 0.0);
    } else {
      status = 1;
    }
  }
  (void)(*front)->Shutdown(lib::Context());
  runFront.join();
  (void)(*srv)->Shutdown(lib::Context());
  run.join();
  if (!bench::Env("UR_TEST_PGHOST").empty()) status |= DatabaseLoad(seconds);
  return status;
}
