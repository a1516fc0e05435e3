/*
 * Holds the consumers, producers and operation handlers of the API and turns them into one request
 * handler. The operation table drives it: its rows supply the default handlers, the registration
 * check and the binders. Serve first makes sure that the handler map, keyed by method and then
 * path, is filled, and then builds the handler over the routing context that the registry owns.
 * The map is filled once and reused by later calls.
 */
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"

#include <algorithm>

#include "internal/spec/restapi/operations/not_implemented.h"
#include "internal/spec/runtime/binder.h"
#include "lib/ascii.h"
#include "lib/records/media.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace spec::restapi::operations {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace http = ::server::http;

namespace {

// The runtime's generic error responder: the status, then the message as
// the producer writes it.
class ErrorResponder final : public rt::Responder {
 public:
  ErrorResponder(int status, std::string message) : status_(status), message_(std::move(message)) {}
  void WriteResponse(http::ResponseWriter& w, const rec::Producer& producer) override {
    // The status is written before the body is produced, so a producer that fails can no longer
    // change it; the failure is logged and no body follows. Producing into out first avoids
    // sending a partial body.
    w.WriteHeader(status_);
    std::string out;
    if (lib::Error err = producer.Produce(&out, rt::TextPayload(message_))) {
      static const lib::log::LoggerPtr l = lib::log::NewForSubModule("api/Runtime");
      l->Warnf("failed to write error response: %v", err);
      return;
    }
    w.Write(out);
  }

 private:
  int status_;
  std::string message_;
};

}  // namespace

rt::ResponderPtr NotImplemented(std::string_view group, std::string_view name) {
  return std::make_unique<ErrorResponder>(
      501, lib::Sprintf("operation %s.%s has not yet been implemented", group, name));
}

ZelvoUserRadidiAPI::ZelvoUserRadidiAPI(rt::DocumentPtr spec)
    : spec_(std::move(spec)),
      JSONConsumer(rec::JSONConsumer()),
      MultipartformConsumer(rec::MultipartformConsumer()),
      TxtConsumer(rec::TxtConsumer()),
      JSONProducer(rec::JSONProducer()),
      TxtProducer(rec::TxtProducer()),
      ServeError(&rt::ServeError),
      PreServerShutdown([] {}),
      ServerShutdown([] {}) {
  // Fills the handler slots with defaults, so Validate reports a handler just when something
  // cleared it later.
  for (const OperationRow& row : OperationTable()) row.setDefault(*this);
}

ZelvoUserRadidiAPI::~ZelvoUserRadidiAPI() = default;

std::shared_ptr<ZelvoUserRadidiAPI> NewZelvoUserRadidiAPI(rt::DocumentPtr spec) {
  return std::make_shared<ZelvoUserRadidiAPI>(std::move(spec));
}

// Collects the empty slots before failing, so one error names them together, as in "missing
// registration: TxtConsumer, TxtProducer".
lib::Error ZelvoUserRadidiAPI::Validate() const {
  std::vector<std::string> missing;
  const std::pair<const char*, bool> media[] = {
      {"JSONConsumer", JSONConsumer != nullptr},   {"MultipartformConsumer", MultipartformConsumer != nullptr},
      {"TxtConsumer", TxtConsumer != nullptr},     {"JSONProducer", JSONProducer != nullptr},
      {"TxtProducer", TxtProducer != nullptr},
  };
  for (const auto& [name, set] : media)
    if (!set) missing.emplace_back(name);
  for (const OperationRow& row : OperationTable())
    if (!row.isSet(*this)) missing.push_back(lib::Sprintf("%s.%sHandler", row.group, row.name));
  if (missing.empty()) return {};
  std::string joined;
  for (const auto& m : missing) {
    if (!joined.empty()) joined += ", ";
    joined += m;
  }
  return lib::Errorf("missing registration: %s", joined);
}

rt::ErrorWriter ZelvoUserRadidiAPI::ServeErrorFor(std::string_view) const { return ServeError; }

std::map<std::string, rec::ConsumerPtr> ZelvoUserRadidiAPI::ConsumersFor(const std::vector<std::string>& mediaTypes) const {
  std::map<std::string, rec::ConsumerPtr> out;
  for (const auto& t : mediaTypes) {
    if (t == rec::kJSONMime) out[t] = JSONConsumer;
    if (t == rec::kMultipartMime) out[t] = MultipartformConsumer;
    if (t == rec::kTextMime) out[t] = TxtConsumer;
    // Looked up last, so a registered consumer replaces the built-in one for the same type. A type
    // that nothing matches is left out of the map.
    if (auto it = customConsumers_.find(t); it != customConsumers_.end()) out[t] = it->second;
  }
  return out;
}

std::map<std::string, rec::ProducerPtr> ZelvoUserRadidiAPI::ProducersFor(const std::vector<std::string>& mediaTypes) const {
  std::map<std::string, rec::ProducerPtr> out;
  for (const auto& t : mediaTypes) {
    // Multipart has no built-in producer, so that type is missing from the result unless one was
    // registered.
    if (t == rec::kJSONMime) out[t] = JSONProducer;
    if (t == rec::kTextMime) out[t] = TxtProducer;
    if (auto it = customProducers_.find(t); it != customProducers_.end()) out[t] = it->second;
  }
  return out;
}

std::pair<http::Handler, bool> ZelvoUserRadidiAPI::HandlerFor(std::string_view method, std::string_view path) const {
  // The case of the method does not matter, but path must be the stored text; "/" is turned into
  // the empty key that initHandlerCache uses for it.
  auto m = handlers_.find(lib::UpperAscii(method));
  if (m == handlers_.end()) return {nullptr, false};
  if (path == "/") path = "";
  auto h = m->second.find(path);
  if (h == m->second.end()) return {nullptr, false};
  return {h->second, true};
}

rt::RoutableContextPtr ZelvoUserRadidiAPI::Context() {
  if (!context_) context_ = std::make_shared<rt::RoutableContext>(spec_, *this);
  return context_;
}

void ZelvoUserRadidiAPI::initHandlerCache() {
  // Creates the context first, as the pointer taken below would otherwise be null.
  Context();
  // The binders refer to the context without owning it: the context's
  // routes own the binders, and the registry owns the context.
  rt::RouteContextPtr ctx(std::shared_ptr<const void>(), context_.get());
  for (const OperationRow& row : OperationTable()) {
    // The method is stored as the row spells it while lookups convert to upper case, so rows must
    // hold upper-case methods to be found.
    auto& byPath = handlers_[std::string(row.method)];
    byPath.insert_or_assign(std::string(row.path == "/" ? std::string_view() : row.path), row.bind(*this, ctx));
  }
}

void ZelvoUserRadidiAPI::Init() {
  // Filling again would overwrite the wrappers that AddMiddlewareFor put in the map.
  if (handlers_.empty()) initHandlerCache();
}

http::Handler ZelvoUserRadidiAPI::Serve(MiddlewareBuilder builder) {
  Init();
  if (Middleware) return Middleware(std::move(builder));
  // weak_from_this().lock() is null unless a shared_ptr owns the registry, as it does when
  // NewZelvoUserRadidiAPI made it.
  return rt::APIHandler(Context(), builder, useSwaggerUI_, weak_from_this().lock());
}

void ZelvoUserRadidiAPI::RegisterConsumer(std::string mediaType, rec::ConsumerPtr consumer) {
  customConsumers_[std::move(mediaType)] = std::move(consumer);
}

void ZelvoUserRadidiAPI::RegisterProducer(std::string mediaType, rec::ProducerPtr producer) {
  customProducers_[std::move(mediaType)] = std::move(producer);
}

void ZelvoUserRadidiAPI::AddMiddlewareFor(std::string_view method, std::string_view path,
                                          const MiddlewareBuilder& builder) {
  std::string m = lib::UpperAscii(method);
  if (path == "/") path = "";
  // Fills the map first, since there would be nothing to wrap. Wrappers nest: adding a, then b
  // gives b(a(h)). An unknown method or path is ignored without an error.
  Init();
  auto byPath = handlers_.find(m);
  if (byPath == handlers_.end()) return;
  auto h = byPath->second.find(path);
  if (h != byPath->second.end()) h->second = builder(h->second);
}

}  // namespace spec::restapi::operations
