// The router over an API document and the handler the API serves: the
// document file, the documentation page and the routed operations. What the
// router needs of an API is its routable contract (RoutableAPI).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/request.h"
#include "internal/spec/runtime/document.h"
#include "lib/records/formats.h"
#include "lib/records/io.h"
#include "internal/spec/runtime/route.h"
#include "lib/error.h"

namespace spec::runtime {

// Writes an error answer.
using ErrorWriter = std::function<void(server::http::ResponseWriter&, const server::http::Request&,
                                       const lib::Error&)>;
// Wraps the dispatcher of the routed operations.
using MiddlewareBuilder = std::function<server::http::Handler(server::http::Handler)>;

// What the router asks of an API while it builds its routes and answers.
class RoutableAPI {
 public:
  virtual ~RoutableAPI() = default;
  virtual std::map<std::string, lib::records::ConsumerPtr> ConsumersFor(const std::vector<std::string>& types) const = 0;
  virtual std::map<std::string, lib::records::ProducerPtr> ProducersFor(const std::vector<std::string>& types) const = 0;
  // The operation handler under a method and a path template; false when none.
  virtual std::pair<server::http::Handler, bool> HandlerFor(std::string_view method,
                                                            std::string_view path) const = 0;
  virtual ErrorWriter ServeErrorFor(std::string_view operation_id) const = 0;
  virtual const ::lib::records::Formats& Formats() const = 0;
  virtual std::string DefaultConsumes() const = 0;
  virtual std::string DefaultProduces() const = 0;
};

// The routable context of an API: it matches requests against the
// operations of the document's flattened copy. Its routes are built once, by
// the first APIHandler made on it; until then nothing matches. Read-only
// afterwards, so request threads share it without a lock.
class RoutableContext : public RouteContext {
 public:
  // api must outlive the context.
  RoutableContext(DocumentPtr spec, const RoutableAPI& api);
  ~RoutableContext() override;

  // Splits the escaped path at "/" and decodes each segment; a literal
  // segment of a template wins over a parameter, the method is compared
  // without letter case. The route is shared, never copied per request.
  RouteInfoPtr LookupRoute(std::string_view method, std::string_view escapedPath) const override;
  // The same, with the decoded values of the path parameters.
  RouteInfoPtr MatchRoute(std::string_view method, std::string_view escapedPath, PathValues& values) const override;
  // The API's error writer for the route's operation.
  void ServeError(server::http::ResponseWriter& w, const server::http::Request& r,
                  const lib::Error& err) const override;

  // The error for a request that matched no route: 405 naming the methods
  // the path has, else 404 naming the escaped path.
  lib::Error NotMatched(std::string_view method, std::string_view escapedPath) const override;
  // Runs the handler of a matched route.
  void Dispatch(const RouteInfoPtr& route, server::http::Request& r, server::http::ResponseWriter& w) const;

  // Builds the routes when there are none yet: every operation of the
  // document that the API has a handler for.
  void BuildRoutes();
  const Document& spec() const { return *spec_; }

 private:
  struct Impl;
  DocumentPtr spec_;
  const RoutableAPI& api_;
  std::unique_ptr<Impl> impl_;
};
using RoutableContextPtr = std::shared_ptr<RoutableContext>;

// The served handler: "/swagger.json" (any method, trailing slash or not)
// answers the document's bytes, "/docs" the documentation page (the second
// kind with swaggerUI), anything else is routed; a matched request runs
// builder(dispatcher), where builder may be empty. keep is held as long as
// the handler lives (the API the context refers to).
server::http::Handler APIHandler(const RoutableContextPtr& ctx, const MiddlewareBuilder& builder,
                                 bool swaggerUI, std::shared_ptr<const void> keep);

// The documentation page of a document with the given title.
std::string DocsPage(std::string_view title, bool swaggerUI);

// True for the paths APIHandler answers before routing, whatever the method
// ("/swagger.json" and "/docs", a trailing slash or not).
bool ServedWithoutRoute(std::string_view path);

// A path cleaned as a file path: repeated slashes folded, "." and ".."
// resolved, no trailing slash; "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace spec::runtime
