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

#include "lib/records/formats.h"
#include "lib/records/io.h"
#include "internal/spec/runtime/operation.h"
#include "lib/context.h"
#include "lib/error.h"

namespace spec::runtime {

// The decoded values of a matched route's path parameters, in path order.
using PathValues = std::vector<std::pair<std::string, std::string>>;
// The first value of that name; null when none.
const std::string* FindPathValue(const PathValues& values, std::string_view name);

// One route: the operation and what it needs to bind and answer. Built once
// and shared by every request that matches it; the values of its path
// parameters travel apart from it (PathValues).
struct RouteInfo {
  std::string method;        // "POST"
  std::string path_pattern;  // "/api/v1/x/{id}"
  std::string operation_id;
  // The operation's media types, "application/json" appended when missing.
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  // By media type, as the lists name them.
  std::map<std::string, lib::records::ConsumerPtr> consumers;
  std::map<std::string, lib::records::ProducerPtr> producers;
  const lib::records::Formats* formats = &lib::records::Formats::Default();
  // The operation's tags, as the document writes them.
  std::vector<std::string> tags;
  // The privilege the caller must hold ("x-scope"): kAbsent when the
  // document names none, kNotText when the value is not a text.
  enum class ScopeKind { kAbsent, kText, kNotText };
  ScopeKind scope_kind = ScopeKind::kAbsent;
  std::string scope;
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
  // The same, with the values of the route's path parameters put in values;
  // LookupRoute, with no values, unless overridden.
  virtual RouteInfoPtr MatchRoute(std::string_view method, std::string_view path, PathValues& values) const;
  // The error for a request that matched no route: 404 naming the path
  // unless overridden.
  virtual lib::Error NotMatched(std::string_view method, std::string_view escapedPath) const;
  // Writes an error answer; the standard error writer unless overridden.
  virtual void ServeError(server::http::ResponseWriter& w, const server::http::Request& r,
                          const lib::Error& err) const;
};
// The router attaches the matched route and its path values to the
// request's context.
lib::Context WithRoute(const lib::Context& ctx, RouteInfoPtr route, PathValues values = {});
RouteInfoPtr RouteFrom(const lib::Context& ctx);
// The path values attached with the route; empty when none.
const PathValues& PathValuesFrom(const lib::Context& ctx);
// The route of a request: the one its context carries, else the one matched
// by method and path, which is then attached to the request with its values.
RouteInfoPtr RouteInfoFor(const RouteContext& ctx, server::http::Request& r);

}  // namespace spec::runtime
