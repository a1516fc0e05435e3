/*
 * Stores the actor context and the origin flag in a request context and reads them back, each
 * under its own key. Storing gives a child context, so the one passed in is unchanged.
 */
#include "internal/pkg/metadata/metadata.h"

namespace pkg::metadata {
namespace {
const lib::ContextKey<ActorContextPtr> actorIdentityCtx;
const lib::ContextKey<std::vector<UserIdentity>> userIdentitiesCtx;
const lib::ContextKey<bool> isFromVyrneCtx;
}  // namespace

lib::Context AppendActorIdentityCtx(const lib::Context& ctx, ActorContextPtr actor) {
  if (!actor) return ctx;
  return ctx.WithValue(actorIdentityCtx, std::move(actor));
}

ActorContextPtr GetActorIdentity(const lib::Context& ctx) {
  // Only the subject type "user" takes precedence; a "device" or "system" subject falls through to
  // the stored actor. The result is built anew with an empty Origin, so a stored origin such as
  // "vyrne" is not carried over.
  if (auto md = lib::metadata::FromContext(ctx); md && md->Actor.SubjectType == "user") {
    auto actor = std::make_shared<ActorContext>();
    actor->Actor = std::make_shared<const UserIdentity>(UserIdentity{"user", md->Actor.SubjectId});
    return actor;
  }
  if (const ActorContextPtr* stored = ctx.Value(actorIdentityCtx); stored && *stored) return *stored;
  return nullptr;
}

ActorContextPtr GetStoredActorContext(const lib::Context& ctx) {
  const ActorContextPtr* stored = ctx.Value(actorIdentityCtx);
  return stored ? *stored : nullptr;
}

std::optional<std::vector<UserIdentity>> GetUserIdentities(const lib::Context& ctx) {
  const auto* ids = ctx.Value(userIdentitiesCtx);
  if (!ids) return std::nullopt;
  return *ids;
}

lib::Context WithIsFromVyrne(const lib::Context& ctx, bool value) { return ctx.WithValue(isFromVyrneCtx, value); }

bool IsFromVyrne(const lib::Context& ctx) {
  const bool* v = ctx.Value(isFromVyrneCtx);
  return v && *v;
}

}  // namespace pkg::metadata
