// The fingerprint service. Declared here with the operations its callers
// need so far; the fingerprint credentials subsystem implements it and
// completes the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::fingerprint_service {

class FingerprintService {
 public:
  virtual ~FingerprintService() = default;
  // The fingerprints assigned to those users; a database failure is an error
  // with the code "CODE_USER_RADIDI_ERROR".
  virtual lib::Result<std::vector<model::bo::fingerprint_bo::Fingerprint>> ListFingerprintsByUserIds(
      const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // Every live fingerprint; with includeData each carries its template. A
  // failure is returned.
  virtual lib::Result<std::vector<model::bo::fingerprint_bo::Fingerprint>> ListFingerprint(const lib::Context& ctx,
                                                                                           bool includeData) = 0;
  // Deletes the fingerprint and its assignment and announces
  // "fingerprint_delete" with auto set to autoDelete. An id with no
  // fingerprint is no error.
  virtual lib::Error DeleteFingerprint(const lib::Context& ctx, const std::string& uniqueId, bool autoDelete) = 0;
};
using FingerprintServicePtr = std::shared_ptr<FingerprintService>;

}  // namespace service::fingerprint_service
