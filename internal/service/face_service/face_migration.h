// The face import from the door-access application, as the face controller
// and the start-up jobs reach it; the import implements it.
#pragma once

#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace service::face_service {

class UserFaceMigration {
 public:
  virtual ~UserFaceMigration() = default;
  // Runs the import with its retries; the last error when every attempt failed.
  virtual lib::Error BackoffRetryMigrate(const lib::Context& ctx, bool force, const std::string& reason) = 0;
};
using UserFaceMigrationPtr = std::shared_ptr<UserFaceMigration>;

}  // namespace service::face_service
