/*
 * Hands out fp ids by pairing the lowest free slot index with that slot's current version. The
 * index allocator tracks only which slots are in use, as a sorted vector; the outer pool adds a
 * version map that outlives a release, so a reused slot can get a different id. Both layers lock
 * for themselves, and the outer lock spans each pair of index and version steps so that callers
 * see the two agree. Loading replaces both parts together.
 */
#include "internal/service/fingerprint_service/fp_id_pool.h"

#include <algorithm>

#include "lib/format.h"

namespace service::fingerprint_service {

// Walks the ascending list while it matches 0, 1, 2 and so on; the first mismatch is the gap. With
// {0, 1, 3} in use, candidate reaches 2 when the walk meets 3, and 2 is returned.
lib::Result<int> IDPool::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  // Fewer than limit_ distinct indices in use means a gap or the next index lies below limit_, so
  // the result needs no range check.
  if (static_cast<int>(usedIDs_.size()) >= limit_) return lib::Fail(lib::Errorf("ID pool is full (limit: %d)", limit_));
  int candidate = 0;
  for (auto it = usedIDs_.begin(); it != usedIDs_.end(); ++it) {
    if (*it == candidate) {
      ++candidate;
      continue;
    }
    // Inserting before the larger index keeps the order that the binary searches rely on. The
    // insert invalidates the iterators, so the loop must end here.
    usedIDs_.insert(it, candidate);
    return candidate;
  }
  usedIDs_.push_back(candidate);
  return candidate;
}

lib::Error IDPool::Check(int id) const {
  if (id < 0) return lib::Errorf("ID %d must be at least 0", id);
  if (id >= limit_) return lib::Errorf("ID %d exceeds limit %d", id, limit_);
  return {};
}

lib::Error IDPool::Release(int id) {
  if (auto err = Check(id)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::lower_bound(usedIDs_.begin(), usedIDs_.end(), id);
  if (it != usedIDs_.end() && *it == id) usedIDs_.erase(it);
  return {};
}

bool IDPool::Contains(int id) const {
  if (id < 0 || id >= limit_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return std::binary_search(usedIDs_.begin(), usedIDs_.end(), id);
}

int IDPool::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(usedIDs_.size());
}

// Size takes mu_, which is not recursive, so it must not be held here.
int IDPool::Available() const { return limit_ - Size(); }

lib::Error IDPool::LoadExistingIDs(const std::vector<int>& ids) {
  for (int id : ids)
    if (auto err = Check(id)) return err;
  std::vector<int> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Duplicates must go, since Acquire compares the element count with the limit.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::lock_guard<std::mutex> lock(mu_);
  usedIDs_ = std::move(sorted);
  return {};
}

lib::Result<FpId> FpIdPool::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  auto index = idPool_.Acquire();
  if (!index) return lib::Fail(index.error());
  // Leaves an existing version alone: index 0 at version 1 yields 1024. Only a slot without an
  // entry starts at 0.
  auto [it, added] = versions_.try_emplace(*index, 0);
  return MakeFpId(it->second, *index);
}

lib::Error FpIdPool::release(FpId id, bool stepVersion) {
  const int index = FpIdIndex(id);
  const int version = FpIdVersion(id);
  std::lock_guard<std::mutex> lock(mu_);
  // An index without an entry passes under any version; the step below then starts from the
  // version in the id.
  if (auto it = versions_.find(index); it != versions_.end() && it->second != version)
    return lib::Errorf("version mismatch: expected version %d for index %d, got %d", it->second, index, version);
  if (auto err = idPool_.Release(index)) return err;
  if (stepVersion) versions_[index] = static_cast<uint8_t>((version + 1) % kFpIdVersions);
  return {};
}

lib::Error FpIdPool::Release(FpId id) { return release(id, true); }
lib::Error FpIdPool::ReleaseWithoutVer(FpId id) { return release(id, false); }

bool FpIdPool::Contains(FpId id) const {
  const int index = FpIdIndex(id);
  std::lock_guard<std::mutex> lock(mu_);
  if (!idPool_.Contains(index)) return false;
  auto it = versions_.find(index);
  return (it == versions_.end() ? 0 : it->second) == FpIdVersion(id);
}

int FpIdPool::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idPool_.Size();
}

int FpIdPool::Available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idPool_.Available();
}

int FpIdPool::GetVersion(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = versions_.find(index);
  return it == versions_.end() ? 0 : it->second;
}

lib::Error FpIdPool::LoadExistingFpIds(const std::vector<FpId>& ids) { return Load(ids, {}); }

lib::Error FpIdPool::Load(const std::vector<FpId>& used, const std::map<int, uint8_t>& freeVersions) {
  std::map<int, uint8_t> versions;
  std::vector<int> indices;
  indices.reserve(used.size());
  for (FpId id : used) {
    versions[FpIdIndex(id)] = static_cast<uint8_t>(FpIdVersion(id));
    indices.push_back(FpIdIndex(id));
  }
  for (const auto& [index, version] : freeVersions) {
    // A free index outside the pool is not handed out anyway.
    if (versions.contains(index) || idPool_.Check(index)) continue;
    versions[index] = static_cast<uint8_t>(version % kFpIdVersions);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The only step that can fail comes before versions_ is replaced, so an error leaves both parts
  // untouched.
  if (auto err = idPool_.LoadExistingIDs(indices)) return err;
  versions_ = std::move(versions);
  return {};
}

lib::Result<std::shared_ptr<FpIdPool>> NewFpIdPool(int limit) {
  if (limit > kMaxIDPoolLimit) return lib::Fail(lib::Errorf("limit %d exceeds maximum %d", limit, kMaxIDPoolLimit));
  if (limit < 1) return lib::Fail(lib::NewError("limit must be at least 1"));
  return std::make_shared<FpIdPool>(limit);
}

}  // namespace service::fingerprint_service
