/*
 * Prepares the registry for serving by filling its shared slots and unset handlers, then asks it
 * for the request handler and wraps that in the middlewares collected in one process-wide list.
 */
#include "internal/spec/restapi/configure_api.h"

#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/binder.h"
#include "lib/records/io.h"

namespace spec::restapi {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;

std::vector<server::http::HandlerMiddleware>& externalMiddlewares() {
  // Built on first call, so static initialisers elsewhere can append before main runs.
  static std::vector<server::http::HandlerMiddleware> list;
  return list;
}

server::http::Handler configureAPI(operations::ZelvoUserRadidiAPI& api) {
  api.ServeError = &rt::ServeError;
  api.JSONConsumer = rec::JSONConsumer();
  api.MultipartformConsumer = rec::MultipartformConsumer();
  api.TxtConsumer = rec::TxtConsumer();
  api.JSONProducer = rec::JSONProducer();
  api.TxtProducer = rec::TxtProducer();
  for (const operations::OperationRow& row : operations::OperationTable())
    if (!row.isSet(api)) row.setDefault(api);
  api.PreServerShutdown = [] {};
  api.ServerShutdown = [] {};
  return setupGlobalMiddleware(api.Serve(setupMiddlewares));
}

server::http::Handler setupMiddlewares(server::http::Handler handler) { return handler; }

server::http::Handler setupGlobalMiddleware(server::http::Handler handler) {
  // A list of a then b gives b(a(handler)), so b sees a request first; empty entries are skipped.
  for (const auto& wrap : externalMiddlewares())
    if (wrap) handler = wrap(std::move(handler));
  return handler;
}

}  // namespace spec::restapi
