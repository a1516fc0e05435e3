// A GET that decodes a small JSON record, through the REST client (plain and
// default transport) and through a bare libcurl easy handle against the same
// loopback peer. The ratio benchmarks report client time / bare time as "ratio".
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>

#include "lib/records/codec.h"
#include "lib/restclient/client.h"
#include "testing/http_peer.h"

namespace {

namespace rc = lib::restclient;
using lib::records::FieldRef;
using lib::records::JsonValue;

struct Status {
  std::string name;
  int64_t count = 0;
  // Keys other than these two are ignored, such as the peer's "extra", and an absent key leaves
  // its field as it was. A missing count therefore stays 0 and fails the benchmark's check for 42.
  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where) {
    if (!v.is_object()) return lib::records::TypeError(v, where, "Status");
    if (const auto* n = v.Find("name"))
      if (auto err = lib::records::Read(*n, name, FieldRef{"Status", "name"})) return err;
    if (const auto* c = v.Find("count"))
      if (auto err = lib::records::Read(*c, count, FieldRef{"Status", "count"})) return err;
    return {};
  }
  void WriteJSON(lib::records::JsonWriter& w) const {}
};

// One peer serves both sides for the life of the process and gives the same answer to any request.
testing_support::HttpPeer& Peer() {
  static testing_support::HttpPeer* peer = [] {
    auto* p = new testing_support::HttpPeer();
    p->Handle([](const testing_support::PeerRequest&) {
      return testing_support::PeerReply::Json(200, R"({"name":"reader-1","count":42,"extra":[1,2,3]})");
    });
    return p;
  }();
  return *peer;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full size * n would make it abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* arg) {
  static_cast<std::string*>(arg)->append(data, size * n);
  return size * n;
}

// The same exchange by hand: one easy handle, reused (pooled) or fresh each time.
class Bare {
 public:
  explicit Bare(bool fresh) : fresh_(fresh), url_(Peer().Base() + "/status") { e_ = curl_easy_init(); }
  ~Bare() { curl_easy_cleanup(e_); }
  bool Get(Status& out) {
    // A kept handle holds its connection open between calls, so later GETs skip the connect; a
    // fresh one pays for set-up and connect each time.
    CURL* e = fresh_ ? curl_easy_init() : e_;
    std::string body;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Append);
    // Set on each call, because body is a local and a reused handle would otherwise keep the
    // address of the previous one.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    if (fresh_) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    bool ok = curl_easy_perform(e) == CURLE_OK && !lib::records::Unmarshal(body, out);
    if (fresh_) curl_easy_cleanup(e);
    return ok;
  }

 private:
  bool fresh_;
  std::string url_;
  CURL* e_;
};

rc::ClientPtr MakeClient(bool plain) {
  auto c = rc::New();
  c->SetHostURL(Peer().Base()).SetHeader("User-Agent", "bench");
  if (plain) c->SetTransport(rc::NewPlainTransport());
  return c;
}

bool ClientGet(rc::Client& c, Status& out) {
  auto [resp, err] = c.R().SetResult(&out).Get("/status");
  // The response is only touched once err is known to be empty.
  return !err && resp->StatusCode() == 200;
}

// The flag sets both sides: true pairs the plain transport with a fresh handle per GET, false the
// default transport with the reused handle.
void Ratio(benchmark::State& state, bool plain) {
  auto c = MakeClient(plain);
  Bare bare(plain);
  using Clock = std::chrono::steady_clock;
  Clock::duration client{}, baseline{};
  for (auto _ : state) {
    // New records each round, so a count left from an earlier exchange can't satisfy the check for
    // 42.
    Status a, b;
    // Both exchanges run back to back in each round, so a change in machine load falls on both
    // sums alike.
    auto t0 = Clock::now();
    bool ok1 = ClientGet(*c, a);
    auto t1 = Clock::now();
    bool ok2 = bare.Get(b);
    auto t2 = Clock::now();
    if (!ok1 || !ok2 || a.count != 42 || b.count != 42) {
      state.SkipWithError("exchange failed");
      return;
    }
    client += t1 - t0;
    baseline += t2 - t1;
  }
  if (baseline.count() > 0)
    state.counters["ratio"] = static_cast<double>(client.count()) / static_cast<double>(baseline.count());
}

void BM_RestClientPlainRatio(benchmark::State& state) { Ratio(state, true); }
BENCHMARK(BM_RestClientPlainRatio)->Unit(benchmark::kMicrosecond);

void BM_RestClientDefaultRatio(benchmark::State& state) { Ratio(state, false); }
BENCHMARK(BM_RestClientDefaultRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
