// The unix-domain socket and standard input/output connections.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/format.h"
#include "lib/jsonrpc/transport.h"

namespace lib::jsonrpc {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Sets the socket's send time-out to what is left until deadline; false when
// the deadline has passed.
bool SetSendTimeout(int fd, const WriteDeadline& deadline) {
  // A zero timeval means no time-out, so calling without a deadline clears an earlier one.
  timeval tv{};
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Less than one microsecond truncates to 0 and counts as passed; set on the socket, it would
    // mean waiting without limit.
    if (left.count() <= 0) return false;
    // 2500000 microseconds left become 2 seconds and 500000 microseconds.
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

// A socket that one thread may read while another writes or closes it. closed_ is atomic and mu_
// guards only deadline_, not the send loop, so messages stay whole only if callers write one at a
// time.
class unixConn final : public Conn, public ConnRemoteAddr {
 public:
  // Takes ownership of fd; the destructor closes it.
  unixConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~unixConn() override { ::close(fd_); }

  lib::Error Close() override {
    // shutdown wakes a reader or writer blocked on the socket; the descriptor
    // itself is released with the object, so it cannot be reused under them.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  // Takes effect with the next Write; one already running keeps the deadline it copied at its
  // start.
  lib::Error SetWriteDeadline(WriteDeadline deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    return {};
  }

  // Returns 0 when the peer has ended its side.
  lib::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_) return Fail(ClosedError("read"));
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) {
        // The shutdown in Close also makes recv return 0, so closed_ decides whether this was a
        // local close or the peer's end of stream.
        if (r == 0 && closed_) return Fail(ClosedError("read"));
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      return Fail(Errorf("read unix %s: %s", path_, ErrnoText(errno)));
    }
  }

  // Loops because send may take only part of the data. After an error some bytes may already have
  // gone out, so the message cannot simply be repeated on this connection.
  lib::Error Write(std::string_view data) override {
    WriteDeadline deadline;
    {
      std::lock_guard<std::mutex> lock(mu_);
      deadline = deadline_;
    }
    while (!data.empty()) {
      if (closed_) return ClosedError("write");
      // Worked out again on each pass so that the deadline bounds the whole message: with 100 ms
      // allowed and 60 spent in the first send, the second gets 40.
      if (!SetSendTimeout(fd_, deadline)) return TimeoutError();
      // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
      // process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        // This is how a blocking send reports that SO_SNDTIMEO ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TimeoutError();
        return Errorf("write unix %s: %s", path_, ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }

  std::string RemoteAddr() const override { return path_; }

 private:
  lib::Error ClosedError(std::string_view op) const {
    return Errorf("%s unix %s: use of closed network connection", op, path_);
  }
  lib::Error TimeoutError() const { return Errorf("write unix %s: i/o timeout", path_); }

  const int fd_;
  const std::string path_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  WriteDeadline deadline_;
};

lib::Result<ConnPtr> DialUnix(const lib::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return Fail(Wrapf(err, "dial unix %s", path));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte, which the zeroed addr supplies: with a
  // sun_path of 108 bytes, 107 is the longest accepted.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return Fail(Errorf("dial unix %s: invalid argument", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("dial unix %s: socket: %s", path, ErrnoText(errno)));
  // A connect to a listener whose queue is full waits; the context's deadline
  // bounds that wait.
  if (!SetSendTimeout(fd, ctx.Deadline())) {
    ::close(fd);
    return Fail(Wrapf(lib::DeadlineExceeded(), "dial unix %s", path));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    // The send time-out also bounds connect, and its expiry shows up as one of these codes. They
    // mean a passed deadline only if one was set.
    if ((e == EAGAIN || e == EINPROGRESS) && ctx.Deadline())
      return Fail(Wrapf(lib::DeadlineExceeded(), "dial unix %s", path));
    return Fail(Errorf("dial unix %s: connect: %s", path, ErrnoText(e)));
  }
  // The option stays on the socket, so the dial's limit is removed before the connection is handed
  // on.
  SetSendTimeout(fd, std::nullopt);
  return ConnPtr(std::make_shared<unixConn>(fd, path));
}

// Standard input and output (or any two descriptors). Closing does nothing, and
// writes have no deadline.
class stdioConn final : public Conn, public ConnRemoteAddr {
 public:
  // The descriptors are borrowed: neither Close nor the destructor closes them.
  stdioConn(int in, int out) : in_(in), out_(out) {}

  lib::Error Close() override { return {}; }

  lib::Error SetWriteDeadline(WriteDeadline) override {
    return NewError("set stdio: deadline not supported");
  }

  lib::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(in_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return Fail(Errorf("read stdio: %s", ErrnoText(errno)));
    }
  }

  lib::Error Write(std::string_view data) override {
    while (!data.empty()) {
      // send() keeps a closed reader from raising SIGPIPE when out is a socket.
      ssize_t r = ::send(out_, data.data(), data.size(), MSG_NOSIGNAL);
      // A pipe, file or terminal refuses send with ENOTSOCK. The result and errno of write then
      // replace those of send for the checks below.
      if (r < 0 && errno == ENOTSOCK) r = ::write(out_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errorf("write stdio: %s", ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }

  std::string RemoteAddr() const override { return "/dev/stdin"; }

 private:
  const int in_;
  const int out_;
};

}  // namespace

// Each call of the returned function dials the path anew, so it can serve for reconnecting.
reconnectFunc NewIPCConnect(std::string path, size_t max_message_size) {
  return [path = std::move(path),
          max_message_size](const lib::Context& ctx) -> lib::Result<ServerCodecPtr> {
    auto conn = DialUnix(ctx, path);
    if (!conn) return Fail(conn.error());
    return NewCodec(std::move(*conn), max_message_size);
  };
}

// Each call wraps the same two descriptors again and ignores the context.
reconnectFunc NewIOConnect(int in_fd, int out_fd, size_t max_message_size) {
  return [in_fd, out_fd, max_message_size](const lib::Context&) -> lib::Result<ServerCodecPtr> {
    return NewCodec(std::make_shared<stdioConn>(in_fd, out_fd), max_message_size);
  };
}

}  // namespace lib::jsonrpc
