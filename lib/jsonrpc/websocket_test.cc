/*
 * Runs the websocket client transport against a real server on the loopback interface. A test
 * starts a WSPeer, whose thread handles one connection, builds a connect function from the peer's
 * URL and calls it with a context to get a codec or an error. The test body then plays the client
 * while the script plays the server, so the reads and writes of the two have to pair up or one
 * side waits. Both threads share the recorded request and the stop flag under one mutex, and
 * destroying the peer joins its thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "lib/jsonrpc/transport.h"

namespace lib::jsonrpc {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback websocket server for one connection, run synchronously on its
// own thread: it records the upgrade request, then accepts and runs the
// script, or answers 401, or stays silent until it is destroyed.
class WSPeer {
 public:
  enum Mode { kAccept, kReject, kSilent };
  using Script = std::function<void(websocket::stream<tcp::socket, false>&)>;

  // Port 0 lets the system pick a free port, and the acceptor already listens when the constructor
  // returns, so URL() is usable before the thread reaches accept. The thread starts in the body
  // because Run uses members declared after thread_.
  WSPeer(Mode mode, Script script = {}) : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, mode, script] { Run(mode, script); });
  }
  ~WSPeer() {
    {
      // Changing the flag under the mutex keeps a silent Run from missing the wakeup between
      // testing stop_ and going to sleep.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // A peer still waiting in accept (the client gave up before connecting)
    // is woken by one connection of our own.
    net::io_context io;
    // If the peer has already accepted its client, this extra connection is not needed and its
    // outcome is ignored.
    tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    // Run uses the members, so it has to end before they are destroyed; this blocks until the
    // script returns.
    thread_.join();
  }

  std::string URL(std::string_view userinfo = "") const {
    std::string u = "ws://";
    if (!userinfo.empty()) u += std::string(userinfo) + "@";
    return u + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rpc?x=1";
  }
  std::string HostHeader() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // The upgrade request; waits until it has been read.
  http::request<http::string_body> Request() {
    // Blocks for good if no upgrade request arrives, so call it only after a client has sent one.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return have_request_; });
    return request_;
  }

 private:
  void Run(Mode mode, const Script& script) {
    tcp::socket sock(ioc_);
    beast::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec) return;
    // The socket stays open during this wait, so the client sees an established connection that
    // gives no answer, not a refusal.
    if (mode == kSilent) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_; });
      return;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> request;
    // The request is read by hand so that its headers can be recorded; the websocket accept below
    // then takes the parsed request instead of reading one itself.
    http::read(sock, buf, request, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      request_ = request;
      have_request_ = true;
    }
    cv_.notify_all();
    if (mode == kReject) {
      http::response<http::string_body> res{http::status::unauthorized, request.version()};
      res.body() = "no";
      // Sets Content-Length from the body, so the client can tell where the response ends.
      res.prepare_payload();
      http::write(sock, res, ec);
      return;
    }
    websocket::stream<tcp::socket, false> ws(std::move(sock));
    ws.accept(request, ec);
    if (ec) return;
    // Scripts use the throwing calls, and an exception leaving the thread function would terminate
    // the test program.
    try {
      script(ws);
    } catch (const std::exception&) {
      // The client went away first.
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool have_request_ = false;
  http::request<http::string_body> request_;
};

// The id is raw JSON text: "1" goes out as the number 1, not as a string.
jsonrpcMessage Call(std::string id, std::string method) {
  jsonrpcMessage m;
  m.Version = "2.0";
  m.ID = std::move(id);
  m.Method = std::move(method);
  return m;
}

TEST(WebsocketTest, CredentialsMoveIntoTheHeader) {
  // Declared before the peer, so it is destroyed after the peer's thread, which refers to it, has
  // been joined.
  std::promise<std::string> got;
  WSPeer peer(WSPeer::kAccept, [&](websocket::stream<tcp::socket, false>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    got.set_value(beast::buffers_to_string(buf.data()));
    ws.text(true);
    ws.write(net::buffer(std::string(R"({"jsonrpc":"2.0","id":1,"result":true})")));
    buf.clear();
    ws.read(buf);  // until the client closes
  });
  auto connect = NewWebsocketConnect(peer.URL("alice:s3cret"), "http://console.local");
  ASSERT_TRUE(connect) << connect.error().Text();
  auto codec = (*connect)(lib::Context());
  ASSERT_TRUE(codec) << codec.error().Text();

  // The user information of the URL must show up only as the Authorization header, with the host
  // and target free of it.
  auto req = peer.Request();
  EXPECT_EQ(req[http::field::authorization], "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(req[http::field::origin], "http://console.local");
  EXPECT_EQ(req[http::field::host], peer.HostHeader());
  EXPECT_EQ(req.target(), "/rpc?x=1");

  ASSERT_FALSE((*codec)->writeJSON(lib::Context(), Call("1", "user_get")));
  // The sent text ends in a newline and has no params member, since Call sets none.
  EXPECT_EQ(got.get_future().get(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"user_get\"}\n");
  auto r = (*codec)->readBatch();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->msgs.at(0).Result, "true");
  EXPECT_EQ((*codec)->remoteAddr(), "");
  // close() from another thread ends a read that waits for the next message.
  std::thread closer([&] {
    // Gives the main thread time to enter readBatch first; the order is likely, not guaranteed.
    std::this_thread::sleep_for(20ms);
    (*codec)->close();
  });
  EXPECT_FALSE((*codec)->readBatch());
  closer.join();
  EXPECT_TRUE((*codec)->closed().Done());
  // writeJSON returns an error value, so true here means that writing after close fails.
  EXPECT_TRUE((*codec)->writeJSON(lib::Context(), Call("2", "user_get")));
}

TEST(WebsocketTest, RejectedHandshakeKeepsCredentialsOut) {
  WSPeer peer(WSPeer::kReject);
  auto connect = NewWebsocketConnect(peer.URL("alice:s3cret"), "");
  ASSERT_TRUE(connect);
  auto codec = (*connect)(lib::Context());
  ASSERT_FALSE(codec);
  auto hs = lib::As<wsHandshakeError>(codec.error());
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->status(), "401 Unauthorized");
  std::string text = codec.error().Text();
  EXPECT_NE(text.find(" (HTTP status 401 Unauthorized)"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  // Looking up a missing field gives an empty string, so this passes whether Origin is absent or
  // empty.
  EXPECT_EQ(peer.Request()[http::field::origin], "");
}

TEST(WebsocketTest, MessageCap) {
  WSPeer peer(WSPeer::kAccept, [](websocket::stream<tcp::socket, false>& ws) {
    // The two quotes count towards the size: limit - 2 letters make exactly the limit, limit - 1
    // letters make limit + 1.
    ws.text(true);
    // Exactly at the cap, then one byte over it.
    ws.write(net::buffer("\"" + std::string(kWebsocketMessageSizeLimit - 2, 'x') + "\""));
    ws.write(net::buffer("\"" + std::string(kWebsocketMessageSizeLimit - 1, 'x') + "\""));
    beast::flat_buffer buf;
    ws.read(buf);
  });
  auto connect = NewWebsocketConnect(peer.URL(), "");
  ASSERT_TRUE(connect);
  auto codec = (*connect)(lib::Context());
  ASSERT_TRUE(codec) << codec.error().Text();
  auto r = (*codec)->readBatch();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->msgs.size(), 1u);
  // The oversized message surfaces as a failed read, after the one at the cap was delivered.
  EXPECT_FALSE((*codec)->readBatch());
  (*codec)->close();
}

TEST(WebsocketTest, HandshakeBoundedByContext) {
  WSPeer peer(WSPeer::kSilent);
  auto connect = NewWebsocketConnect(peer.URL(), "");
  ASSERT_TRUE(connect);
  auto [ctx, cancel] = lib::Context().WithTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto codec = (*connect)(ctx);
  ASSERT_FALSE(codec);
  EXPECT_TRUE(Is(codec.error(), lib::DeadlineExceeded())) << codec.error().Text();
  // Far looser than the 100ms timeout, to tolerate a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WebsocketTest, BadEndpointsFailAtOnce) {
  // An unclosed IPv6 bracket fails to parse, while the next URL is well formed but has the wrong
  // scheme. Both fail before a connect function exists, so no peer is needed.
  EXPECT_FALSE(NewWebsocketConnect("ws://[::1", ""));
  auto plain = NewWebsocketConnect("http://127.0.0.1/", "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "malformed ws or wss URL");
}

}  // namespace
}  // namespace lib::jsonrpc
