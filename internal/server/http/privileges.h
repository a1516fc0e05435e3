// The operation privilege check: the outermost layer around the API handler.
// A request that matches an operation is held to the operation's "x-scope"
// before its parameters are bound; local callers pass, remote ones are named
// by "X-Token" and asked of the user directory.
#pragma once

#include <memory>
#include <string_view>

#include "internal/server/http/request.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "internal/spec/runtime/operation.h"
#include "lib/error.h"

namespace lib::log {
class Logger;
}
namespace spec::runtime {
struct RouteInfo;
}

namespace server::http {

inline constexpr std::string_view kNoPermissionMsg = "user has no permission to access this resource";

// The refusal: the "CODE_UNAUTHORIZED" envelope, answered with status 200.
const lib::Error& ErrNoPermission();

class SwaggerPrivilegesMiddleware : public std::enable_shared_from_this<SwaggerPrivilegesMiddleware> {
 public:
  // Use NewSwaggerPrivilegesMiddleware: Wrap needs the object shared.
  SwaggerPrivilegesMiddleware(service::tovel_rpc_service::UserRPCInterfacePtr tovelAPI,
                              spec::runtime::RouteContextPtr api, service::dorvik_service::DorvikAPIProvider dorvik);

  // The guarding handler around next. It matches the request once (the route
  // then travels with the request, for the router); an unmatched request goes
  // to next unchecked. A refusal answers 200 with the envelope; a directory
  // failure or a fault in the check answers 500 through the error writer.
  Handler Wrap(Handler next) const;

  // The check of Wrap on its own, for a request head before its body is
  // read: true when r may go on; else the refusal or error is written into
  // w. A request that matches no operation (and is not the document or its
  // page) is answered here as the router answers it, 404 or 405.
  bool CheckHead(Request& r, ResponseWriter& w) const;

  // No error to let r pass, the refusal, or the directory's error. On a pass
  // for a remote caller the token's user becomes r's actor (request metadata
  // and actor context).
  lib::Error checkPrivileges(Request& r, const spec::runtime::RouteInfo& route) const;

  // A loopback peer with no forwarding header naming another client, calling
  // under a name of this machine (the rule of lib::metadata::IsLocalHostRequest,
  // decided once per request by the chain).
  static bool isLocalhostRequest(const Request& r);

 private:
  // The user the request's "X-Token" names; "" when it names none or the
  // platform cannot say.
  std::string userOfToken(Request& r) const;

  service::tovel_rpc_service::UserRPCInterfacePtr tovelAPI_;
  spec::runtime::RouteContextPtr api_;
  service::dorvik_service::DorvikAPIProvider dorvik_;
  std::shared_ptr<const lib::log::Logger> logger_;
};
using SwaggerPrivilegesMiddlewarePtr = std::shared_ptr<const SwaggerPrivilegesMiddleware>;

// tovelAPI answers the scope questions (null: every checked call answers 500);
// api matches requests to operations and writes errors; dorvik gives the
// platform client that resolves "X-Token" on first use (null, or a provider
// giving none: token callers are refused).
SwaggerPrivilegesMiddlewarePtr NewSwaggerPrivilegesMiddleware(
    service::tovel_rpc_service::UserRPCInterfacePtr tovelAPI, spec::runtime::RouteContextPtr api,
    service::dorvik_service::DorvikAPIProvider dorvik);

}  // namespace server::http
