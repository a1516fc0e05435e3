/*
 * Gives blocking callers a websocket connection on top of asynchronous Beast operations. A read,
 * write or close posts its work to one shared I/O thread and waits on a future that the completion
 * handler fills. The server accepts on that same thread and starts a separate thread for each
 * upgraded connection's callback, so the callback may block. Handlers hold shared pointers to the
 * connection or the server state, which keeps both alive until their last operation ends. A
 * blocking call made on the I/O thread would wait for itself forever.
 */
#include "testing/ws_loopback.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/format.h"

namespace testing_support {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using lib::halvex4::websocket::UpgradedConn;
using lib::halvex4::websocket::WsMessage;

// Every loopback socket of the process runs on this one I/O thread; callers
// block on futures, never on the I/O thread itself. It lives until the end.
net::io_context& Io() {
  // Initialised once, even when several threads call first. The context is never deleted, so the
  // detached thread keeps a valid pointer.
  static net::io_context* io = [] {
    auto* ctx = new net::io_context();
    // Without the work guard, run() would return as soon as no operation is pending, and later
    // posts would never execute.
    static auto guard = net::make_work_guard(*ctx);
    std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *io;
}

// The socket must already be open. Failures are dropped, so a refused size leaves the socket
// usable with the system's buffer.
void SetBuffers(tcp::socket& s, const WsPeerOptions& o) {
  beast::error_code ec;
  if (o.sendBuffer > 0) s.set_option(net::socket_base::send_buffer_size(o.sendBuffer), ec);
  if (o.receiveBuffer > 0) s.set_option(net::socket_base::receive_buffer_size(o.receiveBuffer), ec);
}

class BeastConn final : public UpgradedConn, public std::enable_shared_from_this<BeastConn> {
 public:
  BeastConn(tcp::socket s, const WsPeerOptions& o) : ws_(std::move(s)), timer_(Io()) {
    beast::error_code ec;
    auto ep = ws_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().is_v6() ? lib::Sprintf("[%s]:%d", ep.address().to_string(), ep.port())
                                            : lib::Sprintf("%s:%d", ep.address().to_string(), ep.port());
    ws_.read_message_max(o.maxMessage);
  }

  // For the handshake only, before the connection is shared; afterwards the stream is touched on
  // the I/O thread.
  websocket::stream<tcp::socket, false>& Ws() { return ws_; }

  // Allows one reader at a time: rbuf_ is shared by all reads, and Beast permits a single
  // outstanding read per stream.
  lib::Result<WsMessage> ReadMessage() override {
    if (closed_) return lib::Fail(ClosedError());
    auto p = std::make_shared<std::promise<std::pair<beast::error_code, WsMessage>>>();
    auto fut = p->get_future();
    net::post(Io(), [self = shared_from_this(), p] {
      self->ws_.async_read(self->rbuf_, [self, p](beast::error_code ec, size_t) {
        WsMessage m;
        // A close by the peer is a message, not a failure: the error is cleared so the caller
        // receives kClose with the peer's code.
        if (ec == websocket::error::closed) {
          m.kind = WsMessage::Kind::kClose;
          m.closeCode = self->ws_.reason().code;
          ec = {};
        } else if (!ec) {
          m.kind = self->ws_.got_text() ? WsMessage::Kind::kText : WsMessage::Kind::kBinary;
          m.data = beast::buffers_to_string(self->rbuf_.data());
        }
        // async_read appends to the buffer, so leftovers would show up at the front of the next
        // message.
        self->rbuf_.consume(self->rbuf_.size());
        p->set_value({ec, std::move(m)});
      });
    });
    auto [ec, m] = fut.get();
    if (ec) {
      // Close() sets the flag before it aborts the socket, so a read cut off locally reports the
      // closed error and not the raw socket error.
      if (closed_) return lib::Fail(ClosedError());
      return lib::Fail(lib::Errorf("websocket read: %s", ec.message()));
    }
    return std::move(m);
  }

  lib::Error WriteBinary(std::string data, Deadline deadline) override {
    // Shared ownership keeps the bytes in place for the whole asynchronous write, since
    // net::buffer only points at them.
    auto d = std::make_shared<std::string>(std::move(data));
    return Write(deadline, [d](BeastConn& c, std::function<void(beast::error_code)> done) {
      c.StartWrite(d, false, std::move(done));
    });
  }

  // A text message, which the hub's side must ignore.
  lib::Error WriteText(std::string data) {
    auto d = std::make_shared<std::string>(std::move(data));
    return Write(Deadline::max(), [d](BeastConn& c, std::function<void(beast::error_code)> done) {
      c.StartWrite(d, true, std::move(done));
    });
  }

  lib::Error WriteClose(int code, std::string reason, Deadline deadline) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    return Write(deadline, [cr](BeastConn& c, std::function<void(beast::error_code)> done) {
      c.ws_.async_close(cr, [done](beast::error_code ec) { done(ec); });
    });
  }

  // Can be called from any thread and more than once; only the first call posts the abort. It
  // doesn't wait for the socket to close.
  void Close() override {
    if (closed_.exchange(true)) return;
    net::post(Io(), [self = shared_from_this()] { self->Abort(); });
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  static lib::Error ClosedError() { return lib::NewError("websocket: use of closed network connection"); }

  // One write path for both kinds: each async_write call site is a large
  // template instantiation of its own.
  void StartWrite(std::shared_ptr<std::string> d, bool text, std::function<void(beast::error_code)> done) {
    // The text flag stays set on the stream, so it is chosen again for each message.
    ws_.text(text);
    ws_.async_write(net::buffer(*d), [d, done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }

  // Runs on the I/O thread. Closing the socket makes pending operations complete with an error,
  // which releases the callers waiting on their futures.
  void Abort() {
    beast::error_code ec;
    timer_.cancel();
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  // Binary, text and close writes all pass through here. The mutex is held until completion
  // because the stream and the timer serve one write at a time.
  lib::Error Write(Deadline deadline, std::function<void(BeastConn&, std::function<void(beast::error_code)>)> start) {
    std::lock_guard<std::mutex> lock(writeMu_);
    // Checked under the lock, so a writer that queued behind a timed-out one fails here instead of
    // using the dead stream.
    if (closed_) return ClosedError();
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto fut = p->get_future();
    net::post(Io(), [self = shared_from_this(), p, deadline, start = std::move(start)] {
      if (deadline != Deadline::max()) {
        self->timer_.expires_at(deadline);
        self->timer_.async_wait([self](beast::error_code ec) {
          // Cancelling the timer ends the wait with an error, so only an expired deadline reaches
          // Abort.
          if (!ec) self->Abort();  // a write cut off part way leaves the stream unusable
        });
      }
      start(*self, [self, p](beast::error_code ec) {
        self->timer_.cancel();
        p->set_value(ec);
      });
    });
    auto ec = fut.get();
    if (ec) {
      // An abort by the timer surfaces as a failed write after the deadline, which is reported as
      // a timeout. With Deadline::max() this test is false.
      if (std::chrono::steady_clock::now() >= deadline) {
        closed_ = true;
        return lib::NewError("websocket write: i/o timeout");
      }
      if (closed_) return ClosedError();
      return lib::Errorf("websocket write: %s", ec.message());
    }
    return {};
  }

  // A plain socket (the stream's own timeouts are unused: the timer above cuts
  // writes off) and no permessage-deflate, as the server: both compile far less.
  websocket::stream<tcp::socket, false> ws_;
  net::steady_timer timer_;
  beast::flat_buffer rbuf_;
  std::string remote_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Shared, because accept handlers may outlive the WsServer. mu guards stopped, conns and threads,
// which the I/O thread and the destructor both use.
struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(std::function<void(UpgradedConnPtr)> fn, WsPeerOptions o) : onConn(std::move(fn)), options(o), acceptor(Io()) {}

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec) return;  // closed
      SetBuffers(s, self->options);
      auto c = std::make_shared<BeastConn>(std::move(s), self->options);
      c->Ws().async_accept([self, c](beast::error_code ec) {
        if (ec) return;
        std::lock_guard<std::mutex> lock(self->mu);
        // A handshake can finish after the destructor has taken the threads; starting another then
        // would leave one that nobody joins.
        if (self->stopped) {
          c->Close();
          return;
        }
        self->conns.push_back(c);
        self->threads.emplace_back([self, c] { self->onConn(c); });
      });
      // Listens for the next peer without waiting for this one's handshake.
      self->Accept();
    });
  }

  std::function<void(UpgradedConnPtr)> onConn;
  WsPeerOptions options;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::mutex mu;
  bool stopped = false;
  std::vector<std::shared_ptr<BeastConn>> conns;
  std::vector<std::thread> threads;
};

WsServer::WsServer(std::function<void(UpgradedConnPtr)> onConn, WsPeerOptions options)
    : impl_(std::make_shared<Impl>(std::move(onConn), options)) {
  // Port 0 lets the system pick a free port, so parallel tests don't collide; the real number is
  // read back after bind.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  std::promise<void> started;
  net::post(Io(), [impl = impl_, &started] {
    impl->Accept();
    started.set_value();
  });
  started.get_future().wait();
}

// The acceptor closes first, then the connections, so that callbacks blocked in a read wake up. A
// callback must return once its connection fails, and must not destroy the server itself, or the
// join never ends.
WsServer::~WsServer() {
  std::promise<void> done;
  net::post(Io(), [impl = impl_, &done] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    done.set_value();
  });
  done.get_future().wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
    for (auto& c : impl_->conns) c->Close();
    threads.swap(impl_->threads);
  }
  // Joined without the lock: a handshake handler waiting for mu would block the I/O thread, which
  // the callbacks need to finish.
  for (auto& t : threads) t.join();
}

uint16_t WsServer::Port() const { return impl_->port; }

lib::Result<UpgradedConnPtr> DialWs(uint16_t port, WsPeerOptions options, std::string target) {
  tcp::socket s(Io());
  beast::error_code ec;
  s.open(tcp::v4(), ec);
  // Set before connecting, because TCP settles its window scale during the connection handshake.
  if (!ec) SetBuffers(s, options);
  if (!ec) s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return lib::Fail(lib::Errorf("dial: %s", ec.message()));
  auto c = std::make_shared<BeastConn>(std::move(s), options);
  // Nothing else uses the stream yet, so the handshake may run here.
  c->Ws().handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return lib::Fail(lib::Errorf("websocket handshake: %s", ec.message()));
  return UpgradedConnPtr(c);
}

lib::Error WriteTextMessage(const UpgradedConnPtr& c, std::string text) {
  // A null pointer or a connection of another type fails the cast and gives the error below.
  auto* b = dynamic_cast<BeastConn*>(c.get());
  if (!b) return lib::NewError("not a loopback connection");
  return b->WriteText(std::move(text));
}

}  // namespace testing_support
