// A face push that changes nothing: ProvisionFaceData of 5,000 assigned faces
// with 2.5 KB features and the column cipher on, against the bare joined
// SELECT of the same rows over libpq, decrypted by hand, plus the map of their
// tokens the reconcile keys on. "ratio" is the service's time over the
// baseline's, in one run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/face_seed.h"
#include "internal/data/model/user_asset.h"
#include "internal/data/model/user_asset_face.h"
#include "internal/data/query/gen.h"
#include "internal/model/bo/face_bo/face_bo.h"
#include "internal/service/face_service/face_service.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"
#include "lib/timezone/timezone.h"
#include "lib/utils/executor.h"

namespace {

constexpr char kSchema[] = "bench_face_provision";
constexpr int kFaces = 5000;
constexpr int kFeatureBytes = 2560;

struct Setup : bench::FaceStack {
  model::bo::face_bo::ProvisionFaces pushed;
};

Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    bench::SeedFaceStack(*r, kSchema, kFaces, kFeatureBytes, "bench_face_provision",
                         [&](int, const data::model::UserAssetFace& face, const data::model::UserAsset& holder,
                             const std::string& feature) {
                           r->pushed.push_back(model::bo::face_bo::ProvisionFace{.FaceId = face.UniqueID,
                                                                                 .UserId = holder.UserID,
                                                                                 .UserType = "USER",
                                                                                 .ResourcePath = face.GetResourcePath(),
                                                                                 .Token = face.GetToken(),
                                                                                 .Feature = feature});
                         });
    return r;
  }();
  return *made;
}

bool ThroughService(Setup& s, benchmark::State& state) {
  auto changed = s.svc->ProvisionFaceData(lib::Context(), s.pushed);
  if (!changed || *changed) {
    state.SkipWithError(changed ? "the push changed something" : changed.error().Text().c_str());
    return false;
  }
  return true;
}

// The same rows joined in one statement, decrypted, plus the map of their tokens.
bool Bare(Setup& s, benchmark::State& state) {
  std::vector<std::string> tokens;
  if (!bench::FaceRowsByHand(s.bare, state, kFaces, true, &tokens)) return false;
  std::unordered_map<std::string_view, size_t> byToken;
  byToken.reserve(kFaces);
  for (int i = 0; i < kFaces; ++i) byToken.insert_or_assign(tokens[i], i);
  benchmark::DoNotOptimize(byToken.size());
  return true;
}

void BM_FaceProvisionUnchangedRatio(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::Ratio(
      state, [&](benchmark::State& st) { return ThroughService(s, st); },
      [&](benchmark::State& st) { return Bare(s, st); });
}
BENCHMARK(BM_FaceProvisionUnchangedRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
