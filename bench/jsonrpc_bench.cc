// One call round trip through the JSON-RPC client over a unix socket to an
// in-process peer, with 1 and 8 concurrent callers, against the same request
// and answer lines written and read by hand on a bare socket pair. "ratio" is
// client time / bare time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/jsonrpc/client.h"
#include "testing/jsonrpc_peer.h"

namespace {

namespace jr = lib::jsonrpc;

constexpr char kRequest[] = R"({"jsonrpc":"2.0","id":1,"method":"bench_ping","params":["hello"]})" "\n";
constexpr char kAnswer[] = R"({"jsonrpc":"2.0","id":1,"result":"pong"})" "\n";

struct Shared {
  testing_support::JsonRpcPeer peer;
  jr::ClientPtr client;
  Shared() {
    peer.Handle("bench_ping", [](const testing_support::JsonRpcPeerConnPtr& c,
                                 const jr::jsonrpcMessage& m) {
      lib::IgnoreError(c->Reply(m, R"("pong")"), "bench");
    });
    jr::ClientOptions opts;
    opts.Output = [](std::string_view) {};
    client = *jr::DialIPC(lib::Context(), peer.Path(), opts);
  }
};

Shared& Get() {
  static Shared* s = new Shared();
  return *s;
}

bool ReadLine(int fd, std::string& buf) {
  buf.clear();
  char c[256];
  for (;;) {
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) return false;
    buf.append(c, static_cast<size_t>(n));
    if (buf.back() == '\n') return true;
  }
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A socket pair whose far end answers every line with the answer line.
class Bare {
 public:
  Bare() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    echo_ = std::thread([this] {
      std::string line;
      while (ReadLine(fds_[1], line))
        if (!WriteAll(fds_[1], kAnswer)) return;
    });
  }
  ~Bare() {
    ::shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool RoundTrip() {
    return WriteAll(fds_[0], kRequest) && ReadLine(fds_[0], line_) && line_ == kAnswer;
  }

 private:
  int fds_[2];
  std::thread echo_;
  std::string line_;
};

void BM_JsonRpcCallRatio(benchmark::State& state) {
  Shared& s = Get();
  Bare bare;
  using Clock = std::chrono::steady_clock;
  Clock::duration client{}, baseline{};
  for (auto _ : state) {
    std::string out;
    auto t0 = Clock::now();
    lib::Error err = s.client->Call(jr::Into(out), "bench_ping", {jr::Arg("hello")});
    auto t1 = Clock::now();
    bool ok = bare.RoundTrip();
    auto t2 = Clock::now();
    if (err || out != "pong" || !ok) {
      state.SkipWithError("exchange failed");
      return;
    }
    client += t1 - t0;
    baseline += t2 - t1;
  }
  if (baseline.count() > 0)
    state.counters["ratio"] = benchmark::Counter(
        static_cast<double>(client.count()) / static_cast<double>(baseline.count()),
        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_JsonRpcCallRatio)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
