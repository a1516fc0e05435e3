// The exchange on libcurl. One share handle per client holds DNS answers and
// TLS sessions only: libcurl does not support sharing cookies or connections
// between threads that run at once. The connection pool is a pool of idle easy
// handles, each keeping its own live connections; the cookie jar is the
// client's own, loaded into a handle before each try and merged back after.
// Redirects are followed here, by hand, so that the limit, the schemes and the
// credentials sent to another origin are this library's rules.
#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "lib/format.h"
#include "lib/http_status.h"
#include "lib/restclient/exchange.h"

namespace lib::restclient {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hosts that never go through a proxy taken from the environment.
constexpr char kLoopbackNoProxy[] = "localhost,127.0.0.0/8,::1";

struct Transfer {
  const lib::Context* ctx = nullptr;
  int64_t max = 0;
  bool tooLarge = false;
  HttpResponse* resp = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (static_cast<int64_t>(t->resp->body.size() + len) > t->max) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after 100 Continue, say): start over.
    t->resp->header.clear();
    size_t sp = line.find(' ');
    std::string_view proto = line.substr(0, sp);
    t->resp->Proto = proto == "HTTP/2" ? "HTTP/2.0" : std::string(proto);
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      t->resp->StatusCode = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
      if (reason.empty()) reason = lib::HttpStatusText(t->resp->StatusCode);
      t->resp->Status = std::to_string(t->resp->StatusCode) + (reason.empty() ? "" : " " + std::string(reason));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    HeaderAdd(t->resp->header, line.substr(0, colon), std::string(v));
  }
  return len;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->ctx->Done() ? 1 : 0;
}

struct HostPort {
  std::string scheme, host;
  int port = 0;
  bool operator==(const HostPort&) const = default;
};

lib::Result<HostPort> HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return lib::Fail(lib::Errorf("parse %q: %s", url, u.error().message()));
  HostPort hp;
  hp.scheme = u->scheme();
  std::transform(hp.scheme.begin(), hp.scheme.end(), hp.scheme.begin(), ::tolower);
  hp.host = u->host();
  std::transform(hp.host.begin(), hp.host.end(), hp.host.begin(), ::tolower);
  if (u->has_port()) hp.port = u->port_number();
  else hp.port = hp.scheme == "https" ? 443 : 80;
  return hp;
}

// The bytes as a libcurl blob (copied by libcurl).
curl_blob Blob(const std::string& s) {
  return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_COPY};
}

// A cookie's key in the jar: its domain, path and name fields.
std::string CookieKey(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      f.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() < 6) return std::string(line);
  return std::string(f[0]) + '\t' + std::string(f[2]) + '\t' + std::string(f[5]);
}

using CookieLines = std::map<std::string, std::string>;  // key to Netscape line

CookieLines HandleCookies(CURL* e) {
  CookieLines out;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* l = list; l; l = l->next) out[CookieKey(l->data)] = l->data;
  curl_slist_free_all(list);
  return out;
}

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  bool keepCookies = true;

  // Idle easy handles past this are let go with their connections.
  static constexpr size_t kMaxIdleHandles = 8;
  std::mutex idleMu;
  std::vector<CURL*> idle;

  std::mutex jarMu;
  CookieLines jar;

  // An easy handle for one try: an idle one (with its live connections) or a new one.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(idleMu);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  // Options are reset at once, so an idle handle points at nothing of the try
  // that used it; connections, caches and cookies stay.
  void Give(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard<std::mutex> lock(idleMu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // Before a try: the handle holds the jar's cookies and nothing else. Gives
  // what it loaded.
  CookieLines LoadJar(CURL* e) {
    // A cookie line turns the handle's cookie engine on (CURLOPT_COOKIEFILE
    // would too, but a reset handle loses that setting without freeing it).
    if (keepCookies) curl_easy_setopt(e, CURLOPT_COOKIELIST, "localhost\tFALSE\t/\tFALSE\t0\tengine\ton");
    curl_easy_setopt(e, CURLOPT_COOKIELIST, "ALL");
    if (!keepCookies) return {};
    CookieLines loaded;
    {
      std::lock_guard<std::mutex> lock(jarMu);
      loaded = jar;
    }
    for (const auto& [key, line] : loaded) curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
    return loaded;
  }
  // After a try: what the try changed goes into the jar. A cookie another try
  // changed meanwhile is left as that try made it.
  void MergeJar(CURL* e, const CookieLines& loaded) {
    if (!keepCookies) return;
    CookieLines now = HandleCookies(e);
    std::lock_guard<std::mutex> lock(jarMu);
    for (const auto& [key, line] : loaded) {
      if (now.contains(key)) continue;
      auto it = jar.find(key);
      if (it != jar.end() && it->second == line) jar.erase(it);  // deleted or expired by this try
    }
    for (auto& [key, line] : now) {
      auto was = loaded.find(key);
      if (was == loaded.end() || was->second != line) jar[key] = std::move(line);
    }
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<Impl*>(arg)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* arg) { static_cast<Impl*>(arg)->locks[data].unlock(); }

  Impl() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    for (auto d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) curl_share_setopt(share, CURLSHOPT_SHARE, d);
  }
  ~Impl() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_share_cleanup(share);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Client& Client::SetCookieJar(bool keep) {
  impl_->keepCookies = keep;
  return *this;
}

TransportPtr NewTransport(TransportOptions options) { return std::make_shared<Transport>(std::move(options)); }
TransportPtr NewDefaultTransport() { return NewTransport({}); }
TransportPtr NewPlainTransport() {
  TransportOptions o;
  o.DisableKeepAlives = true;
  o.UseEnvironmentProxy = false;
  return NewTransport(o);
}

namespace detail {

std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

namespace {

struct Hop {
  std::string method, url, host;
  std::optional<std::string> body;
  bool close = false;
};

// One request and its answer, without redirects.
ExchangeOutcome PerformOne(Client& c, Request& r, const Hop& hop, const Header& header, const lib::Context& ctx,
                           std::optional<std::chrono::steady_clock::time_point> client_deadline) {
  ExchangeOutcome out;
  auto resp = std::make_shared<HttpResponse>();
  const Transport& t = *c.GetTransport();
  CURL* e = c.impl().Take();
  if (!e) {
    out.err = lib::NewError("cannot start an exchange");
    return out;
  }
  Transfer xfer;
  xfer.ctx = &ctx;
  xfer.max = c.MaxResponseSize();
  xfer.resp = resp.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, c.impl().share);
  const CookieLines loaded = c.impl().LoadJar(e);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string roots;
  for (const auto& pem : t.tls.RootCAs) roots += pem + "\n";
  curl_blob roots_blob = Blob(roots);
  if (!roots.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots_blob);
  if (!t.tls.Certificates.empty()) {
    curl_blob cert = Blob(t.tls.Certificates.front().CertPEM), key = Blob(t.tls.Certificates.front().KeyPEM);
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   t.options.ForceHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t.options.DialTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (t.options.DisableKeepAlives) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  std::string noproxy;
  if (t.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy->c_str());
  } else if (!t.options.UseEnvironmentProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    // libcurl would otherwise send loopback calls to whatever http_proxy names.
    noproxy = kLoopbackNoProxy;
    for (const char* var : {"no_proxy", "NO_PROXY"})
      if (const char* v = std::getenv(var); v && *v) {
        noproxy += ",";
        noproxy += v;
        break;
      }
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
  }

  // Method and body.
  if (hop.method == "GET" && !hop.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      static const std::string kEmpty;
      const std::string& b = hop.body ? *hop.body : kEmpty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
    }
  }

  // Headers: exactly the request's, with libcurl's own defaults taken out.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  bool has_accept_encoding = false;
  std::string cookies;
  for (const auto& [k, vs] : header) {
    if (k == "Host") continue;
    if (k == "Accept-Encoding") has_accept_encoding = true;
    if (k == "Cookie") {
      // Given to libcurl, which sends them in one line with the jar's.
      for (const auto& v : vs) cookies += (cookies.empty() ? "" : "; ") + v;
      continue;
    }
    for (const auto& v : vs) add(v.empty() ? k + ";" : k + ": " + v);
  }
  for (const char* k : {"Accept", "Content-Type"})
    if (!header.contains(k)) add(std::string(k) + ":");
  add("Expect:");
  if (!hop.host.empty()) add("Host: " + hop.host);
  if (hop.close) add("Connection: close");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (!cookies.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, cookies.c_str());
  if (!t.options.DisableCompression && !has_accept_encoding && hop.method != "HEAD")
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  // The client's time-out and the context's deadline bound the exchange; the
  // progress callback ends it on cancellation.
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline = client_deadline;
  // curl's timer may fire a moment before the context's own: remember which
  // bound the exchange so its time-out is reported as the context's.
  bool ctx_bound = false;
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) {
    deadline = *d;
    ctx_bound = true;
  }
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &xfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &xfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &xfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(e);

  if (r.trace_) {
    auto& tr = *r.trace_;
    auto at = [&](CURLINFO info) {
      curl_off_t us = 0;
      curl_easy_getinfo(e, info, &us);
      return us;
    };
    curl_off_t dns = at(CURLINFO_NAMELOOKUP_TIME_T), conn = at(CURLINFO_CONNECT_TIME_T),
               tls = at(CURLINFO_APPCONNECT_TIME_T), pre = at(CURLINFO_PRETRANSFER_TIME_T),
               first = at(CURLINFO_STARTTRANSFER_TIME_T);
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    auto tp = [&](curl_off_t us) { return start + std::chrono::microseconds(us); };
    tr = clientTrace{};
    tr.getConn = start;
    tr.reused = connects == 0 && rc == CURLE_OK;
    if (!tr.reused) {
      tr.dnsStart = start;
      tr.dnsDone = tp(dns);
      if (conn > 0) tr.connectDone = tp(conn);
      if (tls > 0) {
        tr.tlsHandshakeStart = tr.connectDone;
        tr.tlsHandshakeDone = tp(tls);
      }
    }
    if (pre > 0) tr.gotConn = tp(std::max(conn, tls));
    if (first > 0) tr.gotFirstResponseByte = tp(first);
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip) tr.remoteAddr = std::string(ip) + ":" + std::to_string(port);
  }

  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t cl = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  c.impl().MergeJar(e, loaded);
  c.impl().Give(e);
  curl_slist_free_all(list);

  bool got_head = resp->StatusCode > 0;
  if (rc != CURLE_OK) {
    lib::Error cause;
    if (xfer.tooLarge) {
      cause = lib::Wrapf(ErrResponseTooLarge(), "answer larger than %d bytes", c.MaxResponseSize());
      out.err = lib::MakeError<NoRetryError>(cause);
      out.resp = resp;
      out.bodyFailed = true;
      return out;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK || ((rc == CURLE_OPERATION_TIMEDOUT) && ctx.Done())) {
      cause = ctx.Err() ? ctx.Err() : lib::Canceled();
    } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx_bound) {
      cause = lib::DeadlineExceeded();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = ErrClientTimeout();
    } else if (rc == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) {
      auto hp = HostOf(hop.url);
      cause = lib::Wrapf(ErrConnectionRefused(), "dial tcp %s:%d: connect", hp ? hp->host : "", hp ? hp->port : 0);
    } else {
      cause = lib::NewError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
    if (got_head && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING ||
                     rc == CURLE_WRITE_ERROR)) {
      // The answer's head came; reading its body failed.
      out.resp = resp;
      out.err = cause;
      out.bodyFailed = true;
      return out;
    }
    out.err = lib::MakeError<UrlError>(MethodWord(hop.method), hop.url, cause);
    return out;
  }
  resp->ContentLength = cl;
  if (!t.options.DisableCompression && !has_accept_encoding && hop.method != "HEAD") {
    std::string enc = HeaderGet(resp->header, "Content-Encoding");
    std::transform(enc.begin(), enc.end(), enc.begin(), ::tolower);
    if (enc == "gzip") {
      // Decompressed on the way in: the stated encoding and length no longer apply.
      HeaderDel(resp->header, "Content-Encoding");
      HeaderDel(resp->header, "Content-Length");
      resp->ContentLength = -1;
      resp->Uncompressed = true;
    }
  }
  out.resp = resp;
  return out;
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

ExchangeOutcome Exchange(Client& c, Request& r, HttpRequest& hr) {
  constexpr int kMaxRedirects = 10;
  std::optional<std::chrono::steady_clock::time_point> client_deadline;
  if (c.Timeout().count() > 0) client_deadline = std::chrono::steady_clock::now() + c.Timeout();
  Hop hop{hr.Method, hr.URL, hr.Host, hr.body, hr.Close};
  Header header = *hr.header;
  std::vector<HttpRequest> via;
  for (int redirects = 0;; ++redirects) {
    ExchangeOutcome out = PerformOne(c, r, hop, header, hr.ctx, client_deadline);
    if (out.err || !IsRedirect(out.resp->StatusCode)) return out;
    std::string location = HeaderGet(out.resp->header, "Location");
    if (location.empty()) return out;

    auto base = boost::urls::parse_uri(hop.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) {
      out.err = lib::MakeError<UrlError>(MethodWord(hop.method), hop.url,
                                         lib::Errorf("failed to parse Location header %q", location));
      out.resp.reset();
      return out;
    }
    boost::urls::url next;
    auto resolved = boost::urls::resolve(*base, *ref, next);
    std::string scheme = next.scheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
    std::string next_url(next.buffer());
    if (!resolved || (scheme != "http" && scheme != "https")) {
      out.err = lib::MakeError<UrlError>(MethodWord(hop.method), next_url,
                                         lib::Errorf("unsupported protocol scheme %q", scheme));
      out.resp.reset();
      return out;
    }
    HttpRequest done;
    done.Method = hop.method;
    done.URL = hop.url;
    via.push_back(std::move(done));
    if (redirects + 1 > kMaxRedirects) {
      out.err = lib::MakeError<UrlError>(MethodWord(hop.method), next_url,
                                         lib::Wrapf(ErrTooManyRedirects(), "stopped after %d redirects", kMaxRedirects));
      out.resp.reset();
      return out;
    }
    // 301, 302 and 303 turn a request with a payload into a GET without one.
    int code = out.resp->StatusCode;
    if ((code == 301 || code == 302 || code == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.reset();
      HeaderDel(header, "Content-Type");
      HeaderDel(header, "Content-Length");
    }
    auto from = HostOf(hop.url), to = HostOf(next_url);
    if (!from || !to || !(*from == *to)) {
      // Credentials are for the origin (scheme, host and port) they were given to.
      HeaderDel(header, "Authorization");
      HeaderDel(header, "Cookie");
      HeaderDel(header, "Www-Authenticate");
      hop.host.clear();
    }
    hop.url = next_url;
    HttpRequest nextReq;
    nextReq.Method = hop.method;
    nextReq.URL = hop.url;
    nextReq.header = &header;
    nextReq.ctx = hr.ctx;
    for (const auto& p : c.redirectPolicies()) {
      if (auto err = p->Apply(nextReq, via)) {
        out.err = lib::MakeError<UrlError>(MethodWord(hop.method), hop.url, err);
        out.resp.reset();
        return out;
      }
    }
  }
}

}  // namespace detail
}  // namespace lib::restclient
