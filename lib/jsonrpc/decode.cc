// JSON reading and writing of call results, arguments and notifier values.
#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "lib/format.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/json.h"
#include "lib/jsonrpc/server.h"

namespace lib::jsonrpc {

namespace json = boost::json;

namespace {

// Signed, unsigned and floating-point values all fall to the default, so error texts say "number"
// for each of them.
std::string_view KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    default: return "number";
  }
}

lib::Error TypeError(const json::value& v, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into value of type %s", KindOf(v), type);
}

// ValidateJSON runs first, so malformed input is reported with its error and ParseJSONValue gets
// only text that passed.
lib::Result<json::value> Parse(std::string_view raw) {
  if (auto err = ValidateJSON(raw)) return Fail(err);
  json::value v;
  if (auto err = ParseJSONValue(raw, v)) return Fail(err);
  return v;
}

// Handles null for the typed decoders: out becomes an empty string, false or zero and read is not
// called. The read callbacks therefore see non-null values and need to check just their own kind.
// A parse error leaves out as it was.
template <class T, class F>
lib::Error Decode(std::string_view raw, T& out, F&& read) {
  auto v = Parse(raw);
  if (!v) return v.error();
  if (v->is_null()) {
    out = T{};
    return {};
  }
  return read(*v);
}

}  // namespace

lib::Error DecodeArg(std::string_view raw, std::string& out) {
  return Decode(raw, out, [&](const json::value& v) -> lib::Error {
    if (!v.is_string()) return TypeError(v, "string");
    // Copied because the parsed value is destroyed when Decode returns.
    out = std::string(v.get_string());
    return {};
  });
}

lib::Error DecodeArg(std::string_view raw, bool& out) {
  return Decode(raw, out, [&](const json::value& v) -> lib::Error {
    if (!v.is_bool()) return TypeError(v, "bool");
    out = v.get_bool();
    return {};
  });
}

lib::Error DecodeArg(std::string_view raw, int64_t& out) {
  return Decode(raw, out, [&](const json::value& v) -> lib::Error {
    if (v.is_int64()) {
      out = v.get_int64();
      return {};
    }
    // An unsigned value is taken while it fits: 9223372036854775807 passes, one more is a type
    // error. A number held as a double is refused even when it is whole, such as 2.0.
    if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
      return {};
    }
    return TypeError(v, "int64");
  });
}

lib::Error DecodeArg(std::string_view raw, double& out) {
  return Decode(raw, out, [&](const json::value& v) -> lib::Error {
    // Integers are accepted here and converted, so those beyond 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    if (!v.is_number()) return TypeError(v, "float64");
    // Beyond a double's range (1e999) the parser gives an infinity, which
    // could never be written again.
    if (!std::isfinite(v.to_number<double>()))
      return Errorf("json: cannot unmarshal number %s into value of type float64", raw);
    out = v.to_number<double>();
    return {};
  });
}

// Does not go through Decode, so null is kept as JSON text and does not reset out. Compacting into
// a local string first keeps out unchanged on failure.
lib::Error DecodeArg(std::string_view raw, RawJSON& out) {
  std::string text;
  if (auto err = AppendCompactJSON(text, raw)) return err;
  out.text = std::move(text);
  return {};
}

lib::Result<std::string> EncodeResult(const std::string& v) {
  std::string out;
  AppendJSONString(out, v);
  return out;
}
lib::Result<std::string> EncodeResult(bool v) { return std::string(v ? "true" : "false"); }
lib::Result<std::string> EncodeResult(int64_t v) { return std::to_string(v); }
// Uses the JSON writer because std::to_string can lose small values, printing 1e-9 as 0.000000.
lib::Result<std::string> EncodeResult(double v) { return EncodeJSON(json::value(v)); }
lib::Result<std::string> EncodeResult(const RawJSON& v) {
  std::string out;
  if (auto err = AppendCompactJSON(out, v.text)) return Fail(err);
  return out;
}
// A subscription is sent as its ID alone, which the peer then sees again in the notifications. An
// empty pointer becomes null.
lib::Result<std::string> EncodeResult(const SubscriptionPtr& sub) {
  if (!sub) return std::string("null");
  return EncodeResult(sub->ID());
}

// The decoder holds a reference to out, not a copy, so out must outlive the returned function.
// This applies to all the Into overloads.
ResultDecoder Into(std::string& out) {
  return [&out](std::string_view raw) { return DecodeArg(raw, out); };
}
ResultDecoder Into(bool& out) {
  return [&out](std::string_view raw) { return DecodeArg(raw, out); };
}
ResultDecoder Into(int64_t& out) {
  return [&out](std::string_view raw) { return DecodeArg(raw, out); };
}
ResultDecoder Into(double& out) {
  return [&out](std::string_view raw) { return DecodeArg(raw, out); };
}
ResultDecoder Into(RawJSON& out) {
  return [&out](std::string_view raw) { return DecodeArg(raw, out); };
}
ResultDecoder Into(std::map<std::string, std::string>& out) {
  return [&out](std::string_view raw) -> lib::Error {
    auto v = Parse(raw);
    if (!v) return v.error();
    // Unlike the other typed targets, null leaves the map as it was.
    if (v->is_null()) return {};
    if (!v->is_object()) return TypeError(*v, "map[string]string");
    // Filled apart from out, so a bad member changes nothing: {"a":"x","b":1} fails on b and a is
    // not stored. On success the old entries are replaced, not merged. A null member is also an
    // error.
    std::map<std::string, std::string> m;
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_string()) return TypeError(kv.value(), "string");
      m[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    out = std::move(m);
    return {};
  };
}

std::string Arg(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}
std::string Arg(int64_t v) { return std::to_string(v); }
std::string Arg(bool v) { return v ? "true" : "false"; }

// Changes one ASCII letter only: "GetBlock" becomes "getBlock" and "ID" becomes "iD".
std::string Service::LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---- Notifier ----

Notifier::Notifier(std::shared_ptr<jsonWriter> conn, IDGenerator idgen, std::string nspace,
                   std::string clientName)
    : conn_(std::move(conn)),
      idgen_(std::move(idgen)),
      namespace_(std::move(nspace)),
      clientName_(std::move(clientName)) {}

// Works at most once per notifier and must come before setCallReturned. If the ID generator fails,
// sub_ stays empty, so a later attempt is still possible.
lib::Result<SubscriptionPtr> Notifier::CreateSubscription() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sub_) return Fail(NewError("can't create multiple subscriptions with Notifier"));
  if (callReturned_)
    return Fail(NewError("can't create subscription after subscribe call has returned"));
  auto id = idgen_();
  if (!id) return Fail(id.error());
  sub_ = std::make_shared<Subscription>(std::move(*id), namespace_, clientName_);
  return sub_;
}

lib::Error Notifier::Notify(const ID& id, std::string value) {
  std::string compact;
  // Compacted before the lock is taken, so invalid JSON is reported ahead of any state error and
  // other threads do not wait for the work.
  if (auto err = AppendCompactJSON(compact, value)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  if (!sub_) return NewError("can't Notify before subscription is created");
  if (sub_->ID() != id) return NewError("Notify with wrong ID");
  // Sent with mu_ held, so values go out in the order in which their callers got the lock. Until
  // activation they are queued in buffer_.
  if (activated_) return send(id, compact);
  buffer_.push_back(std::move(compact));
  return {};
}

lib::Context Notifier::Closed() const { return conn_->closed(); }

void Notifier::setCallReturned() {
  std::lock_guard<std::mutex> lock(mu_);
  callReturned_ = true;
}

SubscriptionPtr Notifier::sub() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sub_;
}

// Flushes the queue and sets activated_ under one hold of mu_. If a and b are queued and another
// thread notifies c, c waits for the lock and follows b. Without a subscription nothing happens
// and the notifier stays inactive.
void Notifier::activate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sub_) return;
  for (const auto& v : buffer_) {
    // A failed send leaves the notifier inactive; later values only buffer.
    if (send(sub_->ID(), v)) return;
  }
  buffer_.clear();
  activated_ = true;
}

// Expects the caller to hold mu_, as Notify and activate do. The mutex is not recursive, so
// locking it here, or calling sub(), would deadlock. The value must already be JSON text, because
// it goes into the params as it is.
lib::Error Notifier::send(const ID& id, const std::string& value) {
  auto params = EncodeSubscriptionResult(subscriptionResult{id, value});
  if (!params) return params.error();
  jsonrpcMessage msg;
  msg.Version = std::string(kVsn);
  msg.Method = namespace_ + std::string(kNotificationMethodSuffix);
  msg.Params = std::move(*params);
  return conn_->writeJSON(lib::Context(), msg);
}

}  // namespace lib::jsonrpc
