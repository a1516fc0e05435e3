// The face readers' list: ListAllBoundFaces of 10,000 assigned faces with
// 2.5 KB features and the column cipher on, through the face service, against
// the bare joined SELECT of the same rows over libpq with their feature,
// token and path decrypted by hand. "ratio" is the service's time over the
// baseline's, in one run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/face_seed.h"
#include "internal/data/model/user_asset.h"
#include "internal/data/model/user_asset_face.h"
#include "internal/data/query/gen.h"
#include "internal/service/face_service/face_service.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"
#include "lib/timezone/timezone.h"
#include "lib/utils/executor.h"

namespace {

constexpr char kSchema[] = "bench_face_reader_list";
constexpr int kFaces = 10000;
constexpr int kFeatureBytes = 2560;

using Setup = bench::FaceStack;

Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    bench::SeedFaceStack(*r, kSchema, kFaces, kFeatureBytes, "bench_face");
    return r;
  }();
  return *made;
}

bool ThroughService(Setup& s, benchmark::State& state) {
  auto faces = s.svc->ListAllBoundFaces(lib::Context(), {});
  if (!faces || faces->size() != static_cast<size_t>(kFaces)) {
    state.SkipWithError(faces ? "the service listed another number of faces" : faces.error().Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(faces->data());
  return true;
}

// The same rows joined in one statement, each encrypted column decrypted.
bool Bare(Setup& s, benchmark::State& state) { return bench::FaceRowsByHand(s.bare, state, kFaces, false); }

void BM_FaceReaderListRatio(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::Ratio(
      state, [&](benchmark::State& st) { return ThroughService(s, st); },
      [&](benchmark::State& st) { return Bare(s, st); });
}
BENCHMARK(BM_FaceReaderListRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
