// The role calls of the user directory (JSON-RPC). RoleRPC, made by
// NewRoleService over the directory's JSON-RPC client, implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::tovel_rpc_service {

class RoleRPCInterface {
 public:
  using Role = model::bo::tovel_bo::Role;

  virtual ~RoleRPCInterface() = default;
  // The first call marks the service closed and closes the shared directory
  // client; later calls do nothing.
  virtual void Close() = 0;
  // The console owner's user id.
  virtual lib::Result<std::string> GetOwnerUserId(const lib::Context& ctx) = 0;
  // A role by id, by system key, and the role of a user; none when the
  // directory answers null.
  virtual lib::Result<std::optional<Role>> GetRole(const lib::Context& ctx, const std::string& roleId) = 0;
  virtual lib::Result<std::optional<Role>> GetRoleByKey(const lib::Context& ctx, const std::string& key) = 0;
  virtual lib::Result<std::optional<Role>> GetRoleOfUser(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Result<model::bo::tovel_bo::Roles> ListRolesOfUser(const lib::Context& ctx,
                                                                  const std::string& userId) = 0;
  // Sends nothing and never fails.
  virtual lib::Error Prepare() = 0;
};
using RoleRPCInterfacePtr = std::shared_ptr<RoleRPCInterface>;

}  // namespace service::tovel_rpc_service
