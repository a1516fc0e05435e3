// The actor context: the acting user and the request's origin, stored in the
// request context by the HTTP front, and the one reader services use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/metadata/metadata.h"

namespace pkg::metadata {

using UserIdentity = lib::metadata::UserIdentity;

// The API's request origin: "local", "vyrne" or "nexil".
using RequestOrigin = std::string;
inline constexpr char kRequestOriginLocal[] = "local";
inline constexpr char kRequestOriginVyrne[] = "vyrne";
inline constexpr char kRequestOriginNexil[] = "nexil";

struct ActorContext {
  std::shared_ptr<const UserIdentity> Actor;  // JSON "actor"; may be absent
  RequestOrigin Origin;                       // JSON "origin"
};
using ActorContextPtr = std::shared_ptr<const ActorContext>;

// A child context carrying actor; a null actor gives ctx unchanged.
lib::Context AppendActorIdentityCtx(const lib::Context& ctx, ActorContextPtr actor);

// The acting user: a "user" named by the request metadata (with an empty
// origin) wins; else the stored actor context; else null.
ActorContextPtr GetActorIdentity(const lib::Context& ctx);

// The actor context stored in ctx alone, or null.
ActorContextPtr GetStoredActorContext(const lib::Context& ctx);

// The user identities kept in ctx; nothing in the system stores them, so this
// gives nothing.
std::optional<std::vector<UserIdentity>> GetUserIdentities(const lib::Context& ctx);

// The flag "X-Is-From-Vyrne": set by the HTTP front for local requests that
// carry the header; face answers then include the face features.
inline constexpr char kIsFromVyrneFlag[] = "X-Is-From-Vyrne";
lib::Context WithIsFromVyrne(const lib::Context& ctx, bool value);
// False when the flag is not stored.
bool IsFromVyrne(const lib::Context& ctx);

}  // namespace pkg::metadata
