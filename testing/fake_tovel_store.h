// The in-memory state of the fake user directory, shared by its JSON-RPC side
// and its HTTP side. A plain struct: tests fill it and read it back directly;
// whoever touches a member holds mu.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"

namespace testing_support {

struct FakeTovelStore {
  using User = model::bo::tovel_bo::User;
  using Role = model::bo::tovel_bo::Role;
  using UserIdentity = model::bo::tovel_bo::UserIdentity;

  mutable std::mutex mu;

  std::map<std::string, User> users;         // live users by UserId
  std::map<std::string, User> deletedUsers;  // deleted users by UserId
  std::map<std::string, Role> roles;         // by UniqueId
  // user id -> its role ids, the first being "the" role of the user
  std::map<std::string, std::vector<std::string>> userRoles;
  // user id -> the identities the directory evaluates scopes under
  std::map<std::string, std::vector<UserIdentity>> identities;
  // identity text ("user:u1") -> the scopes it holds; the HTTP side's
  // credential scopes of user u1 live under "user:u1"
  std::map<std::string, std::set<std::string>> scopes;
  // user id -> its invitation link (holds a shared token)
  std::map<std::string, model::bo::tovel_bo::InvitationLinkInfo> invitationLinks;
  // the application manifest; absent answers 404
  std::optional<model::bo::tovel_bo::DorvikManifest> manifest;

  std::string ownerUserId;
  std::string standardHost;
  std::string accessToken;
  model::bo::tovel_bo::TovelRestoreInfo restoreInfo;
  model::bo::tovel_bo::DifferentStatusUserNum statusUserNum;
  // avatar URL -> the avatar answer of "user_getAccessibleAvatar"
  std::map<std::string, model::bo::tovel_bo::GetAvatarByUniqueIdResult> avatars;
};

}  // namespace testing_support
