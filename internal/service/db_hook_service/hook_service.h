// The setup states of the change capture as the HTTP front records them when
// the door-access application reports its state.
#pragma once

#include <memory>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::db_hook_service {

class HookService {
 public:
  virtual ~HookService() = default;
  // The stored door-access setup flag (false when absent); an error only when
  // the settings cannot be read.
  virtual lib::Result<bool> GetPavixState(const lib::Context& ctx) = 0;
  // Sets the door-access capture flag and stores it; never fails (a storing
  // failure is dropped).
  virtual lib::Error UpdatePavixState(const lib::Context& ctx, bool state) = 0;
  // The same for the Vyrne agent flag.
  virtual lib::Error UpdateVyrneState(const lib::Context& ctx, bool state) = 0;
};
using HookServicePtr = std::shared_ptr<HookService>;

}  // namespace service::db_hook_service
