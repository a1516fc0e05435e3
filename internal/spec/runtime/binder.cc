/*
 * Serves one HTTP request for an operation: finds its route, binds and checks the input, runs the
 * handler and writes the answer or the error. ServeOperation sets the order. RouteInfoFor takes
 * the route from the request's context or matches it, then a RequestBinder settles the media types
 * before the caller's bind step reads parameters and body. The binder must be made once the route
 * is in the context, because it keeps a reference to the path values held there. Errors found
 * before the handler runs go to the context's ServeError, while a missing responder or producer is
 * thrown.
 */
#include "internal/spec/runtime/binder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "internal/pkg/error/error.h"
#include "lib/records/errors.h"
#include "lib/records/media.h"
#include "lib/format.h"

namespace spec::runtime {

namespace rec = ::lib::records;

namespace http = ::server::http;

// ---- route

const std::string* FindPathValue(const PathValues& values, std::string_view name) {
  for (const auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

// This version ignores the path values argument, so a route found through it is attached with an
// empty list and PathParam then gives "" for every name.
RouteInfoPtr RouteContext::MatchRoute(std::string_view method, std::string_view path, PathValues&) const {
  return LookupRoute(method, path);
}

// Letter case is ignored, so "Application/JSON" counts as present. The sizes are compared first
// because strncasecmp stops at t.size() and would otherwise accept a mere prefix. An entry with
// parameters, such as "application/json; charset=utf-8", differs in size and does not count.
std::vector<std::string> WithDefaultMediaType(std::vector<std::string> types) {
  bool has = std::any_of(types.begin(), types.end(), [](const std::string& t) {
    return t.size() == rec::kJSONMime.size() && strncasecmp(t.data(), rec::kJSONMime.data(), t.size()) == 0;
  });
  if (!has) types.emplace_back(rec::kJSONMime);
  return types;
}

// The method is ignored here, so the answer is not found whatever method was used.
lib::Error RouteContext::NotMatched(std::string_view, std::string_view escapedPath) const {
  return rec::NotFound(escapedPath);
}

void RouteContext::ServeError(http::ResponseWriter& w, const http::Request& r,
                              const lib::Error& err) const {
  ::spec::runtime::ServeError(w, r, err);
}

namespace {
struct MatchedRoute {
  RouteInfoPtr route;
  PathValues values;
};
// One key object is shared by WithRoute and the readers below, which must look up with the same
// key that stored the entry.
const lib::ContextKey<MatchedRoute>& RouteKey() {
  static const lib::ContextKey<MatchedRoute> key;
  return key;
}
const lib::ContextKey<bool>& RequestValidationKey() {
  static const lib::ContextKey<bool> key;
  return key;
}
}  // namespace

lib::Context WithRoute(const lib::Context& ctx, RouteInfoPtr route, PathValues values) {
  return ctx.WithValue(RouteKey(), MatchedRoute{std::move(route), std::move(values)});
}

RouteInfoPtr RouteFrom(const lib::Context& ctx) {
  const MatchedRoute* p = ctx.Value(RouteKey());
  return p ? p->route : nullptr;
}

// The reference points into the context's entry, so it is good only while a context holding that
// entry lives. The static empty list gives callers without a route something that outlives the
// call.
const PathValues& PathValuesFrom(const lib::Context& ctx) {
  static const PathValues kNone;
  const MatchedRoute* p = ctx.Value(RouteKey());
  return p ? p->values : kNone;
}

// A route already attached wins and no second match is made. A new match is stored back into the
// request, so later calls and the RequestBinder constructor find it. When nothing matches, the
// request's context is left as it was and the result is null.
RouteInfoPtr RouteInfoFor(const RouteContext& ctx, http::Request& r) {
  if (RouteInfoPtr route = RouteFrom(r.Ctx())) return route;
  PathValues values;
  RouteInfoPtr route = ctx.MatchRoute(r.Method(), r.RawPath(), values);
  if (route) r.SetCtx(WithRoute(r.Ctx(), route, std::move(values)));
  return route;
}

lib::Context RequestValidationContext(const lib::Context& ctx) {
  return ctx.WithValue(RequestValidationKey(), true);
}

bool IsRequestValidation(const lib::Context& ctx) {
  const bool* p = ctx.Value(RequestValidationKey());
  return p && *p;
}

// ---- the body

// The request's body with the bytes read to learn whether there is one put
// back in front.
class RequestBinder::Body final : public http::BodyReader {
 public:
  Body(http::BodyReader& rest, std::string peeked, lib::Error peek_error)
      : rest_(rest), peeked_(std::move(peeked)), peek_error_(std::move(peek_error)) {}
  // The order of the checks matters: a closed body reads as ended, a failed peek gives its error
  // on each read, and peeked bytes come before the rest. A call that still has peeked bytes
  // returns those alone, so with one byte peeked a read of 4096 gives 1 and the next call goes on
  // to rest_.
  lib::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return size_t{0};
    if (peek_error_) return lib::Fail(peek_error_);
    if (pos_ < peeked_.size()) {
      size_t k = std::min(n, peeked_.size() - pos_);
      std::memcpy(buf, peeked_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    auto got = rest_.Read(buf, n);
    if (got) from_rest_ += *got;
    return got;
  }
  void Close() override {
    closed_ = true;
    rest_.Close();
  }
  // The declared length stands in for a reader that knows no size.
  size_t SizeHint() const override {
    if (closed_) return 0;
    size_t rest = rest_.SizeHint();
    // What is left of the declared length: with 100 declared, nothing peeked and 40 read, the hint
    // is 60. The comparison comes first because the subtraction is unsigned and would wrap if more
    // had been read than declared.
    if (rest == 0 && declared_ > peeked_.size() + from_rest_) rest = declared_ - peeked_.size() - from_rest_;
    return peeked_.size() - pos_ + rest;
  }
  void Declare(uint64_t length) { declared_ = length; }

 private:
  http::BodyReader& rest_;
  std::string peeked_;
  size_t pos_ = 0;
  lib::Error peek_error_;
  bool closed_ = false;
  uint64_t declared_ = 0;   // Content-Length, 0 when not given
  uint64_t from_rest_ = 0;  // bytes read from rest_
};

RequestBinder::RequestBinder(http::Request& r, const RouteInfo& route, FormOptions form_options)
    : r_(r), route_(route), path_values_(PathValuesFrom(r.Ctx())), form_options_(std::move(form_options)) {}

// Covers a bind step that throws before ServeOperation reaches its own CloseBody.
RequestBinder::~RequestBinder() { CloseBody(); }

// The answer is kept because finding it may consume a byte of the request; a second probe would
// take another one. A declared length of 0 gives false and makes no Body.
bool RequestBinder::HasBody() {
  if (has_body_) return *has_body_;
  if (auto len = r_.ContentLength()) {
    has_body_ = *len > 0;
    if (*has_body_) {
      body_ = std::make_unique<Body>(r_.Body(), std::string(), lib::Error());
      body_->Declare(*len);
    }
    return *has_body_;
  }
  // With no declared length, only reading tells whether a body exists. The byte goes into the
  // Body, so the consumer still sees the whole input.
  char c;
  auto n = r_.Body().Read(&c, 1);
  if (!n) {
    // A failed read counts as a body, so its error reaches whoever reads the stream instead of
    // passing for an empty request.
    has_body_ = true;
    body_ = std::make_unique<Body>(r_.Body(), std::string(), n.error());
  } else {
    has_body_ = *n > 0;
    body_ = std::make_unique<Body>(r_.Body(), std::string(&c, *n), lib::Error());
  }
  return *has_body_;
}

// HasBody must run first, or a byte it takes later would be missing from the stream. After it,
// body_ is still null only when the declared length is 0.
http::BodyReader& RequestBinder::BodyStream() {
  HasBody();
  body_opened_ = true;
  if (!body_) body_ = std::make_unique<Body>(r_.Body(), std::string(), lib::Error());
  return *body_;
}

// A request whose body was neither found present nor opened is not closed here; value_or covers
// the case where HasBody was never asked.
void RequestBinder::CloseBody() {
  if (has_body_.value_or(false) || body_opened_) r_.Body().Close();
}

// Must run before ConsumeBody and AnswerType, since it sets the consumer, the body type and the
// answer type they use.
lib::Error RequestBinder::CheckMediaTypes() {
  std::vector<lib::Error> res;
  if (HasBody()) {
    std::string_view ct = r_.Header().Get("Content-Type");
    if (ct.empty()) ct = rec::kOctetStreamMime;
    auto mt = rec::ParseMediaType(ct);
    if (!mt) {
      res.push_back(rec::ParseError("Content-Type", "header", ct, mt.error().Text()));
    } else if (!rec::MediaTypeAllowed(mt->Base(), route_.consumes)) {
      res.push_back(rec::InvalidContentType(mt->Base(), route_.consumes));
    } else {
      body_type_ = mt->Base();
      for (const std::string& key : {body_type_, mt->type + "/*", std::string("*/*")}) {
        auto it = route_.consumers.find(key);
        if (it != route_.consumers.end() && it->second) {
          consumer_ = it->second.get();
          break;
        }
      }
      if (consumer_ == nullptr) res.push_back(rec::NoConsumer(body_type_));
    }
  }
  // Accept is looked at only when the request's own type passed, so a refused body is reported
  // without a second error about the answer. Several Accept lines are joined into one list:
  // "text/html" and "application/json" become "text/html,application/json".
  if (res.empty()) {
    std::string accept;
    for (const auto& v : r_.Header().Values("Accept")) {
      if (!accept.empty()) accept += ',';
      accept += v;
    }
    answer_type_ = rec::NegotiateContentType(accept, route_.produces);
    // When nothing produced fits Accept, a request with a body is answered in the body's own type;
    // only one without a body is refused. body_type_ is set by now, because an unparsed type would
    // have left an error in res.
    if (answer_type_.empty()) {
      if (HasBody())
        answer_type_ = body_type_;
      else
        res.push_back(rec::InvalidResponseFormat(route_.produces));
    }
  }
  if (res.empty()) return {};
  return rec::CompositeValidationError(std::move(res));
}

std::vector<std::string> RequestBinder::QueryValues(std::string_view name) {
  if (!query_) query_ = ParseQuery(r_.RawQuery());
  return ValuesOf(*query_, name);
}

// Looks at the names only, so a parameter sent with an empty value counts as present. The required
// binders use this to tell a missing key from its values.
bool RequestBinder::HasQuery(std::string_view name) {
  if (!query_) query_ = ParseQuery(r_.RawQuery());
  return std::any_of(query_->begin(), query_->end(), [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::string> RequestBinder::HeaderValues(std::string_view name) const {
  return r_.Header().Values(name);
}

std::string RequestBinder::PathParam(std::string_view name) const {
  const std::string* v = FindPathValue(path_values_, name);
  return v ? *v : std::string();
}

// consumer_ is null until CheckMediaTypes has picked one. The stream is not rewound, so the body
// can be decoded once.
lib::Error RequestBinder::ConsumeBody(rec::BodyTarget& target) {
  if (consumer_ == nullptr) return rec::NoConsumer(body_type_);
  return consumer_->Consume(&BodyStream(), target);
}

// The order of the values decides which one the last-value binders take. For a URL-encoded body
// "a=1" with query "a=2" the list is 1, 2 and the query wins; the same pair in a multipart form
// gives 2, 1 and the form field wins.
lib::Error RequestBinder::ParseForm() {
  // form_ is set only when parsing succeeds, so this skips a repeat after success but not after a
  // failure.
  if (form_) return {};
  ::spec::runtime::FormValues values;
  if (HasBody()) {
    auto mt = rec::ParseMediaType(r_.Header().Get("Content-Type"));
    if (mt && mt->Base() == rec::kMultipartMime) {
      auto form = ParseMultipartForm(BodyStream(), mt->Param("boundary"), form_options_);
      if (!form) return rec::NewAPIError(400, form.error().Text());
      if (!query_) query_ = ParseQuery(r_.RawQuery());
      values = *query_;
      values.insert(values.end(), form->values.begin(), form->values.end());
      files_ = std::move(form->files);
      form_ = std::move(values);
      return {};
    }
    // A body of another type, or one whose Content-Type does not parse, is left unread here and
    // the form holds the query alone.
    if (mt && mt->Base() == rec::kURLEncodedMime) {
      auto text = http::ReadAll(BodyStream(), form_options_.max_total);
      if (!text) return rec::NewAPIError(400, text.error().Text());
      values = ParseQuery(*text);
    }
  }
  if (!query_) query_ = ParseQuery(r_.RawQuery());
  values.insert(values.end(), query_->begin(), query_->end());
  form_ = std::move(values);
  return {};
}

// Until ParseForm has succeeded, this and HasFormValue answer from the query alone.
std::vector<std::string> RequestBinder::FormValues(std::string_view name) {
  if (!form_) return QueryValues(name);
  return ValuesOf(*form_, name);
}

bool RequestBinder::HasFormValue(std::string_view name) {
  if (!form_) return HasQuery(name);
  return std::any_of(form_->begin(), form_->end(), [&](const auto& kv) { return kv.first == name; });
}

// files_ is filled only by ParseForm on a multipart body; before that, or for other bodies, the
// result is null.
FormFilePtr RequestBinder::FormFile(std::string_view name) const {
  auto it = files_.find(std::string(name));
  if (it == files_.end() || it->second.empty()) return nullptr;
  return it->second.front();
}

// ---- serving

void ServeOperation(const RouteContext& ctx, http::ResponseWriter& w, http::Request& r,
                    CallRef<lib::Error(RequestBinder&)> bind, CallRef<ResponderPtr()> handle) {
  RouteInfoPtr route = RouteInfoFor(ctx, r);
  if (!route) {
    ctx.ServeError(w, r, rec::NotFound(r.RawPath()));
    return;
  }
  lib::Error err;
  std::string type;
  {
    // The inner block ends the binder, and with it the body, before the handler runs or an error
    // is written. The answer type is copied out because AnswerType returns a reference into the
    // binder. bind is skipped when the media types already failed.
    RequestBinder b(r, *route);
    err = b.CheckMediaTypes();
    if (!err) err = bind(b);
    b.CloseBody();
    type = b.AnswerType();
  }
  if (err) {
    ctx.ServeError(w, r, err);
    return;
  }
  ResponderPtr responder = handle();
  if (!responder) throw pkg::error::Raised(std::string("the handler gave no responder"));
  Respond(w, *route, type, *responder);
}

http::Handler OperationHandler(OperationPtr op) {
  // The arguments change places: the router passes the request first, ServeHTTP takes the writer
  // first.
  return [op = std::move(op)](http::Request& r, http::ResponseWriter& w) { op->ServeHTTP(w, r); };
}

void Respond(http::ResponseWriter& w, const RouteInfo& route, const std::string& type,
             Responder& responder) {
  w.Header().Set("Content-Type", type);
  // Producers are looked up without parameters: "text/plain; charset=utf-8" is searched as
  // "text/plain", while the header above keeps the full text. Without a semicolon find gives npos
  // and substr keeps it all.
  std::string base = type.substr(0, type.find(';'));
  const rec::Producer* producer = nullptr;
  for (const std::string& key : {base, std::string(rec::kJSONMime)}) {
    auto it = route.producers.find(key);
    if (it != route.producers.end() && it->second) {
      producer = it->second.get();
      break;
    }
  }
  // Thrown before a status is written, though the Content-Type header is already set.
  if (producer == nullptr) throw pkg::error::Raised("can't find a producer for " + type);
  responder.WriteResponse(w, *producer);
}

namespace {
// The error writer's answer; no body for a HEAD request.
void WriteServedError(http::ResponseWriter& w, const lib::Error& err, bool withBody) {
  w.Header().Set("Content-Type", std::string(rec::kJSONMime));
  lib::Error first = rec::FirstError(err);
  // Only a refused method adds Allow, its methods joined as in "GET,POST". The headers have to be
  // set before WriteHeader sends the status.
  if (auto mna = std::dynamic_pointer_cast<const rec::MethodNotAllowedError>(first.node())) {
    std::string allow;
    for (const auto& m : mna->allowed()) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    w.Header().Set("Allow", allow);
  }
  rec::ServedError served = rec::Serve(err);
  w.WriteHeader(served.status);
  if (withBody) w.Write(served.Body());
}

// Ignores the producer that Respond chose and replaces the negotiated Content-Type with JSON, so a
// refusal looks the same whatever the client accepts.
class RequestErrorResponder final : public Responder {
 public:
  explicit RequestErrorResponder(lib::Error err) : err_(std::move(err)) {}
  void WriteResponse(http::ResponseWriter& w, const rec::Producer&) override { WriteServedError(w, err_, true); }

 private:
  lib::Error err_;
};
}  // namespace

void ServeError(http::ResponseWriter& w, const http::Request& r, const lib::Error& err) {
  WriteServedError(w, err, r.Method() != "HEAD");
}

ResponderPtr RequestError(lib::Error err) { return std::make_unique<RequestErrorResponder>(std::move(err)); }

void WritePayload(http::ResponseWriter& w, int status, const rec::Producer& producer,
                  const rec::Payload& payload) {
  std::string bytes;
  if (lib::Error err = producer.Produce(&bytes, payload)) throw pkg::error::Raised(err);
  w.WriteHeader(status);
  w.WriteOwned(std::move(bytes));
}

void WriteStatus(http::ResponseWriter& w, int status) { w.WriteHeader(status); }

void WriteNoContent(http::ResponseWriter& w, int status) {
  w.Header().Del("Content-Type");
  w.WriteHeader(status);
}

// The payload keeps a pointer to text, not a copy, so the string must outlive the writing.
rec::Payload TextPayload(const std::string& text) {
  rec::Payload p;
  p.type_name = "string";
  p.text = &text;
  return p;
}

// The lambda holds value by reference; it must still exist when the producer calls write_json.
rec::Payload ValuePayload(const rec::JsonValue& value) {
  rec::Payload p;
  p.type_name = "interface {}";
  p.write_json = [&value](rec::JsonWriter& w) { w.Value(value); };
  return p;
}

// ---- parameter steps

bool ParseFlag(std::string_view value) {
  std::string v(value);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* t : {"true", "1", "yes", "ok", "y", "on", "selected", "checked", "t", "enabled"})
    if (v == t) return true;
  return false;
}

// Only the last value counts: "a" followed by "" leaves out untouched and does not fall back to
// "a".
void BindText(const std::vector<std::string>& raw, std::optional<std::string>& out) {
  if (raw.empty() || raw.back().empty()) return;
  out = raw.back();
}

lib::Error BindRequiredText(std::string_view name, std::string_view in,
                            const std::vector<std::string>& raw, bool has_key, std::string& out) {
  if (!has_key || raw.empty() || raw.back().empty()) return rec::Required(name, in);
  out = raw.back();
  return {};
}

void BindFlag(const std::vector<std::string>& raw, std::optional<bool>& out) {
  if (raw.empty() || raw.back().empty()) return;
  // A word ParseFlag does not know binds false and is no error, so "maybe" gives false while an
  // empty value changes nothing.
  out = ParseFlag(raw.back());
}

namespace {
// from_chars accepts no leading plus, so one is removed first and "+5" gives 5. The end pointer
// must reach the end of the text, which refuses "12a", and a value beyond 64 bits fails through
// ec. On false, out may already hold the leading digits, 12 for "12a", so use it only after true.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

lib::Error BindInt64(std::string_view name, std::string_view in, const std::vector<std::string>& raw,
                     std::optional<int64_t>& out) {
  if (raw.empty() || raw.back().empty()) return {};
  // Parsing into a local keeps out as it was when the text is bad.
  int64_t v = 0;
  if (!ParseInt64(raw.back(), v)) return rec::InvalidType(name, in, "int64", raw.back());
  out = v;
  return {};
}

lib::Error BindRequiredInt64(std::string_view name, std::string_view in,
                             const std::vector<std::string>& raw, bool has_key, int64_t& out) {
  if (!has_key || raw.empty() || raw.back().empty()) return rec::Required(name, in);
  if (!ParseInt64(raw.back(), out)) return rec::InvalidType(name, in, "int64", raw.back());
  return {};
}

lib::Error BindPathInt64(std::string_view name, const std::string& value, int64_t& out) {
  if (!ParseInt64(value, out)) return rec::InvalidType(name, "path", "int64", value);
  return {};
}

// For " a, ,b" the items are "a" and "b". When the parameter is optional and absent, out is still
// replaced, by an empty list.
lib::Error BindCommaList(std::string_view name, std::string_view in,
                         const std::vector<std::string>& raw, bool has_key, bool required,
                         std::vector<std::string>& out) {
  std::vector<std::string> items;
  if (!raw.empty()) {
    std::string_view rest = raw.back();
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      if (!piece.empty()) items.emplace_back(piece);
      // Has to come before the step past the comma: npos + 1 wraps to 0, so nothing would be
      // removed and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (required && (!has_key || items.empty())) return rec::Required(name, in);
  out = std::move(items);
  return {};
}

void BindMultiList(const std::vector<std::string>& raw, std::vector<std::string>& out) { out = raw; }

lib::Error CheckEnumValue(std::string_view name, std::string_view in, std::string_view value,
                          std::span<const std::string_view> allowed) {
  for (const auto& a : allowed)
    if (a == value) return {};
  return rec::EnumFail(name, in, value, allowed);
}

// An empty list passes. A bad second item of "status" is reported as "status.1", since the index
// starts at 0.
lib::Error CheckEnumItems(std::string_view name, std::string_view in,
                          const std::vector<std::string>& items,
                          std::span<const std::string_view> allowed) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (lib::Error err = CheckEnumValue(std::string(name) + "." + std::to_string(i), in, items[i], allowed))
      return err;
  }
  return {};
}

// The file is looked up under part, but the error names name. ParseForm must have run before, or
// no file is found.
lib::Error BindFormFile(RequestBinder& b, std::string_view name, std::string_view part,
                        FormFilePtr& out) {
  FormFilePtr f = b.FormFile(part);
  if (!f) return rec::NewAPIError(400, lib::Sprintf("reading file %q failed: %s", name, "no such file"));
  out = std::move(f);
  return {};
}

// ---- bodies

rec::BodyTarget TargetFor(std::string& v) {
  rec::BodyTarget t;
  t.type_name = "string";
  t.read_json = [&v](const rec::JsonValue& j) { return Read(j, v, rec::FieldRef{}); };
  t.text = &v;
  t.describe = [&v] { return v; };
  return t;
}

rec::BodyTarget TargetFor(int64_t& v) {
  rec::BodyTarget t;
  t.type_name = "int64";
  t.read_json = [&v](const rec::JsonValue& j) { return Read(j, v, rec::FieldRef{}); };
  // Text bodies follow the rules of ParseInt64: the whole text must be a number, with no spaces
  // around it.
  t.unmarshal_text = [&v](std::string_view s) -> lib::Error {
    if (!ParseInt64(s, v)) return lib::Errorf("invalid integer %q", s);
    return {};
  };
  t.describe = [&v] { return std::to_string(v); };
  return t;
}

rec::BodyTarget TargetFor(rec::JsonValue& v) {
  rec::BodyTarget t;
  t.type_name = "interface {}";
  // Takes any JSON, null included; BindBody checks for null afterwards and then binds no value.
  t.read_json = [&v](const rec::JsonValue& j) -> lib::Error {
    v = j;
    return {};
  };
  t.describe = [&v] { return v.Dump(); };
  return t;
}

// The wrapped read returns true for a null or nulls-only body, so decoding ends without an error
// and BindBody learns of the refusal through noSet. The flag is held by reference and must outlive
// the target.
void GuardFullSetTape(rec::BodyTarget& target, bool& noSet) {
  // A target without a tape read stays without one; wrapping it would make an empty function look
  // callable.
  if (!target.read_tape) return;
  target.read_tape = [&noSet, read = std::move(target.read_tape)](rec::TapeReader& r) {
    if (r.NullOrNullsOnly()) {
      noSet = true;
      return true;
    }
    return read(r);
  };
}

// An empty list is a real full set and gives false; it is tested apart because all_of is true for
// an empty range. [null, null] gives true, [null, 1] gives false.
bool NoFullSet(const lib::records::JsonValue& v) {
  if (v.is_null()) return true;
  if (!v.is_array() || v.array().empty()) return false;
  return std::ranges::all_of(v.array(), [](const lib::records::JsonValue& e) { return e.is_null(); });
}

// An optional body that ends too early is a parse error, since only a required one can be reported
// as missing.
lib::Error BodyDecodeError(std::string_view name, bool required, const lib::Error& err) {
  if (required && lib::Is(err, rec::EndOfInput())) return rec::Required(name, "body");
  return rec::ParseError(name, "body", "", err.Text());
}

}  // namespace spec::runtime
