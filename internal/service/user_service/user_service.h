// The person directory: users and visitors as the credential code asks about
// them, whichever application holds them in the current mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/access_bo/access_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/service/brellin_service/api/visitor_query.h"
#include "internal/spec/models/visitor_info.h"
#include "lib/context.h"
#include "lib/result.h"
#include "wrapper/prop/prop.h"

namespace service::brellin_service {
class BrellinService;
}
namespace service::tovel_rpc_service {
class ITovelAPI;
class UserRPCInterface;
}
namespace service::access_service::api {
class AccessAPI;
}

namespace service::user_service {

using VisitorQuery = brellin_service::api::VisitorQuery;
using AdminBO = model::bo::tovel_bo::AdminBO;
// List answers keep the source's absent entries.
using AdminBOs = std::vector<std::optional<AdminBO>>;
using VisitorInfos = std::vector<std::optional<spec::models::VisitorInfo>>;

// No caching, logging or retries: every source's answer and error come back
// unchanged. A missing person is whatever the source answers for it (an
// absent record, a shorter list, or an error).
class UserService {
 public:
  virtual ~UserService() = default;
  // Outside the hub: the error "to do implement".
  virtual lib::Result<std::optional<AdminBO>> GetAdminInfo(const lib::Context& ctx, const std::string& ssoId) = 0;
  virtual lib::Result<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context& ctx,
                                                                            const std::string& userId) = 0;
  // Outside the hub an unknown visitor is an empty record, not an absent one.
  virtual lib::Result<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context& ctx,
                                                                           const std::string& visitorId,
                                                                           const std::string& siteId) = 0;
  // Outside the hub: the error "to do implement".
  virtual lib::Result<AdminBOs> ListAdminsBySsoIds(const lib::Context& ctx, const std::vector<std::string>& ssoIds) = 0;
  // The users of those ids that the source knows, as it answers them (an
  // unknown id is missing from the list, or an absent entry); the source's
  // error unchanged.
  virtual lib::Result<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context& ctx,
                                                                const std::vector<std::string>& userIds) = 0;
  // The visitors the queries name, as the source answers them; the source's
  // error unchanged. Outside the hub the sites play no part.
  virtual lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) = 0;
  // One page of users matching the keyword (none or empty: no condition).
  // Outside the hub the group id plays no part.
  virtual lib::Result<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context& ctx,
                                                                  const std::optional<std::string>& keyword,
                                                                  const std::optional<std::string>& groupId,
                                                                  int64_t pageSize, int64_t pageNum) = 0;
  // In the hub's mode always empty, nothing asked.
  virtual lib::Result<VisitorInfos> SearchVisitors(const lib::Context& ctx, const std::string& condition,
                                                   int64_t pageSize, int64_t pageNum) = 0;
};
using UserServicePtr = std::shared_ptr<UserService>;

// A door-access visitor as an API visitor: no inviter and no site.
spec::models::VisitorInfo convertAccessVisitor(const model::bo::access_bo::VisitorInfo& v);

// The directory of the mode user.asset.serve names ("brellin": the hub's,
// through brellin; else the user directory's, through userRPC and tovelAPI,
// with visitors from access). Never fails. props null: the process-wide
// properties.
lib::Result<UserServicePtr> UserServiceProvider(std::shared_ptr<brellin_service::BrellinService> brellin,
                                                std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelAPI,
                                                std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                                                std::shared_ptr<access_service::api::AccessAPI> access,
                                                wrapper::prop::PropsPtr props = nullptr);

}  // namespace service::user_service
