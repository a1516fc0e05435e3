/*
 * Answers questions about people by passing each one to the source that the configured mode
 * selects. The provider reads the mode once and builds a service that holds it as a constant flag.
 * Each method tests that flag first: in hub mode the call goes to brellin as it is, otherwise
 * users come from userRPC or tovelAPI and visitors from accessAPI. Outside the hub, visitor
 * records and paged user searches are reshaped into the common types, and a source's error is
 * passed on before any reshaping. The service keeps no mutable state of its own.
 */
#include "internal/service/user_service/user_service.h"

#include "internal/service/access_service/api/access_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "wrapper/prop/keys.h"

namespace service::user_service {
namespace {

namespace tovel_bo = model::bo::tovel_bo;
using spec::models::VisitorInfo;

// Returns a reference, so the error has to outlive the call; the function-local static is built on
// first use and shared by both administrator methods.
const lib::Error& ErrToDo() {
  static const lib::Error e = lib::NewError("to do implement");
  return e;
}

// Keeps the order and number of the records. The list type allows absent entries, but each one
// made here is present.
VisitorInfos convertAll(const std::vector<model::bo::access_bo::VisitorInfo>& in) {
  VisitorInfos out;
  out.reserve(in.size());
  for (const auto& v : in) out.emplace_back(convertAccessVisitor(v));
  return out;
}

// Set once by the provider; holds no other state.
class UserServiceImpl final : public UserService {
 public:
  // Which pointers may be null depends on hubMode: the provider passes no userRPC in hub mode and
  // no brellin outside it. A method must therefore test hubMode before it uses either of them.
  UserServiceImpl(bool hubMode, std::shared_ptr<brellin_service::BrellinService> brellin,
                  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelAPI,
                  std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                  std::shared_ptr<access_service::api::AccessAPI> access)
      : hubMode(hubMode),
        brellinService(std::move(brellin)),
        tovelAPI(std::move(tovelAPI)),
        userRPC(std::move(userRPC)),
        accessAPI(std::move(access)) {}

  lib::Result<std::optional<AdminBO>> GetAdminInfo(const lib::Context& ctx, const std::string& ssoId) override {
    if (hubMode) return brellinService->GetAdmin(ctx, ssoId);
    return lib::Fail(ErrToDo());
  }

  lib::Result<std::optional<tovel_bo::User>> GetUserInfo(const lib::Context& ctx, const std::string& userId) override {
    if (hubMode) return brellinService->GetUserInfo(ctx, userId);
    return userRPC->GetUserInfoByUniqueId(ctx, userId);
  }

  lib::Result<std::optional<VisitorInfo>> GetVisitor(const lib::Context& ctx, const std::string& visitorId,
                                                     const std::string& siteId) override {
    if (hubMode) return brellinService->GetVisitor(ctx, visitorId, siteId);
    // The site id is not passed on here, so outside the hub it has no effect on the answer.
    auto got = accessAPI->ListVisitors(ctx, {visitorId});
    if (!got) return lib::Fail(got.error());
    // Callers test unique_id: an unknown visitor is an empty record.
    if (got->empty()) return std::optional<VisitorInfo>(VisitorInfo{});
    // Takes the first record as the answer without comparing its id with visitorId.
    return std::optional<VisitorInfo>(convertAccessVisitor(got->front()));
  }

  lib::Result<AdminBOs> ListAdminsBySsoIds(const lib::Context& ctx, const std::vector<std::string>& ssoIds) override {
    if (hubMode) return brellinService->ListAdmins(ctx, ssoIds);
    return lib::Fail(ErrToDo());
  }

  lib::Result<tovel_bo::Users> ListUserInfos(const lib::Context& ctx, const std::vector<std::string>& userIds) override {
    if (hubMode) return brellinService->ListUserInfos(ctx, userIds);
    return userRPC->GetUserListByUniqueIds(ctx, userIds);
  }

  lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) override {
    if (hubMode) return brellinService->ListVisitors(ctx, queries);
    std::vector<std::string> ids;
    ids.reserve(queries.size());
    // Keeps one id per query, duplicates included: v1 at two sites sends v1 twice. The answer's
    // length and order are the source's and need not match the queries.
    for (const auto& q : queries) ids.push_back(q.UniqueId);
    auto got = accessAPI->ListVisitors(ctx, ids);
    if (!got) return lib::Fail(got.error());
    return convertAll(*got);
  }

  lib::Result<tovel_bo::Users> SearchPageUsers(const lib::Context& ctx, const std::optional<std::string>& keyword,
                                               const std::optional<std::string>& groupId, int64_t pageSize,
                                               int64_t pageNum) override {
    if (hubMode) return brellinService->SearchPageUsers(ctx, keyword, groupId, pageSize, pageNum);
    // Outside the hub the page numbers travel as decimal text, so 100 becomes "100". The group id
    // is left out of the parameters.
    model::co::user_co::UserSearchParams p;
    p.PageSize = std::to_string(pageSize);
    p.PageNum = std::to_string(pageNum);
    // An empty keyword is treated like a missing one: the field keeps its default in both cases.
    // The hub branch above passes the keyword on as given.
    if (keyword && !keyword->empty()) p.Keyword = *keyword;
    auto got = tovelAPI->SearchUsers(p);
    if (!got) return lib::Fail(got.error());
    tovel_bo::Users out;
    out.reserve(got->size());
    // Each plain user becomes a present entry of the optional-valued list. Moving is fine because
    // the result is local and not read again.
    for (auto& u : *got) out.emplace_back(std::move(u));
    return out;
  }

  lib::Result<VisitorInfos> SearchVisitors(const lib::Context& ctx, const std::string& condition, int64_t pageSize,
                                           int64_t pageNum) override {
    // An empty success, not an error, so callers cannot tell it from a search without matches.
    if (hubMode) return VisitorInfos{};
    auto got = accessAPI->SearchVisitors(ctx, condition, pageSize, pageNum);
    if (!got) return lib::Fail(got.error());
    return convertAll(*got);
  }

 private:
  const bool hubMode;
  const std::shared_ptr<brellin_service::BrellinService> brellinService;
  const std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelAPI;
  const std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC;
  const std::shared_ptr<access_service::api::AccessAPI> accessAPI;
};

}  // namespace

// Fields not assigned here, among them the inviter and the site, keep their defaults. A new field
// on the access record has to be added by hand to reach callers.
VisitorInfo convertAccessVisitor(const model::bo::access_bo::VisitorInfo& v) {
  VisitorInfo out;
  out.UniqueID = v.UniqueId;
  out.Email = v.Email;
  out.FirstName = v.FirstName;
  out.LastName = v.LastName;
  out.MobilePhone = v.MobilePhone;
  out.Remarks = v.Remarks;
  out.StartTime = v.StartTime;
  out.EndTime = v.EndTime;
  out.VisitorReason = v.VisitorReason;
  return out;
}

// Reads the mode here and nowhere else, so a later change of the property does not affect a
// service already built.
lib::Result<UserServicePtr> UserServiceProvider(std::shared_ptr<brellin_service::BrellinService> brellin,
                                                std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelAPI,
                                                std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                                                std::shared_ptr<access_service::api::AccessAPI> access,
                                                wrapper::prop::PropsPtr props) {
  const auto p = props ? props : wrapper::prop::Get();
  // The comparison is exact: "Brellin", an empty value or any other text selects the default mode.
  if (p->GetString(wrapper::prop::keys::kUserAssetServe) == "brellin")
    return UserServicePtr(
        std::make_shared<UserServiceImpl>(true, std::move(brellin), std::move(tovelAPI), nullptr, std::move(access)));
  // The brellin argument is dropped here even if the caller supplied one, just as userRPC is
  // dropped above.
  return UserServicePtr(
      std::make_shared<UserServiceImpl>(false, nullptr, std::move(tovelAPI), std::move(userRPC), std::move(access)));
}

}  // namespace service::user_service
