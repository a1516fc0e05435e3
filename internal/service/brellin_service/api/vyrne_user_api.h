// The hub's user client: users, user searches and administrators, read over
// JSON-RPC from the Vyrne service. Used only through the Brellin facade.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/service/brellin_service/api/vyrne_rpc_options.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::brellin_service::api {

using User = model::bo::tovel_bo::User;
using Users = model::bo::tovel_bo::Users;
using AdminBO = model::bo::tovel_bo::AdminBO;
// A list answer keeps the hub's null entries.
using AdminBOs = std::vector<std::optional<AdminBO>>;

// Every call is bounded by the caller's context (and the exchange limit of
// the options). The connection is made on first need and made again on the
// next call after a failure to make it; that failure is the call's error.
// Failed calls are returned unchanged (a hub error answer is a
// lib::jsonrpc::JsonError) and not logged: callers log.
class VyrneUserAPI {
 public:
  virtual ~VyrneUserAPI() = default;

  // "user_getUserInfoByUniqueId" [id]; none when the hub answers null.
  virtual lib::Result<std::optional<User>> GetUser(const lib::Context& ctx, const std::string& userId) = 0;
  // "user_getUserListByUniqueIds" [[ids]].
  virtual lib::Result<Users> ListUsers(const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // "user_searchPageUsers" [keyword or null, group id or null, size, number].
  virtual lib::Result<Users> SearchPageUsers(const lib::Context& ctx, const std::optional<std::string>& keyword,
                                             const std::optional<std::string>& groupId, int64_t pageSize,
                                             int64_t pageNum) = 0;
  // "admin_listAdminsBySsoIds" with the bare id (the hub's parameter shape):
  // the first administrator answered (none when that entry is null); an
  // empty answer is the error "admin not found".
  virtual lib::Result<std::optional<AdminBO>> GetAdmin(const lib::Context& ctx, const std::string& ssoId) = 0;
  // "admin_listAdminsBySsoIds" [[ids]].
  virtual lib::Result<AdminBOs> ListAdmins(const lib::Context& ctx, const std::vector<std::string>& ssoIds) = 0;
};
using VyrneUserAPIPtr = std::shared_ptr<VyrneUserAPI>;

// Tries to make the connection at once; a failure is logged ("init vyrne rpc
// client failed %v") and the client returned all the same.
VyrneUserAPIPtr NewVyrneUserAPI(VyrneRpcOptions options);
VyrneUserAPIPtr NewVyrneUserAPI();

}  // namespace service::brellin_service::api
