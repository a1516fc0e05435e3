// What the binders know of the router: the matched route of a request and
// the shared route context through which operations find it and answer
// errors. The API registry fills these; tests fill them by hand.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/spec/runtime/formats.h"
#include "internal/spec/runtime/io.h"
#include "internal/spec/runtime/operation.h"
#include "lib/context.h"
#include "lib/error.h"

namespace spec::runtime {

// One matched route: the operation and what it needs to bind and answer.
struct RouteInfo {
  std::string method;        // "POST"
  std::string path_pattern;  // "/api/v1/x/{id}"
  std::string operation_id;
  // The operation's media types, "application/json" appended when missing.
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  // By media type, as the lists name them.
  std::map<std::string, ConsumerPtr> consumers;
  std::map<std::string, ProducerPtr> producers;
  // Path parameters in path order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  const Formats* formats = &Formats::Default();
  // The operation's tags, as the document writes them.
  std::vector<std::string> tags;
  // The privilege the caller must hold ("x-scope"): kAbsent when the
  // document names none, kNotText when the value is not a text.
  enum class ScopeKind { kAbsent, kText, kNotText };
  ScopeKind scope_kind = ScopeKind::kAbsent;
  std::string scope;

  // The first path parameter of that name; null when none.
  const std::string* Param(std::string_view name) const;
};
using RouteInfoPtr = std::shared_ptr<const RouteInfo>;

// types with "application/json" appended when no entry names it (any case).
std::vector<std::string> WithDefaultMediaType(std::vector<std::string> types);

// Shared by every operation of the API; read-only once serving starts.
class RouteContext {
 public:
  virtual ~RouteContext() = default;
  // The route of a method and an escaped path; null when no operation has it.
  virtual RouteInfoPtr LookupRoute(std::string_view method, std::string_view path) const = 0;
  // Writes an error answer; the standard error writer unless overridden.
  virtual void ServeError(server::http::ResponseWriter& w, const server::http::Request& r,
                          const lib::Error& err) const;
};
// The router attaches the matched route to the request's context.
lib::Context WithRoute(const lib::Context& ctx, RouteInfoPtr route);
RouteInfoPtr RouteFrom(const lib::Context& ctx);
// The route of a request: the one its context carries, else the one looked
// up by method and path, which is then attached to the request.
RouteInfoPtr RouteInfoFor(const RouteContext& ctx, server::http::Request& r);

}  // namespace spec::runtime
