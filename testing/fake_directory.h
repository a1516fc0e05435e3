// An in-process person directory: ListUserInfos answers the users it holds
// and records each call's ids; it can be made to fail. Every other operation
// answers "not used here".
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/service/user_service/user_service.h"

namespace testing_support {

// Serves user lookups from a set of ids held in memory, so code that needs a user directory can
// run without a real one. A test fills the set with Add, hands the object to the code under test,
// then reads back which ids were asked for. ListUserInfos and GetUserInfo share the id set and the
// failure set by Fail, but keep separate call logs. One mutex guards this state, and the readers
// return copies, so calls may come from other threads while the test looks on.
class FakeDirectory final : public service::user_service::UserService {
 public:
  void Add(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    known_.insert(id);
  }
  // The error stays in force for later lookups until it is replaced; passing an empty Error makes
  // them succeed again.
  void Fail(lib::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(err);
  }
  // The ids of each ListUserInfos call, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  lib::Result<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context&,
                                                        const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> l(mu_);
    // Logged before the failure check, so calls that fail are recorded too.
    calls_.push_back(ids);
    if (fail_) return lib::Fail(fail_);
    model::bo::tovel_bo::Users out;
    for (const auto& id : ids) {
      // Unknown ids are left out without an error, and the order and repeats of the request are
      // kept: with "a" and "b" held, asking for b, x, b answers b, b.
      if (!known_.contains(id)) continue;
      model::bo::tovel_bo::User u;
      // Only the id is filled in; the other fields keep their defaults.
      u.UserId = id;
      out.push_back(std::move(u));
    }
    return out;
  }
  lib::Result<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&,
                                                                          const std::string&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  // A known user, or none; the ids asked are recorded.
  lib::Result<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context&,
                                                                    const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    infoCalls_.push_back(id);
    if (fail_) return lib::Fail(fail_);
    // Not found is a success holding an empty optional, which callers can tell apart from the
    // failure above.
    if (!known_.contains(id)) return std::optional<model::bo::tovel_bo::User>();
    model::bo::tovel_bo::User u;
    u.UserId = id;
    return std::optional<model::bo::tovel_bo::User>(std::move(u));
  }
  std::vector<std::string> UserInfoCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return infoCalls_;
  }
  lib::Result<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string&,
                                                                   const std::string&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&,
                                                                  const std::vector<std::string>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::user_service::VisitorInfos> ListVisitors(
      const lib::Context&, const std::vector<service::user_service::VisitorQuery>&) override {
    // Succeeds with no visitors whatever the queries, and neither logs the call nor looks at the
    // error set by Fail.
    return service::user_service::VisitorInfos{};
  }
  lib::Result<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                                          const std::optional<std::string>&, int64_t,
                                                          int64_t) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                                   int64_t) override {
    return lib::Fail(lib::NewError("not used here"));
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> known_;
  lib::Error fail_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> infoCalls_;
};

}  // namespace testing_support
