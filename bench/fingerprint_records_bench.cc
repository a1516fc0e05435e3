// The fingerprint API records on a large body: reading and validating the
// door-access application's full set of 2,000 fingerprints, each with a 4 KB
// template (its Base64 text), measured beside Boost.JSON parsing the same text;
// the ratio benchmark reports record time / Boost.JSON time as "ratio".
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "bench/bench_ratio.h"
#include "internal/spec/models/models.h"
#include "lib/records/codec.h"

namespace {

namespace models = ::spec::models;
namespace rt = ::lib::records;

constexpr int kFingerprints = 2000;
constexpr int kTemplateBytes = 4096;

// Base64 text of kTemplateBytes pseudo-random bytes; seed makes each distinct.
std::string Template(uint32_t seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((kTemplateBytes + 2) / 3 * 4);
  uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < kTemplateBytes / 3; ++i) {
    x = x * 1664525u + 1013904223u;
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(x >> (shift + 8)) & 63]);
  }
  out += "AA==";  // the last byte
  return out;
}

std::string ProvisionText() {
  models::ProvisionUserRadidiFingerprintParam p;
  p.Fingerprints.emplace();
  p.Fingerprints->reserve(kFingerprints);
  for (int i = 0; i < kFingerprints; ++i) {
    models::AccessUserFingerprint f;
    f.CreatedAt = 1700000000 + i;
    f.Data = Template(static_cast<uint32_t>(i));
    f.FpID = (i % 64) << 10 | i % 1024;
    f.Status = 1;
    f.UniqueID = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
    f.UserID = "u-" + std::to_string(i % 500);
    f.UserType = i % 5 == 0 ? "VISITOR" : "USER";
    p.Fingerprints->push_back(std::move(f));
  }
  return *rt::Marshal(p);
}

const std::string& Text() {
  static const std::string* text = new std::string(ProvisionText());
  return *text;
}

bool ReadRecord(benchmark::State& state) {
  models::ProvisionUserRadidiFingerprintParam p;
  lib::Error err = rt::Unmarshal(Text(), p);
  if (!err) err = p.Validate();
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(p.Fingerprints->data());
  return true;
}

void ReadBoost() {
  auto v = boost::json::parse(Text());
  benchmark::DoNotOptimize(v);
}

void BM_FingerprintProvisionReadRecord(benchmark::State& state) {
  Text();  // built outside the timing
  for (auto _ : state)
    if (!ReadRecord(state)) break;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_FingerprintProvisionReadRecord)->Unit(benchmark::kMillisecond);

void BM_FingerprintProvisionReadBoostJson(benchmark::State& state) {
  Text();  // built outside the timing
  for (auto _ : state) ReadBoost();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_FingerprintProvisionReadBoostJson)->Unit(benchmark::kMillisecond);

void BM_FingerprintProvisionReadRatio(benchmark::State& state) {
  Text();  // built outside the timing
  bench::Ratio(state, ReadRecord, ReadBoost);
}
BENCHMARK(BM_FingerprintProvisionReadRatio)->Unit(benchmark::kMillisecond);

}  // namespace
