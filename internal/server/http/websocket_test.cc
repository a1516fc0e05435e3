#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/http/server.h"
#include "internal/server/http/testutil.h"
#include "internal/server/http/write_deadline.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace server::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using lib::halvex4::websocket::UpgradedConnPtr;
using lib::halvex4::websocket::WsMessage;
using namespace testutil;

// Echoes binary messages back and reports the end of each connection.
class EchoHub final : public pkg::halvex4::Hub {
 public:
  ~EchoHub() override {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) c->Close();
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  lib::Result<pkg::halvex4::ClosedSignalPtr> AddNewWs(UpgradedConnPtr conn) override {
    auto sig = std::make_shared<pkg::halvex4::ClosedSignal>();
    std::lock_guard<std::mutex> lock(mu_);
    peers.push_back(conn->RemoteAddr());
    conns_.push_back(conn);
    threads_.emplace_back([this, conn, sig] {
      for (;;) {
        auto m = conn->ReadMessage();
        if (!m || m->kind == WsMessage::Kind::kClose) {
          if (m) closeCodes.push_back(m->closeCode);
          break;
        }
        if (m->kind == WsMessage::Kind::kText) continue;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (conn->WriteBinary(m->data, deadline)) break;
      }
      conn->Close();
      ended++;
      sig->Fire();
    });
    return sig;
  }

  std::atomic<int> ended{0};
  std::vector<std::string> peers;  // written under mu_, read once threads are quiet
  std::vector<int> closeCodes;

 private:
  std::mutex mu_;
  std::vector<UpgradedConnPtr> conns_;
  std::vector<std::thread> threads_;
};

// A blocking websocket client on the test's thread.
class Client {
 public:
  explicit Client(int port) : ws_(ioc_) {
    tcp::resolver r(ioc_);
    net::connect(beast::get_lowest_layer(ws_), r.resolve("127.0.0.1", std::to_string(port)));
  }
  // The handshake; the error names the refusal.
  beast::error_code Handshake(std::string origin = "", std::string forwarded = "") {
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
      if (!forwarded.empty()) req.set("X-Forwarded-For", forwarded);
    }));
    beast::error_code ec;
    ws_.handshake(res_, "127.0.0.1", "/ws/events", ec);
    return ec;
  }
  int status() const { return res_.result_int(); }
  websocket::stream<tcp::socket, false>& ws() { return ws_; }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket, false> ws_;
  websocket::response_type res_;
};

// A server in front of an echo hub.
struct HubServer {
  explicit HubServer(ServerOptions o = TestOptions()) : hub(std::make_shared<EchoHub>()), s(o, Deps(hub)) {}
  static ServerDeps Deps(std::shared_ptr<EchoHub> hub) {
    ServerDeps d;
    d.hub = std::move(hub);
    return d;
  }
  int port() const { return s.port(); }
  std::shared_ptr<EchoHub> hub;
  Running s;
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(WebsocketRoute, LocalUpgradeReachesTheHub) {
  testing_support::LogCapture logs;
  HubServer hs;
  auto& hub = hs.hub;
  auto& s = hs.s;
  {
    Client c(s.port());
    ASSERT_FALSE(c.Handshake("http://127.0.0.1:9780"));
    EXPECT_EQ(c.status(), 101);
    EXPECT_TRUE(WaitFor([&] { return logs.Has("ws connected"); }));
    c.ws().binary(true);
    c.ws().write(net::buffer(std::string("ping")));
    beast::flat_buffer buf;
    c.ws().read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "ping");
    c.ws().close(websocket::close_code::normal);
  }
  EXPECT_TRUE(WaitFor([&] { return logs.Has("ws closed"); }));
  EXPECT_EQ(hub->ended, 1);
  EXPECT_EQ(hub->closeCodes, std::vector<int>{1000});
  ASSERT_EQ(hub->peers.size(), 1u);
  EXPECT_TRUE(hub->peers[0].starts_with("127.0.0.1:"));
  // The upgrade is one GET request for the latency step.
  EXPECT_TRUE(WaitFor([&] { return logs.Has("HTTP request successful: GET /ws/events, code: 101"); }));
}

TEST(WebsocketRoute, RefusesRemoteCallersForeignOriginsAndAMissingHub) {
  testing_support::LogCapture logs;
  HubServer hs;
  auto& hub = hs.hub;
  auto& s = hs.s;
  {
    Client c(s.port());
    EXPECT_TRUE(c.Handshake("", "198.51.100.7"));
    EXPECT_EQ(c.status(), 403);
  }
  {
    Client c(s.port());
    EXPECT_TRUE(c.Handshake("http://evil.example"));
    EXPECT_EQ(c.status(), 403);
  }
  EXPECT_EQ(logs.Count("refused websocket"), 2u);
  EXPECT_TRUE(hub->peers.empty());

  Running bare(TestOptions(), ServerDeps{});
  Client c(bare.port());
  EXPECT_TRUE(c.Handshake());
  EXPECT_EQ(c.status(), 503);
}

TEST(WebsocketRoute, OverCapMessageEndsTheConnection) {
  ServerOptions o = TestOptions();
  o.wsMessageBytes = 1024;
  HubServer hs(o);
  auto& hub = hs.hub;
  auto& s = hs.s;
  Client c(s.port());
  ASSERT_FALSE(c.Handshake());
  c.ws().binary(true);
  c.ws().write(net::buffer(std::string(512, 'a')));
  beast::flat_buffer buf;
  c.ws().read(buf);
  EXPECT_EQ(buf.size(), 512u);
  buf.clear();
  c.ws().write(net::buffer(std::string(4096, 'b')));
  beast::error_code ec;
  c.ws().read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(WaitFor([&] { return hub->ended == 1; }));
}

TEST(WebsocketRoute, OpenWebsocketDoesNotHoldTheShutdown) {
  ServerOptions o = TestOptions();
  o.shutdownTimeout = 30s;
  HubServer hs(o);
  auto& s = hs.s;
  Client c(s.port());
  ASSERT_FALSE(c.Handshake());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Still open after the shutdown; it ends with the server.
  c.ws().binary(true);
  c.ws().write(net::buffer(std::string("still")));
  beast::flat_buffer buf;
  c.ws().read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "still");
}

// Hub threads of several websockets wait on the I/O threads at once: each
// is woken with its own read and write, not another's.
TEST(WebsocketRoute, ConcurrentWebsocketsEachGetTheirOwnResults) {
  testing_support::Watchdog dog("ConcurrentWebsocketsEachGetTheirOwnResults", 60s);
  constexpr int kClients = 8, kRounds = 40;
  ServerOptions o = TestOptions();
  o.maxWebsockets = kClients;
  HubServer hs(o);
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(hs.port());
      if (c.Handshake()) {
        ++failures;
        return;
      }
      c.ws().binary(true);
      for (int n = 0; n < kRounds; ++n) {
        const std::string sent = "client " + std::to_string(i) + " round " + std::to_string(n);
        beast::error_code ec;
        c.ws().write(net::buffer(sent), ec);
        beast::flat_buffer buf;
        if (!ec) c.ws().read(buf, ec);
        if (ec) {
          ++failures;
          return;
        }
        if (beast::buffers_to_string(buf.data()) != sent) ++mismatches;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// A timer whose expiries the test delivers: like the I/O library's, moving
// or cancelling it does not recall a handler that is already queued.
struct FakeTimer {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<void(boost::system::error_code)> armed;
  std::vector<std::function<void()>> queued;
  void expires_at(time_point) { Cancel(); }
  template <class F>
  void async_wait(F f) {
    armed = std::move(f);
  }
  void cancel() { Cancel(); }
  // The deadline passes: its handler is queued with success.
  void Fire() {
    if (auto f = std::exchange(armed, nullptr)) queued.push_back([f] { f({}); });
  }
  void RunQueued() {
    auto q = std::exchange(queued, {});
    for (auto& f : q) f();
  }

 private:
  void Cancel() {
    if (auto f = std::exchange(armed, nullptr)) queued.push_back([f] { f(net::error::operation_aborted); });
  }
};

TEST(WsWriteDeadline, AnExpiryCountsOnlyForItsOwnWrite) {
  FakeTimer timer;
  WriteDeadline<FakeTimer> deadline(timer);
  int aborts = 0;
  auto at = std::chrono::steady_clock::now();
  // The first write's deadline fires just as the write finishes and the next starts.
  deadline.Arm(at, [&] { ++aborts; });
  timer.Fire();
  deadline.Done();
  deadline.Arm(at, [&] { ++aborts; });
  timer.RunQueued();
  EXPECT_EQ(aborts, 0) << "a stale expiry aborted a later write";
  // A finished write is not aborted either.
  timer.Fire();
  deadline.Done();
  timer.RunQueued();
  EXPECT_EQ(aborts, 0);
  // The running write's own expiry does abort it.
  deadline.Arm(at, [&] { ++aborts; });
  timer.Fire();
  timer.RunQueued();
  EXPECT_EQ(aborts, 1);
}

}  // namespace
}  // namespace server::http
