/*
 * Converts JSON-RPC text to message records and back, and classifies, builds and answers such
 * records. Reading runs through a MessageReader, which walks object members with ForEachMember and
 * stores id, params and result as raw slices, decoding just the text fields and the error object.
 * AppendMessage is the writing counterpart: it compacts the raw slices, so a malformed one shows
 * up at encoding and not when the message is built. The walkers assume valid JSON, so parseMessage
 * needs text its caller has checked, while the Decode functions check first.
 */
#include "lib/jsonrpc/message.h"

#include <openssl/rand.h>

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>

#include "lib/format.h"
#include "lib/jsonrpc/json.h"

namespace lib::jsonrpc {

namespace json = boost::json;

namespace {

// The size test must come first: for a shorter text the subtraction would wrap round and substr
// would throw. A text equal to the suffix matches.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The JSON kind word of a valid JSON value text, for type error texts.
std::string_view KindWord(std::string_view v) {
  if (v.empty()) return "value";
  switch (v[0]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    // Valid JSON leaves a digit or a minus sign here.
    default: return "number";
  }
}

// Decodes a JSON string literal (valid JSON). A literal without escapes is
// taken as it stands.
std::string DecodeStringLiteral(std::string_view lit) {
  // Drops both quotes: for "abc", five characters long, this is substr(1, 3). The literal must
  // hold at least its opening quote, or substr throws.
  std::string_view inner = lit.substr(1, lit.size() >= 2 ? lit.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  json::value v;
  // There is no way to report a failure from here, so a literal the parser refuses is returned
  // undecoded, without its quotes.
  if (ParseJSONValue(lit, v) || !v.is_string()) return std::string(inner);
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

// Calls fn(key, value) for each member of a valid JSON object text; fn returns
// false to stop.
template <class F>
void ForEachMember(std::string_view obj, F&& fn) {
  // Index 1 steps over the opening brace. For {"a": 1} the key is the slice from 1 to 4, the colon
  // is at 4, the value is the slice from 6 to 7, and the brace at 7 ends the walk. A repeated key
  // is passed to fn each time it occurs.
  size_t i = 1;
  for (;;) {
    i = SkipJSONSpace(obj, i);
    if (i >= obj.size() || obj[i] == '}') return;
    if (obj[i] == ',') {
      ++i;
      continue;
    }
    size_t key_end = SkipJSONValue(obj, i);
    std::string key = DecodeStringLiteral(obj.substr(i, key_end - i));
    i = SkipJSONSpace(obj, key_end);  // at ':'
    i = SkipJSONSpace(obj, i + 1);
    size_t value_end = SkipJSONValue(obj, i);
    // The value is a view into obj, so fn must copy what it wants to keep beyond the life of that
    // text.
    if (!fn(key, obj.substr(i, value_end - i))) return;
    i = value_end;
  }
}

// Numbers of received error data become doubles, as a generic reader sees them.
void NumbersToDouble(json::value& v) {
  // Rewrites the tree in place, descending into arrays and objects. Integers beyond 2^53 may be
  // rounded: 9007199254740993 becomes 9007199254740992.
  switch (v.kind()) {
    case json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case json::kind::array:
      for (auto& e : v.get_array()) NumbersToDouble(e);
      break;
    case json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDouble(kv.value());
      break;
    default: break;
  }
}

// A number beyond a double's range (1e999) parses as an infinity, which JSON
// cannot hold: such a value could never be written again.
bool HasNonFinite(const json::value& v) {
  // Searches depth first and ends at the first hit. Integer kinds need no test, since they have no
  // infinity.
  switch (v.kind()) {
    case json::kind::double_: return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (HasNonFinite(e)) return true;
      return false;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (HasNonFinite(kv.value())) return true;
      return false;
    default: return false;
  }
}

// Reads message records from valid JSON text. The first wrong-typed field is
// remembered; with stop set, reading ends there.
struct MessageReader {
  // Unset, a wrong-typed field is passed over and the rest is still read; set, the false returned
  // by TypeError travels up through the member and element loops.
  bool stop = false;
  std::string type_error;  // empty when none

  // Returns whether reading may go on, so callers hand the result straight back. Later errors
  // leave the first text in place; for a method of 5 it reads "json: cannot unmarshal number into
  // field jsonrpcMessage.method of type string".
  bool TypeError(std::string_view value, std::string_view field, std::string_view type) {
    if (type_error.empty())
      type_error = Sprintf("json: cannot unmarshal %s into field %s of type %s",
                           KindWord(value), field, type);
    return !stop;
  }

  // A text field: a string sets it, null leaves it, anything else is a type error.
  bool Text(std::string_view v, std::string& out, std::string_view field) {
    if (v == "null") return true;
    if (v.empty() || v[0] != '"') return TypeError(v, field, "string");
    out = DecodeStringLiteral(v);
    return true;
  }

  // Returns false when reading must end.
  bool ErrorObject(std::string_view v, JsonErrorPtr& out) {
    if (v == "null") {
      out = nullptr;
      return true;
    }
    if (v.empty() || v[0] != '{') return TypeError(v, "jsonrpcMessage.error", "jsonError");
    // Starts from what an earlier error key left, because the stored object is const and has to be
    // replaced. A second error object therefore overrides just the members it carries.
    int code = out ? out->Code : 0;
    std::string message = out ? out->Message : std::string();
    std::shared_ptr<const json::value> data = out ? out->Data : nullptr;
    bool go_on = true;
    ForEachMember(v, [&](const std::string& key, std::string_view fv) {
      if (key == "code") {
        json::value n;
        if (fv == "null") return true;
        // The code must be written as an integer and fit an int: 1.5 parses as a double and
        // 2147483648 is one above the maximum, so both are type errors and leave code as it was.
        if (ParseJSONValue(fv, n) || !n.is_int64() ||
            n.get_int64() < std::numeric_limits<int>::min() ||
            n.get_int64() > std::numeric_limits<int>::max()) {
          go_on = TypeError(fv, "jsonError.code", "int");
          return go_on;
        }
        code = static_cast<int>(n.get_int64());
      } else if (key == "message") {
        go_on = Text(fv, message, "jsonError.message");
        return go_on;
      } else if (key == "data") {
        auto d = std::make_shared<json::value>();
        if (ParseJSONValue(fv, *d)) return true;
        // Tested before data is assigned, so a refused number leaves the earlier data in place
        // while code and message can still be kept.
        if (HasNonFinite(*d)) {
          if (type_error.empty())
            type_error = "json: cannot unmarshal number out of range into field jsonError.data of type float64";
          go_on = !stop;
          return go_on;
        }
        if (d->is_null()) {
          data = nullptr;
        } else {
          // Converted while d is still the sole, mutable owner; after the move the value is shared
          // as const.
          NumbersToDouble(*d);
          data = std::move(d);
        }
      }
      return true;
    });
    // Built even when reading stops early, so members before the bad one survive:
    // {"message":"m","code":"x"} gives message "m" and code 0.
    out = std::make_shared<const JsonError>(code, std::move(message), std::move(data));
    return go_on;
  }

  // Reads v into msg; false when reading must end (stop set and a type error).
  bool Message(std::string_view v, jsonrpcMessage& msg) {
    // A null leaves the record untouched and counts as success, so a null batch element becomes an
    // empty message and the batch goes on.
    if (v == "null") return true;
    if (v.empty() || v[0] != '{') {
      if (type_error.empty())
        type_error =
            Sprintf("json: cannot unmarshal %s into value of type jsonrpcMessage", KindWord(v));
      return !stop;
    }
    bool go_on = true;
    ForEachMember(v, [&](const std::string& key, std::string_view fv) {
      if (key == "client_name") {
        go_on = Text(fv, msg.ClientName, "jsonrpcMessage.client_name");
      } else if (key == "jsonrpc") {
        go_on = Text(fv, msg.Version, "jsonrpcMessage.jsonrpc");
      } else if (key == "id") {
        // The slice is kept unparsed, so 1.50 stays 1.50 and a null id becomes the four letters
        // null, which differs from the empty string of an absent id.
        msg.ID = std::string(fv);
      } else if (key == "method") {
        go_on = Text(fv, msg.Method, "jsonrpcMessage.method");
      } else if (key == "params") {
        msg.Params = std::string(fv);
      } else if (key == "error") {
        go_on = ErrorObject(fv, msg.Error);
      } else if (key == "result") {
        msg.Result = std::string(fv);
      }
      // Unknown keys leave go_on true and are skipped. Once it turns false the walk ends, so the
      // value returned below is that of the last member read.
      return go_on;
    });
    return go_on;
  }

  // Reads the elements of a valid JSON array text until one fails.
  std::vector<jsonrpcMessage> Array(std::string_view v) {
    // The text must begin with a bracket, as index 1 steps over it unseen.
    std::vector<jsonrpcMessage> out;
    size_t i = 1;
    for (;;) {
      i = SkipJSONSpace(v, i);
      if (i >= v.size() || v[i] == ']') break;
      if (v[i] == ',') {
        ++i;
        continue;
      }
      size_t end = SkipJSONValue(v, i);
      // The element is added before it is read, so one that fails stays in the result with the
      // fields read up to then.
      out.emplace_back();
      if (!Message(v.substr(i, end - i), out.back())) break;
      i = end;
    }
    return out;
  }
};

// Writes the keys in a fixed order and leaves out empty fields. On an error, out holds a
// half-written object, so the caller must discard it.
lib::Error AppendMessage(std::string& out, const jsonrpcMessage& m) {
  out += '{';
  bool first = true;
  // Puts a comma before each key but the first. Keys are written without escaping, so they must be
  // plain text.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  if (!m.ClientName.empty()) {
    key("client_name");
    AppendJSONString(out, m.ClientName);
  }
  if (!m.Version.empty()) {
    key("jsonrpc");
    AppendJSONString(out, m.Version);
  }
  if (!m.ID.empty()) {
    key("id");
    // Compacting also checks the syntax; a bad raw id is reported here, with the field named in
    // the error.
    if (auto err = AppendCompactJSON(out, m.ID)) return Wrap(err, "json: invalid id");
  }
  if (!m.Method.empty()) {
    key("method");
    AppendJSONString(out, m.Method);
  }
  if (!m.Params.empty()) {
    key("params");
    if (auto err = AppendCompactJSON(out, m.Params)) return Wrap(err, "json: invalid params");
  }
  if (m.Error) {
    key("error");
    out += "{\"code\":";
    // Code and message are written even when zero or empty, unlike the optional fields of the
    // message itself.
    out += std::to_string(m.Error->Code);
    out += ",\"message\":";
    AppendJSONString(out, m.Error->Message);
    if (m.Error->Data) {
      out += ",\"data\":";
      if (auto err = AppendJSON(out, *m.Error->Data)) return err;
    }
    out += '}';
  }
  if (!m.Result.empty()) {
    key("result");
    if (auto err = AppendCompactJSON(out, m.Result)) return Wrap(err, "json: invalid result");
  }
  out += '}';
  return {};
}

// Joins the texts without checking them: 1 and "x" give [1,"x"]. No arguments give [], which is
// still a present params field. A malformed argument is found when the message is encoded.
std::string ParamsArray(const std::vector<std::string>& args) {
  std::string p = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) p += ',';
    p += args[i];
  }
  p += ']';
  return p;
}

}  // namespace

bool jsonrpcMessage::isNotification() const { return ID.empty() && !Method.empty(); }

bool jsonrpcMessage::isSubscriptionNotification() const {
  return isNotification() && EndsWith(Method, kNotificationMethodSuffix);
}

// The first character is enough to tell the kind, because a raw value slice starts right at the
// value. A null id passes.
bool jsonrpcMessage::hasValidID() const { return !ID.empty() && ID[0] != '{' && ID[0] != '['; }

bool jsonrpcMessage::isCall() const { return hasValidID() && !Method.empty(); }

bool jsonrpcMessage::isResponse() const {
  return hasValidID() && Method.empty() && Params.empty() && (!Result.empty() || Error);
}

bool jsonrpcMessage::isSubscribe() const { return EndsWith(Method, kSubscribeMethodSuffix); }

bool jsonrpcMessage::isUnsubscribe() const { return EndsWith(Method, kUnsubscribeMethodSuffix); }

// Cuts at the first separator, so user_a_b gives user; a method without one is returned whole.
std::string jsonrpcMessage::namespaceName() const {
  auto pos = Method.find(kServiceMethodSeparator);
  return pos == std::string::npos ? Method : Method.substr(0, pos);
}

// Echoes whatever id is present, even an object or an array, whereas invalidRequestResponse keeps
// null for those.
jsonrpcMessage jsonrpcMessage::errorResponse(const lib::Error& err) const {
  jsonrpcMessage resp = errorMessage(err);
  if (!ID.empty()) resp.ID = ID;
  return resp;
}

jsonrpcMessage jsonrpcMessage::response(std::string result) const {
  jsonrpcMessage resp;
  resp.Version = std::string(kVsn);
  resp.ID = ID;
  // An empty raw field would be left out when written, and the answer would then carry neither
  // result nor error; hence the explicit null.
  resp.Result = result.empty() ? std::string("null") : std::move(result);
  return resp;
}

std::string jsonrpcMessage::String() const {
  auto text = EncodeMessage(*this);
  return text ? *text : std::string("<unencodable message>");
}

// Apart from the two notification kinds, which are told apart by suffix, the tests exclude one
// another: a notification has no id, a call needs a method and a response must lack one. An object
// or array id fails them all.
MessageKind Classify(const jsonrpcMessage& msg) {
  if (msg.isNotification())
    return msg.isSubscriptionNotification() ? MessageKind::kSubscriptionNotification
                                            : MessageKind::kNotification;
  if (msg.isResponse()) return MessageKind::kResponse;
  if (msg.isCall()) return MessageKind::kCall;
  return MessageKind::kInvalid;
}

jsonrpcMessage invalidRequestResponse(const jsonrpcMessage& msg) {
  jsonrpcMessage resp = errorMessage(NewInvalidRequestError());
  if (msg.hasValidID()) resp.ID = msg.ID;
  return resp;
}

jsonrpcMessage errorMessage(const lib::Error& err) {
  jsonrpcMessage msg;
  msg.Version = std::string(kVsn);
  msg.ID = "null";
  // The error value itself as JSON: a peer's error object keeps its fields;
  // the library's own kinds expose none.
  std::shared_ptr<const json::value> data;
  // Looks at the node of err itself, so a JsonError wrapped in another error gets the empty object
  // as data.
  if (auto je = std::dynamic_pointer_cast<const JsonError>(err.node())) {
    json::object o;
    o["code"] = je->Code;
    o["message"] = je->Message;
    if (je->Data) o["data"] = *je->Data;
    data = std::make_shared<const json::value>(std::move(o));
  } else {
    data = std::make_shared<const json::value>(json::object());
  }
  // The message is the error's display text, while data keeps the peer's own message; the two
  // differ when that message is empty, as Text then gives a fallback such as "json-rpc error
  // -32601".
  msg.Error = std::make_shared<const JsonError>(ErrorCodeOf(err), err.Text(), std::move(data));
  return msg;
}

jsonrpcMessage NewRequestMessage(IDCounter& ids, std::string method,
                                 const std::optional<std::vector<std::string>>& args) {
  jsonrpcMessage msg;
  msg.Version = std::string(kVsn);
  // The id is used up here, even if encoding the request fails later.
  msg.ID = ids.Next();
  msg.Method = std::move(method);
  if (args) msg.Params = ParamsArray(*args);
  return msg;
}

jsonrpcMessage NewNotificationMessage(std::string method,
                                      const std::optional<std::vector<std::string>>& args) {
  jsonrpcMessage msg;
  msg.Version = std::string(kVsn);
  msg.Method = std::move(method);
  if (args) msg.Params = ParamsArray(*args);
  return msg;
}

lib::Result<std::string> EncodeMessage(const jsonrpcMessage& msg) {
  std::string out;
  if (auto err = AppendMessage(out, msg)) return Fail(err);
  return out;
}

// One message that cannot be encoded fails the whole batch. An empty list gives [].
lib::Result<std::string> EncodeBatch(const std::vector<jsonrpcMessage>& msgs) {
  std::string out = "[";
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) out += ',';
    if (auto err = AppendMessage(out, msgs[i])) return Fail(err);
  }
  out += ']';
  return out;
}

parsedMessages parseMessage(std::string_view raw) {
  parsedMessages out;
  size_t start = SkipJSONSpace(raw, 0);
  // Cuts out the first value without the white space around it, so the first character tells a
  // batch from a single message.
  std::string_view v = raw.substr(start, SkipJSONValue(raw, start) - start);
  if (!v.empty() && v[0] == '[') {
    MessageReader reader{.stop = true};
    out.batch = true;
    out.msgs = reader.Array(v);
    return out;
  }
  MessageReader reader;
  out.msgs.emplace_back();
  // The result and the reader's type error are dropped on purpose of the signature: a caller sees
  // a bad field just as an empty one.
  reader.Message(v, out.msgs.back());
  return out;
}

lib::Result<jsonrpcMessage> DecodeMessage(std::string_view text) {
  auto v = FirstJSONValue(text);
  if (!v) return Fail(v.error());
  MessageReader reader;
  jsonrpcMessage msg;
  reader.Message(*v, msg);
  // The reader went through the whole object, but one type error is enough to fail; the first one
  // found is reported.
  if (!reader.type_error.empty()) return Fail(NewError(reader.type_error));
  return msg;
}

lib::Result<std::vector<jsonrpcMessage>> DecodeMessageArray(std::string_view text) {
  auto v = FirstJSONValue(text);
  if (!v) return Fail(v.error());
  // A null array counts as an empty one. Indexing below is fine because a successful
  // FirstJSONValue holds at least one character.
  if (*v == "null") return std::vector<jsonrpcMessage>{};
  if ((*v)[0] != '[')
    return Fail(Errorf("json: cannot unmarshal %s into value of type []jsonrpcMessage",
                       KindWord(*v)));
  MessageReader reader;
  auto msgs = reader.Array(*v);
  if (!reader.type_error.empty()) return Fail(NewError(reader.type_error));
  return msgs;
}

lib::Result<std::string> EncodeSubscriptionResult(const subscriptionResult& r) {
  std::string out = "{\"subscription\":";
  AppendJSONString(out, r.ID);
  if (!r.Result.empty()) {
    out += ",\"result\":";
    if (auto err = AppendCompactJSON(out, r.Result)) return Fail(Wrap(err, "json: invalid result"));
  }
  out += '}';
  return out;
}

lib::Result<subscriptionResult> DecodeSubscriptionResult(std::string_view params) {
  if (auto err = ValidateJSON(params)) return Fail(err);
  size_t start = SkipJSONSpace(params, 0);
  std::string_view v = params.substr(start, SkipJSONValue(params, start) - start);
  if (v == "null") return subscriptionResult{};
  if (v[0] != '{')
    return Fail(Errorf("json: cannot unmarshal %s into value of type subscriptionResult",
                       KindWord(v)));
  subscriptionResult r;
  // Stops at the first wrong type, since the partial record is dropped anyway. A missing or null
  // subscription is no type error and leaves ID empty, as does a params of null.
  MessageReader reader{.stop = true};
  ForEachMember(v, [&](const std::string& key, std::string_view fv) {
    if (key == "subscription") return reader.Text(fv, r.ID, "subscriptionResult.subscription");
    if (key == "result") r.Result = std::string(fv);
    return true;
  });
  if (!reader.type_error.empty()) return Fail(NewError(reader.type_error));
  return r;
}

ID encodeID(const uint8_t (&bytes)[16]) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // Leading zeros are cut by digit, not by byte: 0x0a at the front contributes a single a. Fifteen
  // zero bytes and a 1 give 32 digits with the first non-zero at index 31, hence 0x1.
  size_t nz = hex.find_first_not_of('0');
  return nz == std::string::npos ? std::string("0x0") : "0x" + hex.substr(nz);
}

IDGenerator randomIDGenerator() {
  return []() -> lib::Result<ID> {
    uint8_t bytes[16];
    // RAND_bytes returns 1 on success. On any other result the buffer may be unset and must not
    // become an id.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      return Fail(NewError("subscription id: random source failed"));
    return encodeID(bytes);
  };
}

}  // namespace lib::jsonrpc
