/*
 * Serves JSON-RPC on a unix socket with one accepting thread and one reading thread per
 * connection. A reader decodes batches, records each message, wakes the waiters and then runs the
 * method's handler on its own thread. The lock mu_ guards the handlers, the records, the
 * connections and the thread handles, while changed_ signals both new messages and new
 * connections. Stopping ends the accept thread before the readers; a restart keeps the handlers
 * and records.
 */
#include "testing/jsonrpc_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "lib/jsonrpc/errors.h"

namespace testing_support {

namespace jr = lib::jsonrpc;

namespace {

// An accepted socket as a byte stream.
class fdConn final : public jr::Conn, public jr::ConnRemoteAddr {
 public:
  explicit fdConn(int fd) : fd_(fd) {}
  ~fdConn() override { ::close(fd_); }
  lib::Error Close() override {
    // Shutting down wakes a Read blocked on another thread. The descriptor itself is closed only
    // in the destructor, so its number can't be reused while a reader still holds this object.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  lib::Error SetWriteDeadline(jr::WriteDeadline) override { return {}; }
  lib::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return lib::Fail(lib::NewError(std::string("peer read: ") + std::strerror(errno)));
    }
  }
  lib::Error Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that could end the
      // process. A send may take only a part: when 4 of 10 bytes go out, the loop continues with
      // the other 6.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return lib::NewError(std::string("peer write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }
  std::string RemoteAddr() const override { return "peer"; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

lib::Error JsonRpcPeerConn::Reply(const jr::jsonrpcMessage& msg, std::string result) {
  return codec_->writeJSON(lib::Context(), msg.response(std::move(result)));
}

lib::Error JsonRpcPeerConn::ReplyError(const jr::jsonrpcMessage& msg, int code,
                                       std::string message) {
  jr::jsonrpcMessage ans = msg.response("");
  // An answer carries either a result or an error, so the result is emptied before the error is
  // set.
  ans.Result.clear();
  ans.Error = std::make_shared<jr::JsonError>(code, std::move(message));
  return codec_->writeJSON(lib::Context(), ans);
}

lib::Error JsonRpcPeerConn::Write(const jr::OutgoingJSON& v) {
  return codec_->writeJSON(lib::Context(), v);
}

JsonRpcPeer::JsonRpcPeer() {
  char tmpl[] = "/tmp/ur-jsonrpc-peer-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ + "/peer.sock";
  Listen();
}

JsonRpcPeer::~JsonRpcPeer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void JsonRpcPeer::Listen() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  // bind refuses a path that already exists, hence the unlink before it; a restart uses the same
  // path again.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0)
    throw std::runtime_error("peer listen failed");
  std::lock_guard<std::mutex> lock(mu_);
  listenFd_ = fd;
  acceptThread_ = std::thread([this, fd] { AcceptLoop(fd); });
}

void JsonRpcPeer::AcceptLoop(int fd) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    auto conn = std::make_shared<JsonRpcPeerConn>(jr::NewCodec(std::make_shared<fdConn>(c)));
    std::lock_guard<std::mutex> lock(mu_);
    // Stop resets listenFd_ under this lock before it shuts the listener down, so a client
    // accepted during a stop is closed here and gets no reader.
    if (listenFd_ != fd) {
      conn->Close();
      return;
    }
    conns_.push_back(conn);
    ++accepted_;
    readers_.emplace_back([this, conn] { ReadLoop(conn); });
    changed_.notify_all();
  }
}

void JsonRpcPeer::ReadLoop(JsonRpcPeerConnPtr conn) {
  for (;;) {
    auto r = conn->codec()->readBatch();
    if (!r) {
      conn->Close();
      return;
    }
    for (const auto& msg : r->msgs) {
      {
        // Recording comes before dispatch, so a handler already finds its own message in Received.
        // The lock is released again before the handler runs.
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(msg);
        changed_.notify_all();
      }
      // A message without a method is an answer to one of this peer's own calls: it is recorded
      // but reaches no handler.
      if (!msg.Method.empty()) Dispatch(conn, msg);
    }
  }
}

void JsonRpcPeer::Dispatch(const JsonRpcPeerConnPtr& conn, const jr::jsonrpcMessage& msg) {
  // The handler is copied out and called without the lock, so it may itself call Handle, Count or
  // Received, which take mu_.
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(msg.Method);
    if (it != handlers_.end()) h = it->second;
  }
  if (h) {
    h(conn, msg);
    return;
  }
  // A notification has no id to answer to, so an unknown one is dropped silently.
  if (!msg.ID.empty())
    lib::IgnoreError(conn->ReplyError(msg, -32601,
                                      "the method " + msg.Method + " does not exist/is not available"),
                     "the client may be gone");
}

void JsonRpcPeer::Handle(const std::string& method, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[method] = std::move(h);
}

void JsonRpcPeer::Answer(const std::string& method, std::string result) {
  Handle(method, [result](const JsonRpcPeerConnPtr& c, const jr::jsonrpcMessage& m) {
    lib::IgnoreError(c->Reply(m, result), "the client may be gone");
  });
}

void JsonRpcPeer::AnswerError(const std::string& method, int code, std::string message) {
  Handle(method, [code, message](const JsonRpcPeerConnPtr& c, const jr::jsonrpcMessage& m) {
    lib::IgnoreError(c->ReplyError(m, code, message), "the client may be gone");
  });
}

void JsonRpcPeer::Never(const std::string& method) {
  Handle(method, [](const JsonRpcPeerConnPtr&, const jr::jsonrpcMessage&) {});
}

std::vector<jr::jsonrpcMessage> JsonRpcPeer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t JsonRpcPeer::Count(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& m : received_) n += m.Method == method;
  return n;
}

bool JsonRpcPeer::WaitFor(
    const std::function<bool(const std::vector<jr::jsonrpcMessage>&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held and must look only at its argument: calling Count or Received from it
  // would lock mu_ twice.
  return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool JsonRpcPeer::WaitCount(const std::string& method, size_t n,
                            std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<jr::jsonrpcMessage>& got) {
        size_t k = 0;
        for (const auto& m : got) k += m.Method == method;
        return k >= n;
      },
      timeout);
}

JsonRpcPeerConnPtr JsonRpcPeer::Latest(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return !conns_.empty(); })) return nullptr;
  return conns_.back();
}

size_t JsonRpcPeer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void JsonRpcPeer::DropConnections() {
  std::vector<JsonRpcPeerConnPtr> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptying the list makes a later Latest wait for a new connection. The accepted count stays,
    // and the readers are joined only in Stop.
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
}

void JsonRpcPeer::Stop() {
  int fd;
  std::thread accept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = listenFd_;
    listenFd_ = -1;
    accept = std::move(acceptThread_);
  }
  // The shutdown wakes the blocked accept4. Closing waits for the join, since the number could
  // otherwise be reused while the accept thread still uses it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (accept.joinable()) accept.join();
  if (fd >= 0) ::close(fd);
  ::unlink(path_.c_str());
  DropConnections();
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    readers.swap(readers_);
  }
  // Joined without the lock, which the readers need to finish. A handler must not call Stop, as
  // its thread would then join itself. A second Stop finds nothing left to join.
  for (auto& t : readers) t.join();
}

void JsonRpcPeer::Restart() {
  Stop();
  Listen();
}

}  // namespace testing_support
