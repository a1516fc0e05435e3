// A scriptable HTTP/1.1 server on loopback that stands in for a peer in tests
// and benchmarks: plain or TLS (with an authority made for the run), answering
// from one handler or from routes by method and path. It records every request
// and counts connections. Free of GoogleTest, so benchmarks can link it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;    // after chunked decoding
  int connection = 0;  // 1 for the first connection accepted, and so on

  // The first value of the header (names compare without letter case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

struct PeerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the answer (ends early when the peer stops)
  bool gzip = false;                   // send the body gzip-compressed with "Content-Encoding: gzip"
  bool close_without_answer = false;   // drop the connection instead of answering
  bool close_after = false;            // drop the connection once the answer is written

  static PeerReply Json(int status, std::string body);
  static PeerReply Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

using PeerHandler = std::function<PeerReply(const PeerRequest&)>;

// A certificate authority made for this run, and a server certificate for 127.0.0.1 signed by it.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate in PEM form, and a file holding it.
  const std::string& CaPem() const { return ca_pem_; }
  const std::string& CaFile() const { return ca_file_; }
  // The server certificate and key (PEM) for 127.0.0.1.
  const std::string& ServerCertPem() const { return cert_pem_; }
  const std::string& ServerKeyPem() const { return key_pem_; }

 private:
  std::string ca_pem_, ca_file_, cert_pem_, key_pem_, dir_;
};

struct PeerOptions {
  const TestAuthority* tls = nullptr;  // set: serve TLS with this authority's certificate
  bool also_plain = false;             // with tls: also answer plain HTTP on the same port
  uint16_t port = 0;                   // a fixed port, for peers the service reaches at one; 0: any free port
};

class HttpPeer {
 public:
  explicit HttpPeer(PeerOptions options = {});
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Answers every request that no route takes (default: 404).
  void Handle(PeerHandler handler);
  // Answers requests of the method (empty: any) and exact path (without query).
  void Route(std::string method, std::string path, PeerHandler handler);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string Base() const;
  std::vector<PeerRequest> Requests() const;
  // The last request; an empty one when none came.
  PeerRequest Last() const;
  int Connections() const;
  void Reset();  // forgets the recorded requests and the connection count

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Compresses data in the gzip format.
std::string Gzip(std::string_view data);

// A TCP port on loopback that nothing listens on (bound, read and released).
int ClosedLoopbackPort();

}  // namespace testing_support
