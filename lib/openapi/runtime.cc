/*
 * Turns an operation description into one HTTP exchange. Submit lets the parameter writer and then
 * the credentials writer fill a ClientRequest, and builds headers, body, deadline and URL from
 * what they left there. The call goes out through the operation's own client or one made on first
 * use, and the answer reaches the operation's reader as a ClientResponse, with a consumer chosen
 * by content type. Submit reads the runtime's public fields without a lock, so they must be set
 * before calls run on several threads.
 */
#include "lib/openapi/runtime.h"

#include <algorithm>
#include <utility>

#include "lib/format.h"
#include "lib/records/body.h"
#include "lib/records/media.h"
#include "lib/restclient/client.h"

namespace lib::openapi {

namespace rc = lib::restclient;
namespace rt = lib::records;

namespace {

// The base path and the path template as one path: path.Join without dot segments.
std::string JoinPath(std::string_view base, std::string_view pattern) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Noted before the slashes are stripped below. A lone "/" does not count: "/api" with "/" gives
  // "/api", while "/api" with "/x/" gives "/api/x/".
  bool trailing = pattern.size() > 1 && pattern.back() == '/';
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  std::string out(base);
  if (!pattern.empty()) out += "/" + std::string(pattern);
  if (out.empty()) out = "/";
  if (trailing) out += "/";
  return out;
}

// An empty result means the list was empty, which PickScheme takes as a sign to try the next list.
std::string SelectScheme(const std::vector<std::string>& schemes) {
  if (schemes.empty()) return {};
  if (schemes.size() > 1 && std::find(schemes.begin(), schemes.end(), kSchemeHTTPS) != schemes.end())
    return kSchemeHTTPS;
  return schemes.front();
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

lib::Error ClientRequest::SetTimeout(Duration d) {
  timeout_ = d;
  return {};
}
lib::Error ClientRequest::SetPathParam(std::string name, std::string value) {
  pathParams_[std::move(name)] = std::move(value);
  return {};
}
lib::Error ClientRequest::SetBodyParam(Payload body) {
  body_ = std::move(body);
  return {};
}

namespace {
// The characters of an HTTP token (a header name).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z', so they are not taken for letters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

lib::Error ClientRequest::SetQueryParam(std::string name, std::vector<std::string> values) {
  if (name.empty()) return lib::NewError("a query parameter needs a name");
  queryParams_[std::move(name)] = std::move(values);
  return {};
}

// The map compares names byte by byte, so "X-A" and "x-a" are two entries here. An empty value
// list is accepted and sends no value for that name.
lib::Error ClientRequest::SetHeaderParam(std::string name, std::vector<std::string> values) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }))
    return lib::Errorf("invalid header name %q", name);
  for (const auto& v : values)
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return lib::Errorf("invalid value of header %q", name);
  // Stored only after every check, so a refused call leaves the earlier values in place.
  headerParams_[std::move(name)] = std::move(values);
  return {};
}

std::string ClientResponse::GetHeader(std::string_view name) const { return rc::HeaderGet(header_, name); }

lib::Error ClientResponse::ReadBody(const Consumer& consumer, BodyTarget& target) const {
  // The answer is held whole; the consumer reads it as any other body.
  auto body = rt::NewMemoryBody(body_);
  return consumer.Consume(body.get(), target);
}

// Without a Response the answer reads null. An ErrorText that is present but empty still marks an
// error and prints as ''.
std::string APIError::Text() const {
  std::string answer = "null";
  if (Response) {
    if (auto own = Response->ErrorText())
      answer = "'" + *own + "'";
    else
      answer = Response->JSONText();
  }
  return lib::Sprintf("%s (status %d): %s", OperationName, Code, answer);
}

lib::Error NewAPIError(std::string operation_name, AnswerPtr response, int code) {
  return lib::MakeError<APIError>(std::move(operation_name), std::move(response), code);
}

Runtime::Runtime(std::string host, std::string basePath, std::vector<std::string> schemes, RuntimeOptions options)
    : Host(std::move(host)), BasePath(std::move(basePath)), Schemes(std::move(schemes)), Options(options) {
  if (!BasePath.starts_with("/")) BasePath = "/" + BasePath;
  // Keys are base media types, the form Submit looks up. Only JSON has a body writer here; a body
  // of another type fails until its producer is added to the map.
  Producers[kJSONMime] = rt::JSONProducer();
  Consumers[kJSONMime] = rt::JSONConsumer();
  Consumers[kTextMime] = rt::TxtConsumer();
}

RuntimePtr New(std::string host, std::string basePath, std::vector<std::string> schemes, RuntimeOptions options) {
  return std::make_shared<Runtime>(std::move(host), std::move(basePath), std::move(schemes), options);
}

// The first list with an entry decides alone: a transport with {"http"} stays on http even when
// the operation lists https.
std::string Runtime::PickScheme(const std::vector<std::string>& operation_schemes) const {
  if (auto s = SelectScheme(Schemes); !s.empty()) return s;
  if (auto s = SelectScheme(operation_schemes); !s.empty()) return s;
  return kSchemeHTTP;
}

rc::Client& Runtime::OwnClient() {
  // Concurrent first calls wait here until the one client is made, then share it.
  std::call_once(once_, [this] {
    client_ = rc::New();
    // A plain HTTP client: no time-out of its own (the context bounds each
    // call), no retries, no cookies kept between calls.
    client_->SetCookieJar(false);
  });
  return *client_;
}

lib::Result<AnswerPtr> Runtime::Submit(const ClientOperation& op) {
  // Checked first, so that no request goes out whose answer nobody could read.
  if (!op.Reader) return lib::Fail(lib::Errorf("operation %s has no answer reader", op.ID));
  ClientRequest request;
  if (op.Params)
    if (auto err = op.Params->WriteToRequest(request, Formats::Default())) return lib::Fail(err);
  // Runs after Params, so a header set here replaces the one of the same name set there.
  if (op.AuthInfo)
    if (auto err = op.AuthInfo->AuthenticateRequest(request, Formats::Default())) return lib::Fail(err);

  rc::Header header;
  for (const auto& [name, values] : request.HeaderParams()) {
    rc::HeaderDel(header, name);
    for (const auto& v : values) rc::HeaderAdd(header, name, v);
  }
  // Set after the writers' headers, so the produced types win over an Accept of theirs; with no
  // produced types theirs stands.
  if (!op.ProducesMediaTypes.empty()) rc::HeaderSet(header, rc::hdrAcceptKey, Join(op.ProducesMediaTypes, ", "));
  std::optional<std::string> body;
  if (request.Body()) {
    // The first consumed type that is not empty wins: {"", "text/csv"} gives text/csv.
    std::string media = DefaultMediaType;
    for (const auto& mt : op.ConsumesMediaTypes)
      if (!mt.empty()) {
        media = mt;
        break;
      }
    auto mt = rt::ParseMediaType(media);
    auto producer = mt ? Producers.find(mt->Base()) : Producers.end();
    // A media type that does not parse ends in the same error as one without a producer.
    if (producer == Producers.end() || !producer->second)
      return lib::Fail(lib::Errorf("no body writer for media type %q", media));
    // Present even if the producer writes nothing, so an empty body is still handed to the client.
    body.emplace();
    if (auto err = producer->second->Produce(&*body, *request.Body())) return lib::Fail(err);
    rc::HeaderSet(header, rc::hdrContentTypeKey, media);
  }

  // A time-out bounds the call together with the context; a zero one leaves
  // the context's deadline, or the fallback when the context has none.
  lib::Context ctx = op.Context ? *op.Context : Context;
  lib::CancelFunc cancel;
  // A request starts at 30 seconds, so the fallback matters only when a writer has set zero.
  if (request.Timeout().count() != 0) {
    std::tie(ctx, cancel) = ctx.WithTimeout(request.Timeout());
  } else if (!ctx.Deadline() && Options.FallbackTimeout.count() > 0) {
    std::tie(ctx, cancel) = ctx.WithTimeout(Options.FallbackTimeout);
  }
  // Ends the time-out's context on every return below. It lives until the reader is done; without
  // a time-out the function is empty and nothing is called.
  struct CancelAtEnd {
    lib::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancel_at_end{cancel};

  rc::Client& http = op.Client ? *op.Client : OwnClient();
  rc::Request r = http.R();
  r.SetContext(ctx);
  r.header = std::move(header);
  // The REST client escapes each value as one segment and refuses "", "."
  // and "..", which escaping would leave to reach another endpoint.
  r.SetPathParams(request.PathParams());
  r.QueryParam = request.QueryParams();
  if (body) r.SetBody(rc::Body::Bytes(std::move(*body)));
  std::string url = PickScheme(op.Schemes) + "://" + Host + JoinPath(BasePath, op.PathPattern);
  rc::Outcome out = r.Execute(op.Method, url);
  if (out.err) return lib::Fail(out.err);
  if (!out.resp || !out.resp->RawResponse) return lib::Fail(lib::Errorf("%s %s: no answer", op.Method, url));

  std::string ct = rc::HeaderGet(out.resp->header(), rc::hdrContentTypeKey);
  if (ct.empty()) ct = DefaultMediaType;
  auto mt = rt::ParseMediaType(ct);
  if (!mt) return lib::Fail(lib::Wrapf(mt.error(), "parse content type %q", ct));
  auto consumer = Consumers.find(mt->Base());
  if (consumer == Consumers.end()) consumer = Consumers.find("*/*");
  if (consumer == Consumers.end() || !consumer->second)
    return lib::Fail(lib::Errorf("no body reader for media type %q", ct));

  ClientResponse resp(out.resp->StatusCode(), out.resp->Status(), out.resp->header(), out.resp->Body());
  // The status is not judged here: an answer with 404 reaches the reader like one with 200.
  return op.Reader->ReadResponse(resp, *consumer->second);
}

}  // namespace lib::openapi
