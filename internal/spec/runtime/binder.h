// The engine under every generated operation: serving one request (media
// types, binding, handler, answer), the raw values of the parameters, the
// binding steps of each parameter kind, the body rules and the responders'
// writing. Free of Boost; the generated binders include it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/server/http/request.h"
#include "lib/records/codec.h"
#include "lib/records/errors.h"
#include "internal/spec/runtime/form.h"
#include "lib/records/io.h"
#include "internal/spec/runtime/operation.h"
#include "internal/spec/runtime/route.h"

namespace spec::runtime {

// The state of one request's binding: the body, its media type and
// consumer, the answer's media type, the decoded query and the form.
class RequestBinder {
 public:
  RequestBinder(server::http::Request& r, const RouteInfo& route, FormOptions form_options = {});
  ~RequestBinder();
  RequestBinder(const RequestBinder&) = delete;
  RequestBinder& operator=(const RequestBinder&) = delete;

  server::http::Request& request() { return r_; }
  const RouteInfo& route() const { return route_; }
  const lib::records::Formats& formats() const { return *route_.formats; }

  // Body presence, the Content-Type parse and 415, the consumer, Accept and
  // 406; the failures as one composite error.
  lib::Error CheckMediaTypes();
  // A positive declared length; without one, at least one byte to read.
  bool HasBody();
  // The negotiated answer type (after CheckMediaTypes).
  const std::string& AnswerType() const { return answer_type_; }

  // Every value of a query parameter, in order (decoded once).
  std::vector<std::string> QueryValues(std::string_view name);
  bool HasQuery(std::string_view name);
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The path parameter's value attached with the route; "" when none.
  std::string PathParam(std::string_view name) const;

  // Decodes the body with the chosen consumer.
  lib::Error ConsumeBody(lib::records::BodyTarget& target);
  // Releases the body; safe to call again.
  void CloseBody();

  // Parses the body as a multipart form, or else as a URL-encoded form;
  // the failure's own text, code 400.
  lib::Error ParseForm();
  // Form values: the URL-encoded body, the query, then the multipart fields.
  std::vector<std::string> FormValues(std::string_view name);
  bool HasFormValue(std::string_view name);
  // The first file part of that name, or null.
  FormFilePtr FormFile(std::string_view name) const;

 private:
  class Body;
  server::http::BodyReader& BodyStream();

  server::http::Request& r_;
  const RouteInfo& route_;
  // Held by the request's context, which binding leaves as it is.
  const PathValues& path_values_;
  FormOptions form_options_;
  std::optional<bool> has_body_;
  std::unique_ptr<Body> body_;
  bool body_opened_ = false;
  std::string body_type_;
  const lib::records::Consumer* consumer_ = nullptr;
  std::string answer_type_;
  std::optional<::spec::runtime::FormValues> query_;
  std::optional<::spec::runtime::FormValues> form_;
  std::map<std::string, std::vector<FormFilePtr>> files_;
};

// An operation as the router's handler; every operation shares its type.
server::http::Handler OperationHandler(OperationPtr op);

// Writes a responder: Content-Type the negotiated type, the producer of that
// type or else of "application/json"; no producer at all is raised.
void Respond(server::http::ResponseWriter& w, const RouteInfo& route, const std::string& type,
             Responder& responder);

// The standard error writer: Content-Type "application/json", the first error
// of the flattened composite, status = code below 600 else 422, the body
// {"code","message"} except for HEAD, and Allow for a refused method.
void ServeError(server::http::ResponseWriter& w, const server::http::Request& r,
                const lib::Error& err);
// A handler's refusal of its request in the error writer's form: the status
// and the {"code","message"} body that ServeError gives err, as JSON.
ResponderPtr RequestError(lib::Error err);

// ---- responders' writing

// Produces the payload, then writes the status and the bytes; a failing
// producer is raised to the recovery step before anything is written.
void WritePayload(server::http::ResponseWriter& w, int status, const lib::records::Producer& producer,
                  const lib::records::Payload& payload);
// The status alone; the Content-Type stays.
void WriteStatus(server::http::ResponseWriter& w, int status);
// The status alone without a Content-Type.
void WriteNoContent(server::http::ResponseWriter& w, int status);

template <lib::records::Codec T>
lib::records::Payload RecordPayload(const T& v) {
  lib::records::Payload p;
  p.type_name = "record";
  p.write_json = [&v](lib::records::JsonWriter& w) { v.WriteJSON(w); };
  return p;
}
// Any value the codec writes (lists, JSON values, texts); a text producer
// writes it as JSON, an enumeration as its text.
template <class T>
lib::records::Payload PayloadOf(const T& v) {
  lib::records::Payload p;
  p.type_name = "record";
  p.write_json = [&v](lib::records::JsonWriter& w) { Write(w, v); };
  if constexpr (requires { v.String(); }) p.string_form = [&v] { return v.String(); };
  return p;
}
lib::records::Payload TextPayload(const std::string& text);
lib::records::Payload ValuePayload(const lib::records::JsonValue& value);

// ---- parameter steps (rawData: every value sent under the name)

// True for "true", "1", "yes", "ok", "y", "on", "selected", "checked", "t",
// "enabled" in any letter case.
bool ParseFlag(std::string_view value);
// The last value; an empty one leaves the field absent.
void BindText(const std::vector<std::string>& raw, std::optional<std::string>& out);
// The last value; absent or empty is a required error.
lib::Error BindRequiredText(std::string_view name, std::string_view in,
                            const std::vector<std::string>& raw, bool has_key, std::string& out);
// The last value as a flag; empty keeps the field as it is. Never fails.
void BindFlag(const std::vector<std::string>& raw, std::optional<bool>& out);
// The last value as a decimal 64-bit integer; empty leaves it absent.
lib::Error BindInt64(std::string_view name, std::string_view in,
                     const std::vector<std::string>& raw, std::optional<int64_t>& out);
lib::Error BindRequiredInt64(std::string_view name, std::string_view in,
                             const std::vector<std::string>& raw, bool has_key, int64_t& out);
// A path value as a decimal 64-bit integer.
lib::Error BindPathInt64(std::string_view name, const std::string& value, int64_t& out);
// The last value split at commas, trimmed, empty pieces dropped; required:
// absent or no piece left is a required error.
lib::Error BindCommaList(std::string_view name, std::string_view in,
                         const std::vector<std::string>& raw, bool has_key, bool required,
                         std::vector<std::string>& out);
// Every value as sent ("multi").
void BindMultiList(const std::vector<std::string>& raw, std::vector<std::string>& out);
// An exact, case-sensitive match of one allowed value, else 606.
lib::Error CheckEnumValue(std::string_view name, std::string_view in, std::string_view value,
                          std::span<const std::string_view> allowed);
// Each item in order; the first failing one is 606 named name.index.
lib::Error CheckEnumItems(std::string_view name, std::string_view in,
                          const std::vector<std::string>& items,
                          std::span<const std::string_view> allowed);
// A file part: missing is 400 "reading file "<name>" failed: ...".
lib::Error BindFormFile(RequestBinder& b, std::string_view name, std::string_view part,
                        FormFilePtr& out);

// ---- bodies

// The context of a body's context validation, marked as a request.
lib::Context RequestValidationContext(const lib::Context& ctx);
// True for a context made by RequestValidationContext.
bool IsRequestValidation(const lib::Context& ctx);

// Reads a body from its tape into a copy of the value (the tree reads into
// it as it is), so that it is left as it was when the tree must read it.
template <class T>
bool ReadTapeInto(lib::records::TapeReader& r, void* value) {
  T& v = *static_cast<T*>(value);
  T work = v;
  if (!lib::records::Read(r, work)) return false;
  v = std::move(work);
  return true;
}
// The tape read of a target: one callable type for every T, so that each
// body type adds a plain function, not a std::function of its own.
struct TapeReadOf {
  void* value;
  bool (*read)(lib::records::TapeReader&, void*);
  bool operator()(lib::records::TapeReader& r) const { return read(r, value); }
};
// Makes target's tape read refuse a full set that names none (noSet).
void GuardFullSetTape(lib::records::BodyTarget& target, bool& noSet);

// Where a body of each kind of field lands.
template <lib::records::Codec T>
lib::records::BodyTarget TargetFor(T& v) {
  lib::records::BodyTarget t;
  t.type_name = "record";
  t.read_json = [&v](const lib::records::JsonValue& j) { return v.ReadJSON(j, lib::records::FieldRef{}); };
  t.read_tape = TapeReadOf{&v, &ReadTapeInto<T>};
  t.describe = [&v] { return lib::records::Marshal(v).value_or(std::string()); };
  return t;
}
lib::records::BodyTarget TargetFor(std::string& v);
lib::records::BodyTarget TargetFor(int64_t& v);
lib::records::BodyTarget TargetFor(lib::records::JsonValue& v);
// Lists and maps of the codec's values.
template <class T>
  requires(!lib::records::Codec<T>) &&
           requires(T& v, const lib::records::JsonValue& j) { Read(j, v, lib::records::FieldRef{}); }
lib::records::BodyTarget TargetFor(T& v) {
  lib::records::BodyTarget t;
  t.type_name = "list";
  t.read_json = [&v](const lib::records::JsonValue& j) { return Read(j, v, lib::records::FieldRef{}); };
  t.read_tape = TapeReadOf{&v, &ReadTapeInto<T>};
  return t;
}

// Failures of a body decode: end of input is required (required bodies) or
// a parse error; every other failure a parse error with the reader's text.
lib::Error BodyDecodeError(std::string_view name, bool required, const lib::Error& err);

template <class T>
concept Validated = requires(const T& t, const lib::Context& c, const lib::records::Formats& f) {
  { t.Validate(f) } -> std::same_as<lib::Error>;
  { t.ContextValidate(c, f) } -> std::same_as<lib::Error>;
};

// True for a JSON body that names no full set: null, or a list of nulls only.
bool NoFullSet(const lib::records::JsonValue& v);

// Body rules R (required) and O (optional). The value is decoded into a
// fresh T, validated when T has rules, and stored only when res is still
// empty. Returns false when the request had no body. A full-set body that is
// null or holds nulls only is refused as missing: taken as the empty set it
// would delete everything stored.
template <class T, class Field>
bool BindBody(RequestBinder& b, std::string_view name, bool required, Field& out,
              std::vector<lib::Error>& res, bool fullSet = false) {
  if (!b.HasBody()) {
    if (required) res.push_back(lib::records::Required(name, "body"));
    return false;
  }
  T fresh{};
  lib::records::BodyTarget target = TargetFor(fresh);
  bool noSet = false;
  if (fullSet && target.read_json) {
    target.read_json = [&noSet, read = std::move(target.read_json)](const lib::records::JsonValue& j) {
      if (NoFullSet(j)) {
        noSet = true;
        return lib::Error();
      }
      return read(j);
    };
  }
  if (fullSet) GuardFullSetTape(target, noSet);
  if (lib::Error err = b.ConsumeBody(target)) {
    res.push_back(BodyDecodeError(name, required, err));
    return true;
  }
  if (noSet) {
    res.push_back(lib::records::Required(name, "body"));
    return true;
  }
  if constexpr (std::is_same_v<T, lib::records::JsonValue>) {
    // A free JSON body of null binds no value.
    if (fresh.is_null()) return true;
  }
  if constexpr (Validated<T>) {
    if (lib::Error err = fresh.Validate(b.formats())) res.push_back(std::move(err));
    lib::Context ctx = RequestValidationContext(b.request().Ctx());
    if (lib::Error err = fresh.ContextValidate(ctx, b.formats())) res.push_back(std::move(err));
  } else if constexpr (requires { lib::records::ValidateElements(name, fresh, b.formats()); }) {
    // A list of records written inline: each item under name.index.
    if (lib::Error err = lib::records::ValidateElements(name, fresh, b.formats())) res.push_back(std::move(err));
  }
  if (res.empty()) out = std::move(fresh);
  return true;
}

}  // namespace spec::runtime
