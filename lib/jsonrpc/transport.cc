#include "lib/jsonrpc/transport.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "lib/format.h"
#include "lib/jsonrpc/websocket_conn.h"

namespace lib::jsonrpc {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

lib::Result<ws_detail::wsEndpoint> ParseWebsocketEndpoint(std::string_view endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  // The text is not repeated: it may carry credentials.
  if (!u) return Fail(Errorf("parse websocket URL: %s", u.error().message()));
  std::string scheme = Lower(std::string_view(u->scheme()));
  if (scheme != "ws" && scheme != "wss") return Fail(NewError("malformed ws or wss URL"));
  ws_detail::wsEndpoint ep;
  ep.tls = scheme == "wss";
  ep.host = std::string(std::string_view(u->host_address()));
  if (ep.host.empty()) return Fail(NewError("malformed ws or wss URL"));
  ep.port = u->has_port() ? std::string(std::string_view(u->port())) : (ep.tls ? "443" : "80");
  ep.host_header = std::string(std::string_view(u->encoded_host_and_port()));
  ep.target = std::string(std::string_view(u->encoded_path()));
  if (ep.target.empty()) ep.target = "/";
  if (u->has_query()) ep.target += "?" + std::string(std::string_view(u->encoded_query()));
  // The credentials go into the header only; the dialled URL is without them.
  if (u->has_userinfo())
    ep.authorization = "Basic " + Base64(std::string_view(u->encoded_userinfo()));
  return ep;
}
}  // namespace

lib::Result<reconnectFunc> NewWebsocketConnect(std::string_view endpoint, std::string origin,
                                               WebsocketDialer dialer) {
  auto ep = ParseWebsocketEndpoint(endpoint);
  if (!ep) return Fail(ep.error());
  return ws_detail::NewConnect(std::move(*ep), std::move(origin), dialer);
}

wsHandshakeError::wsHandshakeError(lib::Error err, std::string status)
    : lib::ErrorNode(status.empty() ? err.Text()
                                    : err.Text() + " (HTTP status " + status + ")"),
      err_(std::move(err)),
      status_(std::move(status)) {
  cause_ = err_;  // so Is() finds a deadline or cancellation
}

std::string RedactedURL(std::string_view rawurl) {
  auto u = boost::urls::parse_uri_reference(rawurl);
  if (!u) return rawurl.find('@') == std::string_view::npos ? std::string(rawurl) : "<url>";
  if (!u->has_password()) return std::string(rawurl);
  boost::urls::url copy(*u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

namespace {
// The scheme rawurl begins with (a letter, then letters, digits, "+", "-" or
// ".", then ":"); empty when it has none and is a path.
std::string_view SchemeOf(std::string_view raw) {
  if (raw.empty() || !std::isalpha(static_cast<unsigned char>(raw[0]))) return {};
  for (size_t i = 1; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == ':') return raw.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}
}  // namespace

lib::Result<Transport> TransportForURL(std::string_view rawurl) {
  // A socket path is used as it is written: a blank or a "%" in it is no URL syntax.
  if (SchemeOf(rawurl).empty()) return Transport{NewIPCConnect(std::string(rawurl)), false};
  auto u = boost::urls::parse_uri(rawurl);
  // The text is not repeated: it may carry credentials.
  if (!u) return Fail(Errorf("parse URL: %s", u.error().message()));
  std::string scheme = Lower(std::string_view(u->scheme()));
  if (scheme == "ws" || scheme == "wss") {
    auto connect = NewWebsocketConnect(rawurl, "");
    if (!connect) return Fail(connect.error());
    return Transport{std::move(*connect), false};
  }
  if (scheme == "http" || scheme == "https") {
    auto connect = NewHTTPConnect(rawurl, HTTPClient{});
    if (!connect) return Fail(connect.error());
    return Transport{std::move(*connect), true};
  }
  if (scheme == "stdio") return Transport{NewIOConnect(), false};
  return Fail(NewUnknownSchemeError(scheme));
}

}  // namespace lib::jsonrpc
