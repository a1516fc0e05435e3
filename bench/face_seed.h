// The seeded stack of the face benchmarks: a migrated schema of their own with
// the column cipher on, `count` faces with features of `featureBytes` bytes,
// each held by a user of its own, the tables ANALYZEd, and the face service
// over them.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/migrated_schema.h"
#include "internal/data/model/user_asset.h"
#include "internal/data/model/user_asset_face.h"
#include "internal/data/query/gen.h"
#include "internal/service/face_service/face_service.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"
#include "lib/timezone/timezone.h"
#include "lib/utils/executor.h"

namespace bench {

struct FaceStack {
  std::string skip;  // why the benchmark cannot run; empty when ready
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  data::query::Query q;
  service::face_service::FaceServicePtr svc;
};

// Called for each seeded face with its index, row, holder and feature text.
using FaceSeeded = std::function<void(int, const data::model::UserAssetFace&, const data::model::UserAsset&,
                                      const std::string&)>;

// Fills `r` in place: the service keeps a pointer to `r.q`, so `r` must not move.
inline void SeedFaceStack(FaceStack& r, const char* schema, int count, int featureBytes, const char* executorName,
                          const FaceSeeded& seeded = {}) {
  if (Env("UR_TEST_PGHOST").empty()) {
    r.skip = "UR_TEST_PGHOST unset: no database to measure against";
    return;
  }
  MigratedSchema m = OpenCipheredSchema(schema);
  r.bare = m.bare;
  r.db = m.db;
  if (!m.skip.empty()) {
    r.skip = m.skip;
    return;
  }
  r.q = data::query::Use(r.db.get());
  std::string me;
  for (int i = 0; i < featureBytes; ++i) me.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh"[i % 34]);
  std::vector<data::model::UserAssetFace> faces(count);
  std::vector<data::model::UserAsset> holders(count);
  for (int i = 0; i < count; ++i) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
    faces[i].UniqueID = id;
    const std::string feature = R"({"feature_me":")" + me + std::to_string(i) +
                                R"(","feature_arc":"","feature_in_house":"","feature_error":""})";
    faces[i].SetFeature(feature);
    faces[i].SetResourcePath(std::to_string(i) + "c0ffee0000000000000000000000");
    faces[i].SetToken("token-" + std::to_string(i));
    faces[i].TokenHash = "hash-" + std::to_string(i);
    holders[i].UniqueID = "ua-" + id;
    holders[i].AssetId = id;
    holders[i].UserID = "user-" + std::to_string(i);
    holders[i].UserType = "USER";
    holders[i].Type = "face";
    if (seeded) seeded(i, faces[i], holders[i], feature);
  }
  if (auto err = r.q.UserAssetFace.CreateInBatches(faces, 500)) {
    r.skip = "seed faces: " + err.Text();
    return;
  }
  if (auto err = r.q.UserAsset.CreateInBatches(holders, 1000)) {
    r.skip = "seed holders: " + err.Text();
    return;
  }
  PQclear(PQexec(r.bare, "ANALYZE"));
  auto* executor = new lib::utils::Executor(lib::utils::Executor::Options{executorName, 1, 16});  // lives as long as the process
  service::face_service::FaceServiceOptions o;
  o.q = &r.q;
  o.executor = executor;
  o.zone = lib::timezone::UTC();
  o.brellin = false;
  r.svc = service::face_service::NewFaceService(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, o);
}

// The baseline's read: the live faces joined with their live holders in one
// statement (a LEFT JOIN when `withUnheld`), binary results, feature, path and
// token decrypted by hand; each row's token into `tokens` when given. False,
// with the state's error, when the rows or a decryption fail.
inline bool FaceRowsByHand(PGconn* bare, benchmark::State& state, int count, bool withUnheld,
                           std::vector<std::string>* tokens = nullptr) {
  const std::string sql = std::string(
                              "SELECT f.unique_id, f.feature, f.resource_path, f.token, f.token_hash, f.created_at, "
                              "f.updated_at, f.deleted_at, f.last_activity, a.asset_id, a.user_id, a.user_type, a.type "
                              "FROM user_asset_face f ") +
                          (withUnheld ? "LEFT JOIN" : "JOIN") +
                          " user_asset a ON a.asset_id = f.unique_id AND a.deleted_at IS NULL WHERE f.deleted_at IS NULL";
  PGresult* rs = PQexecParams(bare, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (!CheckRows(state, rs, count, "bare select")) {
    PQclear(rs);
    return false;
  }
  static HandCipher& cipher = *new HandCipher(kCipherKey, kCipherIV);
  std::string feature, path, token;
  if (tokens) tokens->assign(count, std::string());
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    std::string& t = tokens ? (*tokens)[i] : token;
    if (!cipher.Decrypt(PQgetvalue(rs, i, 1), PQgetlength(rs, i, 1), feature) ||
        !cipher.Decrypt(PQgetvalue(rs, i, 2), PQgetlength(rs, i, 2), path) ||
        !cipher.Decrypt(PQgetvalue(rs, i, 3), PQgetlength(rs, i, 3), t)) {
      PQclear(rs);
      state.SkipWithError("decrypt failed");
      return false;
    }
    bytes += feature.size() + path.size() + t.size();
  }
  benchmark::DoNotOptimize(bytes);
  PQclear(rs);
  return true;
}

}  // namespace bench
