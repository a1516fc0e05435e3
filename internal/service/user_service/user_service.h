// The person directory: users and visitors as the credential code asks about
// them, whichever application holds them in the current mode.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/service/brellin_service/api/visitor_query.h"
#include "internal/spec/models/visitor_info.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::user_service {

using VisitorQuery = brellin_service::api::VisitorQuery;
// A list answer keeps the source's absent entries.
using VisitorInfos = std::vector<std::optional<spec::models::VisitorInfo>>;

class UserService {
 public:
  virtual ~UserService() = default;
  // The users of those ids that the source knows, as it answers them (an
  // unknown id is missing from the list, or an absent entry); the source's
  // error unchanged.
  virtual lib::Result<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context& ctx,
                                                                const std::vector<std::string>& userIds) = 0;
  // The visitors the queries name, as the source answers them; the source's
  // error unchanged.
  virtual lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) = 0;
};
using UserServicePtr = std::shared_ptr<UserService>;

}  // namespace service::user_service
