// What publishing costs over encoding alone: Pub of a payload record (JSON,
// a fresh id, the copy into a subscriber's queue, taken by a worker) against
// MarshalJSON of the same record, in the same run.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/bench_ratio.h"
#include "internal/event/message.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "lib/utils/json.h"

namespace {

void BM_PubVsMarshalJSON(benchmark::State& state) {
  auto bus = event::NewGoChannelPubSub();
  auto sub = bus->Subscribe(lib::Context(), "data_changed");
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  // The event server's part: one worker answering each message.
  std::thread worker([s = *sub] {
    while (auto m = s->Next()) m->Ack();
  });
  auto pub = event::pub::NewEventPub(bus, nullptr, event::pub::EventPubOptions{});
  const model::bo::event_bo::DataChangedEvent payload{1700000000, "restore"};
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        if (auto err = pub->Pub(lib::Context(), "data_changed", payload)) {
          st.SkipWithError(err.Text().c_str());
          return false;
        }
        return true;
      },
      [&] {
        auto text = lib::utils::MarshalJSON(payload);
        benchmark::DoNotOptimize(text);
      });
  lib::IgnoreError(bus->Close(), "ends the worker");
  worker.join();
}
BENCHMARK(BM_PubVsMarshalJSON);

}  // namespace
