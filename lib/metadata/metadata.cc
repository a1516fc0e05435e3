/*
 * Decides who a request acts for and stores the answer in its context. The middleware tries its
 * extractors in order, and the default ones accept an actor header only if IsLocalHostRequest
 * holds. That rule combines the socket peer, the Host value and the forwarding headers, and any
 * one of them can turn it false. MarkLocal stores the outcome in the context, so it has to run
 * before the extractors if they are to use its host set; otherwise each check works the rule out
 * again.
 */
#include "lib/metadata/metadata.h"

#include "lib/metadata/local.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace lib::metadata {
namespace {

// Named only in this file: other code reaches the metadata through AppendContext and FromContext,
// and the local decision through MarkLocal and IsLocalHostRequest.
const ContextKey<Metadata> mdKey;
const ContextKey<bool> localKey;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a,,b" gives three and "" gives one empty piece, so callers must cope with
// them. The views point into s, which has to outlive the result.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char other than EOF, which
           // bytes above 127 can be where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Go's SplitHostPort: "host:port" or "[v6]:port"; nothing when it does not split.
std::optional<std::string> SplitHost(std::string_view addr) {
  // The port is required but its text is not checked. "[::1]:80" gives "::1", while "[::1]" and
  // "::1" give nothing.
  if (addr.empty()) return std::nullopt;
  if (addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return std::nullopt;
    if (addr.substr(end + 2).find(':') != std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // bare v6
  return std::string(addr.substr(0, colon));
}

bool IsLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLocalName(std::string_view v) { return v == "::1" || v == "localhost" || v == "127.0.0.1"; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address literal in its canonical text ("::1" for "0:0::1"); nothing for a name.
std::optional<std::string> CanonicalAddress(const std::string& host) {
  // INET6_ADDRSTRLEN also has room for the shorter IPv4 text, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  return std::nullopt;
}

// The host of a Host value, lower case, without port, brackets or a final dot.
std::string HostPart(std::string_view value) {
  // "LocalHost.:8080" loses its port, then the dot, and becomes "localhost"; "[::1]:80" becomes
  // "::1".
  value = Trim(value);
  std::string host;
  if (!value.empty() && value.front() == '[') {
    size_t end = value.find(']');
    host = std::string(value.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  } else {
    size_t colon = value.find(':');
    // More than one colon: a bare IPv6 address, which has no port.
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
      value = value.substr(0, colon);
    host = std::string(value);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return LowerText(host);
}

// A configured name or address in the form HostPart gives.
std::string NormalName(std::string_view name) {
  // Stored names and the Host values checked in Allows take the same two steps, HostPart then
  // CanonicalAddress; changing only one side would break the exact comparison there.
  std::string host = HostPart(name);
  if (auto addr = CanonicalAddress(host)) return *addr;
  return host;
}

// Every client named by the header's values must be loopback.
bool ListNamesOnlyLoopback(const Request& r, std::string_view header) {
  for (const auto& value : r.HeaderValues(header)) {
    for (auto item : Split(value, ',')) {
      item = Trim(item);
      if (item.empty()) continue;
      if (!IsLoopbackAddress(item)) return false;
    }
  }
  return true;
}

bool ForwardedNamesOnlyLoopback(const Request& r) {
  for (const auto& value : r.HeaderValues("Forwarded")) {
    for (auto element : Split(value, ',')) {
      for (auto pair : Split(element, ';')) {
        pair = Trim(pair);
        size_t eq = pair.find('=');
        // Parameters other than "for" say nothing about the client and are skipped. An empty
        // "for=" is not skipped: its node is no loopback address, so the result is false.
        if (eq == std::string_view::npos) continue;
        if (!EqualFold(Trim(pair.substr(0, eq)), "for")) continue;
        auto node = Trim(pair.substr(eq + 1));
        if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
        if (!IsLoopbackAddress(node)) return false;
      }
    }
  }
  return true;
}

}  // namespace

Context AppendContext(const Context& ctx, Metadata md) { return ctx.WithValue(mdKey, std::move(md)); }

std::optional<Metadata> FromContext(const Context& ctx) {
  const Metadata* md = ctx.Value(mdKey);
  if (!md) return std::nullopt;
  return *md;
}

Middleware GenerateMetadataMiddleware(std::vector<MetadataExtra> extractors) {
  return [extractors = std::move(extractors)](Request& r, const Next& next) {
    Metadata md{UserIdentity{"system", "unknown"}, ""};
    for (const auto& extract : extractors) {
      // An empty std::function would throw when called, so it is passed over.
      if (!extract) continue;
      if (auto found = extract(r)) {
        md = Metadata{UserIdentity{found->subjectType, found->subjectId}, found->requestId};
        break;
      }
    }
    // The context must be replaced before next runs, or later steps would not find the metadata.
    r.SetCtx(AppendContext(r.Ctx(), std::move(md)));
    if (next) next(r);
  };
}

bool IsLoopbackAddress(std::string_view host) {
  host = Trim(host);
  if (host == "localhost") return true;
  std::string h;
  // Three shapes arrive here: with a port, bracketed without one, and bare. A bare "::1" does not
  // split, so the whole text is tested as an address.
  if (auto split = SplitHost(host)) {
    h = *split;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    h = std::string(host.substr(1, host.size() - 2));
  } else {
    h = std::string(host);
  }
  if (h == "localhost") return true;
  return IsLoopbackIP(h);
}

LocalHosts::LocalHosts(std::vector<std::string> names) {
  for (const auto& n : names) {
    std::string name = NormalName(n);
    if (!name.empty()) names_.push_back(std::move(name));
  }
}

std::shared_ptr<const LocalHosts> LocalHosts::ForThisMachine(std::vector<std::string> extra) {
  char name[256] = {};
  // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') extra.emplace_back(name);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    char buf[INET6_ADDRSTRLEN];
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs may list an interface without an address. Families other than IPv4 and IPv6
      // leave raw null and are skipped below.
      if (!a->ifa_addr) continue;
      const void* raw = nullptr;
      if (a->ifa_addr->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      if (a->ifa_addr->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (raw && inet_ntop(a->ifa_addr->sa_family, raw, buf, sizeof buf)) extra.emplace_back(buf);
    }
    ::freeifaddrs(list);
  }
  return std::make_shared<const LocalHosts>(std::move(extra));
}

const LocalHosts& LocalHosts::Default() {
  // Never freed, so the returned reference stays valid even while other statics are destroyed at
  // exit.
  static const auto* hosts = new LocalHostsPtr(ForThisMachine({}));
  return **hosts;
}

bool LocalHosts::Allows(std::string_view value) const {
  std::string host = HostPart(value);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  // Loopback addresses pass without being listed. Others are looked up in canonical text, so
  // "[0:0::1]" and "[::1]" count as the same host.
  if (auto addr = CanonicalAddress(host)) {
    if (IsLoopbackIP(*addr)) return true;
    host = *addr;
  }
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

bool IsLocalHostRequest(const Request& r, std::string_view hostHeader, const LocalHosts& hosts) {
  // A peer address that does not split into host and port counts as not local.
  auto host = SplitHost(r.RemoteAddr());
  if (!host || !(*host == "localhost" || IsLoopbackIP(*host))) return false;
  if (!hosts.Allows(hostHeader)) return false;
  for (const auto& v : r.HeaderValues("X-Forwarded-Host")) {
    if (!v.empty() && !IsLocalName(v)) return false;
  }
  return ListNamesOnlyLoopback(r, "X-Forwarded-For") && ListNamesOnlyLoopback(r, "X-Real-IP") &&
         ForwardedNamesOnlyLoopback(r);
}

bool IsLocalHostRequest(const Request& r) {
  // A stored decision wins over the headers, so changing them after MarkLocal has no effect here.
  if (const bool* decided = r.Ctx().Value(localKey)) return *decided;
  return IsLocalHostRequest(r, r.Header("Host"), LocalHosts::Default());
}

void MarkLocal(Request& r, std::string_view host, const LocalHosts& hosts) {
  bool local = IsLocalHostRequest(r, host, hosts);
  r.SetCtx(r.Ctx().WithValue(localKey, local));
}

std::optional<Extracted> zelvoLibActorMdExtra(const Request& r) {
  std::string id = r.Header("X-Zelvo-Lib-Actor-Id");
  std::string type = r.Header("X-Zelvo-Lib-Actor-Type");
  // The cheap header tests come first, so a request without these headers never reaches the local
  // rule. The type comes from the caller here, whereas the two extractors below fix it to "user".
  if (id.empty() || type.empty() || !IsLocalHostRequest(r)) return std::nullopt;
  return Extracted{type, id, r.Header("X-Zelvo-Lib-Request-Id")};
}

std::optional<Extracted> zosUserIdActorMdExtra(const Request& r) {
  std::string id = r.Header("X-UserId");
  if (id.empty() || !IsLocalHostRequest(r)) return std::nullopt;
  return Extracted{"user", id, ""};
}

std::optional<Extracted> vyrneUserIdActorMdExtra(const Request& r) {
  std::string id = r.Header("X-Actor-Id");
  if (id.empty() || !IsLocalHostRequest(r)) return std::nullopt;
  return Extracted{"user", id, ""};
}

std::vector<MetadataExtra> DefaultExtractors() {
  // Order is precedence: when several headers are present, the middleware takes the first match
  // and ignores the rest.
  return {zelvoLibActorMdExtra, zosUserIdActorMdExtra, vyrneUserIdActorMdExtra};
}

}  // namespace lib::metadata
