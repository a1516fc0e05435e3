// Records, setters, accessors, and the execution of a request: tries, retry
// waits, unwrapping, hooks and the timing trace.
#include "lib/restclient/client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "lib/format.h"
#include "lib/restclient/exchange.h"
#include "lib/restclient/steps.h"

namespace lib::restclient {

const char kDefaultUserAgent[] = "user-radidi-restclient/1.0 (+https://console.local/user-radidi)";

// ---- helpers

bool IsStringEmpty(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A valid key gets an upper-case letter at its start and after each hyphen, the rest in lower
// case: "content-TYPE" becomes "Content-Type". A key with a character outside the token set comes
// back unchanged and is found again only with the same spelling.
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' ||
          c == '&' || c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~'))
      return std::string(key);  // not a token: left as it is
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view key) {
  // Finds only keys stored in canonical form, as HeaderSet and HeaderAdd store them. The first
  // value alone is returned, and a missing key looks the same as an empty first value.
  auto it = h.find(CanonicalHeaderKey(key));
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}
void HeaderSet(Header& h, std::string_view key, std::string value) {
  h[CanonicalHeaderKey(key)] = {std::move(value)};
}
void HeaderAdd(Header& h, std::string_view key, std::string value) {
  h[CanonicalHeaderKey(key)].push_back(std::move(value));
}
void HeaderDel(Header& h, std::string_view key) { h.erase(CanonicalHeaderKey(key)); }

namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Encodes byte by byte, so a UTF-8 character comes out as one %XX group for each of its bytes.
// Path mode keeps some separators such as ':' and '@' and writes a space as %20; query mode
// encodes those and writes '+' for a space. A literal '+' becomes %2B in query mode, so that
// QueryUnescape does not turn it into a space.
void AppendEscaped(std::string& out, std::string_view s, bool path) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || (path && (c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' ||
                                           c == ':' || c == '@'));
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

lib::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be there: a missing or bad one gives -1 and ends in the error. "%2F"
      // gives 2 and 15, thus byte 47, a slash.
      int a = i + 1 < s.size() ? Unhex(s[i + 1]) : -1, b = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (a < 0 || b < 0) return lib::Fail(lib::Errorf("invalid URL escape %q", s.substr(i, 3)));
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

std::string URLPath(std::string_view url) {
  size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    // The search starts behind "://" so that its own slashes are not taken for the path; a URL
    // with nothing but scheme and host has an empty path.
    if (start == std::string_view::npos) return "";
  }
  std::string_view rest = url.substr(start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string PathEscape(std::string_view s) {
  std::string out;
  AppendEscaped(out, s, true);
  return out;
}

std::string EncodeValues(const Values& v) {
  std::string out;
  // Each value gets its own pair, so k with the values 1 and 2 gives k=1&k=2. A key with an empty
  // list writes nothing.
  for (const auto& [k, vs] : v) {
    for (const auto& x : vs) {
      if (!out.empty()) out += '&';
      AppendEscaped(out, k, false);
      out += '=';
      AppendEscaped(out, x, false);
    }
  }
  return out;
}

// Goes through the whole query even after a bad pair, but then returns the first error and none of
// the values. A pair without '=' is a key with an empty value, and repeated keys collect their
// values in order.
lib::Result<Values> ParseQuery(std::string_view query) {
  Values v;
  lib::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = lib::NewError("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !val) {
      if (!first) first = !k ? k.error() : val.error();
      continue;
    }
    v[*k].push_back(*val);
  }
  if (first) return lib::Fail(first);
  return v;
}

std::string File::String() const { return lib::Sprintf("ParamName: %v; FileName: %v", ParamName, Name); }

// ---- bodies and targets

Body Body::Bytes(std::string bytes) {
  Body b;
  b.kind_ = Kind::kBytes;
  b.data_ = std::move(bytes);
  return b;
}
Body Body::Text(std::string text) {
  Body b;
  b.kind_ = Kind::kText;
  b.data_ = std::move(text);
  return b;
}
Body Body::FromStream(Stream s) {
  Body b;
  b.kind_ = s ? Kind::kStream : Kind::kNone;
  b.stream_ = std::move(s);
  return b;
}
Body Body::Json(lib::records::JsonValue v) {
  using K = lib::records::JsonValue::Kind;
  // The kind is read before v moves into the closure. The text is made only when EncodeJSON calls
  // that closure; a value that is neither object nor array becomes Other().
  Kind k = v.kind() == K::kObject ? Kind::kMap : v.kind() == K::kArray ? Kind::kList : Kind::kOther;
  if (k == Kind::kOther) return Other();
  return Body(k, [v = std::move(v)]() -> lib::Result<std::string> { return v.Dump(); });
}
lib::Result<std::string> Body::EncodeJSON() const {
  // Without an encoder in json_ there is nothing to call, so this is an error and not an empty
  // text.
  if (!json_) return lib::Fail(lib::NewError("unsupported 'Body' type/value"));
  return json_();
}

Body MakeBody(Body b) { return b; }
Body MakeBody(std::string text) { return Body::Text(std::move(text)); }
Body MakeBody(const char* text) { return Body::Text(text); }
Body MakeBody(std::vector<uint8_t> bytes) { return Body::Bytes(std::string(bytes.begin(), bytes.end())); }
Body MakeBody(Stream s) { return Body::FromStream(std::move(s)); }
Body MakeBody(lib::records::JsonValue v) { return Body::Json(std::move(v)); }

Target Target::Into(lib::records::JsonValue* p) {
  // The deleter does nothing: the target only borrows p, which must stay valid until decoding is
  // over. Parsing goes into a local value first, so *p keeps its old content when raw is not valid
  // JSON.
  return Target(std::shared_ptr<void>(p, [](void*) {}), &typeid(lib::records::JsonValue),
                [p](std::string_view raw) -> lib::Error {
                  auto v = lib::records::ParseJSON(raw);
                  if (!v) return v.error();
                  *p = std::move(*v);
                  return {};
                });
}
Target Target::Raw(std::function<lib::Error(std::string_view)> fn) { return Target(nullptr, nullptr, std::move(fn)); }

// ---- errors

UrlError::UrlError(std::string op, std::string url, lib::Error cause)
    : op_(std::move(op)), url_(std::move(url)), err_(std::move(cause)) {}
std::string UrlError::Text() const { return lib::Sprintf("%s %q: %s", op_, url_, err_.Text()); }
std::span<const lib::Error> UrlError::Causes() const { return {&err_, 1}; }

const lib::Error& ErrConnectionRefused() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit. Each call returns the same error object; the three functions below work
  // alike.
  static const lib::Error& e = *new lib::Error(lib::NewError("connection refused"));
  return e;
}
const lib::Error& ErrClientTimeout() {
  static const lib::Error& e = *new lib::Error(lib::NewError("client time-out exceeded while awaiting the answer"));
  return e;
}
const lib::Error& ErrResponseTooLarge() {
  static const lib::Error& e = *new lib::Error(lib::NewError("response too large"));
  return e;
}
const lib::Error& ErrTooManyRedirects() {
  static const lib::Error& e = *new lib::Error(lib::NewError("too many redirects"));
  return e;
}

namespace {

// Wraps an error so that Backoff does not repeat the try unless a retry condition asks for it. No
// error stays no error, so a success is not turned into a failure.
lib::Error wrapNoRetryErr(lib::Error err) {
  if (!err) return err;
  return lib::MakeError<NoRetryError>(std::move(err));
}

// A failed try's error for the client's log: the URL without its query and
// fragment, which may carry personal data (search words, addresses).
std::string attemptText(const lib::Error& err) {
  // Looks through a NoRetryError to find the UrlError under it; e points into err, which keeps the
  // wrapped errors alive. An error of another kind is given with its full text.
  const lib::Error* e = &err;
  if (auto n = std::dynamic_pointer_cast<const NoRetryError>(e->node())) e = &n->Err();
  auto u = std::dynamic_pointer_cast<const UrlError>(e->node());
  if (!u) return err.Text();
  std::string url = u->URL().substr(0, u->URL().find_first_of("?#"));
  return lib::Sprintf("%s %q: %s", u->Op(), url, u->Err().Text());
}

// Takes off at most two layers, first NoRetryError and then UrlError, to reach the cause. The
// local pointers share the node and keep it alive while err is overwritten with a part of it.
lib::Error unwrapNoRetryErr(lib::Error err) {
  if (auto n = std::dynamic_pointer_cast<const NoRetryError>(err.node())) err = n->Err();
  if (auto u = std::dynamic_pointer_cast<const UrlError>(err.node())) err = u->Err();
  return err;
}

}  // namespace

// ---- logger

namespace {

class StdLogger final : public Logger {
 public:
  void Debugf(std::string_view msg) override { Write("DEBUG", msg); }
  void Errorf(std::string_view msg) override { Write("ERROR", msg); }
  void Warnf(std::string_view msg) override { Write("WARN", msg); }

 private:
  static void Write(std::string_view level, std::string_view msg) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    // strftime stops at seconds, so the microseconds come from the same now; a second reading of
    // the clock could fall into the next second.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::string line = lib::Sprintf("%s.%06d %s RESTCLIENT %s", stamp, us, level, msg);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);  // one write: whole lines
  }
};

}  // namespace

LoggerPtr DefaultLogger() {
  static const LoggerPtr l = std::make_shared<StdLogger>();
  return l;
}

namespace {
class DiscardingLogger final : public Logger {
 public:
  void Debugf(std::string_view) override {}
  void Errorf(std::string_view) override {}
  void Warnf(std::string_view) override {}
};
}  // namespace

LoggerPtr DiscardLogger() {
  static const LoggerPtr l = std::make_shared<DiscardingLogger>();
  return l;
}

// ---- redirect policies

namespace {

class FuncPolicy final : public RedirectPolicy {
 public:
  explicit FuncPolicy(std::function<lib::Error(const HttpRequest&, const std::vector<HttpRequest>&)> f)
      : f_(std::move(f)) {}
  lib::Error Apply(const HttpRequest& next, const std::vector<HttpRequest>& via) override { return f_(next, via); }

 private:
  std::function<lib::Error(const HttpRequest&, const std::vector<HttpRequest>&)> f_;
};

// Cuts the host out of an absolute URL, without user data and port: user@host:8443 gives host, and
// [::1]:80 gives ::1. The bracket case has to come before the search for a colon, which would cut
// an IPv6 address apart. Without "://" the result is empty.
std::string HostPart(const std::string& url) {
  size_t s = url.find("://");
  if (s == std::string::npos) return {};
  size_t start = s + 3, end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  return host;
}

}  // namespace

RedirectPolicyPtr FlexibleRedirectPolicy(int n) {
  return std::make_shared<FuncPolicy>([n](const HttpRequest&, const std::vector<HttpRequest>& via) -> lib::Error {
    // Fails as soon as via holds n requests, so n = 0 refuses the first redirect.
    if (static_cast<int>(via.size()) >= n) return lib::Errorf("stopped after %d redirects", n);
    return {};
  });
}
RedirectPolicyPtr DomainCheckRedirectPolicy(std::vector<std::string> hosts) {
  // Compares whole host names without letter case, so a listed host does not admit its subdomains.
  // HostPart has cut off the port, so a host name listed with a port can't match.
  return std::make_shared<FuncPolicy>([hosts](const HttpRequest& next, const std::vector<HttpRequest>&) -> lib::Error {
    std::string h = HostPart(next.URL);
    std::transform(h.begin(), h.end(), h.begin(), ::tolower);
    for (auto x : hosts) {
      std::transform(x.begin(), x.end(), x.begin(), ::tolower);
      if (x == h) return {};
    }
    return lib::NewError("redirect is not allowed as per DomainCheckRedirectPolicy");
  });
}
RedirectPolicyPtr NoRedirectPolicy() {
  return std::make_shared<FuncPolicy>([](const HttpRequest&, const std::vector<HttpRequest>&) -> lib::Error {
    return lib::NewError("auto redirect is disabled");
  });
}

// ---- client setters

std::string Client::HostURL() const {
  // hostURL_ and token_ are read and written under mu_ and handed out as copies. The setters from
  // SetHeader on write their fields without this lock.
  std::lock_guard<std::mutex> lock(mu_);
  return hostURL_;
}
std::string Client::Token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}
Client& Client::SetHostURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::lock_guard<std::mutex> lock(mu_);
  hostURL_ = std::string(url);
  return *this;
}
Client& Client::SetAuthToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
  return *this;
}
Client& Client::SetHeader(std::string_view key, std::string value) {
  HeaderSet(header, key, std::move(value));
  return *this;
}
Client& Client::SetHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) HeaderSet(header, k, v);
  return *this;
}
Client& Client::SetQueryParam(std::string_view key, std::string value) {
  QueryParam[std::string(key)] = {std::move(value)};
  return *this;
}
Client& Client::SetQueryParams(const std::map<std::string, std::string>& params) {
  for (const auto& [k, v] : params) QueryParam[k] = {v};
  return *this;
}
Client& Client::SetFormData(const std::map<std::string, std::string>& data) {
  for (const auto& [k, v] : data) FormData[k] = {v};
  return *this;
}
Client& Client::SetPathParams(const std::map<std::string, std::string>& params) {
  for (const auto& [k, v] : params) pathParams[k] = v;
  return *this;
}
Client& Client::SetCookie(Cookie c) {
  Cookies.push_back(std::move(c));
  return *this;
}
Client& Client::SetCookies(std::vector<Cookie> cs) {
  for (auto& c : cs) Cookies.push_back(std::move(c));
  return *this;
}
Client& Client::SetBasicAuth(std::string user, std::string password) {
  UserInfo = User{std::move(user), std::move(password)};
  return *this;
}
Client& Client::SetAuthScheme(std::string s) {
  AuthScheme = std::move(s);
  return *this;
}
Request Client::R() { return Request(this); }
Request Client::NewRequest() { return R(); }
Client& Client::OnBeforeRequest(RequestMiddleware m) {
  // These steps run after the built-in beforeRequest chain, in the order they were added; the
  // first one that fails ends the try.
  udBeforeRequest.push_back(std::move(m));
  return *this;
}
Client& Client::OnAfterResponse(ResponseMiddleware m) {
  // Appended to the list that New fills, so a step added here sees the response after the built-in
  // steps. It is not called when the exchange fails or when parsing is switched off.
  afterResponse.push_back(std::move(m));
  return *this;
}
// There is room for one hook: a second call replaces the first and logs a warning. execute calls
// it after the request steps, so it gets the finished RawRequest.
Client& Client::SetPreRequestHook(PreRequestHook h, std::string_view name) {
  if (preReqHook) log->Warnf(lib::Sprintf("Overwriting an existing pre-request hook: %s", name));
  preReqHook = std::move(h);
  return *this;
}
Client& Client::SetAfterExecuteHook(AfterExecuteHook h) {
  afterExecuteHook = std::move(h);
  return *this;
}
Client& Client::OnRequestLog(RequestLogCallback cb, std::string_view name) {
  if (requestLog) log->Warnf(lib::Sprintf("Overwriting an existing on-request-log callback from=%s to=%s", requestLogName_, name));
  requestLog = std::move(cb);
  requestLogName_ = std::string(name);
  return *this;
}
Client& Client::OnResponseLog(ResponseLogCallback cb, std::string_view name) {
  if (responseLog)
    log->Warnf(lib::Sprintf("Overwriting an existing on-response-log callback from=%s to=%s", responseLogName_, name));
  responseLog = std::move(cb);
  responseLogName_ = std::string(name);
  return *this;
}
Client& Client::SetDebug(bool on) {
  Debug = on;
  return *this;
}
Client& Client::SetDebugBodyLimit(int64_t limit) {
  debugBodySizeLimit = limit;
  return *this;
}
Client& Client::SetDisableWarn(bool on) {
  DisableWarn = on;
  return *this;
}
Client& Client::SetAllowGetMethodPayload(bool on) {
  AllowGetMethodPayload = on;
  return *this;
}
Client& Client::SetContentLength(bool on) {
  setContentLength = on;
  return *this;
}
Client& Client::SetCloseConnection(bool on) {
  closeConnection = on;
  return *this;
}
Client& Client::SetDoNotParseResponse(bool on) {
  notParseResponse = on;
  return *this;
}
Client& Client::SetJSONEscapeHTML(bool on) {
  jsonEscapeHTML = on;
  return *this;
}
Client& Client::SetOutputDirectory(std::string dir) {
  outputDirectory = std::move(dir);
  return *this;
}
Client& Client::SetLogger(LoggerPtr l) {
  if (l) log = std::move(l);
  return *this;
}
Client& Client::SetTimeout(Duration d) {
  timeout_ = d;
  return *this;
}
Client& Client::SetRedirectPolicy(std::vector<RedirectPolicyPtr> policies) {
  // The new list replaces the old one. Null entries are logged and left out, so the stored list
  // holds no null pointer.
  redirectPolicies_.clear();
  for (auto& p : policies) {
    if (!p) {
      log->Errorf("<nil> does not implement the redirect policy (missing Apply method)");
      continue;
    }
    redirectPolicies_.push_back(std::move(p));
  }
  return *this;
}
Client& Client::SetRetryCount(int n) {
  RetryCount = n;
  return *this;
}
Client& Client::SetRetryWaitTime(Duration d) {
  RetryWaitTime = d;
  return *this;
}
Client& Client::SetRetryMaxWaitTime(Duration d) {
  RetryMaxWaitTime = d;
  return *this;
}
Client& Client::SetRetryAfter(RetryAfterFunc f) {
  RetryAfter = std::move(f);
  return *this;
}
Client& Client::AddRetryCondition(RetryConditionFunc f) {
  RetryConditions.push_back(std::move(f));
  return *this;
}
Client& Client::SetTLSClientConfig(TLSClientConfig cfg) {
  // TLS and proxy settings live in the transport, so clients with the same transport share them,
  // and a later SetTransport leaves them behind.
  transport_->tls = std::move(cfg);
  return *this;
}
Client& Client::SetProxy(std::string_view url) {
  auto hp = url.find("://");
  if (url.empty() || hp == std::string_view::npos || hp == 0) {
    log->Errorf(lib::Sprintf("%v", lib::Errorf("parse %q: invalid proxy URL", url)));
    return *this;
  }
  transport_->proxy = std::string(url);
  return *this;
}
Client& Client::RemoveProxy() {
  // Stores an empty text and does not unset the value; IsProxySet takes an unset and an empty
  // proxy alike as none.
  transport_->proxy = std::string();
  return *this;
}
bool Client::IsProxySet() const { return transport_->proxy && !transport_->proxy->empty(); }
Client& Client::SetCertificates(std::vector<Certificate> certs) {
  for (auto& c : certs) transport_->tls.Certificates.push_back(std::move(c));
  return *this;
}
Client& Client::SetRootCertificate(const std::string& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  if (!in) {
    log->Errorf(lib::Sprintf("%v", lib::Errorf("open %s: no such file or unreadable", pem_file)));
    return *this;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return SetRootCertificateFromString(ss.str());
}
Client& Client::SetRootCertificateFromString(std::string pem) {
  // Text that holds no certificate is skipped without a report.
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos) transport_->tls.RootCAs.push_back(std::move(pem));
  return *this;
}
Client& Client::SetTransport(TransportPtr t) {
  if (t) transport_ = std::move(t);
  return *this;
}
Client& Client::SetScheme(std::string_view s) {
  if (!IsStringEmpty(s)) scheme = std::string(s);
  return *this;
}
Client& Client::EnableTrace() {
  trace = true;
  return *this;
}
Client& Client::DisableTrace() {
  trace = false;
  return *this;
}
Client& Client::SetMaxResponseSize(int64_t bytes) {
  // Zero and negative limits are ignored and the former limit stays, so 0 does not mean unlimited.
  if (bytes > 0) maxResponseSize_ = bytes;
  return *this;
}

// The clock, the resolver and the logger are used later without a null check, so a Client built in
// another way must be given them before its first request.
ClientPtr New() {
  auto c = std::make_shared<Client>();
  c->log = DefaultLogger();
  c->clock = lib::SystemClock();
  c->sleeper = lib::RealSleeper();
  c->resolver = DefaultResolver();
  c->SetTransport(NewDefaultTransport());
  c->JSONMarshal = [](const Body& b) -> lib::Result<std::string> {
    auto text = b.EncodeJSON();
    if (!text) return text;
    return EscapeHTML(*text);
  };
  c->JSONUnmarshal = [](std::string_view raw, const Target& t) { return t.Decode(raw); };
  // The order in these lists is the order of the calls in execute, which reads RawRequest right
  // after the request steps; one of them must have set it by then.
  c->beforeRequest = {parseRequestURL, parseRequestHeader, parseRequestBody, createHTTPRequest, addCredentials};
  c->afterResponse = {responseLogger, parseResponseBody, saveResponseIntoFile};
  return c;
}

Client& DefaultClient() {
  // One client for the whole process, made at first use: a setting changed on it affects all its
  // users.
  static const ClientPtr c = New();
  return *c;
}

// ---- request setters

Request& Request::SetContext(lib::Context c) {
  ctx = std::move(c);
  return *this;
}
Request& Request::SetHeader(std::string_view key, std::string value) {
  HeaderSet(header, key, std::move(value));
  return *this;
}
Request& Request::SetHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) HeaderSet(header, k, v);
  return *this;
}
Request& Request::SetQueryParam(std::string_view key, std::string value) {
  QueryParam[std::string(key)] = {std::move(value)};
  return *this;
}
Request& Request::SetQueryParams(const std::map<std::string, std::string>& params) {
  for (const auto& [k, v] : params) QueryParam[k] = {v};
  return *this;
}
Request& Request::SetQueryParamsFromValues(const Values& v) {
  // Values are added to those already there, while SetQueryParam replaces them: calling this twice
  // with a=1 leaves two values for a.
  for (const auto& [k, vs] : v)
    for (const auto& x : vs) QueryParam[k].push_back(x);
  return *this;
}
Request& Request::SetQueryString(std::string_view query) {
  while (!query.empty() && std::isspace(static_cast<unsigned char>(query.front()))) query.remove_prefix(1);
  while (!query.empty() && std::isspace(static_cast<unsigned char>(query.back()))) query.remove_suffix(1);
  // One bad pair voids the whole query string: the error is logged, no parameter is added, and the
  // caller sees no failure.
  auto v = ParseQuery(query);
  if (!v) {
    client->log->Errorf(lib::Sprintf("%v", v.error()));
    return *this;
  }
  return SetQueryParamsFromValues(*v);
}
Request& Request::SetFormData(const std::map<std::string, std::string>& data) {
  for (const auto& [k, v] : data) FormData[k] = {v};
  return *this;
}
Request& Request::SetFormDataFromValues(const Values& v) {
  for (const auto& [k, vs] : v)
    for (const auto& x : vs) FormData[k].push_back(x);
  return *this;
}
Request& Request::SetPathParams(const std::map<std::string, std::string>& params) {
  for (const auto& [k, v] : params) pathParams[k] = v;
  return *this;
}
Request& Request::SetFile(std::string param, std::string path) {
  isMultiPart = true;
  // The "@" sets the path apart from the plain form fields in the same map: param "doc" is stored
  // as "@doc". A second path under the same param replaces the first.
  FormData["@" + param] = {std::move(path)};
  return *this;
}
Request& Request::SetFiles(const std::map<std::string, std::string>& files) {
  for (const auto& [k, v] : files) SetFile(k, v);
  return *this;
}
Request& Request::SetFileReader(std::string param, std::string file_name, Stream s) {
  isMultiPart = true;
  multipartFiles.push_back(File{std::move(file_name), std::move(param), std::move(s)});
  return *this;
}
Request& Request::SetMultipartFormData(const std::map<std::string, std::string>& data) {
  // This flag makes Execute refuse methods other than POST, PUT and PATCH.
  isMultiPart = true;
  for (const auto& [k, v] : data) multipartFields.push_back(MultipartField{k, "", "", std::make_shared<std::istringstream>(v)});
  return *this;
}
Request& Request::SetMultipartField(std::string param, std::string file_name, std::string content_type, Stream s) {
  isMultiPart = true;
  multipartFields.push_back(MultipartField{std::move(param), std::move(file_name), std::move(content_type), std::move(s)});
  return *this;
}
Request& Request::SetMultipartFields(std::vector<MultipartField> fields) {
  isMultiPart = true;
  for (auto& f : fields) multipartFields.push_back(std::move(f));
  return *this;
}
Request& Request::SetContentLength(bool on) {
  setContentLength = on;
  return *this;
}
Request& Request::SetDoNotParseResponse(bool on) {
  notParseResponse = on;
  return *this;
}
Request& Request::SetJSONEscapeHTML(bool on) {
  jsonEscapeHTML = on;
  return *this;
}
Request& Request::EnableTrace() {
  trace = true;
  return *this;
}
Request& Request::SetBasicAuth(std::string user, std::string password) {
  UserInfo = User{std::move(user), std::move(password)};
  return *this;
}
Request& Request::SetAuthToken(std::string token) {
  Token = std::move(token);
  return *this;
}
Request& Request::SetAuthScheme(std::string s) {
  AuthScheme = std::move(s);
  return *this;
}
Request& Request::SetOutput(std::string file) {
  outputFile = std::move(file);
  // With this flag execute does not read the body into memory: Body() stays empty and the
  // after-response steps get the response with its body unread.
  isSaveResponse = true;
  return *this;
}
Request& Request::SetSRV(SRVRecord r) {
  SRV = std::move(r);
  return *this;
}
Request& Request::ExpectContentType(std::string ct) {
  fallbackContentType = std::move(ct);
  return *this;
}
Request& Request::ForceContentType(std::string ct) {
  forceContentType = std::move(ct);
  return *this;
}
Request& Request::SetCookie(Cookie c) {
  Cookies.push_back(std::move(c));
  return *this;
}
Request& Request::SetCookies(std::vector<Cookie> cs) {
  for (auto& c : cs) Cookies.push_back(std::move(c));
  return *this;
}

// ---- response accessors

const std::string& Response::Body() const {
  static const std::string empty;
  return RawResponse ? body : empty;
}
std::string Response::Status() const { return RawResponse ? RawResponse->Status : std::string(); }
int Response::StatusCode() const { return RawResponse ? RawResponse->StatusCode : 0; }
std::string Response::Proto() const { return RawResponse ? RawResponse->Proto : std::string(); }
const Header& Response::header() const {
  static const Header empty;
  return RawResponse ? RawResponse->header : empty;
}
std::vector<Cookie> Response::Cookies() const {
  std::vector<Cookie> out;
  if (!RawResponse) return out;
  auto it = RawResponse->header.find("Set-Cookie");
  if (it == RawResponse->header.end()) return out;
  for (const auto& line : it->second) {
    std::string_view s = line;
    size_t semi = s.find(';');
    std::string_view pair = s.substr(0, semi);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    Cookie c;
    c.Name = std::string(pair.substr(0, eq));
    c.Value = std::string(pair.substr(eq + 1));
    // Walks the attributes one semicolon at a time: for "sid=1; Path=/a; Secure" it sees "Path=/a"
    // and then "Secure", which has no value. Path and domain are kept, with their names compared
    // in lower case; the others are dropped.
    while (semi != std::string_view::npos) {
      s = s.substr(semi + 1);
      semi = s.find(';');
      std::string_view attr = s.substr(0, semi);
      while (!attr.empty() && attr.front() == ' ') attr.remove_prefix(1);
      size_t e = attr.find('=');
      std::string name(attr.substr(0, e));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = e == std::string_view::npos ? std::string() : std::string(attr.substr(e + 1));
      if (name == "path") c.Path = value;
      if (name == "domain") c.Domain = value;
    }
    out.push_back(std::move(c));
  }
  return out;
}
std::string Response::String() const {
  std::string_view s = Body();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}
Duration Response::Time() const {
  // A trace gives its own total. Otherwise the time runs from request->Time to receivedAt, both
  // read from the client's clock in execute. Without a request it is 0.
  if (request && request->trace_) return request->TraceInfo().TotalTime;
  if (!request) return Duration(0);
  return std::chrono::duration_cast<Duration>(receivedAt - request->Time);
}
const std::string* Response::RawBody() const { return RawResponse ? &RawResponse->body : nullptr; }
bool Response::IsSuccess() const { return StatusCode() > 199 && StatusCode() < 300; }
bool Response::IsError() const { return StatusCode() > 399; }

// ---- trace

TraceInfo Request::TraceInfo() const {
  // The qualified name is needed because the method TraceInfo hides the type of the same name in
  // this scope.
  restclient::TraceInfo ti;
  if (!trace_) return ti;
  const clientTrace& t = *trace_;
  using TP = clientTrace::TP;
  auto d = [](TP a, TP b) { return std::chrono::duration_cast<Duration>(a - b); };
  ti.DNSLookup = d(t.dnsDone, t.dnsStart);
  ti.TLSHandshake = d(t.tlsHandshakeDone, t.tlsHandshakeStart);
  ti.ServerTime = d(t.gotFirstResponseByte, t.gotConn);
  ti.IsConnReused = t.reused;
  ti.RequestAttempt = Attempt;
  // A reused connection needs no new lookup, so its total counts from getConn; a new one counts
  // from dnsStart.
  ti.TotalTime = t.reused ? d(t.endTime, t.getConn) : d(t.endTime, t.dnsStart);
  // An unset time point is the clock's zero; without these checks, subtracting a real time from it
  // would give a large negative duration.
  if (t.connectDone != TP{}) ti.TCPConnTime = d(t.connectDone, t.dnsDone);
  if (t.gotConn != TP{}) ti.ConnTime = d(t.gotConn, t.getConn);
  if (t.endTime != TP{}) ti.ResponseTime = d(t.endTime, t.gotFirstResponseByte);
  ti.RemoteAddr = t.remoteAddr;
  return ti;
}

// ---- retry

Option Retries(int n) {
  return [n](Options& o) { o.maxRetries = n; };
}
Option WaitTime(Duration d) {
  return [d](Options& o) { o.waitTime = d; };
}
Option MaxWaitTime(Duration d) {
  return [d](Options& o) { o.maxWaitTime = d; };
}
Option RetryConditions(std::vector<RetryConditionFunc> conds) {
  return [conds = std::move(conds)](Options& o) { o.retryConditions = conds; };
}

namespace {

// Returns 0 to n - 1. n must be above 0, which sleepDuration sees to by returning early. The lock
// is needed because all threads share one generator.
int64_t LibraryRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int64_t>(gen() % static_cast<uint64_t>(n));
}

}  // namespace

// Gives the wait before the next try. A RetryAfter function on the client is asked first, and its
// error is passed on. Otherwise the wait doubles with attempt up to max, half of it fixed and half
// random, which spreads out clients that failed at the same moment.
lib::Result<Duration> sleepDuration(const Response* resp, Duration min, Duration max, int attempt,
                                    const std::function<int64_t(int64_t)>& random) {
  constexpr Duration kMaxInt32(2147483647);
  if (max.count() < 0) max = kMaxInt32;
  if (resp && resp->request && resp->request->client && resp->request->client->RetryAfter) {
    auto w = resp->request->client->RetryAfter(*resp->request->client, *resp);
    if (!w) return lib::Fail(w.error());
    // Zero leaves the choice to the computation below. A negative or too long wait becomes max,
    // and the check against min comes last, so min wins if it is above max.
    if (w->count() != 0) {
      Duration v = *w;
      if (v.count() < 0 || v > max) v = max;
      if (v < min) v = min;
      return v;
    }
  }
  // Computed in double, since min times a power of two could overflow an integer for a large
  // attempt. With min 100 and max 2000, attempt 3 gives cap 800 and half 400, so the wait is 400
  // to 799; attempt 5 gives 3200, cut to 2000, thus 1000 to 1999.
  double cap = std::min(static_cast<double>(max.count()), static_cast<double>(min.count()) * std::pow(2.0, attempt));
  int64_t half = static_cast<int64_t>(cap / 2);
  // A zero or negative half would otherwise give a huge wait, above the maximum.
  if (half <= 0) return min;
  int64_t r = (random ? random : LibraryRandom)(half);
  Duration w(half + std::abs(r));
  // Matters for the first wait: with min 100 and attempt 0 the sum lies between 50 and 99 and is
  // raised to 100.
  if (w < min) w = min;
  return w;
}

lib::Error Backoff(const std::function<Outcome()>& op, const std::vector<Option>& options) {
  Options o;
  for (const auto& f : options) f(o);
  return Backoff(op, o);
}

// Calls op once and then up to maxRetries more times, so maxRetries 3 allows four calls. The
// result is as a rule the error of the last try, still wrapped, which Execute then unwraps; a
// success on a later try clears the errors before it.
lib::Error Backoff(const std::function<Outcome()>& op, const Options& o) {
  lib::Error err;
  for (int attempt = 0; attempt <= o.maxRetries; ++attempt) {
    Outcome out = op();
    err = out.err;
    lib::Context ctx;
    // The context comes from the response's request; a try without a response leaves the default
    // one. Once it is done, the loop ends before a condition is asked.
    if (out.resp && out.resp->request) ctx = out.resp->request->Context();
    if (ctx.Done()) return err;
    // After the last allowed try nothing is asked and nothing waited for.
    if (attempt == o.maxRetries) return err;
    lib::Error inner = unwrapNoRetryErr(err);
    // The default without conditions: a success is not repeated, and a NoRetryError is not either,
    // because unwrapping changes it and the comparison fails.
    bool retry = err && inner == err;
    // Conditions overrule the default both ways: they can ask for another try after a success, say
    // on status 503, or after a NoRetryError, and can refuse one after another failure. The first
    // that says yes decides. The response is null when a request step failed, so a condition must
    // allow for that.
    if (!o.retryConditions.empty()) {
      for (const auto& cond : o.retryConditions) {
        retry = cond(out.resp.get(), inner);
        if (retry) break;
      }
    }
    if (!retry) return err;
    auto wait = sleepDuration(out.resp.get(), o.waitTime, o.maxWaitTime, attempt, o.random);
    // A failing RetryAfter ends the retries. The try's own error goes first; the one from
    // RetryAfter shows only when the try had none.
    if (!wait) return err ? err : wait.error();
    lib::SleeperPtr sleeper = o.sleeper ? o.sleeper : lib::RealSleeper();
    // When the sleep reports false, the context's error is returned in place of the try's.
    if (!sleeper->Sleep(ctx, *wait)) return ctx.Err();
  }
  return err;
}

// ---- execution

namespace {

// One try: the request steps, the hook, the debug log, the exchange, the body, the response steps.
Outcome execute(Client& c, Request& r) {
  // Built-in steps run before the user's, and the first error ends the try before anything is
  // sent. Errors of steps and hooks are wrapped against a retry; those of the exchange and of
  // reading the body are passed on as they are.
  for (const auto* chain : {&c.beforeRequest, &c.udBeforeRequest})
    for (const auto& step : *chain)
      if (auto err = step(c, r)) return {nullptr, wrapNoRetryErr(err)};
  HttpRequest& hr = *r.RawRequest;
  // A Host header on the request takes the place of hr.Host; this comes before the hook, so the
  // hook sees the final value.
  if (std::string host = HeaderGet(r.header, "Host"); !host.empty()) hr.Host = host;
  if (c.preReqHook)
    if (auto err = c.preReqHook(c, hr)) return {nullptr, wrapNoRetryErr(err)};
  if (c.Debug)
    if (auto err = requestLogger(c, r)) return {nullptr, wrapNoRetryErr(err)};

  // Taken after the steps and hooks, so Response::Time covers the exchange and the body but not
  // the preparation.
  r.Time = c.clock->Now();
  detail::ExchangeOutcome ex = detail::Exchange(c, r, hr);
  auto resp = std::make_shared<Response>();
  // A plain pointer to the caller's request, which may be a temporary; the Hook in Execute later
  // replaces it with an owned copy.
  resp->request = &r;
  resp->RawResponse = ex.resp;
  auto received = [&] {
    // Each end time uses the clock of its start: receivedAt is compared with r.Time from c.clock,
    // endTime with the steady-clock points of the trace.
    resp->receivedAt = c.clock->Now();
    if (r.trace_) r.trace_->endTime = std::chrono::steady_clock::now();
  };
  if (ex.bodyFailed) {
    // The head came but its body did not: the answer is not whole.
    received();
    return {resp, ex.err};
  }
  // Ends before readBody, so the after-response steps, the user's included, do not run for a
  // failed exchange or when parsing is off on the client or the request. The response is still
  // returned, with the time set.
  if (ex.err || c.notParseResponse || r.notParseResponse) {
    received();
    return {resp, ex.err};
  }
  if (!r.isSaveResponse) {
    auto body = readBody(c, *ex.resp);
    if (!body) {
      received();
      return {resp, body.error()};
    }
    resp->body = std::move(*body);
    resp->size = static_cast<int64_t>(resp->body.size());
  }
  received();
  for (const auto& step : c.afterResponse)
    if (auto err = step(c, *resp)) return {resp, wrapNoRetryErr(err)};
  return {resp, {}};
}

// Without records the path is used as it is. Otherwise attempt picks the record by remainder, so
// tries go around the list: with three records the attempts 1, 2 and 3 take records 1, 2 and 0.
// Dots at the end of the target and slashes at the start of the path are cut, so that one slash
// joins them.
std::string selectAddr(const Client& c, const std::vector<SRV>& records, const std::string& path, int attempt) {
  if (records.empty()) return path;
  const SRV& rec = records[static_cast<size_t>(attempt) % records.size()];
  std::string target = rec.Target;
  while (!target.empty() && target.back() == '.') target.pop_back();
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return lib::Sprintf("%s://%s:%d/%s", c.scheme, target, static_cast<int>(rec.Port), p);
}

}  // namespace

Outcome Request::Execute(std::string method, std::string url) {
  Client& c = *client;
  Outcome result;
  // The destructor runs on each way out of Execute, early errors included, so a new return needs
  // no extra call. It refers to result and must therefore be declared after it.
  struct Hook {
    Client& c;
    Request& r;
    Outcome& out;
    ~Hook() {
      // Called before the copy is made, so the hook works on the live request. It gets a null
      // response when none came.
      if (c.afterExecuteHook) c.afterExecuteHook(c, r, out.resp.get(), out.err);
      // The response keeps its own copy of the request, so that it outlives a
      // temporary one (c.R().Get(...)).
      if (out.resp) {
        auto copy = std::make_shared<Request>(r);
        if (copy->RawRequest) {
          // Copying the Request shares its RawRequest, so the copy first gets an HttpRequest of
          // its own. That one's header pointer must then be set to the copy's header, or it would
          // dangle once a temporary request is gone.
          copy->RawRequest = std::make_shared<HttpRequest>(*copy->RawRequest);
          copy->RawRequest->header = &copy->header;
        }
        out.resp->owned_ = copy;
        out.resp->request = copy.get();
      }
    }
  } hook{c, *this, result};

  if (isMultiPart && method != "POST" && method != "PUT" && method != "PATCH") {
    result.err = lib::Errorf("multipart content is not allowed in HTTP verb [%v]", method);
    return result;
  }
  std::vector<restclient::SRV> records;
  // Looked up once for all tries; a failed lookup ends Execute before anything is sent and is not
  // retried.
  if (SRV) {
    auto found = c.resolver->LookupSRV(Context(), SRV->Service, "tcp", SRV->Domain);
    if (!found) {
      result.err = found.error();
      return result;
    }
    records = std::move(*found);
  }
  Method = method;
  URL = selectAddr(c, records, url, 0);

  if (c.RetryCount == 0) {
    // One try on record 0 without Backoff, so the retry conditions are not asked.
    Attempt = 1;
    result = execute(c, *this);
    result.err = unwrapNoRetryErr(result.err);
    return result;
  }
  restclient::Options o;
  o.maxRetries = c.RetryCount;
  o.waitTime = c.RetryWaitTime;
  o.maxWaitTime = c.RetryMaxWaitTime;
  o.retryConditions = c.RetryConditions;
  o.sleeper = c.sleeper;
  o.random = c.random;
  lib::Error err = Backoff(
      [&]() -> Outcome {
        // Counted up before the address is chosen, so each try moves on to the next SRV record.
        ++Attempt;
        URL = selectAddr(c, records, url, Attempt);
        Outcome out = execute(c, *this);
        if (out.err) c.log->Errorf(lib::Sprintf("%v, Attempt %v", attemptText(out.err), Attempt));
        // Backoff returns only the error, so the response of the latest try is kept here; it
        // becomes null again if that try failed before the exchange.
        result.resp = out.resp;
        return out;
      },
      o);
  // Callers get the cause without the NoRetryError or UrlError around it, as on the path without
  // retries.
  result.err = unwrapNoRetryErr(err);
  return result;
}

}  // namespace lib::restclient
