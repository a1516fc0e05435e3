#include "lib/jsonrpc/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/jsonrpc/json.h"

namespace lib::jsonrpc {
namespace {

using namespace std::chrono_literals;

// Reads until the peer closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A unix-socket listener in a fresh directory.
class UnixListener {
 public:
  explicit UnixListener(const std::string& name = "peer.sock") {
    char tmpl[] = "/tmp/jsonrpc-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/" + name;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~UnixListener() {
    ::close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_;
};

jsonrpcMessage Request(std::string id, std::string method, std::string result = "") {
  jsonrpcMessage m;
  m.Version = "2.0";
  m.ID = std::move(id);
  m.Method = std::move(method);
  m.Result = std::move(result);
  return m;
}

TEST(IPCTest, RoundTrip) {
  UnixListener l;
  std::string got;
  std::thread peer([&] {
    int fd = l.Accept();
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    got = line;
    WriteAll(fd, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"pong\"}\n");
    ::close(fd);
  });
  auto codec = NewIPCConnect(l.path())(lib::Context());
  ASSERT_TRUE(codec) << codec.error().Text();
  EXPECT_EQ((*codec)->remoteAddr(), l.path());
  ASSERT_FALSE((*codec)->writeJSON(lib::Context(), Request("1", "user_ping")));
  auto r = (*codec)->readBatch();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->msgs.at(0).Result, "\"pong\"");
  EXPECT_TRUE(Is((*codec)->readBatch().error(), ErrEOF()));
  peer.join();
  EXPECT_EQ(got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"user_ping\"}");
}

TEST(IPCTest, DialErrors) {
  auto missing = NewIPCConnect("/tmp/no-such-dir-for-jsonrpc/x.sock")(lib::Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "dial unix /tmp/no-such-dir-for-jsonrpc/x.sock: connect: No such file or directory");
  auto long_path = NewIPCConnect("/tmp/" + std::string(200, 'a'))(lib::Context());
  ASSERT_FALSE(long_path);
  EXPECT_NE(long_path.error().Text().find("invalid argument"), std::string::npos);
  auto [ctx, cancel] = lib::Context().WithCancel();
  cancel();
  UnixListener l;
  EXPECT_TRUE(Is(NewIPCConnect(l.path())(ctx).error(), lib::Canceled()));
}

TEST(IPCTest, ConcurrentWritersGiveWholeLines) {
  UnixListener l;
  std::string got;
  std::thread peer([&] {
    int fd = l.Accept();
    // Both writers fill the socket buffer and wait in the middle of their texts.
    std::this_thread::sleep_for(300ms);
    got = ReadAll(fd);
    ::close(fd);
  });
  auto codec = NewIPCConnect(l.path())(lib::Context());
  ASSERT_TRUE(codec);
  // Each text is far larger than the socket buffer, so each takes many sends.
  auto a = Request("1", "", "\"" + std::string(1 << 20, 'a') + "\"");
  auto b = Request("2", "", "\"" + std::string(1 << 20, 'b') + "\"");
  std::thread wa([&] { EXPECT_FALSE((*codec)->writeJSON(lib::Context(), a)); });
  std::thread wb([&] { EXPECT_FALSE((*codec)->writeJSON(lib::Context(), b)); });
  wa.join();
  wb.join();
  (*codec)->close();
  peer.join();
  std::string la = *EncodeMessage(a) + "\n", lb = *EncodeMessage(b) + "\n";
  EXPECT_TRUE(got == la + lb || got == lb + la) << "lengths " << got.size();
}

TEST(IPCTest, WriteDeadlineAndClose) {
  UnixListener l;
  int peer_fd = -1;
  std::thread peer([&] { peer_fd = l.Accept(); });
  auto codec = NewIPCConnect(l.path())(lib::Context());
  ASSERT_TRUE(codec);
  peer.join();

  // The peer reads nothing: the write ends at its deadline.
  auto [ctx, cancel] = lib::Context().WithTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto err = (*codec)->writeJSON(ctx, Request("1", "", "\"" + std::string(1 << 20, 'x') + "\""));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "a write to a peer that reads nothing ends at its deadline";

  // close() from another thread ends a blocked read.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*codec)->close();
  });
  auto r = (*codec)->readBatch();
  closer.join();
  EXPECT_FALSE(r);
  EXPECT_TRUE((*codec)->closed().Done());
  ::close(peer_fd);
}

TEST(IPCTest, PeerSendingTooMuchIsCutOff) {
  UnixListener l;
  std::thread peer([&] {
    int fd = l.Accept();
    WriteAll(fd, "[" + std::string(5000, '1') + "]\n");
    ::close(fd);
  });
  auto codec = NewIPCConnect(l.path(), 1000)(lib::Context());
  ASSERT_TRUE(codec);
  EXPECT_NE(lib::As<MessageTooLargeError>((*codec)->readBatch().error()), nullptr);
  peer.join();
}

// A loopback HTTP server answering each request with the handler's raw reply.
class HTTPPeer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  using Handler = std::function<std::string(const Request&)>;

  explicit HTTPPeer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HTTPPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::string URL(std::string_view userinfo = "") const {
    std::string u = "http://";
    if (!userinfo.empty()) u += std::string(userinfo) + "@";
    return u + "127.0.0.1:" + std::to_string(port_) + "/rpc";
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  static std::string Reply(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Handle(c); });
    }
  }

  void Handle(int c) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        ::close(c);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    Request req{data.substr(0, head_end), data.substr(head_end + 4)};
    std::string lower = req.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t want = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos)
      want = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
    while (req.body.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    WriteAll(c, handler_(req));
    ::close(c);
  }

  Handler handler_;
  int fd_;
  int port_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Holds handlers that must not answer until it is opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<httpConn> HTTPCodec(const std::string& url, HTTPClient client = {}) {
  auto connect = NewHTTPConnect(url, client);
  EXPECT_TRUE(connect) << connect.error().Text();
  auto codec = (*connect)(lib::Context());
  EXPECT_TRUE(codec);
  return std::dynamic_pointer_cast<httpConn>(*codec);
}

TEST(HTTPTest, Exchange) {
  HTTPPeer peer([](const HTTPPeer::Request&) {
    return HTTPPeer::Reply("200 OK", R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
  });
  auto codec = HTTPCodec(peer.URL());
  ASSERT_NE(codec, nullptr);
  auto msg = Request("1", "user_get");
  auto resp = codec->sendHTTP(lib::Context(), msg);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Result, "\"ok\"");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string head = reqs[0].head;
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  EXPECT_EQ(head.substr(0, 19), "post /rpc http/1.1\r");
  EXPECT_NE(head.find("content-type: application/json\r"), std::string::npos);
  EXPECT_NE(head.find("accept: application/json\r"), std::string::npos);
  EXPECT_NE(head.find("content-length: " + std::to_string(reqs[0].body.size())),
            std::string::npos);
  EXPECT_EQ(reqs[0].body, *EncodeMessage(msg));  // no line feed over HTTP
}

TEST(HTTPTest, StatusAndBodyErrors) {
  struct Case {
    std::string reply;
    std::string single;  // error text of sendHTTP
    std::string batch;   // error text of sendBatchHTTP
  };
  const Case cases[] = {
      {HTTPPeer::Reply("500 Internal Server Error", "oops"), "500 Internal Server Error oops",
       "500 Internal Server Error"},
      {HTTPPeer::Reply("404 Not Found", ""), "404 Not Found ", "404 Not Found"},
      // An empty body is the decoder's end of input.
      {HTTPPeer::Reply("200 OK", ""), "EOF", "EOF"},
      {HTTPPeer::Reply("200 OK", "{\"id\":1,"), "unexpected EOF", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.single);
    HTTPPeer peer([&](const HTTPPeer::Request&) { return c.reply; });
    auto codec = HTTPCodec(peer.URL());
    auto one = codec->sendHTTP(lib::Context(), Request("1", "user_get"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Text(), c.single);
    auto many = codec->sendBatchHTTP(lib::Context(), {Request("1", "user_get")});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().Text(), c.batch);
  }
}

TEST(HTTPTest, BatchAndOversizedBody) {
  HTTPPeer peer([](const HTTPPeer::Request& r) {
    if (r.body[0] == '[')
      return HTTPPeer::Reply("200 OK", R"([{"id":2,"result":2},{"id":1,"result":1}])");
    return HTTPPeer::Reply("200 OK", "\"" + std::string(1000, 'x') + "\"");
  });
  auto codec = HTTPCodec(peer.URL(), HTTPClient{.MaxResponseSize = 100});
  auto many = codec->sendBatchHTTP(lib::Context(), {Request("1", "a_b"), Request("2", "a_b")});
  ASSERT_TRUE(many) << many.error().Text();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0].ID, "2");
  auto one = codec->sendHTTP(lib::Context(), Request("1", "a_b"));
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().Text().find("exceeds 100 bytes"), std::string::npos) << one.error().Text();
}

TEST(HTTPTest, ContextAndTransportFailures) {
  auto gate = std::make_shared<Gate>();
  auto peer = std::make_unique<HTTPPeer>([gate](const HTTPPeer::Request&) {
    gate->Wait();
    return std::string();
  });
  auto codec = HTTPCodec(peer->URL("user:hunter2"));
  auto [ctx, cancel] = lib::Context().WithTimeout(100ms);
  auto r = codec->sendHTTP(ctx, Request("1", "a_b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), lib::DeadlineExceeded())) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos);

  auto [cctx, ccancel] = lib::Context().WithCancel();
  std::thread t([c = ccancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  r = codec->sendHTTP(cctx, Request("1", "a_b"));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), lib::Canceled())) << r.error().Text();

  // The peer's address in diagnostics never shows the password.
  EXPECT_EQ(codec->remoteAddr(), peer->URL("user:xxxxx"));
  gate->Open();
  peer.reset();

  // Nobody listens on the port any more.
  r = codec->sendHTTP(lib::Context(), Request("1", "a_b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Post \"http://user:xxxxx@127.0.0.1:", 0), 0u)
      << r.error().Text();
}

TEST(HTTPTest, CodecWithoutStream) {
  auto codec = HTTPCodec("http://127.0.0.1:1/");
  EXPECT_TRUE(codec->writeJSON(lib::Context(), Request("1", "a_b")));
  EXPECT_TRUE(codec->FetchBeforeCallProcHook().empty());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    codec->close();
  });
  // readBatch waits for the close and then reports the end of the stream.
  EXPECT_TRUE(Is(codec->readBatch().error(), ErrEOF()));
  closer.join();
  EXPECT_TRUE(codec->closed().Done());
  EXPECT_FALSE(NewHTTPConnect("ftp://127.0.0.1/"));
  // Schemes compare without case, as dialling by scheme does.
  EXPECT_TRUE(NewHTTPConnect("HTTP://127.0.0.1:1/"));
  EXPECT_TRUE(NewHTTPConnect("hTTpS://127.0.0.1:1/"));
}

TEST(TransportTest, ByScheme) {
  struct Case {
    const char* url;
    const char* err;  // empty when a transport is found
    bool http;
  };
  const Case cases[] = {
      {"/run/tovel/jsonrpc.sock", "", false},
      {"relative/jsonrpc.sock", "", false},
      {"unix:///run/tovel/jsonrpc.sock", "no known transport for URL scheme \"unix\"", false},
      {"unix:/run/tovel/jsonrpc.sock", "no known transport for URL scheme \"unix\"", false},
      {"ftp://host/x", "no known transport for URL scheme \"ftp\"", false},
      {"http://127.0.0.1:9080/rpc", "", true},
      {"https://host/rpc", "", true},
      {"ws://127.0.0.1:1/ws", "", false},
      {"wss://host/ws", "", false},
      {"stdio://", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = TransportForURL(c.url);
    if (*c.err) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), c.err);
    } else {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(t->isHTTP, c.http);
      EXPECT_TRUE(t->connect);
    }
  }
  // A URL that does not parse fails with the parser's error, without echoing it.
  auto bad = TransportForURL("http://user:pw@[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("pw"), std::string::npos);

  // The plain path dials the unix socket.
  UnixListener l;
  std::thread peer([&] { ::close(l.Accept()); });
  auto t = TransportForURL(l.path());
  ASSERT_TRUE(t);
  auto codec = t->connect(lib::Context());
  ASSERT_TRUE(codec) << codec.error().Text();
  EXPECT_EQ((*codec)->remoteAddr(), l.path());
  peer.join();
}

// A socket path is a path whatever it holds: no URL parsing, no decoding.
TEST(TransportTest, SocketPathWithBlankOrPercent) {
  for (const char* name : {"my peer.sock", "peer%zz.sock", "peer%41.sock", "100%"}) {
    SCOPED_TRACE(name);
    UnixListener l(name);
    std::thread peer([&] { ::close(l.Accept()); });
    auto t = TransportForURL(l.path());
    lib::Result<ServerCodecPtr> codec = Fail(NewError("no transport"));
    if (t) codec = t->connect(lib::Context());
    if (!codec) {  // the peer still waits for a connection
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, l.path().c_str());
      (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
    }
    peer.join();
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_FALSE(t->isHTTP);
    ASSERT_TRUE(codec) << codec.error().Text();
    EXPECT_EQ((*codec)->remoteAddr(), l.path());
  }
}

}  // namespace
}  // namespace lib::jsonrpc
