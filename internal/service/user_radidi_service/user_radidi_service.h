// The assignment service. Declared here with the operations its callers
// need so far; the credential assignment core implements it and completes
// the list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"

namespace service::user_radidi_service {

class UserRadidiService {
 public:
  virtual ~UserRadidiService() = default;
  // Unassigns, with forced transfer, every credential of the kind ("license",
  // "face", "pin_code", ...) that the user holds. None held is no error.
  virtual lib::Error OnUserDeleted(const lib::Context& ctx, const std::string& userId, std::string_view assetType) = 0;
};
using UserRadidiServicePtr = std::shared_ptr<UserRadidiService>;

}  // namespace service::user_radidi_service
