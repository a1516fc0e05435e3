// The ratio form of the benchmarks that compare code of this project with a
// baseline over the same input in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

// Runs record (returns false after SkipWithError) and baseline in turn each
// iteration; the counter "ratio" is record's time over baseline's.
template <class Record, class Baseline>
void Ratio(benchmark::State& state, Record record, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration mine{}, base{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!record(state)) return;
    auto t1 = Clock::now();
    baseline();
    auto t2 = Clock::now();
    mine += t1 - t0;
    base += t2 - t1;
  }
  if (base.count() > 0) state.counters["ratio"] = static_cast<double>(mine.count()) / static_cast<double>(base.count());
}

// The same for work that consumes its input: reset runs untimed before
// record and again before baseline, so that both start from the same state.
template <class Reset, class Record, class Baseline>
void RatioWithReset(benchmark::State& state, Reset reset, Record record, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration mine{}, base{};
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!record(state)) return;
    auto t1 = Clock::now();
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    auto t2 = Clock::now();
    baseline();
    auto t3 = Clock::now();
    mine += t1 - t0;
    base += t3 - t2;
  }
  if (base.count() > 0) state.counters["ratio"] = static_cast<double>(mine.count()) / static_cast<double>(base.count());
}

}  // namespace bench
