// The store of fingerprint capture sessions, shared by the service, the
// capture commands and the back ends. The capture road fills it in.
#pragma once

#include <memory>

namespace service::fingerprint_service {

class FingerprintSessions {
 public:
  virtual ~FingerprintSessions() = default;
};
using FingerprintSessionsPtr = std::shared_ptr<FingerprintSessions>;

// An empty store.
inline FingerprintSessionsPtr NewFingerprintSessions() { return std::make_shared<FingerprintSessions>(); }

}  // namespace service::fingerprint_service
