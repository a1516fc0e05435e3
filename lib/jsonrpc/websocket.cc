// The websocket transport. Each connection runs its socket on an I/O thread of
// its own; callers block on the result of each operation, so the codec sees a
// plain blocking connection that one reader and one writer may use at once.
#include <openssl/ssl.h>

// Only the parts in use: this file's compile time is dominated by these.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/format.h"
#include "lib/jsonrpc/json.h"
#include "lib/jsonrpc/transport.h"
#include "lib/jsonrpc/websocket_conn.h"

namespace lib::jsonrpc::ws_detail {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class wsConnBase : public deadlineCloser {
 public:
  virtual lib::Error Handshake(const lib::Context& ctx, const wsEndpoint& ep,
                               const std::string& origin) = 0;
  virtual lib::Result<std::string> ReadMessage() = 0;
  virtual lib::Error WriteMessage(std::string text) = 0;
};

// Lets a cancellation callback reach the connection only while a handshake runs.
struct CancelTarget {
  std::mutex mu;
  std::function<void()> fn;
};

template <bool kTLS>
class wsConn final : public wsConnBase {
  using Next = std::conditional_t<kTLS, ssl::stream<tcp::socket>, tcp::socket>;
  // No permessage-deflate is offered or accepted; without it the stream
  // leaves out the compression code, a large part of its compile.
  using Stream = websocket::stream<Next, false>;

 public:
  explicit wsConn(WebsocketDialer dialer)
      : dialer_(dialer),
        work_(net::make_work_guard(ioc_)),
        ssl_ctx_(ssl::context::tls_client),
        resolver_(ioc_),
        timer_(ioc_) {
    if constexpr (kTLS) {
      ssl_ctx_.set_default_verify_paths();
      ssl_ctx_.set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc_, ssl_ctx_);
    } else {
      ws_.emplace(ioc_);
    }
    rbuf_.reserve(dialer_.ReadBufferSize);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~wsConn() override {
    IgnoreError(Close(), "a destructor has no one to report to");
    work_.reset();
    thread_.join();
  }

  lib::Error Handshake(const lib::Context& ctx, const wsEndpoint& ep,
                       const std::string& origin) override {
    if (auto err = ctx.Err()) return MakeError<wsHandshakeError>(err, "");
    ep_ = ep;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    hs_done_ = [done] { done->set_value(); };

    auto target = std::make_shared<CancelTarget>();
    target->fn = [this] { net::post(ioc_, [this] { Abort(); }); };
    auto reg = ctx.OnCancel([target] {
      std::lock_guard<std::mutex> lock(target->mu);
      if (target->fn) target->fn();
    });
    auto deadline = ctx.Deadline();
    net::post(ioc_, [this, origin, deadline] {
      if (deadline) {
        timer_.expires_at(*deadline);
        timer_.async_wait([this](beast::error_code ec) {
          if (!ec) Abort();
        });
      }
      (*ws_).set_option(websocket::stream_base::decorator(
          [origin, auth = ep_.authorization](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
            if (!auth.empty()) req.set(http::field::authorization, auth);
          }));
      resolver_.async_resolve(ep_.host, ep_.port,
                              [this](beast::error_code ec, tcp::resolver::results_type r) {
                                OnResolve(ec, r);
                              });
    });
    fut.wait();
    {
      std::lock_guard<std::mutex> lock(target->mu);
      target->fn = nullptr;
    }
    if (!hs_err_) return {};
    lib::Error err = hs_err_;
    if (auto cerr = ctx.Err()) err = cerr;
    return MakeError<wsHandshakeError>(err, hs_status_);
  }

  lib::Result<std::string> ReadMessage() override {
    if (closed_) return Fail(ClosedError());
    auto p = std::make_shared<std::promise<std::pair<beast::error_code, std::string>>>();
    auto fut = p->get_future();
    net::post(ioc_, [this, p] {
      if (closed_) {
        p->set_value({net::error::operation_aborted, {}});
        return;
      }
      (*ws_).async_read(rbuf_, [this, p](beast::error_code ec, size_t) {
        std::string msg = beast::buffers_to_string(rbuf_.data());
        rbuf_.consume(rbuf_.size());
        p->set_value({ec, std::move(msg)});
      });
    });
    auto [ec, msg] = fut.get();
    if (ec) {
      if (closed_) return Fail(ClosedError());
      return Fail(Errorf("websocket read: %s", ec.message()));
    }
    return std::move(msg);
  }

  lib::Error WriteMessage(std::string text) override {
    if (closed_) return ClosedError();
    WriteDeadline deadline;
    {
      std::lock_guard<std::mutex> lock(mu_);
      deadline = deadline_;
    }
    auto data = std::make_shared<std::string>(std::move(text));
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto fut = p->get_future();
    net::post(ioc_, [this, p, data] {
      if (closed_) {
        p->set_value(net::error::operation_aborted);
        return;
      }
      (*ws_).async_write(net::buffer(*data),
                         [p, data](beast::error_code ec, size_t) { p->set_value(ec); });
    });
    if (deadline && fut.wait_until(*deadline) == std::future_status::timeout) {
      // A write cut off part way leaves the stream unusable: close it.
      IgnoreError(Close(), "the time-out is the error to return");
      fut.wait();
      return NewError("websocket write: i/o timeout");
    }
    beast::error_code ec = fut.get();
    if (ec) {
      if (closed_) return ClosedError();
      return Errorf("websocket write: %s", ec.message());
    }
    return {};
  }

  lib::Error Close() override {
    if (closed_.exchange(true)) return {};
    net::post(ioc_, [this] { Abort(); });
    return {};
  }

  lib::Error SetWriteDeadline(WriteDeadline deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    return {};
  }

 private:
  static lib::Error ClosedError() {
    return NewError("websocket: use of closed network connection");
  }

  // On the I/O thread: ends every pending operation.
  void Abort() {
    beast::error_code ec;
    resolver_.cancel();
    timer_.cancel();
    beast::get_lowest_layer(*ws_).close(ec);
  }

  // On the I/O thread: the handshake has ended.
  void Finish(lib::Error err) {
    timer_.cancel();
    hs_err_ = std::move(err);
    if (hs_res_.result_int() != 0)
      hs_status_ = std::to_string(hs_res_.result_int()) + " " + std::string(hs_res_.reason());
    auto done = std::move(hs_done_);
    hs_done_ = nullptr;
    if (done) done();
  }

  void OnResolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return Finish(DialError(ec));
    net::async_connect(beast::get_lowest_layer(*ws_), results,
                       [this](beast::error_code ec, const tcp::endpoint&) { OnConnect(ec); });
  }

  void OnConnect(beast::error_code ec) {
    if (ec) return Finish(DialError(ec));
    if constexpr (kTLS) {
      auto& tls = (*ws_).next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str()))
        return Finish(NewError("tls: cannot set the server name"));
      tls.set_verify_callback(ssl::host_name_verification(ep_.host));
      tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return Finish(Errorf("tls: %s", ec.message()));
        StartUpgrade();
      });
    } else {
      StartUpgrade();
    }
  }

  void StartUpgrade() {
    (*ws_).read_message_max(kWebsocketMessageSizeLimit);
    (*ws_).write_buffer_bytes(std::max<size_t>(dialer_.WriteBufferSize, 8));
    (*ws_).text(true);
    (*ws_).async_handshake(hs_res_, ep_.host_header, ep_.target, [this](beast::error_code ec) {
      if (ec) return Finish(Errorf("websocket: %s", ec.message()));
      Finish({});
    });
  }

  lib::Error DialError(beast::error_code ec) const {
    return Errorf("dial tcp %s:%s: %s", ep_.host, ep_.port, ec.message());
  }

  const WebsocketDialer dialer_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  ssl::context ssl_ctx_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::optional<Stream> ws_;
  beast::flat_buffer rbuf_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  WriteDeadline deadline_;

  // Handshake state, touched on the I/O thread until hs_done_ runs.
  wsEndpoint ep_;
  websocket::response_type hs_res_;
  std::function<void()> hs_done_;
  lib::Error hs_err_;
  std::string hs_status_;
};

}  // namespace

reconnectFunc NewConnect(wsEndpoint ep, std::string origin, WebsocketDialer dialer) {
  return reconnectFunc([ep = std::move(ep), origin = std::move(origin),
                        dialer](const lib::Context& ctx) -> lib::Result<ServerCodecPtr> {
    std::shared_ptr<wsConnBase> conn;
    if (ep.tls)
      conn = std::make_shared<wsConn<true>>(dialer);
    else
      conn = std::make_shared<wsConn<false>>(dialer);
    if (auto err = conn->Handshake(ctx, ep, origin)) return Fail(err);
    wsConnBase* c = conn.get();  // owned by the codec with these operations
    EncodeFunc encode = [c](std::string_view json) {
      std::string msg;
      msg.reserve(json.size() + 1);
      msg.append(json);
      msg += '\n';
      return c->WriteMessage(std::move(msg));
    };
    DecodeFunc decode = [c]() -> lib::Result<std::string> {
      auto msg = c->ReadMessage();
      if (!msg) return Fail(msg.error());
      // One JSON value per message; an empty message is a cut-off value.
      auto v = FirstJSONValue(*msg);
      if (!v) return Fail(Is(v.error(), ErrEOF()) ? ErrUnexpectedEOF() : v.error());
      return std::string(*v);
    };
    return NewFuncCodec(std::move(conn), std::move(encode), std::move(decode));
  });
}

}  // namespace lib::jsonrpc::ws_detail
