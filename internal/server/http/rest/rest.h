// The assembled HTTP front: the embedded API document loaded into the
// registry, the route binding of the controllers with the test gate, and the
// HTTP server whose API handler is the configured registry.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "internal/controller/http/controllers.h"
#include "internal/server/http/server.h"
#include "internal/spec/runtime/operation.h"
#include "lib/result.h"

namespace spec::restapi::operations {
class ZelvoUserRadidiAPI;
}

namespace server::http::rest {

using APIPtr = std::shared_ptr<::spec::restapi::operations::ZelvoUserRadidiAPI>;

// Loads the document from its two embedded texts and builds the registry on
// it, every slot on its default; a text that does not parse is the error.
lib::Result<APIPtr> NewSwaggerAPISpec();

// Puts a method of each set controller, wrapped in the operation's function
// adapter, into every slot that the document binds to it; the group "test"
// goes through gateTestAPI. An unset controller leaves its slots as they are,
// but a test operation's slot, served by a controller or not, is always
// behind the gate.
void initRoutes(::spec::restapi::operations::ZelvoUserRadidiAPI& api, const ::controller::http::Controllers& c);

// test.api.enabled of the process-wide properties, read now.
bool TestAPIEnabled();
// A responder that writes status 404 and nothing else.
::spec::runtime::ResponderPtr TestAPIDisabled();

// fn while the test API is enabled, else 404 with no body; the flag is read
// at every call.
template <class P>
std::function<::spec::runtime::ResponderPtr(P)> gateTestAPI(std::function<::spec::runtime::ResponderPtr(P)> fn) {
  return [fn = std::move(fn)](P params) -> ::spec::runtime::ResponderPtr {
    if (!TestAPIEnabled()) return TestAPIDisabled();
    return fn(std::move(params));
  };
}

// The handler h (set) behind the gate, as the slot's handler.
template <class P>
std::shared_ptr<::spec::runtime::HandlerOf<P>> gateTestAPI(std::shared_ptr<::spec::runtime::HandlerOf<P>> h) {
  return std::shared_ptr<::spec::runtime::HandlerOf<P>>(new ::spec::runtime::HandlerFuncOf<P>(
      gateTestAPI<P>([h = std::move(h)](P params) { return h->Handle(std::move(params)); })));
}

// The HTTP server with the assembled API: apiMiddlewares become the global
// middleware list (the first innermost), the controllers are bound, the API
// is configured and its handler answers every request but "/ws/events".
// headCheck, the privilege check's CheckHead, judges every request head
// before its body is read, so that a refused caller's body is never stored.
lib::Result<ServerPtr> NewHttpServer(ServerOptions options, ::controller::http::Controllers controllers,
                                     pkg::halvex4::HubPtr hub, std::vector<HandlerMiddleware> apiMiddlewares,
                                     APIPtr api,
                                     service::health_service::checkers::LatencyRecorderPtr latencyCollector,
                                     HeadCheck headCheck = {});

}  // namespace server::http::rest
