// The release of credentials held by users the directory no longer knows.
// Declared here with the operation its callers need so far; the credential
// assignment core implements it.
#pragma once

#include <memory>

#include "lib/context.h"
#include "lib/error.h"

namespace service::user_resource_cleanup_service {

class UserResourceCleanupService {
 public:
  virtual ~UserResourceCleanupService() = default;
  // Removes the nfc, face, fingerprint, license, pin_code and qr_code
  // credentials of departed users. A second call while one runs returns an
  // error at once and changes nothing.
  virtual lib::Error CleanUserResources(const lib::Context& ctx) = 0;
};
using UserResourceCleanupServicePtr = std::shared_ptr<UserResourceCleanupService>;

}  // namespace service::user_resource_cleanup_service
