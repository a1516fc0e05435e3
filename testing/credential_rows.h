// Seeding and reading credential rows in tests on the shipped schema.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "internal/data/query/gen.h"

namespace testing_support {

// One assignment row; created at createdAt when given, soft-deleted when asked.
inline lib::Error AddAssignment(const data::query::Query& q, const std::string& uid, const std::string& assetId,
                                const std::string& kind, const std::string& user, const std::string& type = "USER",
                                std::optional<std::chrono::system_clock::time_point> createdAt = std::nullopt,
                                bool deleted = false) {
  data::model::UserAsset a;
  a.UniqueID = uid;
  a.AssetId = assetId;
  a.UserID = user;
  a.UserType = type;
  a.Type = kind;
  if (createdAt) a.CreatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(*createdAt);
  if (auto err = q.UserAsset.Create(a)) return err;
  if (!deleted) return {};
  auto n = q.UserAsset.Where(q.UserAsset.ID.Eq(a.ID)).Delete();
  return n ? lib::Error() : n.error();
}

// One card row with a token derived from its id.
inline lib::Error AddCard(const data::query::Query& q, const std::string& uid, int64_t status) {
  data::model::UserAssetNFC n;
  n.UniqueId = uid;
  n.Token.Data = "tok-" + uid;
  n.Status = status;
  return q.UserAssetNFC.Create(n);
}

// The live cards' states by unique id.
inline lib::Result<std::map<std::string, int64_t>> CardStates(const data::query::Query& q) {
  auto rows = q.UserAssetNFC.Find();
  if (!rows) return lib::Fail(rows.error());
  std::map<std::string, int64_t> out;
  for (auto& r : *rows) out[r.UniqueId] = r.Status.Int();
  return out;
}

}  // namespace testing_support
