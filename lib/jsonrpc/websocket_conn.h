// Internal to the transports: the websocket dial target, parsed from the
// endpoint URL in transport.cc, and the connect operation in websocket.cc
// (the one file that compiles the websocket machinery).
#pragma once

#include <string>

#include "lib/jsonrpc/transport.h"

namespace lib::jsonrpc::ws_detail {

struct wsEndpoint {
  bool tls = false;
  std::string host;         // for resolving and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
};

reconnectFunc NewConnect(wsEndpoint ep, std::string origin, WebsocketDialer dialer);

}  // namespace lib::jsonrpc::ws_detail
