// Every user call of the directory failing with "not provided by this fake";
// test fakes derive from it and override the calls they play.
#pragma once

#include "internal/service/tovel_rpc_service/user_rpc.h"

namespace testing_support {

// Holds no state and ignores its arguments, so a test that reaches a call its fake doesn't play
// gets an error back instead of a made-up answer. A fake overrides just the calls it needs and
// inherits the failing bodies for the others. Each override must keep the signature of
// UserRPCInterface exactly, or the override keyword stops the build.
class UserRPCStub : public service::tovel_rpc_service::UserRPCInterface {
 public:
  // Calls that return a value wrap the error in lib::Fail. An empty optional here would be a
  // success without a user, which the caller could not tell from a real answer.
  lib::Result<std::optional<User>> AddUser(const lib::Context&, const model::bo::tovel_bo::UserParams&, const std::string&) override { return lib::Fail(Missing()); }
  // Calls that return a bare lib::Error hand it back directly. A default-constructed lib::Error
  // would mean success, so the body must return Missing().
  lib::Error AssignDoorGuard(const lib::Context&, const std::string&) override { return Missing(); }
  // Fails rather than returning 0, since 0 is a valid count and would let a test pass on a number
  // nobody set up.
  lib::Result<int64_t> CountDeletedUsers(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<int64_t> CountUsersWithExtra(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<int64_t> CountUsersWithoutExtra(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Error DeleteUserExtra(const lib::Context&, const std::string&, const std::string&) override { return Missing(); }
  lib::Result<model::bo::tovel_bo::GetAvatarByUniqueIdResult> GetAccessibleAvatar(const lib::Context&, const std::string&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<Users> GetAllAdminList(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<Users> GetAllUserList(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<Users> GetAllUserListInGroup(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<model::bo::tovel_bo::DifferentStatusUserNum> GetDifferentStatusUserNum(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<std::string> GetInvitationLink(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<std::vector<User>> GetSimpleUserList(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<std::vector<User>> GetSimpleUserListNoCache(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<std::string> GetStandardAccessToken(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<std::string> GetStandardCloudHost(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<int64_t> GetTotalAdmin(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<int64_t> GetTotalUser(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<model::bo::tovel_bo::TovelRestoreInfo> GetTovelRestoreInfo(const lib::Context&) override { return lib::Fail(Missing()); }
  lib::Result<std::vector<UserIdentity>> GetUserIdentity(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  // An unplayed lookup fails, which stays distinct from a lookup that succeeds with std::nullopt.
  lib::Result<std::optional<User>> GetUserInfoByUniqueId(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<std::optional<User>> GetUserInfoByUniqueIdContainsDeleted(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<User> GetUserInfoByUserID(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<Users> GetUserListByUniqueIds(const lib::Context&, const std::vector<std::string>&) override { return lib::Fail(Missing()); }
  lib::Result<bool> HasScopeString(const lib::Context&, const std::vector<UserIdentity>&, const std::string&) override { return lib::Fail(Missing()); }
  // A plain false would be a legitimate answer, so the failure keeps "not played" apart from "does
  // not exist".
  lib::Result<bool> IsUserExist(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<Users> ListUsersWithExtra(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Result<Users> ListUsersWithoutExtra(const lib::Context&, const std::string&) override { return lib::Fail(Missing()); }
  lib::Error UnAssignDoorGuard(const lib::Context&, const std::string&) override { return Missing(); }
  lib::Error UpdateUserExtra(const lib::Context&, const std::string&, const std::string&, const std::string&) override { return Missing(); }

 protected:
  // Protected, so a derived fake can return the same error from its own overrides. The text names
  // no method: when a test meets it, the call has to be found from the caller's side.
  static lib::Error Missing() { return lib::NewError("not provided by this fake"); }
};

}  // namespace testing_support
