#include "lib/metadata/metadata.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace lib::metadata {
namespace {

const ContextKey<Metadata> mdKey;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Go's SplitHostPort: "host:port" or "[v6]:port"; nothing when it does not split.
std::optional<std::string> SplitHost(std::string_view addr) {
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
      if (!extract) continue;
      if (auto found = extract(r)) {
        md = Metadata{UserIdentity{found->subjectType, found->subjectId}, found->requestId};
        break;
      }
    }
    r.SetCtx(AppendContext(r.Ctx(), std::move(md)));
    if (next) next(r);
  };
}

bool IsLoopbackAddress(std::string_view host) {
  host = Trim(host);
  if (host == "localhost") return true;
  std::string h;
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

bool IsLocalHostRequest(const Request& r) {
  auto host = SplitHost(r.RemoteAddr());
  if (!host || !(*host == "localhost" || IsLoopbackIP(*host))) return false;
  for (const auto& v : r.HeaderValues("X-Forwarded-Host")) {
    if (!v.empty() && !IsLocalName(v)) return false;
  }
  return ListNamesOnlyLoopback(r, "X-Forwarded-For") && ListNamesOnlyLoopback(r, "X-Real-IP") &&
         ForwardedNamesOnlyLoopback(r);
}

std::optional<Extracted> zelvoLibActorMdExtra(const Request& r) {
  std::string id = r.Header("X-Zelvo-Lib-Actor-Id");
  std::string type = r.Header("X-Zelvo-Lib-Actor-Type");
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
  return {zelvoLibActorMdExtra, zosUserIdActorMdExtra, vyrneUserIdActorMdExtra};
}

}  // namespace lib::metadata
