// The one JSON-RPC connection to the user directory that the whole process
// shares. It is made at once, connects in the background with unlimited
// back-off retries, and makes every call wait a while for the first
// connection, so the service starts whether or not the directory is up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/subscribable.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace service::tovel_rpc_service {

// The address and every wait of the connection; the defaults are the
// production values.
struct TovelRpcOptions {
  std::string Address;  // the directory's socket path
  lib::jsonrpc::LogOption Log;
  // How long a call or subscription waits for the first connection.
  std::chrono::milliseconds InitWait{30000};
  // The limit of each call once connected.
  std::chrono::milliseconds CallTimeout{30000};
  // Calls and subscriptions waiting on the directory at once; one more fails
  // at once with ErrTooManyCallsInFlight, so that a stalled directory holds
  // no more of the HTTP handler slots than this. 0: no limit.
  size_t MaxInFlight = 8;
  // Between two health checks of the connection.
  std::chrono::milliseconds HealthInterval{60000};
  // The back-off sleeps of the connecting thread (2, 4, ... 60 s plus up to
  // 9 s); null: real sleeps.
  lib::SleeperPtr Sleeper;
  // Ends the connecting thread when done; production never ends it.
  lib::Context Lifetime;
  // The JSON-RPC library's printed diagnostics; null: standard output.
  lib::jsonrpc::OutputSink Output;
  // The JSON-RPC library's logger; null: its own.
  lib::log::LoggerPtr LibLogger;
};

// The answer of a call made while MaxInFlight calls already wait.
const lib::Error& ErrTooManyCallsInFlight();

// The methods whose params and results this client never logs (password,
// PIN and card token of a new user, the cloud access token, invitation links).
const std::set<std::string, std::less<>>& NeverLoggedMethods();

// Where the installed directory version comes from: the system package
// "tovel-go" unless replaced.
using VersionSource = std::function<std::string()>;
// True when the installed directory answers "default_healthCheck" (version
// 1.9.2 or later). Decided on the first call and kept for the process.
bool isTovelSupportDefaultHealthCheck();
// Replaces the version source (null: the installed package) and forgets the
// decision, so the next call decides again. For tests.
void SetTovelVersionSourceForTest(VersionSource source);

class ReconnectAbleJsonRpcClient final : public lib::jsonrpc::Subscribable {
 public:
  struct State;
  // stop ends the connecting thread (on destruction).
  ReconnectAbleJsonRpcClient(std::shared_ptr<State> state, lib::CancelFunc stop);
  // Ends the connecting thread and closes the connection.
  ~ReconnectAbleJsonRpcClient() override;
  ReconnectAbleJsonRpcClient(const ReconnectAbleJsonRpcClient&) = delete;
  ReconnectAbleJsonRpcClient& operator=(const ReconnectAbleJsonRpcClient&) = delete;

  // Waits for the first connection (at most InitWait, sooner when ctx ends),
  // then calls with the CallTimeout limit (and ctx's). Errors: the wait's
  // context error, "rpcClient not connected", the connecting thread's final
  // error, ErrTooManyCallsInFlight, or the library's call error (a directory
  // error is a JsonError).
  lib::Error CallWithTimeOut(const lib::Context& ctx, lib::jsonrpc::ResultDecoder result, std::string_view method,
                             const lib::jsonrpc::Args& args = {});
  // The same wait, then a call limited by ctx alone.
  lib::Error CallContext(const lib::Context& ctx, lib::jsonrpc::ResultDecoder result, std::string_view method,
                         const lib::jsonrpc::Args& args = {});
  // The same wait, then nspace+"_subscribe" with the client name and the
  // params [method]; values arrive on channel.
  lib::Result<lib::jsonrpc::ClientSubscriptionPtr> SubscribeV2(
      const lib::Context& ctx, std::string_view clientName, std::string_view nspace,
      std::shared_ptr<lib::jsonrpc::Queue<std::string>> channel, std::string_view method) override;
  // Closes a connected client and waits until it has closed; later calls
  // fail with "client is closed". Before the first connection it does
  // nothing: the connecting thread keeps trying.
  void Close();

 private:
  std::shared_ptr<State> s_;
  lib::CancelFunc stop_;
};
using ReconnectAbleJsonRpcClientPtr = std::shared_ptr<ReconnectAbleJsonRpcClient>;

// Both return at once and start the connecting thread; they never fail.
// The default style checks "default_healthCheck" every HealthInterval.
ReconnectAbleJsonRpcClientPtr DialWithDefaultHealthCheck(lib::log::LoggerPtr l, TovelRpcOptions opts);
// The legacy style checks "userGroup_getRootUserGroup" and counts a missing
// method as healthy.
ReconnectAbleJsonRpcClientPtr DialWithLegacyTovelHealthCheck(lib::log::LoggerPtr l, TovelRpcOptions opts);

// The client on the socket of the properties ("path.tovel_go.jsonrpc_sock")
// with their JSON-RPC log options, in the style the installed version takes.
ReconnectAbleJsonRpcClientPtr DialTovelGoJsonRpc();
// The same over the given options (address, waits).
ReconnectAbleJsonRpcClientPtr DialTovelGoJsonRpc(TovelRpcOptions opts);

}  // namespace service::tovel_rpc_service
