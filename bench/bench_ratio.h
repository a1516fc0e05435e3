// The ratio form of the benchmarks that compare code of this project with a
// baseline over the same input in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace bench {

using Clock = std::chrono::steady_clock;

// What a ratio benchmark measured, for counters of its own.
struct Totals {
  Clock::duration mine{}, base{}, hand{};
  int64_t iterations = 0;
  // Per iteration, in milliseconds: the project's time and each baseline's.
  double MineMs() const { return Ms(mine); }
  double BaseMs() const { return Ms(base); }
  double HandMs() const { return Ms(hand); }

 private:
  double Ms(Clock::duration d) const {
    return iterations ? std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(iterations) : 0;
  }
};

namespace detail {
// A baseline is void() or, when it checks its own result, bool(State&)
// returning false after SkipWithError.
template <class B>
bool RunBaseline(benchmark::State& state, B& b) {
  if constexpr (std::is_invocable_v<B&, benchmark::State&>) {
    return b(state);
  } else {
    b();
    return true;
  }
}
inline double Over(Clock::duration a, Clock::duration b) {
  return static_cast<double>(a.count()) / static_cast<double>(b.count());
}
}  // namespace detail

// Runs record (returns false after SkipWithError) and baseline in turn each
// iteration; the counter "ratio" is record's time over baseline's.
template <class Record, class Baseline>
Totals Ratio(benchmark::State& state, Record record, Baseline baseline) {
  Totals t;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!record(state)) return t;
    auto t1 = Clock::now();
    if (!detail::RunBaseline(state, baseline)) return t;
    auto t2 = Clock::now();
    t.mine += t1 - t0;
    t.base += t2 - t1;
    ++t.iterations;
  }
  if (t.base.count() > 0) state.counters["ratio"] = detail::Over(t.mine, t.base);
  return t;
}

// A ratio benchmark over a shared set-up: skipped with the set-up's reason
// when it could not be made, else Ratio of the served path (record) against
// the bare statements (baseline), with both times per iteration as the
// counters "service_ms" and "bare_ms".
template <class Record, class Baseline>
void ServedRatio(benchmark::State& state, const std::string& skip, Record record, Baseline baseline) {
  if (!skip.empty()) {
    state.SkipWithError(skip.c_str());
    return;
  }
  auto t = Ratio(state, std::move(record), std::move(baseline));
  state.counters["service_ms"] = t.MineMs();
  state.counters["bare_ms"] = t.BaseMs();
}

// The same against two baselines: the bare one (the statements alone,
// "ratio") and the same work done by hand with the same libraries and none of
// the project's layers ("hand_ratio").
template <class Record, class Bare, class Hand>
Totals Ratios(benchmark::State& state, Record record, Bare bare, Hand hand) {
  Totals t;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!record(state)) return t;
    auto t1 = Clock::now();
    if (!detail::RunBaseline(state, bare)) return t;
    auto t2 = Clock::now();
    if (!detail::RunBaseline(state, hand)) return t;
    auto t3 = Clock::now();
    t.mine += t1 - t0;
    t.base += t2 - t1;
    t.hand += t3 - t2;
    ++t.iterations;
  }
  if (t.base.count() > 0) state.counters["ratio"] = detail::Over(t.mine, t.base);
  if (t.hand.count() > 0) state.counters["hand_ratio"] = detail::Over(t.mine, t.hand);
  return t;
}

// The growth of the time per item between sizes of one benchmark: "growth"
// is the project's time per item at this size over that at the smallest size
// run before it in this process, "hand_growth" the same for the hand-done
// baseline. Sizes run in the order they are registered, smallest first.
inline void Growth(benchmark::State& state, const std::string& family, int64_t items, const Totals& t) {
  if (t.iterations == 0 || items <= 0) return;
  struct PerItem {
    double mine = 0, hand = 0;
  };
  static std::mutex mu;
  static std::map<std::string, std::map<int64_t, PerItem>> seen;
  const double n = static_cast<double>(t.iterations) * static_cast<double>(items);
  const PerItem now{std::chrono::duration<double>(t.mine).count() / n,
                    std::chrono::duration<double>(t.hand).count() / n};
  std::lock_guard<std::mutex> lock(mu);
  auto& sizes = seen[family];
  sizes[items] = now;
  const auto& [smallest, ref] = *sizes.begin();
  if (smallest == items) return;
  if (ref.mine > 0) state.counters["growth"] = now.mine / ref.mine;
  if (ref.hand > 0 && now.hand > 0) state.counters["hand_growth"] = now.hand / ref.hand;
}

// The same for work that consumes its input: reset runs untimed before
// record and again before baseline, so that both start from the same state.
template <class Reset, class Record, class Baseline>
void RatioWithReset(benchmark::State& state, Reset reset, Record record, Baseline baseline) {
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
