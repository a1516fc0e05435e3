// Test support for the HTTP server's suites: a raw loopback client that sends
// exactly the bytes a test wants and reads answers with a time-out, and a
// server running on its own thread.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/http/server.h"

namespace server::http::testutil {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

class Conn {
 public:
  // from: the address to connect from ("127.0.0.2"); null: any. to: the
  // server's address; null: 127.0.0.1.
  explicit Conn(int port, const char* from = nullptr, const char* to = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (to) {
      ::inet_pton(AF_INET, to, &a.sin_addr);
    } else {
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; nothing when the connection closed first or the time passed.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line = head.find("\r\n");
    std::string status = head.substr(0, line);
    if (status.size() < 12) return std::nullopt;
    r.status = std::stoi(status.substr(9, 3));
    size_t pos = line == std::string::npos ? head.size() : line + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string h = head.substr(pos, next - pos);
      size_t colon = h.find(':');
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(h.substr(0, colon), v);
      pos = next + 2;
    }
    if (r.status == 100 || r.status == 101 || r.status == 204 || r.status == 304) return r;
    size_t len = r.Has("Content-Length") ? std::stoul(r.Get("Content-Length")) : 0;
    while (buf_.size() < len) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Closes the sending side only: the peer reads the end of the stream.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Sends the end of the stream and closes at once.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // True when the server closes the connection within the time.
  bool Closed(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      buf_.clear();
      ssize_t n = Recv(deadline);
      if (n == -2) return false;
      if (n <= 0) return true;
    }
  }

 private:
  // Bytes appended to buf_, 0 at the end, -1 on an error, -2 when the time passed.
  ssize_t Recv(std::chrono::steady_clock::time_point deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return -2;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    return n < 0 ? -1 : n;
  }
  bool Fill(std::chrono::steady_clock::time_point deadline) { return Recv(deadline) > 0; }

  int fd_ = -1;
  std::string buf_;
};

// Descriptors of this process open on files in dir (spooled bodies).
inline size_t OpenFilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// An IPv4 address of this machine that is not loopback, for tests of what a
// remote peer meets; nothing when the machine has none.
inline std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// An answer written into memory, for handlers called without a server.
class MemoryWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  void Write(std::string_view b) override {
    if (!status) status = 200;
    body.append(b);
  }
  int Status() const override { return status; }
  bool Written() const override { return status != 0; }
  size_t Size() const override { return body.size(); }

  Headers h;
  int status = 0;
  std::string body;
};

// "GET path HTTP/1.1" with a Host and the extra header lines.
inline std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// One request on a fresh connection.
inline std::optional<RawResponse> Do(int port, const std::string& request,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  Conn c(port);
  if (!c.ok() || !c.Send(request)) return std::nullopt;
  return c.Read(timeout);
}

// Options with small limits for tests; loopback, a free port.
inline ServerOptions TestOptions() {
  ServerOptions o;
  o.listen = "127.0.0.1";
  o.port = 0;
  o.workers = 4;
  o.ioThreads = 2;
  o.maxWebsockets = 4;
  return o;
}

// A server serving on a thread of its own until the test ends.
class Running {
 public:
  explicit Running(ServerOptions o, ServerDeps d) {
    auto s = NewHttpServer(std::move(o), std::move(d));
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = *s;
    thread_ = std::thread([this] { runErr = server->Run(lib::Context()); });
  }
  // A server made elsewhere (the assembled front, for one).
  explicit Running(lib::Result<ServerPtr> s) {
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = *s;
    thread_ = std::thread([this] { runErr = server->Run(lib::Context()); });
  }
  ~Running() { lib::IgnoreError(Stop(), "a test that cares checks Stop itself"); }
  // Shuts the server down (once) and waits for Run to return.
  lib::Error Stop(lib::Context ctx = lib::Context()) {
    lib::Error err;
    if (server && !stopped_) {
      stopped_ = true;
      err = server->Shutdown(ctx);
    }
    if (thread_.joinable()) thread_.join();
    return err;
  }
  int port() const { return server ? server->Port() : 0; }

  ServerPtr server;
  lib::Error runErr;

 private:
  std::thread thread_;
  bool stopped_ = false;
};

// A server made elsewhere (the assembled front), serving on a thread of its
// own until the test ends.
class Serving {
 public:
  explicit Serving(ServerPtr s) : server(std::move(s)) {
    if (server) thread_ = std::thread([this] { lib::IgnoreError(server->Run(lib::Context()), "the test reads the answers"); });
  }
  ~Serving() {
    if (server) lib::IgnoreError(server->Shutdown(lib::Context()), "test end");
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server ? server->Port() : 0; }

  ServerPtr server;

 private:
  std::thread thread_;
};

// A request made by hand, as the chain and the handlers see it.
class TestRequest final : public Request {
 public:
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  std::string peer = "127.0.0.1:40000";
  std::string host = "localhost:9780";
  Headers headers;
  std::optional<uint64_t> length = 0;
  BodyReaderPtr body = NewMemoryBody("");
  lib::Context ctx;

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view RawPath() const override { return path; }
  std::string_view RawQuery() const override { return query; }
  std::string_view Target() const override { return path; }
  std::string_view Host() const override { return host; }
  const Headers& Header() const override { return headers; }
  std::optional<uint64_t> ContentLength() const override { return length; }
  BodyReader& Body() override { return *body; }
  void SetBody(BodyReaderPtr b) override { body = std::move(b); }
  std::string RemoteAddr() const override { return peer; }
  const lib::Context& Ctx() const override { return ctx; }
  void SetCtx(lib::Context c) override { ctx = std::move(c); }
};

}  // namespace server::http::testutil
