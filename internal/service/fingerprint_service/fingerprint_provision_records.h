// The records of the fingerprint sets that peers push (the door-access full
// set, the Nexil set), the single prints the hub sends and the pull by fp id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"

namespace service::fingerprint_service {

// One print of the door-access set, and of the stored list it is matched
// against. The pushed fp_id, status and created_at are carried, never used:
// the pool gives fp ids.
struct ProvisionFingerprint {
  std::string UniqueId;              // "unique_id": the key
  int64_t FpId = 0;                  // "fp_id"
  std::string UserId;                // "user_id"
  std::string UserType;              // "user_type"
  std::string Data;                  // "data": the template
  std::optional<int64_t> Status;     // "status"
  std::optional<int64_t> CreatedAt;  // "created_at", Unix seconds

  const std::string& GetID() const { return UniqueId; }
  // Same key, subject and template, each exactly.
  bool Equal(const ProvisionFingerprint& o) const {
    return UniqueId == o.UniqueId && UserId == o.UserId && UserType == o.UserType && Data == o.Data;
  }
  // For log lines: key, fp id and subject, never the template.
  std::string String() const;
};
using ProvisionFingerprints = std::vector<ProvisionFingerprint>;

// One print of the Nexil set, and of the stored list it is matched against.
struct FingerprintForProvison {
  std::string Id;         // "id": the unique id; may be empty when pushed
  std::string UserId;     // "user_id"
  std::string UserType;   // "user_type"
  std::string Data;       // "data": the template
  std::string DataHash;   // "data_hash"
  int64_t CreatedAt = 0;  // "created_at", Unix seconds; stored prints only

  // The template's key: data_hash, or the SHA-256 of data when that is empty,
  // so a pushed and a stored print match when their templates are one text.
  std::string GetID() const;
  // Same template and owner; id, subject type and hash are not compared.
  bool Equal(const FingerprintForProvison& o) const { return Data == o.Data && UserId == o.UserId; }
  // For log lines: id, subject and hash, never the template.
  std::string String() const;
};
using FingerprintForProvisons = std::vector<FingerprintForProvison>;

// One new or changed print of a user, sent by the hub.
struct FingerprintIncrement {
  std::string Data;      // "data"
  std::string UniqueId;  // "unique_id"
  std::string UserId;    // "user_id"
};

// What a reader loading by fp id lacks and what it should drop.
struct PullFingerprintsResult {
  // unique_id, fp_id and the template of each.
  std::vector<model::bo::fingerprint_bo::Fingerprint> Added;
  std::vector<int64_t> Removed;
};

}  // namespace service::fingerprint_service
