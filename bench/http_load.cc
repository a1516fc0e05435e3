// Load benchmark of the HTTP server: the load generator wrk against this
// server (whole chain, a stand-in handler with a small fixed JSON answer),
// against the assembled front (whole chain, router, binder and the system
// controller's answer to GET "/api/v1/check") and, in
// the same run, against a minimal hello server on the same I/O library as the
// baseline; and "/swagger.json" of the assembled front against a minimal
// server writing the same bytes. Loopback only; every run is bounded and ends
// by itself.
//
//   http_load_bench [seconds per run, default 5]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/deployment_logs.h"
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
Figures Wrk(int port, int connections, int seconds, const char* path) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency --timeout 5s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0 || seconds > 60) seconds = 5;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/setup installs it)\n");
    return 1;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::DeploymentLogs>());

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
  return status;
}
