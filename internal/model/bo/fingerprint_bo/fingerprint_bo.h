// A fingerprint held by a user, as the fingerprint service hands it out. The
// fingerprint credentials complete it with its JSON form; the user-deletion
// handling reads the unique id only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace model::bo::fingerprint_bo {

struct Fingerprint {
  std::string UniqueId;
  std::string UserId;
  std::string UserType;
  int64_t FingerprintId = 0;
  std::string Data;
  bool Auto = false;
  std::chrono::system_clock::time_point CreatedAt{};
  int64_t LastActivity = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace model::bo::fingerprint_bo
