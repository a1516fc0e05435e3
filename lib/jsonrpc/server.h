// The serving side of a JSON-RPC connection: services a client offers to its
// peer, server-side subscriptions and their Notifier.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/queue.h"
#include "lib/result.h"

namespace lib::jsonrpc {

class Subscription;
using SubscriptionPtr = std::shared_ptr<Subscription>;
class Notifier;
using NotifierPtr = std::shared_ptr<Notifier>;

// A JSON value kept as its text, for parameters and results of any shape.
struct RawJSON {
  std::string text;
};

// Argument decoders and result encoders for the parameter and result types a
// registered callable may use. A null element gives the empty value.
lib::Error DecodeArg(std::string_view raw, std::string& out);
lib::Error DecodeArg(std::string_view raw, bool& out);
lib::Error DecodeArg(std::string_view raw, int64_t& out);
lib::Error DecodeArg(std::string_view raw, double& out);
lib::Error DecodeArg(std::string_view raw, RawJSON& out);
lib::Result<std::string> EncodeResult(const std::string& v);
lib::Result<std::string> EncodeResult(bool v);
lib::Result<std::string> EncodeResult(int64_t v);
lib::Result<std::string> EncodeResult(double v);
lib::Result<std::string> EncodeResult(const RawJSON& v);
lib::Result<std::string> EncodeResult(const SubscriptionPtr& sub);  // its id


// One registered operation, its argument shape known.
struct callback {
  // Decoded arguments (raw texts, in order; fewer than argc when trailing
  // optional ones are missing) to the raw JSON result, or the error to answer.
  using Fn = std::function<lib::Result<std::string>(const lib::Context&,
                                                    const std::vector<std::string>&)>;
  Fn fn;
  size_t argc = 0;      // parameters that come from params
  size_t required = 0;  // leading parameters that are not optional
  bool hasCtx = false;
  bool isSubscribe = false;
};

namespace server_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<lib::Result<T>> : std::true_type {};

template <class T>
lib::Error DecodeOne(const std::vector<std::string>& raw, size_t i, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (i >= raw.size() || raw[i] == "null") return {};
    typename T::value_type v{};
    if (auto err = DecodeArg(raw[i], v)) return err;
    out = std::move(v);
    return {};
  } else {
    if (i >= raw.size()) return {};
    return DecodeArg(raw[i], out);
  }
}

template <class R>
lib::Result<std::string> Finish(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, lib::Error>) {
    if (r) return Fail(r);
    return std::string("null");
  } else if constexpr (IsResult<T>::value) {
    if (!r) return Fail(r.error());
    return EncodeResult(*r);
  } else {
    return EncodeResult(r);
  }
}

template <class G>
lib::Result<std::string> Invoke(G g) {
  if constexpr (std::is_void_v<decltype(g())>) {
    g();
    return std::string("null");
  } else {
    return Finish(g());
  }
}

template <class... A>
constexpr size_t RequiredCount() {
  constexpr bool opt[] = {IsOptional<std::decay_t<A>>::value..., false};
  size_t n = sizeof...(A);
  while (n > 0 && opt[n - 1]) --n;
  return n;
}

template <bool HasCtx, class F, class... A>
callback Make(F f) {
  callback cb;
  cb.argc = sizeof...(A);
  cb.required = RequiredCount<A...>();
  cb.hasCtx = HasCtx;
  cb.fn = [f = std::move(f)](const lib::Context& ctx,
                             const std::vector<std::string>& raw) -> lib::Result<std::string> {
    std::tuple<std::decay_t<A>...> args;
    lib::Error err;
    size_t i = 0;
    std::apply(
        [&](auto&... a) {
          ((err ? void() : (err = DecodeOne(raw, i, a)) ? void() : void(++i)), ...);
        },
        args);
    if (err) return Fail(NewInvalidParamsError(Sprintf("invalid argument %d: %v", i, err.Text())));
    return std::apply(
        [&](auto&... a) -> lib::Result<std::string> {
          if constexpr (HasCtx)
            return Invoke([&] { return f(ctx, a...); });
          else
            return Invoke([&] { return f(a...); });
        },
        args);
  };
  return cb;
}

template <class F>
struct Sig : Sig<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Sig<R (C::*)(A...) const> {
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Sig<R (C::*)(A...)> {
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Sig<R (*)(A...)> {
  using Args = std::tuple<A...>;
};

template <class F, class Tuple>
struct Builder;
template <class F, class First, class... Rest>
struct Builder<F, std::tuple<First, Rest...>> {
  static callback Build(F f) {
    if constexpr (std::is_same_v<std::decay_t<First>, lib::Context>)
      return Make<true, F, Rest...>(std::move(f));
    else
      return Make<false, F, First, Rest...>(std::move(f));
  }
};
template <class F>
struct Builder<F, std::tuple<>> {
  static callback Build(F f) { return Make<false, F>(std::move(f)); }
};
}  // namespace server_detail

// The operations a receiver offers under one service name. Parameters are an
// optional `const lib::Context&` first, then values of the decodable types
// above, trailing ones optionally std::optional; the result is nothing, an
// Error, a value, or a Result of a value.
class Service {
 public:
  // typeName names the receiver in registration errors.
  explicit Service(std::string typeName = "service") : typeName_(std::move(typeName)) {}

  template <class F>
  Service& Method(std::string name, F f) {
    callbacks_[LowerFirst(std::move(name))] =
        server_detail::Builder<F, typename server_detail::Sig<F>::Args>::Build(std::move(f));
    return *this;
  }
  // A subscription method: takes the context (which carries the Notifier)
  // first and returns the Subscription it made with CreateSubscription.
  template <class F>
  Service& SubscriptionMethod(std::string name, F f) {
    callback cb =
        server_detail::Builder<F, typename server_detail::Sig<F>::Args>::Build(std::move(f));
    cb.isSubscribe = true;
    subscriptions_[LowerFirst(std::move(name))] = std::move(cb);
    return *this;
  }

  const std::string& TypeName() const { return typeName_; }
  const std::map<std::string, callback>& Callbacks() const { return callbacks_; }
  const std::map<std::string, callback>& Subscriptions() const { return subscriptions_; }

 private:
  static std::string LowerFirst(std::string s);

  std::string typeName_;
  std::map<std::string, callback> callbacks_;
  std::map<std::string, callback> subscriptions_;
};

// A subscription this side serves.
class Subscription {
 public:
  Subscription(std::string id, std::string nspace, std::string clientName)
      : id_(std::move(id)), namespace_(std::move(nspace)), ClientName(std::move(clientName)) {}
  const std::string& ID() const { return id_; }
  const std::string& Namespace() const { return namespace_; }
  // Receives the connection's error when it closes; closed when the peer
  // unsubscribes.
  Queue<lib::Error>& Err() { return err_; }

 private:
  std::string id_;
  std::string namespace_;
  Queue<lib::Error> err_{1};

 public:
  const std::string ClientName;
};

class jsonWriter;

// Made for each subscribe call; the method creates its subscription and sends
// values through it. Values sent before the subscribe answer is written are
// buffered and go out after it.
class Notifier {
 public:
  Notifier(std::shared_ptr<jsonWriter> conn, IDGenerator idgen, std::string nspace,
           std::string clientName);
  // Errors: "can't create multiple subscriptions with Notifier", "can't create
  // subscription after subscribe call has returned", or the id generator's.
  lib::Result<SubscriptionPtr> CreateSubscription();
  // Sends value (raw JSON) now when active, else buffers it. Errors: "can't
  // Notify before subscription is created", "Notify with wrong ID", the send's.
  lib::Error Notify(const ID& id, std::string value);
  // Cancelled when the connection closes.
  lib::Context Closed() const;

  // Used by the connection around the subscribe answer.
  void setCallReturned();
  SubscriptionPtr sub() const;
  void activate();

 private:
  lib::Error send(const ID& id, const std::string& value);

  std::shared_ptr<jsonWriter> conn_;
  IDGenerator idgen_;
  std::string namespace_;
  std::string clientName_;
  mutable std::mutex mu_;
  SubscriptionPtr sub_;
  std::vector<std::string> buffer_;
  bool callReturned_ = false;
  bool activated_ = false;
};

// The Notifier of the subscribe call being served, or null.
NotifierPtr NotifierFromContext(const lib::Context& ctx);

}  // namespace lib::jsonrpc
