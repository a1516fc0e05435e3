// The configuration step of the API: readers, writers, the error writer and
// the empty slots are set, and the registry's handler is wrapped in the
// global middleware list.
#pragma once

#include <vector>

#include "internal/server/http/request.h"

namespace spec::restapi::operations {
class ZelvoUserRadidiAPI;
}

namespace spec::restapi {

// The global middleware list: handler wrappers applied around the API's
// handler in list order, so the last one is outermost. The HTTP server stores
// its list here before it configures the API; assembly time only.
std::vector<server::http::HandlerMiddleware>& externalMiddlewares();

// Sets the standard readers, writers and error writer, gives every empty
// slot the not-implemented handler, makes the shutdown hooks do nothing and
// returns Serve(setupMiddlewares) wrapped by setupGlobalMiddleware. Runs once,
// after the route binding.
server::http::Handler configureAPI(operations::ZelvoUserRadidiAPI& api);
// The wrapper around each operation's dispatch: the handler unchanged.
server::http::Handler setupMiddlewares(server::http::Handler handler);
// handler wrapped by each of externalMiddlewares() in list order.
server::http::Handler setupGlobalMiddleware(server::http::Handler handler);

}  // namespace spec::restapi
