// GETs through the served stack from 8 threads, each on its own keep-alive
// connection, with the HTTP latency collector in the latency step, against
// the same stack with no collector; "ratio" is with / without. The operation
// is the health answer over an idle checker (no database), so the collector's
// share is as large as it gets.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/deployment_logs.h"
#include "bench/served_stack.h"
#include "internal/controller/http/health_controller.h"
#include "internal/service/health_service/checkers/http_latency.h"
#include "internal/service/health_service/health_service.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 100;

struct Stacks {
  std::string skip;
  bench::ServedStack with, without;
  std::shared_ptr<service::health_service::checkers::HTTPLatencyCollector> collector =
      std::make_shared<service::health_service::checkers::HTTPLatencyCollector>();
  service::health_service::HealthCheckerServicePtr health = service::health_service::NewHealthCheckerService();
};

controller::http::Controllers HealthOnly(const service::health_service::HealthCheckerServicePtr& health) {
  controller::http::Controllers c;
  c.HealthController = controller::http::NewHealthController(health);
  return c;
}

Stacks& Get() {
  static Stacks* s = [] {
    lib::log::SetSubModuleFactory(std::make_shared<bench::DeploymentLogs>());
    auto* r = new Stacks;
    r->skip = r->with.Serve(HealthOnly(r->health), r->collector);
    if (r->skip.empty()) r->skip = r->without.Serve(HealthOnly(r->health));
    return r;
  }();
  return *s;
}

// kPerThread GETs on each client at once; false when any answer was not 200.
bool Burst(std::vector<std::unique_ptr<bench::KeepAliveClient>>& clients) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&bad, client = c.get()] {
      std::string body;
      for (int i = 0; i < kPerThread; ++i)
        if (client->Get("/api/v1/health", body) != 200) ++bad;
    });
  for (auto& t : threads) t.join();
  return bad == 0;
}

std::vector<std::unique_ptr<bench::KeepAliveClient>> Clients(int port) {
  std::vector<std::unique_ptr<bench::KeepAliveClient>> out;
  for (int i = 0; i < kThreads; ++i) out.push_back(std::make_unique<bench::KeepAliveClient>(port));
  return out;
}

void BM_HealthLatencyRecord(benchmark::State& state) {
  auto& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  auto with = Clients(s.with.server->Port());
  auto without = Clients(s.without.server->Port());
  const int64_t before = s.collector->GetStats().RequestCount;
  bench::Totals t = bench::Ratio(
      state,
      [&](benchmark::State& st) {
        if (Burst(with)) return true;
        st.SkipWithError("a GET with the collector failed");
        return false;
      },
      [&](benchmark::State& st) {
        if (Burst(without)) return true;
        st.SkipWithError("a GET without the collector failed");
        return false;
      });
  // Every GET of the stack with the collector was recorded.
  if (s.collector->GetStats().RequestCount - before != t.iterations * kThreads * kPerThread)
    state.SkipWithError("the collector missed requests");
  state.counters["gets_per_iteration"] = kThreads * kPerThread;
}
BENCHMARK(BM_HealthLatencyRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
