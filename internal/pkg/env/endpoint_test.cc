/*
 * Exercises the endpoint resolver against a YAML file in a temporary directory and, for cloud
 * loading, against HTTPS hosts started inside the test. Each test builds a Fixture, makes a
 * resolver from the fixture's file and a set of options, then checks the endpoint and region that
 * come back. The cloud tests also capture standard error, because a failed fetch is visible only
 * there: the call itself still succeeds from the file. Resolvers must be called while their
 * Fixture is alive, since the file is read at call time and removed by the destructor.
 */
#include "internal/pkg/env/endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_config_host.h"
#include "testing/http_peer.h"

namespace pkg::env {
namespace {

namespace fs = std::filesystem;

using testing_support::FakeConfigHost;

// The table is shaped so that each selection rule gives a different answer: under dev, DE is
// listed twice and two entries are defaults, the last of them with no iso_code at all; prod and
// nodefault have no default entry.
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

// Owns a directory named after the process id, so test processes running at the same time do not
// collide. Two Fixtures alive at once in one process would share that directory, and the first
// destroyed would delete it for both.
struct Fixture {
  std::string dir;
  std::string file;
  Fixture() {
    dir = (fs::temp_directory_path() / ("helper-e-ep-" + std::to_string(getpid()))).string();
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir + "/endpoints.yaml";
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before a resolver opens it.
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
  // BR is listed nowhere under dev, so the default rule decides: us and ap are both defaults and
  // ap comes later. Under nodefault the same code finds neither a match nor a default, which is a
  // success with two empty texts, not an error.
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
  // An unknown environment is an error, unlike an unknown country code.
  auto missing = resolve(lib::Context(), "stg", "DE");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "env: stg not found");

  // Building a resolver on a missing path works; the error comes from the call.
  EXPECT_FALSE(ReadEnvEndpointFn(f.dir + "/none.yaml", false)(lib::Context(), "dev", "DE").has_value());
  // The resolver made above is reused on purpose: it must notice the rewritten file, which shows
  // that no parsed table is kept between calls.
  std::ofstream(f.file) << "dev: [unclosed";
  EXPECT_FALSE(resolve(lib::Context(), "dev", "DE").has_value());
  // This is well-formed YAML, but a list stands where the endpoint's text belongs, so it is
  // refused as a table.
  std::ofstream(f.file) << "dev:\n  - endpoint: [1, 2]\n";
  EXPECT_FALSE(resolve(lib::Context(), "dev", "DE").has_value());
}

TEST(EndpointTest, CloudCopyOverVerifiedHttps) {
  Fixture f;
  testing_support::TestAuthority cert;
  // The entry lists no codes, so DE reaches it through is_default; the prod entry below is reached
  // through its code list instead.
  FakeConfigHost dev(cert, 200,
                     "dev:\n  - endpoint: https://cloud-dev.example\n    region: cd\n    is_default: true\n");
  FakeConfigHost pub(cert, 200, "prod:\n  - endpoint: https://cloud.example\n    region: c\n    iso_code: [DE]\n");
  EndpointOptions o;
  // One base address ends in a slash and the other does not. The request line expected below has a
  // single slash before "configs", so the join must absorb the extra one.
  o.devConfigHost = dev.Base() + "/";
  o.publicConfigHost = pub.Base();
  o.caFile = cert.CaFile();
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
  // Exactly one request shows that the prod lookup went to the other host.
  EXPECT_EQ(dev.Requests(), (std::vector<std::string>{"GET /configs/access-cloud/endpoints.yaml HTTP/1.1"}));
  EXPECT_EQ(pub.Requests().size(), 1u);
  // The cloud copy replaces the file's table: prod's environment is all it knows.
  EXPECT_FALSE(resolve(lib::Context(), "nodefault", "JP").has_value());
}

// Every case must end with the file's answer and one line on standard error.
TEST(EndpointTest, CloudFailuresFallBackToTheFile) {
  Fixture f;
  testing_support::TestAuthority cert;
  FakeConfigHost not_found(cert, 404, "missing");
  FakeConfigHost empty(cert, 200, "");
  // The body is 4096 bytes against a limit of 1024 in its case, and is only a YAML comment, so its
  // size is what gets it refused.
  FakeConfigHost big(cert, 200, std::string(4096, '#'));
  struct Case {
    const char* what;
    EndpointOptions o;
    std::string line;  // part of the standard-error line
  };
  // Only the dev host is set, as every case here asks for dev.
  auto opts = [&](std::string host, std::string ca, size_t max = 1 << 20) {
    EndpointOptions o;
    o.devConfigHost = std::move(host);
    o.caFile = std::move(ca);
    o.maxBody = max;
    return o;
  };
  // The 404 and the empty body are completed exchanges with no error to print, hence "<nil>"; the
  // other rows carry an error text. The untrusted case passes no caFile, so the test authority is
  // unknown to the client.
  std::vector<Case> cases = {
      {"404", opts(not_found.Base(), cert.CaFile()), "load standard enpoints error: <nil>"},
      {"empty body", opts(empty.Base(), cert.CaFile()), "load standard enpoints error: <nil>"},
      {"untrusted certificate", opts(not_found.Base(), ""), "load standard enpoints error: GET https://127.0.0.1"},
      {"too large", opts(big.Base(), cert.CaFile(), 1024), "endpoint table larger than 1024 bytes"},
      {"plain http refused", opts("http://127.0.0.1:1", ""), "load standard enpoints error: GET http://127.0.0.1:1"},
      {"no host set", opts("", ""), "no configuration host is set for env dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    // FR appears only in the file's first dev entry.
    auto r = ReadEnvEndpointFn(f.file, true, c.o)(lib::Context(), "dev", "FR");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->endpoint, "https://dev-eu.example");
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  // The oversized table was requested once and not retried.
  EXPECT_EQ(big.Requests().size(), 1u);

  // A missing local file is an error even when the cloud would answer.
  FakeConfigHost good(cert, 200, kLocal);
  // The host serves a table that could answer dev and DE, so only the missing file can cause the
  // failure.
  auto r = ReadEnvEndpointFn(f.dir + "/none.yaml", true, opts(good.Base(), cert.CaFile()))(lib::Context(), "dev", "DE");
  EXPECT_FALSE(r.has_value());
}

// Cancelling before the call makes the fetch fail, yet the resolver treats that like other fetch
// failures and answers from the file.
TEST(EndpointTest, CancelledContextEndsTheFetch) {
  Fixture f;
  testing_support::TestAuthority cert;
  FakeConfigHost host(cert, 200, kLocal);
  EndpointOptions o;
  o.devConfigHost = host.Base();
  o.caFile = cert.CaFile();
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
