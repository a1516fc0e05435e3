#include "internal/pkg/env/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace pkg::env {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1, made for this test run.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem_file;

  explicit TestCert(const std::string& dir) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    pem_file = dir + "/ca.pem";
    FILE* f = fopen(pem_file.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// An HTTPS server on loopback that answers every request with one scripted reply.
class FakeConfigHost {
 public:
  FakeConfigHost(const TestCert& cert, int status, std::string body) : status_(status), body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeConfigHost() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req.substr(0, req.find("\r\n")));
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                            " X\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                            body_;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }

  int status_;
  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

const char kLocal[] = R"(
dev:
  - endpoint: https://dev-eu.example
    region: eu
    iso_code: [DE, FR]
  - endpoint: https://dev-us.example
    region: us
    is_default: true
    iso_code: [US, DE]
  - endpoint: https://dev-ap.example
    region: ap
    is_default: true
prod:
  - endpoint: https://eu.example
    region: eu
    iso_code: [DE]
nodefault:
  - endpoint: https://x.example
    region: x
    iso_code: [JP]
)";

struct Fixture {
  std::string dir;
  std::string file;
  Fixture() {
    dir = (fs::temp_directory_path() / ("helper-e-ep-" + std::to_string(getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir + "/endpoints.yaml";
    std::ofstream(file) << kLocal;
  }
  ~Fixture() { fs::remove_all(dir); }
};

TEST(EndpointTest, LocalTable) {
  Fixture f;
  auto resolve = ReadEnvEndpointFn(f.file, false);
  struct Case {
    std::string env, iso, endpoint, region;
  };
  std::vector<Case> cases = {
      {"dev", "DE", "https://dev-eu.example", "eu"},  // listed twice: the first wins
      {"dev", "US", "https://dev-us.example", "us"},
      {"dev", "BR", "https://dev-ap.example", "ap"},  // the last default
      {"dev", "de", "https://dev-ap.example", "ap"},  // codes compare exactly
      {"nodefault", "BR", "", ""},
      {"prod", "DE", "https://eu.example", "eu"},
  };
  for (const auto& c : cases) {
    auto r = resolve(lib::Context(), c.env, c.iso);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->endpoint, c.endpoint) << c.env << c.iso;
    EXPECT_EQ(r->region, c.region) << c.env << c.iso;
  }
  auto missing = resolve(lib::Context(), "stg", "DE");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "env: stg not found");

  EXPECT_FALSE(ReadEnvEndpointFn(f.dir + "/none.yaml", false)(lib::Context(), "dev", "DE").has_value());
  std::ofstream(f.file) << "dev: [unclosed";
  EXPECT_FALSE(resolve(lib::Context(), "dev", "DE").has_value());
  std::ofstream(f.file) << "dev:\n  - endpoint: [1, 2]\n";
  EXPECT_FALSE(resolve(lib::Context(), "dev", "DE").has_value());
}

TEST(EndpointTest, CloudCopyOverVerifiedHttps) {
  Fixture f;
  TestCert cert(f.dir);
  FakeConfigHost dev(cert, 200,
                     "dev:\n  - endpoint: https://cloud-dev.example\n    region: cd\n    is_default: true\n");
  FakeConfigHost pub(cert, 200, "prod:\n  - endpoint: https://cloud.example\n    region: c\n    iso_code: [DE]\n");
  EndpointOptions o;
  o.devConfigHost = dev.Base() + "/";
  o.publicConfigHost = pub.Base();
  o.caFile = cert.pem_file;
  auto resolve = ReadEnvEndpointFn(f.file, true, o);
  testing::internal::CaptureStderr();
  auto r = resolve(lib::Context(), "dev", "DE");
  auto p = resolve(lib::Context(), "prod", "DE");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->endpoint, "https://cloud-dev.example");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->endpoint, "https://cloud.example");
  EXPECT_EQ(err, "");
  EXPECT_EQ(dev.Requests(), (std::vector<std::string>{"GET /configs/access-cloud/endpoints.yaml HTTP/1.1"}));
  EXPECT_EQ(pub.Requests().size(), 1u);
  // The cloud copy replaces the file's table: prod's environment is all it knows.
  EXPECT_FALSE(resolve(lib::Context(), "nodefault", "JP").has_value());
}

TEST(EndpointTest, CloudFailuresFallBackToTheFile) {
  Fixture f;
  TestCert cert(f.dir);
  FakeConfigHost not_found(cert, 404, "missing");
  FakeConfigHost empty(cert, 200, "");
  FakeConfigHost big(cert, 200, std::string(4096, '#'));
  struct Case {
    const char* what;
    EndpointOptions o;
    std::string line;  // part of the standard-error line
  };
  auto opts = [&](std::string host, std::string ca, size_t max = 1 << 20) {
    EndpointOptions o;
    o.devConfigHost = std::move(host);
    o.caFile = std::move(ca);
    o.maxBody = max;
    return o;
  };
  std::vector<Case> cases = {
      {"404", opts(not_found.Base(), cert.pem_file), "load standard enpoints error: <nil>"},
      {"empty body", opts(empty.Base(), cert.pem_file), "load standard enpoints error: <nil>"},
      {"untrusted certificate", opts(not_found.Base(), ""), "load standard enpoints error: GET https://127.0.0.1"},
      {"too large", opts(big.Base(), cert.pem_file, 1024), "endpoint table larger than 1024 bytes"},
      {"plain http refused", opts("http://127.0.0.1:1", ""), "load standard enpoints error: GET http://127.0.0.1:1"},
      {"no host set", opts("", ""), "no configuration host is set for env dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    auto r = ReadEnvEndpointFn(f.file, true, c.o)(lib::Context(), "dev", "FR");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->endpoint, "https://dev-eu.example");
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  EXPECT_EQ(big.Requests().size(), 1u);

  // A missing local file is an error even when the cloud would answer.
  FakeConfigHost good(cert, 200, kLocal);
  auto r = ReadEnvEndpointFn(f.dir + "/none.yaml", true, opts(good.Base(), cert.pem_file))(lib::Context(), "dev", "DE");
  EXPECT_FALSE(r.has_value());
}

TEST(EndpointTest, CancelledContextEndsTheFetch) {
  Fixture f;
  TestCert cert(f.dir);
  FakeConfigHost host(cert, 200, kLocal);
  EndpointOptions o;
  o.devConfigHost = host.Base();
  o.caFile = cert.pem_file;
  auto [ctx, cancel] = lib::Context().WithCancel();
  cancel();
  testing::internal::CaptureStderr();
  auto r = ReadEnvEndpointFn(f.file, true, o)(ctx, "dev", "FR");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(err.find("load standard enpoints error"), std::string::npos) << err;
}

}  // namespace
}  // namespace pkg::env
