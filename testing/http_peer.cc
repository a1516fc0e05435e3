/*
 * Runs a small HTTP/1.1 server on loopback, plain or with TLS, for tests. One thread accepts
 * connections and starts a worker for each; the worker reads a request, picks its handler, records
 * the request, and writes the reply until either side ends the connection. Handlers, recorded
 * requests and the thread list share one mutex, which is not held while a handler runs. Shutdown
 * rests on a stop flag that the socket polls look at every 20 ms. A throwaway certificate
 * authority supplies the TLS material.
 */
#include "testing/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Without an issuer the certificate names itself as issuer and is signed with its own key. The
// caller frees the result.
X509* MakeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, so a slightly late clock still accepts the certificate,
  // and it ends a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts;
  if (ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    exts = {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}, {NID_basic_constraints, "critical,CA:FALSE"}};
  }
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // The certificate takes a copy, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// One accepted connection: a socket, and the TLS session over it when the peer serves TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // bytes read and not yet used

  // Reads more bytes; false at the end of the stream, an error or when stop is set.
  bool Fill(const std::atomic<bool>& stop) {
    char buf[16384];
    for (;;) {
      if (stop) return false;
      // Bytes that TLS has already decrypted no longer make the socket readable, so polling for
      // them would wait for nothing.
      if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd p{fd, POLLIN, 0};
        // The short timeout exists only to look at stop again; an idle connection stays open.
        int r = poll(&p, 1, 20);
        if (r == 0) continue;
        if (r < 0) return false;
      }
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  // A write may take only part of the data, so the rest is sent in further rounds; false means the
  // connection is unusable.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // On a plain socket MSG_NOSIGNAL turns a client that has gone away into an error return
      // instead of a SIGPIPE that would end the test process.
      int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

}  // namespace

// The first match wins. An absent header and an empty one both give "", which HasHeader tells
// apart.
std::string PeerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool PeerRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// "/a?b=1" gives "/a"; without "?" the find yields npos and the whole target is kept.
std::string PeerRequest::Path() const { return target.substr(0, target.find('?')); }

PeerReply PeerReply::Json(int status, std::string body) {
  PeerReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

PeerReply PeerReply::Text(int status, std::string body, std::string content_type) {
  PeerReply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

// Binding to port 0 lets the system choose a free port; closing the socket then leaves a number
// where a connection is refused. Nothing reserves it after the return.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so one deflate call with Z_FINISH can complete the
  // stream; it is cut to the real length afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Makes a self-signed authority and a server certificate signed by it, keeps them as PEM text and
// frees the OpenSSL objects.
TestAuthority::TestAuthority() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = MakeCert(ca_key, nullptr, nullptr, "test authority", 1, true);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = MakeCert(key, ca, ca_key, "127.0.0.1", 2, false);
  ca_pem_ = Pem(ca);
  cert_pem_ = Pem(cert);
  key_pem_ = Pem(key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  char tmpl[] = "/tmp/ur-ca-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a directory for the test authority");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // constructor returns.
  std::ofstream(ca_file_) << ca_pem_;
}

TestAuthority::~TestAuthority() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which matters in a destructor.
  std::filesystem::remove_all(dir_, ec);
}

// The options, TLS context and listening socket are set before the acceptor starts and then only
// read by the threads. The mutex guards the members declared after it.
struct HttpPeer::Impl {
  PeerOptions options;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stopped;  // wakes delayed answers when the peer stops
  PeerHandler fallback;
  std::vector<std::tuple<std::string, std::string, PeerHandler>> routes;
  std::vector<PeerRequest> requests;
  int connections = 0;
  std::vector<std::thread> workers;

  void Accept() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int n;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Numbers start at 1, and each request carries the one of its connection, so a test can
        // see whether a connection was reused.
        n = ++connections;
        workers.emplace_back([this, c, n] { Serve(c, n); });
      }
    }
  }

  // Routes are tried in the order they were added, an empty method matching any, before the
  // fallback. The handler is returned as a copy so that it runs without the lock.
  PeerHandler Find(const PeerRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    std::string path = req.Path();
    for (const auto& [method, p, h] : routes)
      if ((method.empty() || method == req.method) && p == path) return h;
    return fallback;
  }

  // Reads one request; false when the connection ended first.
  bool ReadRequest(Conn& c, PeerRequest& req) {
    size_t end;
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos)
      if (!c.Fill(stop)) return false;
    std::string head = c.in.substr(0, end);
    // Only the head and its blank line are removed; bytes already read beyond them belong to the
    // body or the next request.
    c.in.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4.
    // A line with fewer than two spaces ends the connection.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    req.proto = first.substr(s2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t le;
        while ((le = c.in.find("\r\n")) == std::string::npos)
          if (!c.Fill(stop)) return false;
        // The size is hexadecimal: "1a" means 26 bytes, and 28 must be buffered because a line
        // break follows the data.
        size_t size = std::stoul(c.in.substr(0, le), nullptr, 16);
        c.in.erase(0, le + 2);
        while (c.in.size() < size + 2)
          if (!c.Fill(stop)) return false;
        req.body.append(c.in, 0, size);
        c.in.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (std::string len = req.Header("Content-Length"); !len.empty()) {
      size_t n = std::stoul(len);
      while (c.in.size() < n)
        if (!c.Fill(stop)) return false;
      req.body = c.in.substr(0, n);
      c.in.erase(0, n);
    }
    return true;
  }

  void Serve(int fd, int number) {
    Conn c;
    c.fd = fd;
    bool tls = ssl_ctx != nullptr;
    // With both kinds allowed on one port, the first byte decides. It is only peeked at, so the
    // handshake or the request parser still reads it.
    if (tls && options.also_plain) {
      // A TLS connection opens with a handshake record (type 22).
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      unsigned char first = 0;
      tls = ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;
    }
    if (tls) {
      c.ssl = SSL_new(ssl_ctx);
      SSL_set_fd(c.ssl, fd);
      timeval tv{5, 0};
      // The handshake does not look at stop, so this limit keeps a silent client from holding up
      // the worker, and with it the destructor.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // A client that rejects the certificate ends up here: its connection is counted, but no
      // request is recorded.
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ::close(fd);
        return;
      }
    }
    for (;;) {
      PeerRequest req;
      req.connection = number;
      if (!ReadRequest(c, req)) break;
      PeerHandler h = Find(req);
      bool wants_close = EqualFold(req.Header("Connection"), "close");
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recording comes before the handler, so a request is visible to the test even while its
        // answer is delayed or withheld.
        requests.push_back(req);
      }
      PeerReply reply = h ? h(req) : PeerReply::Text(404, "404 page not found");
      if (reply.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mu);
        // The wait releases the mutex, so other connections go on, and it ends early when the peer
        // stops; the check below then closes without an answer.
        stopped.wait_for(lock, reply.delay, [this] { return stop.load(); });
      }
      if (reply.close_without_answer || stop) break;
      std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
        // A Content-Length set by the reply is sent as given; otherwise the size of the body after
        // compression is used.
        if (EqualFold(k, "Content-Length")) has_length = true;
      }
      if (reply.gzip) out += "Content-Encoding: gzip\r\n";
      if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (wants_close) out += "Connection: close\r\n";
      out += "\r\n";
      // A HEAD answer still announces the length of the body it leaves out.
      if (req.method != "HEAD") out += body;
      if (!c.Write(out) || wants_close || reply.close_after) break;
    }
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    ::close(fd);
  }

  static std::string Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 204: return "No Content";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 303: return "See Other";
      case 307: return "Temporary Redirect";
      case 308: return "Permanent Redirect";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 404: return "Not Found";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }
};

HttpPeer::HttpPeer(PeerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(options.tls->ServerCertPem().data(), static_cast<int>(options.tls->ServerCertPem().size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(options.tls->ServerKeyPem().data(), static_cast<int>(options.tls->ServerKeyPem().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to certificate and key, so both are freed below.
    SSL_CTX_use_certificate(impl_->ssl_ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ssl_ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks for an ephemeral one, which is read back after listening.
  addr.sin_port = htons(options.port);
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("test peer cannot listen on loopback");
  socklen_t len = sizeof addr;
  getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and TLS context right away.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the mutex so that a delayed answer cannot check the flag, miss the notification
    // and then sleep on.
    impl_->stop = true;
  }
  impl_->stopped.notify_all();
  // The acceptor must end first, as it is what adds workers; after this the list can no longer
  // grow.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The threads are moved out and joined without the lock, because a worker may still need it to
    // finish.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

void HttpPeer::Handle(PeerHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

// The first route added for a method and path wins, so adding another does not replace it.
void HttpPeer::Route(std::string method, std::string path, PeerHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

std::string HttpPeer::Base() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

PeerRequest HttpPeer::Last() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.empty() ? PeerRequest{} : impl_->requests.back();
}

int HttpPeer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

// Clears the record but keeps the handlers. Numbering begins again at 1 for new connections, while
// open ones keep their old number.
void HttpPeer::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
  impl_->connections = 0;
}

}  // namespace testing_support
