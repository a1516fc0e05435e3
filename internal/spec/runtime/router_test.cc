/*
 * Loads a small document, builds its routes against a stub API and compares the media types that
 * each route ends up with. BuildRoutes has to run before LookupRoute, which matches nothing until
 * the routes exist. The test reads the routes but dispatches no request, so the stub's handlers
 * can stay empty.
 */
#include "internal/spec/runtime/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spec::runtime {
namespace {

// An API with a handler for every operation and JSON as its default.
class EveryOperationAPI final : public RoutableAPI {
 public:
  std::map<std::string, lib::records::ConsumerPtr> ConsumersFor(const std::vector<std::string>&) const override {
    return {};
  }
  std::map<std::string, lib::records::ProducerPtr> ProducersFor(const std::vector<std::string>&) const override {
    return {};
  }
  std::pair<server::http::Handler, bool> HandlerFor(std::string_view, std::string_view) const override {
    // True for each method and path, so BuildRoutes finds a handler for all three operations of
    // the document.
    return {[](server::http::Request&, server::http::ResponseWriter&) {}, true};
  }
  ErrorWriter ServeErrorFor(std::string_view) const override { return nullptr; }
  const lib::records::Formats& Formats() const override { return lib::records::Formats::Default(); }
  std::string DefaultConsumes() const override { return "application/json"; }
  std::string DefaultProduces() const override { return "application/json"; }
};

// An operation's own media types win; one that names none (or an empty
// list) takes the document's; the API's default is always among them.
TEST(RouterMediaTypesTest, AnOperationsOwnTypesElseTheDocuments) {
  constexpr std::string_view kDoc = R"({
    "consumes": ["application/x-www-form-urlencoded"], "produces": ["text/plain"],
    "paths": {
      "/plain": {"get": {"operationId": "Plain"}},
      "/own": {"post": {"operationId": "Own", "consumes": ["multipart/form-data"], "produces": ["application/json"]}},
      "/empty": {"put": {"operationId": "Empty", "consumes": [], "produces": []}}
    }
  })";
  auto doc = LoadDocument(kDoc, kDoc);
  ASSERT_TRUE(doc) << doc.error().Text();
  // Declared before the context, which keeps a reference to it and so must be destroyed first.
  EveryOperationAPI api;
  RoutableContext ctx(*doc, api);
  ctx.BuildRoutes();
  using Types = std::vector<std::string>;
  struct Case {
    const char* method;
    const char* path;
    Types consumes, produces;
  };
  // Order counts, since whole vectors are compared: the chosen list first, then the API's default
  // if it is not there yet. For "/own", consumes gains application/json as a second entry, while
  // produces already names it and stays at one.
  const Case cases[] = {
      {"GET", "/plain", {"application/x-www-form-urlencoded", "application/json"}, {"text/plain", "application/json"}},
      {"POST", "/own", {"multipart/form-data", "application/json"}, {"application/json"}},
      {"PUT", "/empty", {"application/x-www-form-urlencoded", "application/json"}, {"text/plain", "application/json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto route = ctx.LookupRoute(c.method, c.path);
    // Stops the test on a null route, which the next lines would dereference.
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->consumes, c.consumes);
    EXPECT_EQ(route->produces, c.produces);
  }
}

}  // namespace
}  // namespace spec::runtime
