// The wallet-pass service. Declared here with the operations its callers need
// so far; the wallet passes subsystem implements it and completes the list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/event/message.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/model/co/user_co/user_co.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::keyvane_service {

// What a console transfer moved. The wallet passes subsystem adds the moved
// pass records.
struct ConsoleTransfer {
  std::string Site;  // the site name the passes now belong to
};

class KeyvaneService {
 public:
  virtual ~KeyvaneService() = default;
  // Starts the pass handling of a new user on a thread of its own; no error.
  virtual lib::Error OnUserCreated(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                                   const ::event::MessagePtr& msg) = 0;
  // users: the user before the change, then after it (fewer than two entries
  // are ignored). Works on a thread of its own; no error.
  virtual lib::Error OnUserUpdated(const lib::Context& ctx, const std::vector<model::co::user_co::User>& users,
                                   const ::event::MessagePtr& msg) = 0;
  // Starts the removal of the user's passes on a thread of its own; no error.
  virtual lib::Error OnUserDeleted(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                                   const ::event::MessagePtr& msg) = 0;
  // Moves the former console's passes to this console when the hardware's
  // serial number differs from the stored one or all three values are given.
  virtual lib::Result<ConsoleTransfer> HandlerConsoleTransfer(const lib::Context& ctx,
                                                              const std::optional<std::string>& consoleId,
                                                              const std::optional<std::string>& serialNo,
                                                              const std::optional<std::string>& accessInstanceId) = 0;
};
using KeyvaneServicePtr = std::shared_ptr<KeyvaneService>;

}  // namespace service::keyvane_service
