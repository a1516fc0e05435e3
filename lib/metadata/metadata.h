// Request metadata: who is acting (subject type and id) and the request id,
// taken from request headers and carried in the request's context.
//
// Caller-named actors and request ids count only on local requests: a
// loopback peer, no forwarding header naming a client elsewhere, a Host of
// this machine (IsLocalHostRequest). Remote callers get "system"/"unknown".
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/context.h"
#include "lib/metadata/request.h"

namespace lib::metadata {

using SubjectType = std::string;

struct UserIdentity {
  std::string SubjectType;  // a SubjectType; JSON "subject_type"
  std::string SubjectId;    // JSON "subject_id"
  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

struct Metadata {
  UserIdentity Actor;
  std::string RequestId;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// What a header extractor finds: subject type, subject id, request id.
struct Extracted {
  SubjectType subjectType;
  std::string subjectId;
  std::string requestId;
};
// A header extractor; nothing when it does not apply to the request.
using MetadataExtra = std::function<std::optional<Extracted>(const Request&)>;

Context AppendContext(const Context& ctx, Metadata md);
// The metadata carried by ctx, or nothing.
std::optional<Metadata> FromContext(const Context& ctx);

// The request-chain step: the first extractor that finds something gives the
// metadata; else "system"/"unknown" with an empty request id. It never refuses.
Middleware GenerateMetadataMiddleware(std::vector<MetadataExtra> extractors);

// True when the socket peer is a loopback address (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104),
// no forwarding header (X-Forwarded-For, Forwarded, X-Real-IP, X-Forwarded-Host: exactly
// "::1", "localhost" or "127.0.0.1") names anything but loopback, and the Host names this
// machine (lib/metadata/local.h: the request chain decides it once per request).
bool IsLocalHostRequest(const Request& r);
// The loopback test of one address text (with or without port or brackets).
bool IsLoopbackAddress(std::string_view host);

// The extractors the HTTP front passes, in this order; each finds something
// only on a local request.
// "X-Zelvo-Lib-Actor-Id" and "X-Zelvo-Lib-Actor-Type" both non-empty, with
// "X-Zelvo-Lib-Request-Id".
std::optional<Extracted> zelvoLibActorMdExtra(const Request& r);
// "X-UserId" non-empty: a "user".
std::optional<Extracted> zosUserIdActorMdExtra(const Request& r);
// "X-Actor-Id" non-empty: a "user".
std::optional<Extracted> vyrneUserIdActorMdExtra(const Request& r);
std::vector<MetadataExtra> DefaultExtractors();

}  // namespace lib::metadata
