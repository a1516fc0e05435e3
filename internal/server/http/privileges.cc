#include "internal/server/http/privileges.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/server/http/chain.h"
#include "internal/spec/runtime/binder.h"
#include "internal/spec/runtime/router.h"
#include "lib/records/media.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/metadata/metadata.h"

namespace server::http {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;

namespace {

// The refusal as a responder: always JSON, always status 200.
class Refusal final : public rt::Responder {
 public:
  void WriteResponse(ResponseWriter& w, const rec::Producer& producer) override {
    w.Header().Set("Content-Type", std::string(rec::kJSONMime));
    rec::Payload payload;
    payload.type_name = "record";
    payload.write_json = [](rec::JsonWriter& j) {
      j.BeginObject();
      j.Key("code");
      j.String(pkg::error::CODE_UNAUTHORIZED);
      j.Key("msg");
      j.String(kNoPermissionMsg);
      j.EndObject();
    };
    rt::WritePayload(w, 200, producer, payload);
  }
};

// text with every occurrence of secret replaced, so that a client's error
// text holding the request's URL cannot carry the token into the log.
std::string Masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

const lib::Error& ErrNoPermission() {
  static const lib::Error& err = *new lib::Error(
      pkg::error::NewErrorResponse(pkg::error::CODE_UNAUTHORIZED, std::string(kNoPermissionMsg)));
  return err;
}

SwaggerPrivilegesMiddleware::SwaggerPrivilegesMiddleware(service::tovel_rpc_service::UserRPCInterfacePtr tovelAPI,
                                                         rt::RouteContextPtr api,
                                                         service::dorvik_service::DorvikAPIProvider dorvik)
    : tovelAPI_(std::move(tovelAPI)),
      api_(std::move(api)),
      dorvik_(std::move(dorvik)),
      logger_(lib::log::NewForSubModule("SwaggerPrivilegesMiddleware")) {}

SwaggerPrivilegesMiddlewarePtr NewSwaggerPrivilegesMiddleware(service::tovel_rpc_service::UserRPCInterfacePtr tovelAPI,
                                                              rt::RouteContextPtr api,
                                                              service::dorvik_service::DorvikAPIProvider dorvik) {
  return std::make_shared<const SwaggerPrivilegesMiddleware>(std::move(tovelAPI), std::move(api), std::move(dorvik));
}

Handler SwaggerPrivilegesMiddleware::Wrap(Handler next) const {
  return [self = shared_from_this(), next = std::move(next)](Request& r, ResponseWriter& w) {
    if (!self->api_) {
      // Without the routing context nothing can be matched, so nothing may pass.
      rt::ServeError(w, r, lib::NewError("the privilege check has no routing context"));
      return;
    }
    rt::RouteInfoPtr route = rt::RouteInfoFor(*self->api_, r);
    if (!route) {
      next(r, w);
      return;
    }
    lib::Error err;
    try {
      err = self->checkPrivileges(r, *route);
    } catch (const std::exception& e) {
      err = lib::Errorf("privilege check failed: %s", e.what());
    } catch (...) {
      err = lib::NewError("privilege check failed");
    }
    if (!err) {
      next(r, w);
      return;
    }
    bool refused = pkg::error::CodeIs(pkg::error::CODE_UNAUTHORIZED, err);
    if (!refused || LogRefusal(r)) self->logger_->Warnf("checkPrivileges failed: %v", err);
    if (!refused) {
      self->api_->ServeError(w, r, err);
      return;
    }
    std::string type = rec::NegotiateContentType(r.Header().Get("Accept"), route->produces);
    Refusal refusal;
    rt::Respond(w, *route, type.empty() ? std::string(rec::kJSONMime) : type, refusal);
  };
}

bool SwaggerPrivilegesMiddleware::CheckHead(Request& r, ResponseWriter& w) const {
  // A request that no operation takes gets the router's own answer now, so
  // that nobody can have a body read and stored only to be told 404 or 405.
  if (api_ && !rt::ServedWithoutRoute(r.Path()) && !rt::RouteInfoFor(*api_, r)) {
    api_->ServeError(w, r, api_->NotMatched(r.Method(), r.RawPath()));
    return false;
  }
  // Wrap's own decision, with a next step that only records the pass.
  bool pass = false;
  Wrap([&pass](Request&, ResponseWriter&) { pass = true; })(r, w);
  return pass;
}

lib::Error SwaggerPrivilegesMiddleware::checkPrivileges(Request& r, const rt::RouteInfo& route) const {
  // Read-only and holding no secret: open to everyone.
  if (r.Path() == "/api/v1/health" || r.Path() == "/api/v1/info") return {};
  // Local callers pass in every mode; Brellin mode skips the check for them
  // only, so remote callers are held to the scopes there too.
  if (isLocalhostRequest(r)) return {};

  if (route.scope_kind != rt::RouteInfo::ScopeKind::kText || route.scope.empty()) {
    if (LogRefusal(r)) logger_->Warnf("x-scope not set, reject %s %s", r.Method(), LogPath(r));
    return ErrNoPermission();
  }
  // A remote caller is named by its session token only: "X-UserId" is a
  // header anyone can send.
  std::string userId = userOfToken(r);
  if (userId.empty()) {
    if (LogRefusal(r)) logger_->Warnf("caller of %s %s is no user of the directory, reject", r.Method(), LogPath(r));
    return ErrNoPermission();
  }
  if (!tovelAPI_) return lib::NewError("the user directory client is not set");
  auto identities = tovelAPI_->GetUserIdentity(r.Ctx(), userId);
  if (!identities) {
    logger_->Warnf("getUserIdentity failed: %v", identities.error());
    return identities.error();
  }
  if (identities->empty()) {
    if (LogRefusal(r)) logger_->Warnf("getUserIdentity not found for subject %s", userId);
    return ErrNoPermission();
  }
  auto held = tovelAPI_->HasScopeString(r.Ctx(), *identities, route.scope);
  if (!held) {
    logger_->Warnf("hasScopeString failed: %v", held.error());
    return held.error();
  }
  if (!*held) {
    if (LogRefusal(r)) logger_->Warnf("hasScopeString not passed: %s", route.scope);
    return ErrNoPermission();
  }

  // The token's user acts in this request, so change records name it.
  auto md = lib::metadata::FromContext(r.Ctx());
  lib::Context ctx = lib::metadata::AppendContext(
      r.Ctx(), lib::metadata::Metadata{.Actor = {"user", userId}, .RequestId = md ? md->RequestId : ""});
  auto actor = std::make_shared<pkg::metadata::ActorContext>();
  actor->Actor = std::make_shared<const pkg::metadata::UserIdentity>(pkg::metadata::UserIdentity{"user", userId});
  auto stored = pkg::metadata::GetStoredActorContext(ctx);
  actor->Origin = stored ? stored->Origin : pkg::metadata::kRequestOriginLocal;
  r.SetCtx(pkg::metadata::AppendActorIdentityCtx(ctx, std::move(actor)));
  return {};
}

bool SwaggerPrivilegesMiddleware::isLocalhostRequest(const Request& r) { return lib::metadata::IsLocalHostRequest(r); }

std::string SwaggerPrivilegesMiddleware::userOfToken(Request& r) const {
  std::string token(r.Header().Get("X-Token"));
  if (token.empty()) return {};
  service::dorvik_service::DorvikAPIPtr platform = dorvik_ ? dorvik_() : nullptr;
  if (!platform) {
    if (LogRefusal(r)) logger_->Warnf("no platform client to look up X-Token");
    return {};
  }
  auto user = platform->GetUserByToken(r.Ctx(), token);
  if (!user) {
    if (LogRefusal(r)) logger_->Warnf("getUserByToken failed: %s", Masked(user.error().Text(), token));
    return {};
  }
  return user->UserId;
}

}  // namespace server::http
