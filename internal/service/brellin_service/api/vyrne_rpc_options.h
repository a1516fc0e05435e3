// Where and how the hub's JSON-RPC clients (users, visitors) reach the Vyrne
// service: its address, the limit of one exchange and the dialler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/result.h"

namespace lib::jsonrpc {
class Client;
struct LogOption;
}  // namespace lib::jsonrpc

namespace service::brellin_service::api {

inline constexpr char kVyrneRpcEndpoint[] = "http://127.0.0.1:9580/api/v1/internal/rpc";

// Makes the JSON-RPC connection to an address with the given log options.
using VyrneRpcDialer = std::function<lib::Result<std::shared_ptr<lib::jsonrpc::Client>>(
    const lib::Context& ctx, std::string_view url, const lib::jsonrpc::LogOption& log)>;

struct VyrneRpcOptions {
  std::string Endpoint{kVyrneRpcEndpoint};
  // Bounds each call when the caller's context has no nearer deadline, so a
  // hub that never answers cannot hold the caller's thread for ever. Zero:
  // only the caller's context bounds it.
  std::chrono::milliseconds ExchangeLimit = std::chrono::seconds(20);
  // Null: the JSON-RPC library's DialContext.
  VyrneRpcDialer Dial;
};

}  // namespace service::brellin_service::api
