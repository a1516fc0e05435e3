// What the generated operation headers need of the runtime: the responder
// interface, the handler and operation templates that every operation
// shares, and the names of the types the binders use. Kept light.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/error.h"

namespace server::http {
class Request;
class ResponseWriter;
}  // namespace server::http

namespace lib::records {
class Producer;
}  // namespace lib::records

namespace spec::runtime {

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
  virtual void WriteResponse(server::http::ResponseWriter& w, const lib::records::Producer& producer) = 0;
};
using ResponderPtr = std::unique_ptr<Responder>;

// A callable borrowed for the length of one call; it owns nothing. Every
// operation passes two lambdas to ServeOperation, and a std::function would
// make several functions for each of them.
template <class Sig>
class CallRef;
template <class R, class... A>
class CallRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CallRef> && std::is_invocable_r_v<R, F&, A...>)
  CallRef(F&& f)  // NOLINT: stands in for a std::function argument
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Serves one request of an operation: the route, the media-type checks, the
// operation's binding, then the handler and its answer. Binding failures are
// answered by the context's error writer and the handler is not called. What
// the handler raises passes through untouched.
void ServeOperation(const RouteContext& ctx, server::http::ResponseWriter& w,
                    server::http::Request& r, CallRef<lib::Error(RequestBinder&)> bind,
                    CallRef<ResponderPtr()> handle);

// The handler of the operation whose parameter record is P.
template <class P>
class HandlerOf {
 public:
  virtual ~HandlerOf() = default;
  virtual ResponderPtr Handle(P params) = 0;
};

// Makes a plain function a handler.
template <class P>
class HandlerFuncOf final : public HandlerOf<P> {
 public:
  using Func = std::function<ResponderPtr(P)>;
  explicit HandlerFuncOf(Func fn) : fn_(std::move(fn)) {}
  ResponderPtr Handle(P params) override { return fn_(std::move(params)); }

 private:
  Func fn_;
};

// What the router runs: one type for every operation, so that an operation
// adds no handler or shared_ptr type of its own.
class OperationBase {
 public:
  virtual ~OperationBase() = default;
  // Binds the request, calls the handler and writes its answer.
  virtual void ServeHTTP(server::http::ResponseWriter& w, server::http::Request& r) const = 0;
};
using OperationPtr = std::shared_ptr<const OperationBase>;

// The operation whose parameter record is P: P binds itself from the
// request (P::BindRequest), the handler answers.
template <class P>
class Operation final : public OperationBase {
 public:
  Operation(RouteContextPtr context, std::shared_ptr<HandlerOf<P>> handler)
      : Context(std::move(context)), Handler(std::move(handler)) {}

  void ServeHTTP(server::http::ResponseWriter& w, server::http::Request& r) const override {
    P params;
    ServeOperation(
        *Context, w, r, [&](RequestBinder& b) { return params.BindRequest(b); },
        [&] { return Handler->Handle(std::move(params)); });
  }

  RouteContextPtr Context;
  std::shared_ptr<HandlerOf<P>> Handler;
};

}  // namespace spec::runtime
