/*
 * Turns the embedded API document into a running HTTP front. The document is loaded into a
 * registry, the controllers are bound to its slots, and the resulting handler goes to the server
 * with the hub, the latency recorder and the head check. The API middlewares travel through a
 * process-wide list, so that list and the slots are both filled before configureAPI assembles the
 * handler. A table built from the flat document tells the server which answer members are secrets.
 */
#include "internal/server/http/rest/rest.h"

#include "internal/server/http/chain.h"

#include "internal/spec/restapi/configure_api.h"
#include "internal/spec/restapi/embedded_spec.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/binder.h"
#include "internal/spec/runtime/document.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace server::http::rest {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace ops = ::spec::restapi::operations;

namespace {

class StatusOnly final : public rt::Responder {
 public:
  explicit StatusOnly(int status) : status_(status) {}
  // The producer is ignored, so the answer does not depend on the route's media type.
  void WriteResponse(ResponseWriter& w, const rec::Producer&) override { rt::WriteNoContent(w, status_); }

 private:
  int status_;
};

}  // namespace

lib::Result<APIPtr> NewSwaggerAPISpec() {
  auto doc = rt::LoadDocument(::spec::restapi::SwaggerJSON, ::spec::restapi::FlatSwaggerJSON);
  if (!doc) return lib::Fail(doc.error());
  return ops::NewZelvoUserRadidiAPI(*doc);
}

bool TestAPIEnabled() {
  wrapper::prop::PropsPtr props = wrapper::prop::Get();
  // Without properties the result is false, which leaves the test operations at 404.
  return props && props->GetBool(wrapper::prop::keys::kTestApiEnabled);
}

rt::ResponderPtr TestAPIDisabled() { return std::make_unique<StatusOnly>(404); }

lib::Result<ServerPtr> NewHttpServer(ServerOptions options, ::controller::http::Controllers controllers,
                                     pkg::halvex4::HubPtr hub, std::vector<HandlerMiddleware> apiMiddlewares,
                                     APIPtr api,
                                     service::health_service::checkers::LatencyRecorderPtr latencyCollector,
                                     HeadCheck headCheck) {
  if (!api) return lib::Fail(lib::NewError("http server: no API registry"));
  ::spec::restapi::externalMiddlewares() = std::move(apiMiddlewares);
  initRoutes(*api, controllers);
  Handler handler = ::spec::restapi::configureAPI(*api);
  ServerDeps deps;
  // The holder of the registry and its assembled handler.
  deps.apiHandler = [api, handler = std::move(handler)](Request& r, ResponseWriter& w) { handler(r, w); };
  deps.hub = std::move(hub);
  deps.latencyCollector = std::move(latencyCollector);
  deps.headCheck = std::move(headCheck);
  // Read once: which members of each operation's answers are secrets.
  auto secrets = std::make_shared<const AnswerSecretTable>(
      AnswerSecretTable::FromDocument(::spec::restapi::FlatSwaggerJSON));
  // The table is shared with the lambda and outlives this call; a request without a route gets
  // null.
  deps.answerSecrets = [secrets](const Request& r, int status) -> const SecretShape* {
    rt::RouteInfoPtr route = rt::RouteFrom(r.Ctx());
    return route ? secrets->Find(route->method, route->path_pattern, status) : nullptr;
  };
  return ::server::http::NewHttpServer(std::move(options), std::move(deps));
}

}  // namespace server::http::rest
