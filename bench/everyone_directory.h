// A person directory for the served-stack benchmarks: every asked user
// exists, searches find nobody, and nothing is recorded or locked, so the
// directory costs nothing beside what it stands in for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/service/user_service/user_service.h"

namespace bench {

// Only ListUserInfos makes up records; the other methods report success with an empty value. The
// class has no fields, so calls share no state and one instance can serve several threads.
class EveryoneDirectory final : public service::user_service::UserService {
 public:
  lib::Result<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&,
                                                                           const std::string&) override {
    // An empty optional inside a successful Result means "no such admin", not a failure, so
    // callers have to test both layers.
    return std::optional<service::user_service::AdminBO>();
  }
  lib::Result<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context&, const std::string&) override {
    // The single lookup finds nobody, even for an id that ListUserInfos would answer with a
    // record.
    return std::optional<model::bo::tovel_bo::User>();
  }
  lib::Result<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string&,
                                                                   const std::string&) override {
    return std::optional<spec::models::VisitorInfo>();
  }
  lib::Result<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&,
                                                                  const std::vector<std::string>&) override {
    return service::user_service::AdminBOs{};
  }
  lib::Result<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>& ids) override {
    // Gives one user per id in the order asked, with duplicates kept: {"7", "7"} yields two
    // records named "User 7", and an empty list yields an empty one. Fields other than UserId and
    // Name keep their defaults.
    model::bo::tovel_bo::Users out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      model::bo::tovel_bo::User u;
      u.UserId = id;
      u.Name = "User " + id;
      out.push_back(std::move(u));
    }
    return out;
  }
  lib::Result<service::user_service::VisitorInfos> ListVisitors(
      const lib::Context&, const std::vector<service::user_service::VisitorQuery>&) override {
    return service::user_service::VisitorInfos{};
  }
  lib::Result<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                                          const std::optional<std::string>&, int64_t,
                                                          int64_t) override {
    // The filters and both numbers are ignored, so every page is empty.
    return model::bo::tovel_bo::Users{};
  }
  lib::Result<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                                  int64_t) override {
    return service::user_service::VisitorInfos{};
  }
};

}  // namespace bench
