// The client of the platform's local HTTP API. The client itself comes with
// the peer clients; for now only the call the privilege check makes, and how
// callers reach the one instance the process shares.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/result.h"

namespace service::dorvik_service {

// The platform's user record; only its id is read.
struct User {
  std::string UniqueId;  // JSON "unique_id"
};

class DorvikAPI {
 public:
  virtual ~DorvikAPI() = default;
  // The owner of a web session token (GET "/api/users/token/<token>"). Any
  // status but 200 is "WrongStatusCode: <status>"; a transport failure is
  // returned as it is. Error texts may hold the request's URL, and so the token.
  virtual lib::Result<User> GetUserByToken(const lib::Context& ctx, const std::string& token) = 0;
};
using DorvikAPIPtr = std::shared_ptr<DorvikAPI>;

// Hands out the process's one client; null when there is none.
using DorvikAPIProvider = std::function<DorvikAPIPtr()>;

// A provider that runs make on its first call, from whichever thread asks
// first, and gives every caller that same result afterwards (null included).
// A null make gives a provider that always answers null.
DorvikAPIProvider OnFirstUse(std::function<DorvikAPIPtr()> make);

}  // namespace service::dorvik_service
