// The user calls of the user directory (JSON-RPC). UserRPC, over the
// directory's JSON-RPC client, implements it.
//
// Every failed call is logged by the client at warning level and returned
// unchanged: a directory error answer is a lib::jsonrpc::JsonError, so
// callers may test its code and message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::tovel_rpc_service {

class UserRPCInterface {
 public:
  using User = model::bo::tovel_bo::User;
  using Users = model::bo::tovel_bo::Users;
  using UserIdentity = model::bo::tovel_bo::UserIdentity;

  virtual ~UserRPCInterface() = default;

  // Creates a user ("user_addUser"); actorUserId names who does it. The new
  // user, none when the directory answers null.
  virtual lib::Result<std::optional<User>> AddUser(const lib::Context& ctx,
                                                   const model::bo::tovel_bo::UserParams& params,
                                                   const std::string& actorUserId) = 0;
  // Sets the extra "is_door_guard" to "true".
  virtual lib::Error AssignDoorGuard(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Result<int64_t> CountDeletedUsers(const lib::Context& ctx) = 0;
  virtual lib::Result<int64_t> CountUsersWithExtra(const lib::Context& ctx, const std::string& key) = 0;
  virtual lib::Result<int64_t> CountUsersWithoutExtra(const lib::Context& ctx, const std::string& key) = 0;
  virtual lib::Error DeleteUserExtra(const lib::Context& ctx, const std::string& userId,
                                     const std::string& key) = 0;
  // The avatar and its relative path for a LAN address and an avatar URL.
  virtual lib::Result<model::bo::tovel_bo::GetAvatarByUniqueIdResult> GetAccessibleAvatar(
      const lib::Context& ctx, const std::string& lanAddress, const std::string& avatarUrl) = 0;
  virtual lib::Result<Users> GetAllAdminList(const lib::Context& ctx) = 0;
  virtual lib::Result<Users> GetAllUserList(const lib::Context& ctx) = 0;
  virtual lib::Result<Users> GetAllUserListInGroup(const lib::Context& ctx, const std::string& groupId) = 0;
  virtual lib::Result<model::bo::tovel_bo::DifferentStatusUserNum> GetDifferentStatusUserNum(
      const lib::Context& ctx) = 0;
  // The user's invitation link (a secret: never logged).
  virtual lib::Result<std::string> GetInvitationLink(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Result<std::vector<User>> GetSimpleUserList(const lib::Context& ctx) = 0;
  // The same call as GetSimpleUserList.
  virtual lib::Result<std::vector<User>> GetSimpleUserListNoCache(const lib::Context& ctx) = 0;
  // The console's cloud access token (a secret: never logged).
  virtual lib::Result<std::string> GetStandardAccessToken(const lib::Context& ctx) = 0;
  // The cloud API's base address.
  virtual lib::Result<std::string> GetStandardCloudHost(const lib::Context& ctx) = 0;
  virtual lib::Result<int64_t> GetTotalAdmin(const lib::Context& ctx) = 0;
  virtual lib::Result<int64_t> GetTotalUser(const lib::Context& ctx) = 0;
  // When the directory was last restored.
  virtual lib::Result<model::bo::tovel_bo::TovelRestoreInfo> GetTovelRestoreInfo(const lib::Context& ctx) = 0;
  // The user's identities ("user_getUserIdentity"), in the form HasScopeString
  // takes them.
  virtual lib::Result<std::vector<UserIdentity>> GetUserIdentity(const lib::Context& ctx,
                                                                 const std::string& userId) = 0;
  // The user; none and no error when the directory answers null.
  virtual lib::Result<std::optional<User>> GetUserInfoByUniqueId(const lib::Context& ctx,
                                                                 const std::string& userId) = 0;
  // The same, deleted users included; an unknown user is the directory's
  // error ("CODE_ACCOUNT_NOT_EXIST").
  virtual lib::Result<std::optional<User>> GetUserInfoByUniqueIdContainsDeleted(const lib::Context& ctx,
                                                                                const std::string& userId) = 0;
  // The user by value (the zero record for a null answer); "rpcClient is
  // nil" without a client.
  virtual lib::Result<User> GetUserInfoByUserID(const lib::Context& ctx, const std::string& userId) = 0;
  // The users among the ids; an empty list answers an empty list without a call.
  virtual lib::Result<Users> GetUserListByUniqueIds(const lib::Context& ctx,
                                                    const std::vector<std::string>& userIds) = 0;
  // Whether the identities hold the scope ("grevel_hasScopeByString").
  virtual lib::Result<bool> HasScopeString(const lib::Context& ctx, const std::vector<UserIdentity>& identities,
                                           const std::string& scope) = 0;
  virtual lib::Result<bool> IsUserExist(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Result<Users> ListUsersWithExtra(const lib::Context& ctx, const std::string& key) = 0;
  virtual lib::Result<Users> ListUsersWithoutExtra(const lib::Context& ctx, const std::string& key) = 0;
  // Deletes the extra "is_door_guard".
  virtual lib::Error UnAssignDoorGuard(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Error UpdateUserExtra(const lib::Context& ctx, const std::string& userId, const std::string& key,
                                     const std::string& value) = 0;
};
using UserRPCInterfacePtr = std::shared_ptr<UserRPCInterface>;

}  // namespace service::tovel_rpc_service
