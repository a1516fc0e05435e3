// The fingerprint id pool: readers keep templates in numbered slots, and an fp
// id names a slot (low 10 bits) under a version (upper 6 bits), so that a slot
// handed out again comes back under a different fp id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/result.h"

namespace service::fingerprint_service {

// One fp id: version * 1024 + index.
using FpId = uint16_t;

inline constexpr int kFpIdIndexBits = 10;
inline constexpr FpId kFpIdIndexMask = 0x3ff;
inline constexpr int kFpIdVersions = 64;
// The largest limit a pool takes: index 1023 is never handed out.
inline constexpr int kMaxIDPoolLimit = 1023;

inline int FpIdIndex(FpId id) { return id & kFpIdIndexMask; }
inline int FpIdVersion(FpId id) { return id >> kFpIdIndexBits; }
inline FpId MakeFpId(int version, int index) { return static_cast<FpId>((version << kFpIdIndexBits) | index); }

// The index allocator: the indices 0 to limit - 1, the ones in use kept
// ascending. Used only through FpIdPool.
class IDPool {
 public:
  explicit IDPool(int limit) : limit_(limit) {}

  // The lowest free index, or "ID pool is full (limit: %d)".
  lib::Result<int> Acquire();
  // Frees the index; one in range but not in use is accepted unchanged.
  lib::Error Release(int id);
  bool Contains(int id) const;
  int Size() const;
  int Available() const;
  // Replaces the indices in use; on a bad index nothing changes.
  lib::Error LoadExistingIDs(const std::vector<int>& ids);
  // The check of Release and LoadExistingIDs.
  lib::Error Check(int id) const;
  int Limit() const { return limit_; }

 private:
  const int limit_;
  mutable std::mutex mu_;
  std::vector<int> usedIDs_;
};

// The fp id allocator over one IDPool. Every call is atomic on its own; the
// pool lock is always taken before the index allocator's.
class FpIdPool {
 public:
  explicit FpIdPool(int limit) : idPool_(limit) {}

  // A free fp id, or "ID pool is full (limit: %d)".
  lib::Result<FpId> Acquire();
  // Frees the index and steps its version (63 is followed by 0). Fails with
  // "version mismatch: ..." when the stored version differs; nothing changes
  // on a failure.
  lib::Error Release(FpId id);
  // As Release, keeping the version.
  lib::Error ReleaseWithoutVer(FpId id);
  bool Contains(FpId id) const;
  int Size() const;
  int Available() const;
  // The current version of the index (0 when it has none).
  int GetVersion(int index) const;
  // Replaces the content: the indices in use and their versions (a later fp
  // id of an index overwrites the version of an earlier one). On a bad index
  // nothing changes.
  lib::Error LoadExistingFpIds(const std::vector<FpId>& ids);
  // As LoadExistingFpIds, with the versions of indices that are free but were
  // used before: they keep those versions, so that a freed slot comes back
  // under a new fp id after a restart too.
  lib::Error Load(const std::vector<FpId>& used, const std::map<int, uint8_t>& freeVersions);

 private:
  lib::Error release(FpId id, bool stepVersion);

  mutable std::mutex mu_;
  IDPool idPool_;
  std::map<int, uint8_t> versions_;
};

// A pool with no index in use: "limit %d exceeds maximum %d" above 1023,
// "limit must be at least 1" below 1.
lib::Result<std::shared_ptr<FpIdPool>> NewFpIdPool(int limit);

}  // namespace service::fingerprint_service
