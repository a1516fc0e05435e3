/*
 * Turns typed calls about users, roles and log entries into JSON-RPC calls over a reconnecting
 * client. A method picks its row in ops, supplies the params in the order the remote method
 * expects, and hands both to Calls, which invokes the client, decodes the answer and logs a
 * failure once before returning the error unchanged. The three classes differ in their operations
 * and loggers; only RoleRPC can also close the client, which it may share with others. A missing
 * client is tolerated and makes each call that would use it fail with an error, whereas a logger
 * is required, so the factories supply one.
 */
#include "internal/service/tovel_rpc_service/tovel_rpc.h"

#include <type_traits>

#include "lib/records/codec.h"
#include "lib/close/close.h"
#include "lib/format.h"

namespace service::tovel_rpc_service {

namespace {

namespace jr = lib::jsonrpc;
namespace rt = lib::records;
namespace bo = model::bo::tovel_bo;

// The warning each call set writes when a call fails.
enum class FailLog { kDial, kRpc, kLogs };

// One operation: its JSON-RPC method and its failure line. Params and the
// result type sit with the operation's one-line body below.
struct Op {
  // A view, not a copy, so the text must outlive the row; the string literals below do.
  std::string_view method;
  // Selects only the wording of the warning; the error handed to the caller is the same for every
  // kind.
  FailLog log;
};

// The vocabulary of the directory, one row per operation.
namespace ops {
// The quoted text is what the other side matches, and it does not always follow the constant's
// name: GetAllAdminList calls user_getAllAdmins, and GetStandardCloudHost calls
// info_getStandardHost. Renaming a constant is harmless; changing the text calls another method.
constexpr Op AddUser{"user_addUser", FailLog::kDial};
constexpr Op CountDeletedUsers{"user_countDeletedUsers", FailLog::kDial};
constexpr Op CountUsersWithExtra{"user_countUsersWithExtra", FailLog::kDial};
constexpr Op CountUsersWithoutExtra{"user_countUsersWithoutExtra", FailLog::kDial};
constexpr Op DeleteUserExtra{"user_deleteUserExtra", FailLog::kDial};
constexpr Op GetAccessibleAvatar{"user_getAccessibleAvatar", FailLog::kDial};
constexpr Op GetAllAdminList{"user_getAllAdmins", FailLog::kDial};
constexpr Op GetAllUserList{"user_getAllUserList", FailLog::kDial};
constexpr Op GetAllUserListInGroup{"user_getAllUserListInGroup", FailLog::kDial};
constexpr Op GetDifferentStatusUserNum{"user_getDifferentStatusUserNum", FailLog::kDial};
constexpr Op GetInvitationLink{"user_getInvitationLink", FailLog::kDial};
constexpr Op GetSimpleUserList{"user_getAllSimpleUserList", FailLog::kDial};
constexpr Op GetStandardAccessToken{"token_getAccessToken", FailLog::kDial};
constexpr Op GetStandardCloudHost{"info_getStandardHost", FailLog::kDial};
constexpr Op GetTotalAdmin{"user_getTotalAdmin", FailLog::kDial};
constexpr Op GetTotalUser{"user_getTotalUser", FailLog::kDial};
constexpr Op GetTovelRestoreInfo{"user_getRestoreTimestamp", FailLog::kDial};
constexpr Op GetUserIdentity{"user_getUserIdentity", FailLog::kDial};
constexpr Op GetUserInfoByUniqueId{"user_getUserInfoByUniqueId", FailLog::kDial};
constexpr Op GetUserInfoByUniqueIdContainsDeleted{"user_getUserInfoByUniqueIdContainsDeleted", FailLog::kDial};
// The one user_ row that logs with the kRpc wording, so its failures read "rpc call failed" and
// not like those of its neighbours.
constexpr Op GetUserInfoByUserID{"user_getUserInfoByUserID", FailLog::kRpc};
constexpr Op GetUserListByUniqueIds{"user_getUserListByUniqueIds", FailLog::kDial};
constexpr Op HasScopeString{"grevel_hasScopeByString", FailLog::kDial};
constexpr Op IsUserExist{"user_isUserExist", FailLog::kDial};
constexpr Op ListUsersWithExtra{"user_listUsersWithExtra", FailLog::kDial};
constexpr Op ListUsersWithoutExtra{"user_listUsersWithoutExtra", FailLog::kDial};
constexpr Op UpdateUserExtra{"user_updateUserExtra", FailLog::kDial};

constexpr Op GetOwnerUserId{"role_getOwnerUserId", FailLog::kRpc};
constexpr Op GetRole{"role_getRole", FailLog::kRpc};
constexpr Op GetRoleByKey{"role_getRoleByKey", FailLog::kRpc};
constexpr Op GetRoleOfUser{"role_getRoleOfUser", FailLog::kRpc};
constexpr Op ListRolesOfUser{"role_listRolesOfUser", FailLog::kRpc};

constexpr Op Publish{"logs_publish", FailLog::kLogs};
}  // namespace ops

// Shared by AssignDoorGuard and UnAssignDoorGuard, which must agree on it: the second deletes
// exactly the entry that the first writes.
constexpr char kDoorGuardKey[] = "is_door_guard";

// The raw result into a value of the record runtime's kinds (records, lists,
// maps, optionals); plain texts, flags and numbers through the library.
template <class T>
jr::ResultDecoder Decoder(T& out) {
  // The match is on the exact type: a plain int or an optional string takes the other branch.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
    return jr::Into(out);
  } else {
    // Holds out by reference, so the decoder must run while the target is alive; Call keeps its
    // target on the stack until Invoke has returned.
    return [&out](std::string_view raw) { return rt::UnmarshalValue(raw, out); };
  }
}

// A value as one raw JSON param.
template <class T>
lib::Result<std::string> Param(const T& v) {
  // Called through Encode alone, so that a value that cannot be written also leaves a warning.
  return rt::MarshalValue(v);
}

// What every call set shares: the client, the logger and the call shape.
class Calls {
 public:
  // The client may be null, which Invoke checks on each call. The logger may not: it is
  // dereferenced without a check.
  Calls(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l)
      : rpcClient_(std::move(rpcClient)), l_(std::move(l)) {}

  // Calls op with the params and decodes into a fresh R; on failure logs the
  // op's line and returns the error unchanged. A null result gives R{}.
  template <class R>
  lib::Result<R> Call(const lib::Context& ctx, const Op& op, const jr::Args& args = {}) const {
    // Value-initialised, so a null result reads as 0, false, an empty text or list, or an empty
    // optional, depending on R. Callers cannot tell a null from a real 0 or false.
    R out{};
    // On failure out is dropped, so a half-decoded value does not reach the caller.
    if (lib::Error err = Invoke(ctx, op, Decoder(out), args)) return lib::Fail(err);
    return out;
  }
  // The same for an operation without a result.
  lib::Error Run(const lib::Context& ctx, const Op& op, const jr::Args& args = {}) const {
    // The null decoder stands for "no result wanted"; only the error comes back.
    return Invoke(ctx, op, nullptr, args);
  }

  // A param that could not be written is a failed call, logged as such.
  template <class T>
  lib::Result<std::string> Encode(const Op& op, const T& v) const {
    // Takes the op only to choose the warning. The caller must return the error without calling
    // Invoke, or one failure would be logged twice.
    auto p = Param(v);
    if (!p) LogFailure(op, p.error());
    return p;
  }

  const lib::log::LoggerPtr& l() const { return l_; }
  // Lets RoleRPC reach the client it has to close.
  const ReconnectAbleJsonRpcClientPtr& client() const { return rpcClient_; }

 private:
  // The single way to the client for Call and Run, so the null check and the failure log hold for
  // every operation.
  lib::Error Invoke(const lib::Context& ctx, const Op& op, jr::ResultDecoder decode, const jr::Args& args) const {
    // A null client becomes an ordinary error, logged and returned like a failed call, so an
    // object built without one can still be used.
    lib::Error err = rpcClient_ ? rpcClient_->CallWithTimeOut(ctx, std::move(decode), op.method, args)
                                : lib::NewError("rpcClient is nil");
    if (err) LogFailure(op, err);
    return err;
  }
  void LogFailure(const Op& op, const lib::Error& err) const {
    // Has no default: a new FailLog value needs its own case here, or its failures are returned
    // without a warning.
    switch (op.log) {
      case FailLog::kDial:
        l_->Warnf("dial tovel-go unix socket failed %v", err);
        break;
      case FailLog::kRpc:
        l_->Warnf("rpc call failed %v", err);
        break;
      case FailLog::kLogs:
        l_->Warnf("logs_publish failed: %v", err);
        break;
    }
  }

  ReconnectAbleJsonRpcClientPtr rpcClient_;
  lib::log::LoggerPtr l_;
};

// Stateless apart from its Calls. The methods that return an optional use it to tell "no such
// value" (a null result) from an error, so callers check the Result first and the optional second.
class UserRPC final : public UserRPCInterface {
 public:
  UserRPC(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l) : c_(std::move(rpcClient), std::move(l)) {}

  lib::Result<std::optional<User>> AddUser(const lib::Context& ctx, const bo::UserParams& params,
                                           const std::string& actorUserId) override {
    // Both params are written before anything is sent, so a failure in either one leaves the
    // directory untouched.
    auto user = c_.Encode(ops::AddUser, params);
    if (!user) return lib::Fail(user.error());
    // Describes who is acting as a "user" whose attributes hold the id: for actorUserId "u7" the
    // map is user_id -> u7.
    auto actor = c_.Encode(ops::AddUser, bo::ActorData{"user", {{"user_id", actorUserId}}});
    if (!actor) return lib::Fail(actor.error());
    // The two texts are JSON already, so they go in directly, without the jr::Arg that plain
    // strings get. The new user comes first, the actor second.
    return c_.Call<std::optional<User>>(ctx, ops::AddUser, {std::move(*user), std::move(*actor)});
  }
  lib::Error AssignDoorGuard(const lib::Context& ctx, const std::string& userId) override {
    // Written before the call, so the line records the attempt and not its success; a failure adds
    // the warning from Calls.
    c_.l()->Infof("AssignDoorGuard: %v", userId);
    return UpdateUserExtra(ctx, userId, kDoorGuardKey, "true");
  }
  lib::Result<int64_t> CountDeletedUsers(const lib::Context& ctx) override {
    return c_.Call<int64_t>(ctx, ops::CountDeletedUsers);
  }
  lib::Result<int64_t> CountUsersWithExtra(const lib::Context& ctx, const std::string& key) override {
    return c_.Call<int64_t>(ctx, ops::CountUsersWithExtra, {jr::Arg(key)});
  }
  lib::Result<int64_t> CountUsersWithoutExtra(const lib::Context& ctx, const std::string& key) override {
    return c_.Call<int64_t>(ctx, ops::CountUsersWithoutExtra, {jr::Arg(key)});
  }
  lib::Error DeleteUserExtra(const lib::Context& ctx, const std::string& userId, const std::string& key) override {
    return c_.Run(ctx, ops::DeleteUserExtra, {jr::Arg(userId), jr::Arg(key)});
  }
  // The LAN address goes first and the avatar URL second; both are strings, so swapping them would
  // still compile.
  lib::Result<bo::GetAvatarByUniqueIdResult> GetAccessibleAvatar(const lib::Context& ctx,
                                                                 const std::string& lanAddress,
                                                                 const std::string& avatarUrl) override {
    return c_.Call<bo::GetAvatarByUniqueIdResult>(ctx, ops::GetAccessibleAvatar,
                                                  {jr::Arg(lanAddress), jr::Arg(avatarUrl)});
  }
  lib::Result<Users> GetAllAdminList(const lib::Context& ctx) override {
    return c_.Call<Users>(ctx, ops::GetAllAdminList);
  }
  lib::Result<Users> GetAllUserList(const lib::Context& ctx) override {
    return c_.Call<Users>(ctx, ops::GetAllUserList);
  }
  lib::Result<Users> GetAllUserListInGroup(const lib::Context& ctx, const std::string& groupId) override {
    return c_.Call<Users>(ctx, ops::GetAllUserListInGroup, {jr::Arg(groupId)});
  }
  lib::Result<bo::DifferentStatusUserNum> GetDifferentStatusUserNum(const lib::Context& ctx) override {
    return c_.Call<bo::DifferentStatusUserNum>(ctx, ops::GetDifferentStatusUserNum);
  }
  // A null result gives an empty text here, not an absent value, so callers that need a link have
  // to test for empty.
  lib::Result<std::string> GetInvitationLink(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<std::string>(ctx, ops::GetInvitationLink, {jr::Arg(userId)});
  }
  lib::Result<std::vector<User>> GetSimpleUserList(const lib::Context& ctx) override {
    return c_.Call<std::vector<User>>(ctx, ops::GetSimpleUserList);
  }
  // Sends the same operation as GetSimpleUserList. Nothing is cached in this class, so both ask
  // the directory on each call.
  lib::Result<std::vector<User>> GetSimpleUserListNoCache(const lib::Context& ctx) override {
    return c_.Call<std::vector<User>>(ctx, ops::GetSimpleUserList);
  }
  lib::Result<std::string> GetStandardAccessToken(const lib::Context& ctx) override {
    return c_.Call<std::string>(ctx, ops::GetStandardAccessToken);
  }
  lib::Result<std::string> GetStandardCloudHost(const lib::Context& ctx) override {
    return c_.Call<std::string>(ctx, ops::GetStandardCloudHost);
  }
  lib::Result<int64_t> GetTotalAdmin(const lib::Context& ctx) override {
    return c_.Call<int64_t>(ctx, ops::GetTotalAdmin);
  }
  lib::Result<int64_t> GetTotalUser(const lib::Context& ctx) override {
    return c_.Call<int64_t>(ctx, ops::GetTotalUser);
  }
  lib::Result<bo::TovelRestoreInfo> GetTovelRestoreInfo(const lib::Context& ctx) override {
    return c_.Call<bo::TovelRestoreInfo>(ctx, ops::GetTovelRestoreInfo);
  }
  lib::Result<std::vector<UserIdentity>> GetUserIdentity(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<std::vector<UserIdentity>>(ctx, ops::GetUserIdentity, {jr::Arg(userId)});
  }
  lib::Result<std::optional<User>> GetUserInfoByUniqueId(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<std::optional<User>>(ctx, ops::GetUserInfoByUniqueId, {jr::Arg(userId)});
  }
  // A remote method of its own and not a flag on GetUserInfoByUniqueId, so the two can answer
  // differently for the same id.
  lib::Result<std::optional<User>> GetUserInfoByUniqueIdContainsDeleted(const lib::Context& ctx,
                                                                        const std::string& userId) override {
    return c_.Call<std::optional<User>>(ctx, ops::GetUserInfoByUniqueIdContainsDeleted, {jr::Arg(userId)});
  }
  // Returns a plain User, unlike the lookups by unique id: a null result arrives as a default User
  // without an error, so callers must look at its fields to notice it.
  lib::Result<User> GetUserInfoByUserID(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<User>(ctx, ops::GetUserInfoByUserID, {jr::Arg(userId)});
  }
  lib::Result<Users> GetUserListByUniqueIds(const lib::Context& ctx, const std::vector<std::string>& userIds) override {
    // Answers an empty list locally, without a request; this succeeds even when there is no
    // client.
    if (userIds.empty()) return Users{};
    auto ids = c_.Encode(ops::GetUserListByUniqueIds, userIds);
    if (!ids) return lib::Fail(ids.error());
    // The whole list travels as one param, a JSON array, and not as one param per id.
    return c_.Call<Users>(ctx, ops::GetUserListByUniqueIds, {std::move(*ids)});
  }
  // Identities first, scope second. An empty identity list is still sent, so the decision stays
  // with the directory. A failed call is an error and not false, so check the Result before
  // reading the flag.
  lib::Result<bool> HasScopeString(const lib::Context& ctx, const std::vector<UserIdentity>& identities,
                                   const std::string& scope) override {
    auto ids = c_.Encode(ops::HasScopeString, identities);
    if (!ids) return lib::Fail(ids.error());
    return c_.Call<bool>(ctx, ops::HasScopeString, {std::move(*ids), jr::Arg(scope)});
  }
  lib::Result<bool> IsUserExist(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<bool>(ctx, ops::IsUserExist, {jr::Arg(userId)});
  }
  lib::Result<Users> ListUsersWithExtra(const lib::Context& ctx, const std::string& key) override {
    return c_.Call<Users>(ctx, ops::ListUsersWithExtra, {jr::Arg(key)});
  }
  lib::Result<Users> ListUsersWithoutExtra(const lib::Context& ctx, const std::string& key) override {
    return c_.Call<Users>(ctx, ops::ListUsersWithoutExtra, {jr::Arg(key)});
  }
  lib::Error UnAssignDoorGuard(const lib::Context& ctx, const std::string& userId) override {
    c_.l()->Infof("UnAssignDoorGuard: %v", userId);
    // Deletes the entry instead of writing "false", so the undo of AssignDoorGuard is the absence
    // of the key.
    return DeleteUserExtra(ctx, userId, kDoorGuardKey);
  }
  lib::Error UpdateUserExtra(const lib::Context& ctx, const std::string& userId, const std::string& key,
                             const std::string& value) override {
    // The params are positional: user id, key, value. All three are strings, so a wrong order
    // would compile and write the wrong entry.
    return c_.Run(ctx, ops::UpdateUserExtra, {jr::Arg(userId), jr::Arg(key), jr::Arg(value)});
  }

 private:
  Calls c_;
};

// Besides the role queries it carries the closing of the client. Its logger is fixed, as the
// constructor takes none.
class RoleRPC final : public RoleRPCInterface {
 public:
  explicit RoleRPC(ReconnectAbleJsonRpcClientPtr rpcClient)
      : c_(std::move(rpcClient), lib::log::NewForSubModule("rpc-tovel/role")) {
    // The callback captures its own shared pointer and not this. Members are destroyed in reverse
    // order, c_ before closer_, so a callback that read c_ could find it gone; the copy also keeps
    // the client alive for as long as the callback exists.
    ReconnectAbleJsonRpcClientPtr shared = c_.client();
    closer_.SetCloseCallback([shared] {
      if (shared) shared->Close();
    });
  }

  // Closes the client itself and not just this object, so other call sets built on the same client
  // are affected too.
  void Close() override { closer_.Close(); }
  lib::Result<std::string> GetOwnerUserId(const lib::Context& ctx) override {
    return c_.Call<std::string>(ctx, ops::GetOwnerUserId);
  }
  lib::Result<std::optional<Role>> GetRole(const lib::Context& ctx, const std::string& roleId) override {
    return c_.Call<std::optional<Role>>(ctx, ops::GetRole, {jr::Arg(roleId)});
  }
  lib::Result<std::optional<Role>> GetRoleByKey(const lib::Context& ctx, const std::string& key) override {
    return c_.Call<std::optional<Role>>(ctx, ops::GetRoleByKey, {jr::Arg(key)});
  }
  // Gives a single role or none; ListRolesOfUser below is the call that returns a list.
  lib::Result<std::optional<Role>> GetRoleOfUser(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<std::optional<Role>>(ctx, ops::GetRoleOfUser, {jr::Arg(userId)});
  }
  lib::Result<bo::Roles> ListRolesOfUser(const lib::Context& ctx, const std::string& userId) override {
    return c_.Call<bo::Roles>(ctx, ops::ListRolesOfUser, {jr::Arg(userId)});
  }
  // Nothing to set up: it reports success without touching the client, and the other methods do
  // not depend on it.
  lib::Error Prepare() override { return {}; }

 private:
  lib::close::CloseableBase closer_;
  Calls c_;
  const std::string serviceName_ = "role";
};

class LogsRPC final : public LogsRPCInterface {
 public:
  LogsRPC(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l) : c_(std::move(rpcClient), std::move(l)) {}

  lib::Error Publish(const lib::Context& ctx, const model::bo::logs_bo::SystemLog& entry) override {
    // An entry without a source is skipped silently: no request, no warning and no error, so
    // success here does not prove that something was published.
    if (!entry.Source) return {};
    const auto& source = *entry.Source;
    model::bo::logs_bo::SystemlogArgument arg;
    // Flattens two levels into one argument: actor, event, authentication and target come from the
    // source, timestamp and tag from the entry around it. A field added to the argument has to be
    // copied here as well.
    arg.Actor = source.Actor;
    arg.Event = source.Event;
    arg.Authentication = source.Authentication;
    arg.Target = source.Target;
    arg.Timestamp = entry.TimeStamp;
    arg.Tag = entry.Tag;
    auto param = c_.Encode(ops::Publish, arg);
    // Encode has already logged this, so the error is only passed on.
    if (!param) return param.error();
    return c_.Run(ctx, ops::Publish, {std::move(*param)});
  }

 private:
  Calls c_;
};

}  // namespace

// Replaces a null logger, which Calls could not work with. A null client is accepted and surfaces
// as an error on the first call that needs it.
UserRPCInterfacePtr NewUserRPC(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l) {
  if (!l) l = lib::log::NewForSubModule("rpc-tovel/user");
  return std::make_shared<UserRPC>(std::move(rpcClient), std::move(l));
}

// Takes no logger, since RoleRPC makes its own. The caller may keep a pointer to the client, but
// Close on the result closes it for both.
RoleRPCInterfacePtr NewRoleService(ReconnectAbleJsonRpcClientPtr rpcClient) {
  return std::make_shared<RoleRPC>(std::move(rpcClient));
}

// Same logger fallback as NewUserRPC, under the logs submodule, so the warnings of the two can be
// told apart.
LogsRPCInterfacePtr NewLogsRPC(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l) {
  if (!l) l = lib::log::NewForSubModule("rpc-tovel/logs");
  return std::make_shared<LogsRPC>(std::move(rpcClient), std::move(l));
}

}  // namespace service::tovel_rpc_service
