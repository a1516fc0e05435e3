// The listener over Asio and Beast. Each connection lives on a strand of the
// I/O threads: it reads one request (headers, then the body into memory or a
// temporary file), hands it to a worker that runs the chain, and writes the
// answer that the worker built whole. The websocket route takes the socket
// over and hands it to the hub behind a blocking face.
#include "internal/server/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/pkg/env/env.h"
#include "internal/server/http/chain.h"
#include "internal/server/http/write_deadline.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/metadata/metadata.h"
#include "lib/records/answer_buffers.h"
#include "lib/utils/executor.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace server::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using lib::halvex4::websocket::UpgradedConn;
using lib::halvex4::websocket::WsMessage;

constexpr char kWsRoute[] = "/ws/events";
// The liveness check touches no peer: it is answered beside the handler
// slots, never queued behind requests that wait on one.
constexpr char kCheckRoute[] = "/api/v1/check";
constexpr size_t kBodyChunk = 64 << 10;

// What is wrong with the chunk framing at the front of v (after a chunk's
// data when afterData), looked at before the parser waits on it; null when
// nothing is, or not yet.
const char* ChunkFramingFault(std::string_view v, bool afterData, size_t max);

class Session;
class WsConn;

// A thread blocked in Await: woken by its own operation's result, and linked
// into the Core while it waits so that the end of the I/O threads wakes it too.
struct AwaitWaiter {
  std::condition_variable cv;
  AwaitWaiter* prev = nullptr;
  AwaitWaiter* next = nullptr;
};

// What every connection of one server shares; it outlives the server while a
// handed-over websocket still holds it.
struct Core {
  std::mutex mu;
  std::condition_variable cv;
  // Threads waiting on an operation of the I/O threads (Await), under mu.
  AwaitWaiter* awaiting = nullptr;
  bool dead = false;  // the I/O threads have stopped; under mu
  // Read per request without the lock; set under mu so that waiters on cv
  // see them together with the counts.
  std::atomic<size_t> inProgress{0};  // requests being read, run or answered
  std::atomic<bool> stopping{false};
  size_t connections = 0;  // those holding a slot
  size_t refusing = 0;     // those being answered 503 for want of a slot
  std::unordered_map<std::string, size_t> perPeer;  // slots by peer address
  size_t websockets = 0;
  bool destroying = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::weak_ptr<WsConn>> wsConns;

  // Last, so that connections dropped with its queued work still find the rest.
  net::io_context ioc;
};
using CorePtr = std::shared_ptr<Core>;

// Runs the chain of REST requests on the I/O threads themselves, at most
// `limit` at once, so the other I/O threads keep serving sockets while
// handlers block. A request started from an I/O thread runs next on that
// same thread, and its answer goes out from there: no hand-off to another
// thread and no wake-up per request, which cost more than the chain itself.
class HandlerGate {
 public:
  HandlerGate(net::io_context& ioc, size_t limit, size_t capacity, lib::log::LoggerPtr l)
      : ioc_(ioc), limit_(std::max<size_t>(limit, 1)), capacity_(capacity), l_(std::move(l)) {}

  // False when as many requests wait as the capacity allows, or after Close.
  bool Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      if (running_ >= limit_) {
        if (waiting_.size() >= capacity_) return false;
        waiting_.push_back(std::move(task));
        return true;
      }
      ++running_;
    }
    Start(std::move(task));
    return true;
  }

  // Drops what waits and returns once nothing runs; the I/O threads must
  // still be running.
  void Close() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    dropped.swap(waiting_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void Start(std::function<void()> task) {
    net::defer(ioc_, [this, task = std::move(task)]() mutable { Run(std::move(task)); });
  }

  void Run(std::function<void()> task) {
    // Close waits for this task either way; the flag alone needs no lock.
    if (!closed_.load(std::memory_order_acquire)) {
      try {
        task();
      } catch (...) {
        try {
          l_->Warnf("panic: %s", lib::utils::CurrentExceptionText());
        } catch (...) {
        }
      }
    }
    task = nullptr;
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_ && !waiting_.empty()) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
      } else if (--running_ == 0) {
        idle_.notify_all();
      }
    }
    // The next one goes behind what this one queued (its answer) on this thread.
    if (next) Start(std::move(next));
  }

  net::io_context& ioc_;
  const size_t limit_;
  const size_t capacity_;
  lib::log::LoggerPtr l_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  std::atomic<bool> closed_{false};  // set under mu_
  std::deque<std::function<void()>> waiting_;
};

// The result of an operation posted to the I/O threads, for a thread that waits.
template <class T>
struct Pending : AwaitWaiter {
  std::optional<T> value;  // under Core::mu
};
template <class T>
using PendingPtr = std::shared_ptr<Pending<T>>;

// On the I/O thread: hands the result over.
template <class T>
void Deliver(const CorePtr& core, const PendingPtr<T>& p, T value) {
  {
    std::lock_guard<std::mutex> lock(core->mu);
    p->value = std::move(value);
  }
  // Only the thread that waits for this result; p keeps its cv alive.
  p->cv.notify_one();
}

// Waits for the result; nothing once the I/O threads stopped without giving it.
template <class T>
std::optional<T> Await(const CorePtr& core, const PendingPtr<T>& p) {
  std::unique_lock<std::mutex> lock(core->mu);
  if (!p->value && !core->dead) {
    AwaitWaiter* w = p.get();
    w->next = core->awaiting;
    if (w->next) w->next->prev = w;
    core->awaiting = w;
    w->cv.wait(lock, [&] { return p->value.has_value() || core->dead; });
    if (w->prev)
      w->prev->next = w->next;
    else
      core->awaiting = w->next;
    if (w->next) w->next->prev = w->prev;
    w->prev = w->next = nullptr;
  }
  return std::move(p->value);
}

// The address a peer is counted and judged by; a v4-mapped one in its v4 form.
std::string PeerAddress(const net::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    // Keep the mapped form: the trust check knows it and it names the socket truly.
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return JoinHostPort(addr.to_string(), ep.port());
}

// The body of one request: memory up to a bound, then an unlinked file.
class SpoolBody final : public BodyReader {
 public:
  SpoolBody(std::string mem, int fd, uint64_t size) : mem_(std::move(mem)), fd_(fd), size_(size) {}
  ~SpoolBody() override { Close(); }
  // The whole body is spooled before the handler runs: its size is known
  // even without a Content-Length.
  size_t SizeHint() const override { return closed_ || off_ >= size_ ? 0 : static_cast<size_t>(size_ - off_); }
  lib::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_ || off_ >= size_) return size_t{0};
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - off_));
    if (fd_ < 0) {
      std::memcpy(buf, mem_.data() + off_, k);
    } else {
      ssize_t got = ::pread(fd_, buf, k, static_cast<off_t>(off_));
      if (got < 0) return lib::Fail(lib::NewError(std::string("read body: ") + std::strerror(errno)));
      k = static_cast<size_t>(got);
    }
    off_ += k;
    return k;
  }
  void Close() override {
    closed_ = true;
    mem_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string mem_;
  int fd_;
  uint64_t size_;
  uint64_t off_ = 0;
  bool closed_ = false;
};

class Spool {
 public:
  Spool(size_t memLimit, std::string dir) : memLimit_(memLimit), dir_(std::move(dir)) {}
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }
  lib::Error Append(const char* p, size_t n) {
    size_ += n;
    if (fd_ < 0 && mem_.size() + n <= memLimit_) {
      mem_.append(p, n);
      return {};
    }
    if (fd_ < 0) {
      if (auto err = Open()) return err;
      if (auto err = WriteAll(mem_.data(), mem_.size())) return err;
      mem_.clear();
      mem_.shrink_to_fit();
    }
    return WriteAll(p, n);
  }
  BodyReaderPtr Reader() {
    auto r = std::make_unique<SpoolBody>(std::move(mem_), fd_, size_);
    fd_ = -1;
    return r;
  }

 private:
  lib::Error Open() {
    std::string dir = dir_.empty() ? std::filesystem::temp_directory_path().string() : dir_;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string path = dir + "/ur-body-XXXXXX";
      fd_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(path.c_str());
    }
    if (fd_ < 0) return lib::NewError(std::string("spool body: ") + std::strerror(errno));
    return {};
  }
  lib::Error WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return lib::NewError(std::string("spool body: ") + std::strerror(errno));
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
    return {};
  }

  size_t memLimit_;
  std::string dir_;
  std::string mem_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

class BufferedWriter final : public ResponseWriter {
 public:
  // The writer lives until its answer is sent: a large body then serves a
  // later answer instead of being unmapped.
  ~BufferedWriter() override { lib::records::AnswerBuffers().GiveBack(std::move(body_)); }
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    if (!static_.empty()) {
      body_.assign(static_);
      static_ = {};
    }
    body_.append(bytes);
  }
  void WriteOwned(std::string bytes) override {
    if (body_.empty() && static_.empty()) {
      if (status_ == 0) status_ = 200;
      body_ = std::move(bytes);
      return;
    }
    Write(bytes);
    lib::records::AnswerBuffers().GiveBack(std::move(bytes));
  }
  // Bytes that outlive every answer are sent from where they are.
  void WriteStatic(std::string_view bytes) override {
    if (body_.empty() && static_.empty()) {
      if (status_ == 0) status_ = 200;
      static_ = bytes;
      return;
    }
    Write(bytes);
  }
  int Status() const override { return status_; }
  bool Written() const override { return status_ != 0 || Size() != 0; }
  size_t Size() const override { return static_.empty() ? body_.size() : static_.size(); }
  bool Reset() override {
    headers_ = Headers();
    status_ = 0;
    body_.clear();
    static_ = {};
    return true;
  }
  // The body as it goes out; valid while this writer lives.
  std::string_view Body() const { return static_.empty() ? std::string_view(body_) : static_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  std::string_view static_;
};

class Session;

// The head's texts are views into the parsed message, which the connection
// keeps unchanged until the answer is on its way.
class ServerRequest final : public Request {
 public:
  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view RawPath() const override { return rawPath; }
  std::string_view RawQuery() const override { return rawQuery; }
  std::string_view Target() const override { return target; }
  std::string_view Host() const override { return host; }
  const Headers& Header() const override { return headers; }
  std::optional<uint64_t> ContentLength() const override { return contentLength; }
  BodyReader& Body() override { return *body; }
  void SetBody(BodyReaderPtr b) override {
    if (b) body = std::move(b);
  }
  std::string RemoteAddr() const override { return remote; }
  const lib::Context& Ctx() const override { return ctx; }
  void SetCtx(lib::Context c) override { ctx = std::move(c); }

  std::string_view method, rawPath, rawQuery, target, host;
  std::string path, remote;
  Headers headers;
  std::optional<uint64_t> contentLength;
  BodyReaderPtr body;  // at its end until the body is read
  lib::Context ctx;
  std::shared_ptr<Session> session;  // for the websocket route
  bool hijacked = false;             // the websocket route took the socket
};

class ServerImpl;

// One upgraded connection, on the strand of the connection it came from.
class WsConn final : public UpgradedConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(CorePtr core, tcp::socket socket, std::string remote)
      : core_(std::move(core)), ws_(std::move(socket)), remote_(std::move(remote)), timer_(ws_.get_executor()),
        deadline_(timer_) {}

  // On the strand.
  template <class Req>
  void Accept(const Req& req, const ServerOptions& o, std::function<void(beast::error_code)> done) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.wsHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(o.wsMessageBytes);
    ws_.write_buffer_bytes(std::max<size_t>(o.wsBufferBytes, 8));
    rbuf_.reserve(o.wsBufferBytes);
    ws_.async_accept(req, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) { done(ec); });
  }

  lib::Result<WsMessage> ReadMessage() override {
    if (closed_) return lib::Fail(ClosedError());
    auto p = std::make_shared<Pending<std::pair<beast::error_code, WsMessage>>>();
    net::post(ws_.get_executor(), [self = shared_from_this(), p] {
      self->ws_.async_read(self->rbuf_, [self, p](beast::error_code ec, size_t) {
        WsMessage m;
        if (ec == websocket::error::closed) {
          m.kind = WsMessage::Kind::kClose;
          m.closeCode = self->ws_.reason().code;
          ec = {};
        } else if (!ec) {
          m.kind = self->ws_.got_text() ? WsMessage::Kind::kText : WsMessage::Kind::kBinary;
          m.data = beast::buffers_to_string(self->rbuf_.data());
        }
        self->rbuf_.consume(self->rbuf_.size());
        Deliver(self->core_, p, std::pair{ec, std::move(m)});
      });
    });
    auto got = Await(core_, p);
    if (!got) return lib::Fail(ClosedError());
    if (got->first) {
      if (closed_) return lib::Fail(ClosedError());
      return lib::Fail(lib::Errorf("websocket read: %s", got->first.message()));
    }
    return std::move(got->second);
  }

  lib::Error WriteBinary(std::string data, Deadline deadline) override {
    auto d = std::make_shared<std::string>(std::move(data));
    return Write(deadline, [d](WsConn& c, std::function<void(beast::error_code)> done) {
      c.ws_.binary(true);
      c.ws_.async_write(net::buffer(*d), [d, done](beast::error_code ec, size_t) { done(ec); });
    });
  }

  lib::Error WriteClose(int code, std::string reason, Deadline deadline) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    return Write(deadline, [cr](WsConn& c, std::function<void(beast::error_code)> done) {
      c.ws_.async_close(cr, [done](beast::error_code ec) { done(ec); });
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->Abort(); });
  }

  std::string RemoteAddr() const override { return remote_; }

  // On the strand: ends every pending operation.
  void Abort() {
    beast::error_code ec;
    timer_.cancel();
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  static lib::Error ClosedError() { return lib::NewError("websocket: use of closed network connection"); }

  lib::Error Write(Deadline deadline, std::function<void(WsConn&, std::function<void(beast::error_code)>)> start) {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (closed_) return ClosedError();
    auto p = std::make_shared<Pending<beast::error_code>>();
    net::post(ws_.get_executor(), [self = shared_from_this(), p, deadline, start = std::move(start)] {
      // A write cut off part way leaves the stream unusable: drop it.
      self->deadline_.Arm(deadline, [self] { self->Abort(); });
      start(*self, [self, p](beast::error_code ec) {
        self->deadline_.Done();
        Deliver(self->core_, p, ec);
      });
    });
    auto ec = Await(core_, p);
    if (!ec) return ClosedError();
    if (*ec) {
      if (std::chrono::steady_clock::now() >= deadline) {
        closed_ = true;
        return lib::NewError("websocket write: i/o timeout");
      }
      if (closed_) return ClosedError();
      return lib::Errorf("websocket write: %s", ec->message());
    }
    return {};
  }

  CorePtr core_;
  // On the bare socket: the handshake has the stream's own timeout and writes
  // the timer below, so the TCP stream's timeouts would go unused. And no
  // permessage-deflate is offered or accepted. Both leave out much code.
  websocket::stream<tcp::socket, false> ws_;
  std::string remote_;
  net::steady_timer timer_;
  WriteDeadline<net::steady_timer> deadline_;
  beast::flat_buffer rbuf_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  // slot: the peer address whose slot this connection holds; nothing for a
  // connection that is answered 503 at once.
  Session(ServerImpl* srv, CorePtr core, tcp::socket socket, std::string remote, std::optional<std::string> slot);
  ~Session();

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->slot_) {
        self->Refuse(bhttp::status::service_unavailable, "too many connections");
        return;
      }
      self->WaitRequest();
    });
  }
  // From any thread.
  void PostShutdown() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == kIdle) self->Close();
    });
  }
  void PostAbort() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != kWebsocket) self->Close();
    });
  }
  // From the websocket route's worker: takes the socket over and completes
  // the handshake.
  lib::Result<std::shared_ptr<WsConn>> Upgrade();
  // From a worker: sends what it built, on the strand.
  void Respond(std::shared_ptr<BufferedWriter> w);
  // From a worker: the head check let the request on.
  void PostHeadPassed() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == kHead) self->StartBody();
    });
  }

 private:
  enum State { kIdle, kReading, kHead, kBody, kBusy, kWebsocket, kClosed };

  void WaitRequest();
  void ReadHeader();
  void OnHeader();
  // The framing rules a parser leaves to its user; the refusal's status, or
  // nothing when the head is sound.
  std::optional<std::pair<bhttp::status, std::string_view>> CheckFraming() const;
  void BuildRequest();
  // The connection's context, made with its first request.
  const lib::Context& ConnCtx();
  // The request's context before its head is checked, or for the websocket.
  void OpenRequestCtx();
  void StartBody();
  void ReadBody();
  void DriveBody();
  void OnReadError(beast::error_code ec);
  void Dispatch();
  // While a worker runs the request: a hang-up cancels its context; bytes of
  // a next request are kept. The same wait, still pending once the answer is
  // out, starts the read of the next request: cancelling it per request would
  // wake another I/O thread. At most one is pending.
  void Watch();
  void OnReadable(beast::error_code ec);
  void EndRequest();
  // An answer of the server itself (limits, bad requests); the connection closes.
  void Refuse(bhttp::status status, std::string_view text);
  void Close();
  // Lets the peer read a refusal before the socket goes.
  void Linger();
  void SetInProgress(bool v);
  // The time-out of the socket operations from now on: when it passes, the
  // connection closes. Never, while a handler runs or the head is checked.
  void ExpiresAfter(std::chrono::steady_clock::duration d) { SetIoDeadline(std::chrono::steady_clock::now() + d); }
  void SetIoDeadline(std::chrono::steady_clock::time_point at);
  void ExpiresNever() { ioDeadline_ = kNever; }
  // Makes the timer fire no later than at.
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer();

  static constexpr std::chrono::steady_clock::time_point kNever = std::chrono::steady_clock::time_point::max();

  ServerImpl* srv_;
  CorePtr core_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string remote_;
  std::optional<std::string> slot_;
  State state_ = kIdle;
  bool inProgress_ = false;
  bool answered_ = false;  // a complete answer went out on this connection
  bool keepAlive_ = false;
  bool head_ = false;
  bool chunked_ = false;
  uint64_t chunkLeft_ = 0;  // bytes of the chunk being read; 0 between chunks
  bool chunkSeen_ = false;  // a chunk's data was read: its CRLF comes first
  size_t scanned_ = 0;      // bytes of the head already looked at
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::function<void(uint64_t, std::string_view, beast::error_code&)> onChunkHeader_;
  std::function<size_t(uint64_t, std::string_view, beast::error_code&)> onChunkBody_;
  std::unique_ptr<Spool> spool_;
  lib::Error spoolErr_;
  std::shared_ptr<ServerRequest> req_;
  // The parent of the connection's request contexts, a child of the
  // server's; made with the first request.
  std::optional<lib::Context> connCtx_;
  lib::CancelFunc cancelReq_;   // the request's context, hang-up and end
  lib::CancelFunc deadlineReq_;  // the context with the deadline the handler sees
  bool watching_ = false;   // a wait for readable bytes is pending
  bool waitsNext_ = false;  // idle: that wait reads the next request
  // One timer serves every time-out of the connection. A cancelled wait is
  // a wake-up of another I/O thread, so the deadlines are plain values that
  // the timer looks at when it fires, and it is re-armed from there; it fires
  // at least every tick_, the shortest time-out, so a deadline set later is
  // never earlier than the pending expiry and nothing is cancelled per request.
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point ioDeadline_ = kNever;
  std::chrono::steady_clock::time_point reqDeadline_ = kNever;  // the handler's context ends
  std::chrono::steady_clock::time_point timerAt_ = kNever;     // the pending expiry
  bool timerPending_ = false;
  uint64_t timerGen_ = 0;
  std::chrono::steady_clock::duration tick_;
  std::optional<std::chrono::steady_clock::time_point> lingerUntil_;
  std::vector<char> chunk_;
  std::array<char, 4096> drain_;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(ServerOptions o, ServerDeps d)
      : opts_(std::move(o)), deps_(std::move(d)), l_(lib::log::NewForSubModule("http/HttpServer")),
        core_(std::make_shared<Core>()), acceptor_(net::make_strand(core_->ioc)), retry_(acceptor_.get_executor()) {
    if (!opts_.clock) opts_.clock = lib::SystemClock();
    if (!opts_.isLocalPeer) opts_.isLocalPeer = [](std::string_view a) { return lib::metadata::IsLoopbackAddress(a); };
    auto [ctx, cancel] = lib::Context().WithCancel();
    baseCtx_ = ctx;
    cancel_ = cancel;
  }
  ~ServerImpl() override { Destroy(); }

  lib::Error Init() {
    l_->Infof("User Radidi Http server is running on port %d", opts_.port);
    ChainOptions co;
    co.printParams = opts_.printParams;
    co.brellin = opts_.brellin;
    co.clock = opts_.clock;
    co.latency = deps_.latencyCollector;
    co.maxBody = opts_.maxBodyBytes;
    co.corsOrigins = opts_.corsOrigins;
    co.allowedHosts = opts_.allowedHosts;
    co.answerSecrets = deps_.answerSecrets;
    // The head check refuses too: its lines count with the chain's, per peer.
    co.refusals = std::make_shared<RefusalLog>(opts_.clock, l_);
    markHead_ = MarkRequest(lib::metadata::LocalHosts::ForThisMachine(opts_.allowedHosts), co.refusals);
    // The workers that run the chain are joined before the server goes, so a
    // plain pointer is safe; a strong one could end the server on a worker.
    chain_ = BuildChain(DefaultSteps(co), [this](Request& r, ResponseWriter& w) { Route(r, w); });
    addr_ = JoinHostPort(opts_.listen, opts_.port);
    if (opts_.testMode) return {};
    if (auto err = Bind()) {
      l_->Warnf("Failed to listen: %v", err);
      return err;
    }
    return {};
  }

  std::string Name() const override { return "HttpServer"; }
  lib::log::LoggerPtr Logger() const override { return l_; }
  int Port() const override { return port_; }
  std::string Addr() const override { return addr_; }
  Handler GetHttpHandler() const override {
    return [chain = chain_](Request& r, ResponseWriter& w) { ServeGuarded(chain, r, w); };
  }

  lib::Error Run(const pkg::app::InitContext&) override {
    if (opts_.testMode) {
      l_->Info("Http server is disabled in testing mode");
      return {};
    }
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->stopping) return {};
      if (running_) return lib::NewError("http server is already running");
      running_ = true;
      workers_ = std::make_unique<HandlerGate>(core_->ioc, opts_.workers, opts_.maxConnections + 16, l_);
      wsWorkers_ = std::make_unique<lib::utils::Executor>(lib::utils::Executor::Options{
          "http-ws", std::max<size_t>(opts_.maxWebsockets, 1), opts_.maxWebsockets + 1});
    }
    l_->Infof("Http server listening on %s", addr_);
    guard_.emplace(core_->ioc.get_executor());
    net::post(acceptor_.get_executor(), [this] { Accept(); });
    // The handlers' threads are I/O threads too (see HandlerGate).
    size_t threads = std::max<size_t>(opts_.ioThreads, 1) + std::max<size_t>(opts_.workers, 1);
    for (size_t i = 0; i < threads; ++i) {
      ioThreads_.emplace_back([this] { RunIo(); });
    }
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->cv.wait(lock, [this] { return shutdownDone_; });
    return {};
  }

  lib::Error Shutdown(const lib::Context& ctx) override {
    if (opts_.testMode) {
      l_->Info("Http server is disabled in testing mode");
      return {};
    }
    l_->Info("Shutting down http server");
    bool running;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (shutdownDone_) return {};
      core_->stopping = true;
      running = running_;
    }
    if (!running) {
      beast::error_code ec;
      acceptor_.close(ec);
      std::lock_guard<std::mutex> lock(core_->mu);
      shutdownDone_ = true;
      core_->cv.notify_all();
      return {};
    }
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
    for (auto& s : Sessions()) s->PostShutdown();

    auto deadline = std::chrono::steady_clock::now() + opts_.shutdownTimeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto core = core_;
    auto reg = ctx.OnCancel([core] { core->cv.notify_all(); });
    lib::Error result;
    {
      std::unique_lock<std::mutex> lock(core_->mu);
      bool drained = core_->cv.wait_until(lock, deadline, [&] { return core_->inProgress == 0 || ctx.Done(); });
      if (!drained || core_->inProgress > 0) {
        result = lib::Errorf("http: shutdown cut %d requests in progress: %v", core_->inProgress.load(),
                             ctx.Err() ? ctx.Err() : lib::DeadlineExceeded());
      }
    }
    // Whatever is still open now (websockets aside) is cut.
    for (auto& s : Sessions()) s->PostAbort();
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      shutdownDone_ = true;
    }
    core_->cv.notify_all();
    return result;
  }

  // Registry of live connections, for shutdown.
  void Register(Session* s, const std::shared_ptr<Session>& sp) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->sessions[s] = sp;
  }

  // On a strand: hands a request head to a worker for the head check.
  bool SubmitHead(std::shared_ptr<ServerRequest> req, std::shared_ptr<Session> session) {
    return workers_->Submit([this, req = std::move(req), session = std::move(session)] {
      auto w = std::make_shared<BufferedWriter>();
      bool pass = false;
      try {
        markHead_(*req, *w, [&](Request& r, ResponseWriter& hw) { pass = deps_.headCheck(r, hw); });
      } catch (...) {
        l_->Warnf("head check of %s %s failed: %v", req->Method(), req->Path(), lib::utils::CurrentExceptionText());
        w->Reset();
        w->Header().Set("Content-Type", "text/plain; charset=utf-8");
        w->WriteHeader(500);
        w->Write("internal server error");
      }
      if (pass) {
        session->PostHeadPassed();
      } else {
        session->Respond(std::move(w));
      }
    });
  }
  bool HasHeadCheck() const { return static_cast<bool>(deps_.headCheck); }
  bool IsLocalPeer(std::string_view addr) const { return opts_.isLocalPeer(addr); }

  // On a strand: hands a complete request to a worker.
  bool Submit(std::shared_ptr<ServerRequest> req, bool websocket) {
    if (websocket) {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->websockets >= opts_.maxWebsockets) return false;
      ++core_->websockets;
    }
    auto task = [this, req, websocket] {
      auto w = std::make_shared<BufferedWriter>();
      ServeGuarded(chain_, *req, *w);
      auto session = std::move(req->session);
      if (websocket) {
        std::lock_guard<std::mutex> lock(core_->mu);
        --core_->websockets;
      }
      if (!req->hijacked && session) session->Respond(std::move(w));
    };
    if (!websocket && req->method == "GET" && req->path == kCheckRoute) {
      net::post(core_->ioc, std::move(task));
      return true;
    }
    bool ok = websocket ? wsWorkers_->Submit(std::move(task)) : workers_->Submit(std::move(task));
    if (!ok && websocket) {
      std::lock_guard<std::mutex> lock(core_->mu);
      --core_->websockets;
    }
    return ok;
  }

  const ServerOptions& opts() const { return opts_; }
  const lib::Context& baseCtx() const { return baseCtx_; }
  bool Stopping() const { return core_->stopping.load(); }
  void TrackWs(const std::shared_ptr<WsConn>& c) {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::erase_if(core_->wsConns, [](const std::weak_ptr<WsConn>& w) { return w.expired(); });
    core_->wsConns.push_back(c);
  }

 private:
  lib::Error Bind() {
    beast::error_code ec;
    tcp::endpoint ep;
    if (opts_.listen.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(opts_.port));
    } else {
      auto addr = net::ip::make_address(opts_.listen, ec);
      if (!ec) {
        ep = tcp::endpoint(addr, static_cast<unsigned short>(opts_.port));
      } else {
        tcp::resolver resolver(core_->ioc);
        auto results = resolver.resolve(opts_.listen, std::to_string(opts_.port), ec);
        if (ec || results.empty()) return lib::Errorf("listen tcp %s: %s", addr_, ec.message());
        ep = *results.begin();
      }
    }
    acceptor_.open(ep.protocol(), ec);
    if (ec && opts_.listen.empty()) {
      // No IPv6 here: every IPv4 interface then.
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(opts_.port));
      acceptor_.open(ep.protocol(), ec);
    }
    if (ec) return lib::Errorf("listen tcp %s: %s", addr_, ec.message());
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && opts_.listen.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return lib::Errorf("listen tcp %s: %s", addr_, ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    if (opts_.port == 0) addr_ = JoinHostPort(opts_.listen, port_);
    return {};
  }

  void RunIo() {
    for (;;) {
      try {
        core_->ioc.run();
        std::lock_guard<std::mutex> lock(core_->mu);
        ++ioDone_;
        core_->cv.notify_all();
        return;
      } catch (...) {
        // A fault in one connection's code must not take the listener down.
        l_->Warnf("Http failed %v", lib::utils::CurrentExceptionText());
      }
    }
  }

  void Accept() {
    acceptor_.async_accept(net::make_strand(core_->ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly.
        l_->Warnf("Http failed %v", ec.message());
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](beast::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      beast::error_code pe;
      // An answer's last short segment goes out at once rather than after the
      // peer's delayed acknowledgement of the one before it.
      socket.set_option(tcp::no_delay(true), pe);
      auto ep = socket.remote_endpoint(pe);
      std::string remote = pe ? std::string() : EndpointText(ep);
      std::string peer = pe ? std::string() : PeerAddress(ep.address());
      // The last slots are kept for the machine itself, and no remote peer
      // takes more than its share, so that one remote caller cannot lock the
      // console's own callers out (they all share the loopback address).
      size_t total = opts_.maxConnections;
      bool local = IsLocalPeer(peer);
      size_t open = total > opts_.loopbackReserve && !local ? total - opts_.loopbackReserve : total;
      size_t share = local ? total : opts_.maxConnectionsPerPeer;
      std::optional<std::string> slot;
      {
        std::lock_guard<std::mutex> lock(core_->mu);
        size_t& mine = core_->perPeer[peer];
        if (core_->connections < open && mine < share) {
          ++mine;
          ++core_->connections;
          slot = peer;
        } else {
          if (mine == 0) core_->perPeer.erase(peer);
          // Far past the cap even the answer is too costly: drop at once.
          if (core_->refusing >= 2 * total) {
            beast::error_code ignored;
            socket.close(ignored);
            Accept();
            return;
          }
          ++core_->refusing;
        }
      }
      auto s = std::make_shared<Session>(this, core_, std::move(socket), std::move(remote), std::move(slot));
      Register(s.get(), s);
      s->Start();
      Accept();
    });
  }

  std::vector<std::shared_ptr<Session>> Sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard<std::mutex> lock(core_->mu);
    for (auto& [p, w] : core_->sessions)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  void Route(Request& r, ResponseWriter& w) {
    if (r.Method() == "GET" && r.Path() == kWsRoute) {
      Websocket(r, w);
      return;
    }
    if (deps_.apiHandler) deps_.apiHandler(r, w);
    // The preset status of a request nothing answered.
    if (!w.Written()) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(404);
      w.Write("404 page not found");
    }
  }

  void Websocket(Request& r, ResponseWriter& w) {
    if (!lib::metadata::IsLocalHostRequest(r)) {
      if (LogRefusal(r)) l_->Warnf("refused websocket from %s: not a local caller", r.RemoteAddr());
      w.WriteHeader(403);
      return;
    }
    if (r.Header().Has("Origin") && !OriginIsLoopback(r.Header().Get("Origin"))) {
      if (LogRefusal(r))
        l_->Warnf("refused websocket from %s: origin %s is not local", r.RemoteAddr(), r.Header().Get("Origin"));
      w.WriteHeader(403);
      return;
    }
    auto* sr = dynamic_cast<ServerRequest*>(&r);
    if (!deps_.hub || !sr || !sr->session) {
      w.WriteHeader(503);
      return;
    }
    sr->hijacked = true;
    auto conn = sr->session->Upgrade();
    if (!conn) {
      l_->Warnf("failed to upgrade websocket: %v", conn.error());
      w.WriteHeader(400);
      return;
    }
    w.WriteHeader(101);
    TrackWs(*conn);
    auto closed = deps_.hub->AddNewWs(*conn);
    if (!closed) {
      l_->Warnf("failed to add new ws: %v", closed.error());
      (*conn)->Close();
      return;
    }
    l_->Info("ws connected");
    auto core = core_;
    (*closed)->OnFired([core] {
      std::lock_guard<std::mutex> lock(core->mu);
      core->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(core_->mu);
      core_->cv.wait(lock, [&] { return (*closed)->Fired() || core_->destroying; });
    }
    l_->Info("ws closed");
  }

  void Destroy() {
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      core_->stopping = true;
      core_->destroying = true;
    }
    core_->cv.notify_all();
    if (cancel_) cancel_();
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (!running_) return;
    }
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
    for (auto& s : Sessions()) s->PostAbort();
    std::vector<std::shared_ptr<WsConn>> ws;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      for (auto& w : core_->wsConns)
        if (auto c = w.lock()) ws.push_back(std::move(c));
    }
    for (auto& c : ws) c->Close();
    ws.clear();
    // Workers finish what they run; their answers go nowhere.
    wsWorkers_.reset();
    if (workers_) workers_->Close();
    {
      // Let the closes and aborts run out before the I/O threads go.
      std::unique_lock<std::mutex> lock(core_->mu);
      core_->cv.wait_for(lock, std::chrono::seconds(2), [this] { return core_->sessions.empty(); });
    }
    // The I/O threads end once the aborted work has run out; past a bound
    // they are stopped with it still queued.
    guard_.reset();
    {
      std::unique_lock<std::mutex> lock(core_->mu);
      if (!core_->cv.wait_for(lock, std::chrono::seconds(2), [this] { return ioDone_ == ioThreads_.size(); }))
        core_->ioc.stop();
    }
    for (auto& t : ioThreads_) t.join();
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      core_->dead = true;
      for (AwaitWaiter* w = core_->awaiting; w; w = w->next) w->cv.notify_one();
    }
  }

  friend class Session;

  ServerOptions opts_;
  ServerDeps deps_;
  lib::log::LoggerPtr l_;
  Handler chain_;
  Step markHead_;  // locality and the refusal count, for the head check
  std::string addr_;
  int port_ = 0;
  lib::Context baseCtx_;
  lib::CancelFunc cancel_;

  CorePtr core_;
  // Guarded by core_->mu.
  bool running_ = false;
  bool shutdownDone_ = false;
  size_t ioDone_ = 0;

  std::unique_ptr<HandlerGate> workers_;
  std::unique_ptr<lib::utils::Executor> wsWorkers_;
  // On one strand with its retry timer: the accept loop, Shutdown and Destroy
  // all touch it from the I/O threads.
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::vector<std::thread> ioThreads_;
};

Session::Session(ServerImpl* srv, CorePtr core, tcp::socket socket, std::string remote,
                 std::optional<std::string> slot)
    : srv_(srv), core_(std::move(core)), socket_(std::move(socket)),
      buffer_(srv->opts().maxHeaderBytes + kBodyChunk), remote_(std::move(remote)), slot_(std::move(slot)),
      timer_(socket_.get_executor()) {
  const ServerOptions& o = srv->opts();
  tick_ = std::max<std::chrono::steady_clock::duration>(
      std::min({o.headerTimeout, o.bodyTimeout, o.idleTimeout, o.writeTimeout, o.requestTimeout}),
      std::chrono::milliseconds(1));
  onChunkHeader_ = [this](uint64_t size, std::string_view, beast::error_code&) {
    chunkLeft_ = size;
    chunkSeen_ = true;
  };
  onChunkBody_ = [this](uint64_t remain, std::string_view body, beast::error_code& ec) -> size_t {
    chunkLeft_ = remain - body.size();
    if (auto err = spool_->Append(body.data(), body.size())) {
      spoolErr_ = err;
      ec = bhttp::error::body_limit;  // any error ends the read; spoolErr_ tells which
      return 0;
    }
    return body.size();
  };
}

Session::~Session() {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (slot_) {
    --core_->connections;
    auto it = core_->perPeer.find(*slot_);
    if (it != core_->perPeer.end() && --it->second == 0) core_->perPeer.erase(it);
  } else {
    --core_->refusing;
  }
  if (inProgress_) --core_->inProgress;
  core_->sessions.erase(this);
  if (core_->stopping) core_->cv.notify_all();
}

void Session::SetInProgress(bool v) {
  if (inProgress_ == v) return;
  inProgress_ = v;
  if (v) {
    ++core_->inProgress;
    return;
  }
  // Only a shutdown waits for this count: the lock is taken only then.
  if (--core_->inProgress == 0 && core_->stopping) {
    { std::lock_guard<std::mutex> lock(core_->mu); }
    core_->cv.notify_all();
  }
}

void Session::SetIoDeadline(std::chrono::steady_clock::time_point at) {
  ioDeadline_ = at;
  ArmTimer(at);
}

void Session::ArmTimer(std::chrono::steady_clock::time_point at) {
  if (at == kNever || (timerPending_ && timerAt_ <= at)) return;
  // Only a deadline shorter than every time-out (the linger) gets here with
  // the timer pending; the wait it replaces ends as stale.
  timerAt_ = std::min(at, std::chrono::steady_clock::now() + tick_);
  timerPending_ = true;
  timer_.expires_at(timerAt_);
  timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](beast::error_code ec) {
    if (gen != self->timerGen_) return;
    self->timerPending_ = false;
    if (ec || self->state_ == kClosed) return;
    self->OnTimer();
  });
}

void Session::OnTimer() {
  auto now = std::chrono::steady_clock::now();
  if (reqDeadline_ <= now) {
    reqDeadline_ = kNever;
    // Wakes whatever waits on the context; the handler's answer still goes out.
    if (deadlineReq_) deadlineReq_();
  }
  if (ioDeadline_ <= now) {
    // Too slow: the pending operation ends with the socket, nobody to answer.
    ioDeadline_ = kNever;
    Close();
    return;
  }
  ArmTimer(std::min(ioDeadline_, reqDeadline_));
}

void Session::WaitRequest() {
  if (state_ == kClosed) return;
  state_ = kIdle;
  if (srv_->Stopping()) {
    Close();
    return;
  }
  // Until the first byte of a request the header time-out holds; only a
  // connection that was answered may idle longer.
  if (buffer_.size() > 0 || !answered_) {
    ExpiresAfter(srv_->opts().headerTimeout);
    ReadHeader();
    return;
  }
  ExpiresAfter(srv_->opts().idleTimeout);
  waitsNext_ = true;
  Watch();
}

void Session::ReadHeader() {
  if (state_ == kClosed) return;
  // A connection that sent nothing yet is idle for the shutdown.
  state_ = buffer_.size() > 0 ? kReading : kIdle;
  if (buffer_.size() > 0) SetInProgress(true);
  // The head is looked at before the parser sees it: line ends must be CRLF
  // and no line may be folded, or a parser and a proxy in front of it could
  // read two different requests out of the same bytes.
  const char* data = static_cast<const char*>(buffer_.data().data());
  size_t size = buffer_.size();
  size_t limit = srv_->opts().maxHeaderBytes;
  size_t end = 0;
  for (size_t i = scanned_; i < size && i < limit; ++i) {
    if (data[i] != '\n') continue;
    if (i == 0 || data[i - 1] != '\r') {
      Refuse(bhttp::status::bad_request, "bad request: line not ended by CRLF");
      return;
    }
    if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
      end = i + 1;
      break;
    }
    if (i + 1 == size) {
      // Whether the next line folds this one is not known yet.
      size = i;
      break;
    }
    if (i > 1 && (data[i + 1] == ' ' || data[i + 1] == '\t')) {
      Refuse(bhttp::status::bad_request, "bad request: folded header line");
      return;
    }
  }
  if (end == 0) {
    scanned_ = std::min(size, limit);
    if (buffer_.size() >= limit) {
      Refuse(bhttp::status::request_header_fields_too_large, "request header fields too large");
      return;
    }
    size_t room = std::min<size_t>(4096, buffer_.max_size() - buffer_.size());
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->state_ == kClosed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->ReadHeader();
    });
    return;
  }
  scanned_ = 0;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(limit));
  parser_->body_limit(srv_->opts().maxBodyBytes);
  beast::error_code ec;
  size_t used = parser_->put(net::buffer(data, end), ec);
  if (!ec && (used != end || !parser_->is_header_done())) ec = bhttp::error::bad_version;
  if (ec) {
    OnReadError(ec);
    return;
  }
  buffer_.consume(used);
  OnHeader();
}

namespace {

bool SameToken(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::pair<bhttp::status, std::string_view>> Session::CheckFraming() const {
  const auto& req = parser_->get();
  using Refusal = std::pair<bhttp::status, std::string_view>;
  // Methods are case-sensitive: "get" is no GET.
  if (req.method() == bhttp::verb::unknown) return Refusal{bhttp::status::not_implemented, "method not implemented"};
  size_t hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& f : req) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
    } else if (f.name() == bhttp::field::transfer_encoding) {
      std::string_view v = f.value();
      for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string_view::npos) comma = v.size();
        std::string_view c = Trim(v.substr(at, comma - at));
        if (size_t semi = c.find(';'); semi != std::string_view::npos) c = Trim(c.substr(0, semi));
        if (!c.empty()) codings.push_back(c);
        at = comma + 1;
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return Refusal{bhttp::status::bad_request, "bad request: Host"};
  if (req.find(bhttp::field::transfer_encoding) == req.end()) return std::nullopt;
  // Only a body framed by chunked alone is read: any other coding would leave
  // its length to guessing.
  if (req.version() < 11 || codings.empty() || !SameToken(codings.back(), "chunked") ||
      req.find(bhttp::field::content_length) != req.end())
    return Refusal{bhttp::status::bad_request, "bad request: Transfer-Encoding"};
  static constexpr std::string_view kKnown[] = {"gzip", "x-gzip", "deflate", "compress", "x-compress", "identity",
                                                "chunked", "br", "zstd"};
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    bool known = std::any_of(std::begin(kKnown), std::end(kKnown), [&](std::string_view k) { return SameToken(k, codings[i]); });
    if (!known) return Refusal{bhttp::status::not_implemented, "transfer coding not implemented"};
  }
  if (codings.size() > 1) return Refusal{bhttp::status::bad_request, "bad request: Transfer-Encoding"};
  return std::nullopt;
}

void Session::OnHeader() {
  if (auto refusal = CheckFraming()) {
    Refuse(refusal->first, refusal->second);
    return;
  }
  auto& req = parser_->get();
  keepAlive_ = req.keep_alive();
  head_ = req.method() == bhttp::verb::head;
  chunked_ = parser_->chunked();
  chunkLeft_ = 0;
  chunkSeen_ = false;
  if (auto n = parser_->content_length(); n && *n > srv_->opts().maxBodyBytes) {
    Refuse(bhttp::status::payload_too_large, "request body too large");
    return;
  }
  BuildRequest();
  if (!req_) return;
  if (!parser_->is_done() && srv_->HasHeadCheck() && !(req_->method == "GET" && req_->path == kWsRoute)) {
    // Who may not send this request is told so before a byte of its body is
    // read or stored.
    state_ = kHead;
    ExpiresNever();
    OpenRequestCtx();
    req_->body = NewMemoryBody({});
    if (!srv_->SubmitHead(req_, shared_from_this())) Refuse(bhttp::status::service_unavailable, "server busy");
    return;
  }
  StartBody();
}

void Session::BuildRequest() {
  auto& h = parser_->get();
  auto req = std::make_shared<ServerRequest>();
  req->method = h.method_string();
  req->target = h.target();
  std::string_view target = req->target;
  // An absolute target names the path after its authority.
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req->rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req->rawQuery = target.substr(q + 1);
  if (!PercentDecode(req->rawPath, req->path)) {
    Refuse(bhttp::status::bad_request, "bad request: invalid URL escape");
    return;
  }
  req->host = h[bhttp::field::host];
  for (const auto& f : h) req->headers.Add(f.name_string(), std::string(f.value()));
  if (auto n = parser_->content_length(); n && !chunked_) req->contentLength = *n;
  req->remote = remote_;
  req_ = std::move(req);
}

const lib::Context& Session::ConnCtx() {
  // Every connection shares the server's context, and a child registers and
  // leaves under its one lock: once per connection, not twice a request
  // from every I/O thread.
  if (!connCtx_) connCtx_ = srv_->baseCtx().WithCancel().first;
  return *connCtx_;
}

void Session::OpenRequestCtx() {
  auto [ctx, cancel] = ConnCtx().WithCancel();
  req_->ctx = std::move(ctx);
  cancelReq_ = std::move(cancel);
}

void Session::StartBody() {
  if (state_ == kClosed) return;
  state_ = kBody;
  spool_ = std::make_unique<Spool>(srv_->opts().bodyMemoryBytes, srv_->opts().spoolDir);
  spoolErr_ = {};
  if (parser_->is_done()) {
    Dispatch();
    return;
  }
  if (chunked_) {
    parser_->on_chunk_header(onChunkHeader_);
    parser_->on_chunk_body(onChunkBody_);
  }
  chunk_.resize(kBodyChunk);
  ExpiresAfter(srv_->opts().bodyTimeout);
  if (parser_->get().version() >= 11 && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) {
        self->Close();
        return;
      }
      self->DriveBody();
    });
    return;
  }
  DriveBody();
}

// The body from what is buffered, then from the socket, one read at a time,
// so that every chunk line is looked at before the parser waits on it.
void Session::DriveBody() {
  if (state_ == kClosed) return;
  constexpr size_t kMaxChunkFraming = 16 << 10;  // a chunk line or the trailer
  for (;;) {
    if (chunked_ && chunkLeft_ == 0 && buffer_.size() > 0) {
      // Between chunks the parser waits for a whole chunk line, or for the
      // whole trailer: an LF-only line or an endless trailer would hold the
      // connection until the body time-out.
      std::string_view framing(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (auto fault = ChunkFramingFault(framing, chunkSeen_, kMaxChunkFraming)) {
        Refuse(bhttp::status::bad_request, fault);
        return;
      }
    }
    if (buffer_.size() == 0) break;
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    beast::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    size_t got = chunk_.size() - body.size;
    if (got > 0 && !spoolErr_) spoolErr_ = spool_->Append(chunk_.data(), got);
    if (spoolErr_) {
      lib::log::NewForSubModule("http/HttpServer")->Warnf("request body from %s: %v", remote_, spoolErr_);
      Refuse(bhttp::status::internal_server_error, "internal server error");
      return;
    }
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      OnReadError(ec);
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    if (used == 0) break;
  }
  size_t room = std::min<size_t>(kBodyChunk, buffer_.max_size() - buffer_.size());
  if (room == 0) {
    Refuse(bhttp::status::bad_request, "bad request");
    return;
  }
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->state_ == kClosed) return;
    if (ec) {
      self->OnReadError(ec);
      return;
    }
    self->buffer_.commit(n);
    self->DriveBody();
  });
}

const char* ChunkFramingFault(std::string_view v, bool afterData, size_t max) {
  if (afterData) {
    if (v.size() < 2) return nullptr;
    if (v.starts_with("\r\n")) v.remove_prefix(2);
  }
  size_t start = 0;
  bool last = false;
  for (size_t line = 0;; ++line) {
    size_t nl = v.find('\n', start);
    if (nl == std::string_view::npos) return v.size() > max ? "bad request: chunk trailer too large" : nullptr;
    if (nl == 0 || v[nl - 1] != '\r') return "bad request: chunk line not ended by CRLF";
    if (nl + 1 > max) return "bad request: chunk trailer too large";
    if (line == 0) {
      // The size line: only the last chunk, of size 0, has trailer lines after it.
      std::string_view size = v.substr(0, v.find_first_of(";\r"));
      last = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
      if (!last) return nullptr;
    } else if (nl == start + 1) {
      return nullptr;  // the empty line that ends the trailer
    }
    start = nl + 1;
  }
}

void Session::OnReadError(beast::error_code ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    Refuse(bhttp::status::request_header_fields_too_large, "request header fields too large");
  } else if (ec == bhttp::error::body_limit) {
    // A declared length over the cap fails already with the headers.
    Refuse(bhttp::status::payload_too_large, "request body too large");
  } else if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
             ec == bhttp::error::partial_message || ec == net::error::operation_aborted ||
             ec == net::error::eof || ec == net::error::connection_reset) {
    // Gone, too slow or cut off: nobody to answer.
    Close();
  } else {
    Refuse(bhttp::status::bad_request, "bad request");
  }
}

void Session::Dispatch() {
  ExpiresNever();
  state_ = kBusy;
  req_->body = spool_->Reader();
  spool_.reset();
  bool websocket = req_->method == "GET" && req_->path == kWsRoute;
  // The shutdown does not wait for websocket connections, and they have no deadline.
  if (websocket) {
    if (!cancelReq_) OpenRequestCtx();
    SetInProgress(false);
  } else {
    // Without a head check nothing has seen the request yet: one context,
    // with the deadline, then serves for the hang-up, the end and the deadline.
    bool checked = static_cast<bool>(cancelReq_);
    auto [ctx, cancel] = (checked ? req_->ctx : ConnCtx()).WithTimeout(srv_->opts().requestTimeout);
    req_->ctx = std::move(ctx);
    if (!checked) cancelReq_ = cancel;
    deadlineReq_ = std::move(cancel);
    reqDeadline_ = std::chrono::steady_clock::now() + srv_->opts().requestTimeout;
    ArmTimer(reqDeadline_);
    Watch();
  }
  req_->session = shared_from_this();
  if (!srv_->Submit(req_, websocket)) {
    req_->session.reset();
    Refuse(bhttp::status::service_unavailable, "server busy");
  }
}

void Session::Watch() {
  if (watching_) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    self->OnReadable(ec);
  });
}

void Session::OnReadable(beast::error_code ec) {
  bool next = state_ == kIdle && waitsNext_;
  // Otherwise a read of its own is pending, or the connection went.
  if (!next && state_ != kBusy) return;
  if (ec) {
    if (next) Close();
    return;
  }
  size_t room = std::min<size_t>(4096, buffer_.max_size() - buffer_.size());
  if (room == 0) return;  // a full pipeline: nothing more is watched
  // Readiness can be stale (an edge reported for bytes already read), and a
  // blocking read here would hold the strand, and with it the answer, for
  // as long as the client stays quiet: the read never waits.
  auto buf = buffer_.prepare(room);
  ssize_t got;
  do {
    got = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Watch();
    return;
  }
  if (got <= 0) {
    if (next) {
      Close();
      return;
    }
    // The client hung up: whatever the handler waits on can stop.
    keepAlive_ = false;
    if (cancelReq_) cancelReq_();
    return;
  }
  buffer_.commit(static_cast<size_t>(got));
  if (next) {
    waitsNext_ = false;
    ExpiresAfter(srv_->opts().headerTimeout);
    ReadHeader();
    return;
  }
  // The start of a next request: kept for it.
  Watch();
}

// On the strand: the request is over; its context ends with it.
void Session::EndRequest() {
  reqDeadline_ = kNever;
  if (cancelReq_) cancelReq_();
  cancelReq_ = nullptr;
  deadlineReq_ = nullptr;
}

void Session::Respond(std::shared_ptr<BufferedWriter> w) {
  // Deferred: from the handler's own I/O thread the answer goes out next, there.
  net::defer(socket_.get_executor(), [self = shared_from_this(), w] {
    if (self->state_ == kClosed) return;
    // A refusal of the head leaves the body unread: nothing after it can be framed.
    bool unread = self->state_ == kHead;
    self->EndRequest();
    self->state_ = kBusy;
    auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
    res->version(11);
    res->result(static_cast<unsigned>(w->Status() ? w->Status() : 200));
    for (const auto& f : w->Header().Fields()) res->insert(f.name, f.value);
    std::string_view body = w->Body();
    if (!body.empty() && !w->Header().Has("Content-Type")) res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    bool keep = self->keepAlive_ && !unread && !self->srv_->Stopping();
    res->keep_alive(keep);
    if (self->head_) {
      res->content_length(body.size());
    } else {
      res->body() = {body.data(), body.size()};
      res->prepare_payload();
    }
    self->ExpiresAfter(self->srv_->opts().writeTimeout);
    // w holds the body's bytes until they are written.
    bhttp::async_write(self->socket_, *res, [self, res, w, keep, unread](beast::error_code ec, size_t) {
      self->SetInProgress(false);
      self->req_.reset();
      // Once an answer is on its way a failure only closes; never a second answer.
      if (ec) {
        self->Close();
        return;
      }
      if (!keep) {
        if (unread) {
          self->Linger();
        } else {
          self->Close();
        }
        return;
      }
      self->answered_ = true;
      self->WaitRequest();
    });
  });
}

void Session::Refuse(bhttp::status status, std::string_view text) {
  EndRequest();
  req_.reset();
  state_ = kBusy;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->keep_alive(false);
  res->body() = std::string(text);
  res->prepare_payload();
  ExpiresAfter(srv_->opts().writeTimeout);
  bhttp::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    self->SetInProgress(false);
    if (ec) {
      self->Close();
      return;
    }
    self->Linger();
  });
}

void Session::Linger() {
  if (state_ == kClosed) return;
  if (!lingerUntil_) {
    // One deadline for the whole linger: a peer that keeps sending does not
    // keep its slot.
    beast::error_code ec;
    // What comes now is drained, never kept as a next request.
    if (watching_) socket_.cancel(ec);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingerUntil_ = std::chrono::steady_clock::now() +
                   std::min<std::chrono::milliseconds>(srv_->opts().headerTimeout, std::chrono::seconds(2));
    SetIoDeadline(*lingerUntil_);
  }
  socket_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code e, size_t) {
    if (e || self->state_ == kClosed) {
      self->Close();
      return;
    }
    self->Linger();
  });
}

void Session::Close() {
  if (state_ == kClosed || state_ == kWebsocket) return;
  EndRequest();
  state_ = kClosed;
  SetInProgress(false);
  beast::error_code ec;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

lib::Result<std::shared_ptr<WsConn>> Session::Upgrade() {
  auto p = std::make_shared<Pending<lib::Result<std::shared_ptr<WsConn>>>>();
  net::post(socket_.get_executor(), [self = shared_from_this(), p] {
    if (self->state_ == kClosed) {
      Deliver(self->core_, p, lib::Result<std::shared_ptr<WsConn>>(lib::Fail(lib::NewError("connection closed"))));
      return;
    }
    self->state_ = kWebsocket;
    self->ioDeadline_ = kNever;
    self->reqDeadline_ = kNever;
    self->timer_.cancel();
    auto conn = std::make_shared<WsConn>(self->core_, std::move(self->socket_), self->remote_);
    conn->Accept(self->parser_->get(), self->srv_->opts(), [conn, p, core = self->core_](beast::error_code ec) {
      if (ec) {
        conn->Abort();
        Deliver(core, p, lib::Result<std::shared_ptr<WsConn>>(lib::Fail(lib::NewError(ec.message()))));
        return;
      }
      Deliver(core, p, lib::Result<std::shared_ptr<WsConn>>(conn));
    });
  });
  auto got = Await(core_, p);
  if (!got) return lib::Fail(lib::NewError("server stopped"));
  return std::move(*got);
}

std::chrono::milliseconds Seconds(const wrapper::prop::Props& p, std::string_view key, int64_t def) {
  return std::chrono::seconds(wrapper::prop::GetIntOr(p, key, def));
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

lib::Result<ServerOptions> OptionsFromProps(const wrapper::prop::Props& p) {
  namespace keys = wrapper::prop::keys;
  ServerOptions o;
  o.testMode = pkg::env::IsTesting();
  if (!p.IsSet(keys::kPortHttp) || p.GetString(keys::kPortHttp).empty())
    return lib::Fail(lib::NewError("http server: port.http is not set"));
  int64_t port = p.GetInt(keys::kPortHttp);
  if (port <= 0 || port > 65535)
    return lib::Fail(lib::Errorf("http server: port.http %q is not a port", p.GetString(keys::kPortHttp)));
  o.port = static_cast<int>(port);
  o.listen = p.GetString(keys::kHttpListen);
  if (o.listen.size() > 2 && o.listen.front() == '[' && o.listen.back() == ']')
    o.listen = o.listen.substr(1, o.listen.size() - 2);
  o.printParams = p.GetBool(keys::kHttpPrintParams);
  o.brellin = p.GetString(keys::kUserAssetServe) == "brellin";
  o.maxConnections = static_cast<size_t>(wrapper::prop::GetIntOr(p, keys::kHttpMaxConnections, keys::kDefaultHttpMaxConnections));
  o.maxConnectionsPerPeer = static_cast<size_t>(
      wrapper::prop::GetIntOr(p, keys::kHttpMaxConnectionsPerPeer, keys::kDefaultHttpMaxConnectionsPerPeer));
  o.maxHeaderBytes = static_cast<size_t>(wrapper::prop::GetIntOr(p, keys::kHttpMaxHeaderBytes, keys::kDefaultHttpMaxHeaderBytes));
  o.maxBodyBytes = static_cast<uint64_t>(wrapper::prop::GetIntOr(p, keys::kHttpMaxBodyBytes, keys::kDefaultHttpMaxBodyBytes));
  o.bodyMemoryBytes = static_cast<size_t>(wrapper::prop::GetIntOr(p, keys::kHttpBodyMemoryBytes, keys::kDefaultHttpBodyMemoryBytes));
  o.headerTimeout = Seconds(p, keys::kHttpHeaderTimeout, keys::kDefaultHttpHeaderTimeout);
  o.bodyTimeout = Seconds(p, keys::kHttpBodyTimeout, keys::kDefaultHttpBodyTimeout);
  o.idleTimeout = Seconds(p, keys::kHttpIdleTimeout, keys::kDefaultHttpIdleTimeout);
  o.requestTimeout = Seconds(p, keys::kHttpRequestTimeout, keys::kDefaultHttpRequestTimeout);
  o.writeTimeout = Seconds(p, keys::kHttpWriteTimeout, keys::kDefaultHttpWriteTimeout);
  o.shutdownTimeout = Seconds(p, keys::kHttpShutdownTimeout, keys::kDefaultHttpShutdownTimeout);
  o.workers = static_cast<size_t>(wrapper::prop::GetIntOr(p, keys::kHttpWorkers, keys::kDefaultHttpWorkers));
  o.maxWebsockets = static_cast<size_t>(wrapper::prop::GetIntOr(p, keys::kHttpMaxWebsockets, keys::kDefaultHttpMaxWebsockets));
  o.corsOrigins = ParseNameList(p.GetString(keys::kHttpCorsOrigins));
  o.allowedHosts = ParseNameList(p.GetString(keys::kHttpAllowedHosts));
  o.spoolDir = wrapper::prop::GetTmpDir();
  if (!p.IsSet(keys::kPathData)) o.spoolDir.clear();
  return o;
}

lib::Result<ServerPtr> NewHttpServer(ServerOptions options, ServerDeps deps) {
  auto s = std::make_shared<ServerImpl>(std::move(options), std::move(deps));
  if (auto err = s->Init()) return lib::Fail(err);
  return ServerPtr(s);
}

}  // namespace server::http
