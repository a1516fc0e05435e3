// The PIN-code service. Declared here with the operations its callers need
// so far; the common credentials subsystem implements it and completes the
// list.
#pragma once

#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace service::pin_code_service {

class PinCodeService {
 public:
  virtual ~PinCodeService() = default;
  // Unassigns the user's PIN codes through the assignment service.
  virtual lib::Error DeletePinCodeByUserId(const lib::Context& ctx, const std::string& userId) = 0;
};
using PinCodeServicePtr = std::shared_ptr<PinCodeService>;

}  // namespace service::pin_code_service
