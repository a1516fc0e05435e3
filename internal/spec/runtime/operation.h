// What the generated operation headers need of the runtime: the responder
// interface and the names of the types the binders use. Kept light.
#pragma once

#include <memory>

namespace server::http {
class Request;
class ResponseWriter;
}  // namespace server::http

namespace spec::runtime {

class Producer;
class RequestBinder;
class RouteContext;
class FormFile;
using RouteContextPtr = std::shared_ptr<const RouteContext>;
using FormFilePtr = std::shared_ptr<const FormFile>;

// What a handler returns: it writes itself with the producer of the
// negotiated media type.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void WriteResponse(server::http::ResponseWriter& w, const Producer& producer) = 0;
};
using ResponderPtr = std::unique_ptr<Responder>;

}  // namespace spec::runtime
