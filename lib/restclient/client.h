// The REST client: a Client holds what every call shares (base URL, headers,
// credentials, time-out, retry policy, middlewares, hooks) around one HTTP
// transport; R() makes a Request for one call; Execute runs the request steps,
// the exchange and the response steps once per try under the retry policy.
// The exchange machinery lives in the .cc files; this header stays free of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/records/codec.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace lib::restclient {

class Client;
class Request;
class Response;
class Transport;
using TransportPtr = std::shared_ptr<Transport>;
using ClientPtr = std::shared_ptr<Client>;
using ResponsePtr = std::shared_ptr<Response>;
using Duration = std::chrono::nanoseconds;

// ---- shared constants

inline constexpr char hdrUserAgentKey[] = "User-Agent";
inline constexpr char hdrAcceptKey[] = "Accept";
inline constexpr char hdrContentTypeKey[] = "Content-Type";
inline constexpr char hdrContentLengthKey[] = "Content-Length";
inline constexpr char hdrContentEncodingKey[] = "Content-Encoding";
inline constexpr char hdrAuthorizationKey[] = "Authorization";
inline constexpr char jsonContentType[] = "application/json";
inline constexpr char plainTextType[] = "text/plain; charset=utf-8";
inline constexpr char formContentType[] = "application/x-www-form-urlencoded";
// What this library sends when a request names no User-Agent.
extern const char kDefaultUserAgent[];
// The largest answer body kept, after decompression, unless SetMaxResponseSize says otherwise.
inline constexpr int64_t kDefaultMaxResponseSize = int64_t{256} << 20;

bool IsJSONType(std::string_view content_type);
bool IsXMLType(std::string_view content_type);
// Nothing left once white space is trimmed.
bool IsStringEmpty(std::string_view s);

// ---- maps

// Header names in canonical form ("content-type" is "Content-Type").
using Header = std::map<std::string, std::vector<std::string>>;
using Values = std::map<std::string, std::vector<std::string>>;
std::string CanonicalHeaderKey(std::string_view key);
// The first value under the canonical form of key; empty when none.
std::string HeaderGet(const Header& h, std::string_view key);
void HeaderSet(Header& h, std::string_view key, std::string value);
void HeaderAdd(Header& h, std::string_view key, std::string value);
void HeaderDel(Header& h, std::string_view key);
// Form-urlencoded, keys in ascending byte order ("a=1&b=x+y").
std::string EncodeValues(const Values& v);
// Parses a query string; an error for a malformed escape.
lib::Result<Values> ParseQuery(std::string_view query);
// Escapes text as one URL path segment ("a/b c" is "a%2Fb%20c").
std::string PathEscape(std::string_view s);
// Whether a URL is an https one (the scheme in any case) with more than its scheme.
bool IsHTTPS(std::string_view url);
// The path of a request URL, without query or fragment.
std::string URLPath(std::string_view url);

// ---- small records

struct User {
  std::string Username;
  std::string Password;
};

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  // "name=value", as a request sends it.
  std::string String() const { return Name + "=" + Value; }
};

struct SRVRecord {
  std::string Service;
  std::string Domain;
};

// One DNS SRV answer.
struct SRV {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

// Looks up SRV records ("_service._proto.name"); the answers by priority, then
// shuffled by weight.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual lib::Result<std::vector<SRV>> LookupSRV(const lib::Context& ctx, std::string_view service,
                                                  std::string_view proto, std::string_view name) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;
// The C library's resolver.
ResolverPtr DefaultResolver();

using Stream = std::shared_ptr<std::istream>;

struct File {
  std::string Name;       // file name sent in the part
  std::string ParamName;  // form field name
  Stream Reader;
  std::string String() const;  // "ParamName: <field>; FileName: <name>"
};

struct MultipartField {
  std::string Param;
  std::string FileName;
  std::string ContentType;
  Stream Reader;
};

struct RequestLog {
  Header header;
  std::string Body;
};
struct ResponseLog {
  Header header;
  std::string Body;
};

// A client certificate and its key, in PEM form.
struct Certificate {
  std::string CertPEM;
  std::string KeyPEM;
};

// TLS settings of a transport. Peers are always verified: these only add roots
// (an empty RootCAs means the system's roots) and client certificates.
struct TLSClientConfig {
  std::vector<std::string> RootCAs;  // PEM texts
  std::vector<Certificate> Certificates;
};

// ---- bodies and decoding targets

// A request payload: bytes, text, a stream, or a structured value written as JSON.
class Body {
 public:
  enum class Kind { kNone, kBytes, kText, kStream, kRecord, kMap, kList, kOther };

  Body() = default;
  static Body Bytes(std::string bytes);
  static Body Text(std::string text);
  static Body FromStream(Stream s);
  // A structured value given as JSON: objects are maps, arrays lists, scalars "other".
  static Body Json(lib::records::JsonValue v);
  template <lib::records::Codec T>
  static Body Record(const T& v) {
    auto copy = std::make_shared<T>(v);
    return Body(Kind::kRecord, [copy] { return lib::records::Marshal(*copy); });
  }
  // A value that is none of the above (a number, a flag): no encoding accepts it.
  static Body Other() { return Body(Kind::kOther, nullptr); }

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::kNone; }
  // The bytes of a bytes or text body.
  const std::string& data() const { return data_; }
  const Stream& stream() const { return stream_; }
  void ClearStream() { stream_.reset(); kind_ = Kind::kNone; }
  // Compact JSON of a structured value; fails for kinds that have none.
  lib::Result<std::string> EncodeJSON() const;

 private:
  Body(Kind k, std::function<lib::Result<std::string>()> enc) : kind_(k), json_(std::move(enc)) {}
  Kind kind_ = Kind::kNone;
  std::string data_;
  Stream stream_;
  std::function<lib::Result<std::string>()> json_;
};

// What SetBody accepts: each overload picks the kind.
Body MakeBody(Body b);
Body MakeBody(std::string text);
Body MakeBody(const char* text);
Body MakeBody(std::vector<uint8_t> bytes);
Body MakeBody(Stream s);
Body MakeBody(lib::records::JsonValue v);
template <lib::records::Codec T>
Body MakeBody(const T& v) {
  return Body::Record(v);
}
template <class T>
  requires(std::is_arithmetic_v<T>)
Body MakeBody(T) {
  return Body::Other();
}

// Where an answer body is decoded: a record, a JSON value, or an operation that
// takes the raw answer bytes.
class Target {
 public:
  Target() = default;
  template <lib::records::Codec T>
  static Target Into(T* p) {
    return Target(std::shared_ptr<void>(p, [](void*) {}), &typeid(T),
                  [p](std::string_view raw) { return lib::records::UnmarshalInto(raw, *p); });
  }
  template <lib::records::Codec T>
  static Target Fresh() {
    auto p = std::make_shared<T>();
    return Target(p, &typeid(T), [q = p.get()](std::string_view raw) { return lib::records::UnmarshalInto(raw, *q); });
  }
  static Target Into(lib::records::JsonValue* p);
  static Target Raw(std::function<lib::Error(std::string_view raw)> fn);
  // A target over an object of any kind that decodes itself with fn; Get<T>() finds it.
  template <class T>
  static Target Holding(std::shared_ptr<T> obj, std::function<lib::Error(std::string_view raw)> fn) {
    return Target(std::move(obj), &typeid(T), std::move(fn));
  }

  explicit operator bool() const { return static_cast<bool>(decode_); }
  lib::Error Decode(std::string_view raw) const { return decode_ ? decode_(raw) : lib::Error(); }
  // The value decoded into, when it is a T.
  template <class T>
  T* Get() const {
    return type_ && *type_ == typeid(T) ? static_cast<T*>(obj_.get()) : nullptr;
  }

 private:
  Target(std::shared_ptr<void> obj, const std::type_info* type, std::function<lib::Error(std::string_view)> d)
      : obj_(std::move(obj)), type_(type), decode_(std::move(d)) {}
  std::shared_ptr<void> obj_;
  const std::type_info* type_ = nullptr;
  std::function<lib::Error(std::string_view)> decode_;
};
// Makes a fresh, empty target of a record type (the client's Error type).
using TargetType = std::function<Target()>;
template <lib::records::Codec T>
TargetType TypeOf() {
  return [] { return Target::Fresh<T>(); };
}

// ---- the request as the transport sends it, and the answer as it came

struct HttpRequest {
  std::string Method;
  std::string URL;
  Header* header = nullptr;  // the Request's own header map
  std::string Host;          // sent as the host when set
  std::optional<std::string> body;
  Stream bodyStream;
  bool Close = false;
  lib::Context ctx;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1"
  Header header;
  std::string body;    // as received (decompressed when the transport asked for gzip itself)
  int64_t ContentLength = -1;  // -1 when the answer states none
  bool Uncompressed = false;   // the transport decompressed the body
};

// ---- hooks, middlewares, logging

using RequestMiddleware = std::function<lib::Error(Client&, Request&)>;
using ResponseMiddleware = std::function<lib::Error(Client&, Response&)>;
using PreRequestHook = std::function<lib::Error(Client&, HttpRequest&)>;
// Told the outcome of every Execute; resp is null when no try reached the exchange.
using AfterExecuteHook = std::function<void(Client&, Request&, Response* resp, const lib::Error& err)>;
using RetryConditionFunc = std::function<bool(const Response* resp, const lib::Error& err)>;
// The wait before the next try; 0 for the formula; an error stops retrying.
using RetryAfterFunc = std::function<lib::Result<Duration>(Client&, const Response&)>;
using RequestLogCallback = std::function<lib::Error(RequestLog&)>;
using ResponseLogCallback = std::function<lib::Error(ResponseLog&)>;

class RedirectPolicy {
 public:
  virtual ~RedirectPolicy() = default;
  // Sees the next request and those already made; an error stops the redirect.
  virtual lib::Error Apply(const HttpRequest& next, const std::vector<HttpRequest>& via) = 0;
};
using RedirectPolicyPtr = std::shared_ptr<RedirectPolicy>;
// Allows at most n redirects.
RedirectPolicyPtr FlexibleRedirectPolicy(int n);
// Allows redirects to the hosts named only.
RedirectPolicyPtr DomainCheckRedirectPolicy(std::vector<std::string> hosts);
// Refuses every redirect.
RedirectPolicyPtr NoRedirectPolicy();

// Receives the library's log lines, already formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view msg) = 0;
  virtual void Errorf(std::string_view msg) = 0;
  virtual void Warnf(std::string_view msg) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;
// Plain lines on standard error: "2006/01/02 15:04:05.000000 ERROR RESTCLIENT msg".
LoggerPtr DefaultLogger();
// Drops every line, for clients whose callers log the failures themselves.
LoggerPtr DiscardLogger();

// ---- errors

// The transport's wrapper naming the method and URL of a failed exchange
// ("Get \"http://...\": cause"); Execute hands back its cause.
class UrlError final : public lib::ErrorNode {
 public:
  UrlError(std::string op, std::string url, lib::Error cause);
  std::string Text() const override;
  std::span<const lib::Error> Causes() const override;
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const lib::Error& Err() const { return err_; }

 private:
  std::string op_, url_;
  lib::Error err_;
};

// Marks an error not to retry by default; its text is the marked error's.
class NoRetryError final : public lib::ErrorNode {
 public:
  explicit NoRetryError(lib::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  std::span<const lib::Error> Causes() const override { return {&err_, 1}; }
  const lib::Error& Err() const { return err_; }

 private:
  lib::Error err_;
};

// The peer refused the connection (found with lib::Is).
const lib::Error& ErrConnectionRefused();
// The client's time-out ended the exchange.
const lib::Error& ErrClientTimeout();
// The answer was larger than the client allows.
const lib::Error& ErrResponseTooLarge();
// The redirect limit was reached.
const lib::Error& ErrTooManyRedirects();

// ---- retry

struct Options {
  int maxRetries = 3;
  Duration waitTime = std::chrono::milliseconds(100);
  Duration maxWaitTime = std::chrono::seconds(2);
  std::vector<RetryConditionFunc> retryConditions;
  lib::SleeperPtr sleeper;  // null: real sleeps
  // A pseudo-random integer in [0, n); null: the library's generator.
  std::function<int64_t(int64_t n)> random;
};
using Option = std::function<void(Options&)>;
Option Retries(int n);
Option WaitTime(Duration d);
Option MaxWaitTime(Duration d);
Option RetryConditions(std::vector<RetryConditionFunc> conds);

struct Outcome {
  ResponsePtr resp;
  lib::Error err;
};
// Runs op until it succeeds, a decision says stop, or maxRetries further tries are spent.
[[nodiscard]] lib::Error Backoff(const std::function<Outcome()>& op, const Options& options);
[[nodiscard]] lib::Error Backoff(const std::function<Outcome()>& op, const std::vector<Option>& options = {});

// The wait before the next try (see Backoff); an error from the client's RetryAfter.
lib::Result<Duration> sleepDuration(const Response* resp, Duration min, Duration max, int attempt,
                                    const std::function<int64_t(int64_t)>& random);

struct TraceInfo {
  Duration DNSLookup{0};
  Duration ConnTime{0};
  Duration TCPConnTime{0};
  Duration TLSHandshake{0};
  Duration ServerTime{0};
  Duration ResponseTime{0};
  Duration TotalTime{0};
  bool IsConnReused = false;
  bool IsConnWasIdle = false;  // not visible through the transport: always false
  Duration ConnIdleTime{0};    // likewise always 0
  int RequestAttempt = 0;
  std::string RemoteAddr;      // "ip:port"; empty when there was no connection
};

// Time points of one traced try; zero until the event happens.
struct clientTrace {
  using TP = std::chrono::steady_clock::time_point;
  TP getConn, dnsStart, dnsDone, connectDone, tlsHandshakeStart, tlsHandshakeDone, gotConn, gotFirstResponseByte,
      endTime;
  bool reused = false;
  std::string remoteAddr;
};

// ---- transports

struct TransportOptions {
  bool DisableKeepAlives = false;      // a fresh connection per request
  bool UseEnvironmentProxy = true;     // proxies from the environment (never for loopback hosts)
  Duration DialTimeout = std::chrono::seconds(30);
  bool ForceHTTP2 = true;              // HTTP/2 over TLS when the peer offers it
  bool DisableCompression = false;     // otherwise ask for gzip and decompress
};
// The default transport: pooled connections, proxy from the environment, HTTP/2, gzip.
TransportPtr NewDefaultTransport();
// A transport with keep-alive off and no proxy: a fresh connection per request.
TransportPtr NewPlainTransport();
TransportPtr NewTransport(TransportOptions options);

// ---- client

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Settings every request shares. Configure before the first request; the
  // base URL and the token may also be changed while requests run.
  Values QueryParam;
  Values FormData;
  Header header;
  std::optional<User> UserInfo;
  std::string AuthScheme;
  std::vector<Cookie> Cookies;
  TargetType Error;
  bool Debug = false;
  bool DisableWarn = false;
  bool AllowGetMethodPayload = false;
  int RetryCount = 0;
  Duration RetryWaitTime = std::chrono::milliseconds(100);
  Duration RetryMaxWaitTime = std::chrono::seconds(2);
  std::vector<RetryConditionFunc> RetryConditions;
  RetryAfterFunc RetryAfter;
  // Encoder while HTML escaping is on; decoder of JSON answers.
  std::function<lib::Result<std::string>(const Body&)> JSONMarshal;
  std::function<lib::Error(std::string_view, const Target&)> JSONUnmarshal;

  bool jsonEscapeHTML = true;
  bool setContentLength = false;
  bool closeConnection = false;
  bool notParseResponse = false;
  bool trace = false;
  int64_t debugBodySizeLimit = 2147483647;
  std::string outputDirectory;
  std::string scheme;
  std::map<std::string, std::string> pathParams;
  LoggerPtr log;
  std::vector<RequestMiddleware> beforeRequest;
  std::vector<RequestMiddleware> udBeforeRequest;
  PreRequestHook preReqHook;
  std::vector<ResponseMiddleware> afterResponse;
  RequestLogCallback requestLog;
  ResponseLogCallback responseLog;
  AfterExecuteHook afterExecuteHook;
  // Injectable for tests: the clock of request and receive times, the sleeper
  // and random source of retry waits, the SRV resolver.
  lib::ClockPtr clock;
  lib::SleeperPtr sleeper;
  std::function<int64_t(int64_t)> random;
  ResolverPtr resolver;

  std::string HostURL() const;
  std::string Token() const;

  Client& SetHostURL(std::string_view url);
  Client& SetHeader(std::string_view key, std::string value);
  Client& SetHeaders(const std::map<std::string, std::string>& headers);
  Client& SetQueryParam(std::string_view key, std::string value);
  Client& SetQueryParams(const std::map<std::string, std::string>& params);
  Client& SetFormData(const std::map<std::string, std::string>& data);
  Client& SetPathParams(const std::map<std::string, std::string>& params);
  Client& SetCookie(Cookie c);
  Client& SetCookies(std::vector<Cookie> cs);
  // false turns cookie keeping off.
  Client& SetCookieJar(bool keep);
  Client& SetBasicAuth(std::string user, std::string password);
  Client& SetAuthToken(std::string token);
  Client& SetAuthScheme(std::string scheme);
  Request R();
  Request NewRequest();
  Client& OnBeforeRequest(RequestMiddleware m);
  Client& OnAfterResponse(ResponseMiddleware m);
  Client& SetPreRequestHook(PreRequestHook h, std::string_view name = "");
  Client& SetAfterExecuteHook(AfterExecuteHook h);
  Client& OnRequestLog(RequestLogCallback cb, std::string_view name = "");
  Client& OnResponseLog(ResponseLogCallback cb, std::string_view name = "");
  Client& SetDebug(bool on);
  Client& SetDebugBodyLimit(int64_t limit);
  Client& SetDisableWarn(bool on);
  Client& SetAllowGetMethodPayload(bool on);
  Client& SetContentLength(bool on);
  Client& SetCloseConnection(bool on);
  Client& SetDoNotParseResponse(bool on);
  Client& SetJSONEscapeHTML(bool on);
  Client& SetOutputDirectory(std::string dir);
  Client& SetLogger(LoggerPtr l);
  // Bounds each exchange as a whole, from connecting to the end of the answer; 0 is none.
  Client& SetTimeout(Duration d);
  Duration Timeout() const { return timeout_; }
  template <lib::records::Codec T>
  Client& SetError() {
    Error = TypeOf<T>();
    return *this;
  }
  Client& SetRedirectPolicy(std::vector<RedirectPolicyPtr> policies);
  Client& SetRetryCount(int n);
  Client& SetRetryWaitTime(Duration d);
  Client& SetRetryMaxWaitTime(Duration d);
  Client& SetRetryAfter(RetryAfterFunc f);
  Client& AddRetryCondition(RetryConditionFunc f);
  Client& SetTLSClientConfig(TLSClientConfig cfg);
  Client& SetProxy(std::string_view url);
  Client& RemoveProxy();
  Client& SetCertificates(std::vector<Certificate> certs);
  Client& SetRootCertificate(const std::string& pem_file);
  Client& SetRootCertificateFromString(std::string pem);
  // Null changes nothing.
  Client& SetTransport(TransportPtr t);
  Client& SetScheme(std::string_view scheme);
  Client& EnableTrace();
  Client& DisableTrace();
  bool IsProxySet() const;
  // The answer size limit (after decompression); larger answers fail the try.
  Client& SetMaxResponseSize(int64_t bytes);
  int64_t MaxResponseSize() const { return maxResponseSize_; }
  const TransportPtr& GetTransport() const { return transport_; }

  // The exchange machinery (connection pool, cookie jar, redirects); defined in the .cc files.
  struct Impl;
  Impl& impl() const { return *impl_; }
  const std::vector<RedirectPolicyPtr>& redirectPolicies() const { return redirectPolicies_; }

 private:
  mutable std::mutex mu_;  // guards hostURL_ and token_, which owners renew while requests run
  std::string hostURL_;
  std::string token_;
  Duration timeout_{0};
  int64_t maxResponseSize_ = kDefaultMaxResponseSize;
  TransportPtr transport_;
  std::vector<RedirectPolicyPtr> redirectPolicies_;
  std::string requestLogName_, responseLogName_;
  std::unique_ptr<Impl> impl_;
};

// A client with the defaults; ownership shared with whoever keeps it.
ClientPtr New();
// The process-wide client, made on first use.
Client& DefaultClient();

// ---- request

class Request {
 public:
  std::string URL;
  std::string Method;
  std::string Token;
  std::string AuthScheme;
  Values QueryParam;
  Values FormData;
  Header header;
  lib::Clock::time_point Time{};
  Body body;
  Target Result;
  Target Error;
  std::shared_ptr<HttpRequest> RawRequest;
  std::optional<SRVRecord> SRV;
  std::optional<User> UserInfo;
  std::vector<Cookie> Cookies;
  int Attempt = 0;
  bool isMultiPart = false;
  bool isFormData = false;
  bool setContentLength = false;
  bool isSaveResponse = false;
  bool notParseResponse = false;
  bool jsonEscapeHTML = true;
  bool trace = false;
  std::string outputFile;
  std::string fallbackContentType;
  std::string forceContentType;
  std::optional<lib::Context> ctx;
  std::map<std::string, std::string> pathParams;
  std::map<std::string, std::string> values;  // scratch store (the pending request debug log)
  Client* client = nullptr;
  std::optional<std::string> bodyBuf;
  std::shared_ptr<clientTrace> trace_;
  std::vector<File> multipartFiles;
  std::vector<MultipartField> multipartFields;

  explicit Request(Client* c) : client(c) {}

  // Its context, or one that never ends.
  lib::Context Context() const { return ctx ? *ctx : lib::Context(); }
  Request& SetContext(lib::Context c);
  Request& SetHeader(std::string_view key, std::string value);
  Request& SetHeaders(const std::map<std::string, std::string>& headers);
  Request& SetQueryParam(std::string_view key, std::string value);
  Request& SetQueryParams(const std::map<std::string, std::string>& params);
  Request& SetQueryParamsFromValues(const Values& v);
  Request& SetQueryString(std::string_view query);
  Request& SetFormData(const std::map<std::string, std::string>& data);
  Request& SetFormDataFromValues(const Values& v);
  Request& SetPathParams(const std::map<std::string, std::string>& params);
  template <class T>
  Request& SetBody(T&& v) {
    body = MakeBody(std::forward<T>(v));
    return *this;
  }
  // A pointer: decoded into it. A value: into a fresh value of its type (read it with Result.Get<T>()).
  template <class T>
  Request& SetResult(T* p) {
    Result = Target::Into(p);
    return *this;
  }
  template <lib::records::Codec T>
  Request& SetResult(const T&) {
    Result = Target::Fresh<T>();
    return *this;
  }
  Request& SetResult(Target t) {
    Result = std::move(t);
    return *this;
  }
  template <class T>
  Request& SetError(T* p) {
    Error = Target::Into(p);
    return *this;
  }
  template <lib::records::Codec T>
  Request& SetError(const T&) {
    Error = Target::Fresh<T>();
    return *this;
  }
  Request& SetError(Target t) {
    Error = std::move(t);
    return *this;
  }
  Request& SetFile(std::string param, std::string path);
  Request& SetFiles(const std::map<std::string, std::string>& files);
  Request& SetFileReader(std::string param, std::string file_name, Stream s);
  Request& SetMultipartFormData(const std::map<std::string, std::string>& data);
  Request& SetMultipartField(std::string param, std::string file_name, std::string content_type, Stream s);
  Request& SetMultipartFields(std::vector<MultipartField> fields);
  Request& SetContentLength(bool on);
  Request& SetDoNotParseResponse(bool on);
  Request& SetJSONEscapeHTML(bool on);
  Request& EnableTrace();
  Request& SetBasicAuth(std::string user, std::string password);
  Request& SetAuthToken(std::string token);
  Request& SetAuthScheme(std::string scheme);
  Request& SetOutput(std::string file);
  Request& SetSRV(SRVRecord r);
  Request& ExpectContentType(std::string ct);
  Request& ForceContentType(std::string ct);
  Request& SetCookie(Cookie c);
  Request& SetCookies(std::vector<Cookie> cs);

  Outcome Execute(std::string method, std::string url);
  Outcome Get(std::string url) { return Execute("GET", std::move(url)); }
  Outcome Head(std::string url) { return Execute("HEAD", std::move(url)); }
  Outcome Post(std::string url) { return Execute("POST", std::move(url)); }
  Outcome Put(std::string url) { return Execute("PUT", std::move(url)); }
  Outcome Delete(std::string url) { return Execute("DELETE", std::move(url)); }
  Outcome Options(std::string url) { return Execute("OPTIONS", std::move(url)); }
  Outcome Patch(std::string url) { return Execute("PATCH", std::move(url)); }
  Outcome Send() { return Execute(Method, URL); }

  // The timings of the last traced try; all zero when it was not traced.
  restclient::TraceInfo TraceInfo() const;
};

// ---- response

class Response {
 public:
  // The request of the try; once Execute returns, a copy the response owns.
  Request* request = nullptr;
  std::shared_ptr<Request> owned_;
  std::shared_ptr<HttpResponse> RawResponse;
  std::string body;
  int64_t size = 0;
  lib::Clock::time_point receivedAt{};

  const std::string& Body() const;
  std::string Status() const;
  int StatusCode() const;
  std::string Proto() const;
  const Target& Result() const { return request->Result; }
  const Target& Error() const { return request->Error; }
  const Header& header() const;
  std::vector<Cookie> Cookies() const;
  // The body trimmed of white space.
  std::string String() const;
  Duration Time() const;
  lib::Clock::time_point ReceivedAt() const { return receivedAt; }
  int64_t Size() const { return size; }
  // The answer as received, when there was one.
  const std::string* RawBody() const;
  bool IsSuccess() const;
  bool IsError() const;
};

// ---- library operations middlewares may call

std::string DetectContentType(const Body& b);
// Decodes raw into target by content type (JSON only; others are left alone).
lib::Error Unmarshalc(Client& c, std::string_view content_type, std::string_view raw, const Target& target);
// The MIME sniffing of the first 512 bytes.
std::string SniffContentType(std::string_view data);

}  // namespace lib::restclient
