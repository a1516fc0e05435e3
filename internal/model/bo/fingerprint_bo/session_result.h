// The status view of a fingerprint capture session, as the fingerprint service
// and the capture commands hand it out and the API records' converter reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace model::bo::fingerprint_bo {

struct FingerprintSessionResult {
  std::string AssetId;
  std::string SessionId;
  std::string Status;
  int64_t Progress = 0;
  std::chrono::system_clock::time_point LastUpdate{};
  std::string Message;
  std::string Data;
};

}  // namespace model::bo::fingerprint_bo
