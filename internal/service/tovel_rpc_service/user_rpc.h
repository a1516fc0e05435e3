// The user calls of the user directory (JSON-RPC). UserRPC, over the
// directory's JSON-RPC client, implements it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::tovel_rpc_service {

class UserRPCInterface {
 public:
  virtual ~UserRPCInterface() = default;
  // The user's identities ("user_getUserIdentity"), in the form HasScopeString
  // takes them; the failed call's error (logged by the client).
  virtual lib::Result<std::vector<model::bo::tovel_bo::UserIdentity>> GetUserIdentity(const lib::Context& ctx,
                                                                                      const std::string& userId) = 0;
  // Whether the identities hold the scope ("grevel_hasScopeByString"); the
  // failed call's error (logged by the client).
  virtual lib::Result<bool> HasScopeString(const lib::Context& ctx,
                                           const std::vector<model::bo::tovel_bo::UserIdentity>& identities,
                                           const std::string& scope) = 0;
};
using UserRPCInterfacePtr = std::shared_ptr<UserRPCInterface>;

}  // namespace service::tovel_rpc_service
