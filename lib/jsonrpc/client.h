// The JSON-RPC 2.0 client: calls with deadlines, batches, notifications,
// reconnection on the next write, a periodic health check, client
// subscriptions, and the peer's calls served from a registry. Safe for any
// number of calling threads. No Boost in here: results are decoded by the
// caller's decoder from the raw JSON text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/jsonrpc/logger.h"
#include "lib/jsonrpc/queue.h"
#include "lib/jsonrpc/server.h"
#include "lib/jsonrpc/transport.h"
#include "lib/result.h"

namespace lib::jsonrpc {

// Decodes a call's raw JSON result (never "null": a null result leaves the
// target as it was) into the caller's value. Null: the result is dropped.
using ResultDecoder = std::function<lib::Error(std::string_view raw)>;
ResultDecoder Into(std::string& out);  // a JSON string
ResultDecoder Into(bool& out);
ResultDecoder Into(int64_t& out);
ResultDecoder Into(double& out);
ResultDecoder Into(RawJSON& out);  // any value, compact
ResultDecoder Into(std::map<std::string, std::string>& out);  // object of strings

// Call arguments: raw JSON values, sent as the positional params array (no
// arguments: no params).
using Args = std::vector<std::string>;
std::string Arg(std::string_view text);  // as a JSON string
inline std::string Arg(const char* text) { return Arg(std::string_view(text)); }
inline std::string Arg(const std::string& text) { return Arg(std::string_view(text)); }
std::string Arg(int64_t v);
std::string Arg(bool v);

struct BatchElem {
  std::string Method;
  jsonrpc::Args Args;
  ResultDecoder Result;
  lib::Error Error;  // set per element
};

struct HealthCheckOption {
  std::chrono::milliseconds Interval{60000};
  std::function<bool()> CheckFunc;  // true: healthy
};

// Receives each diagnostic line the client prints (standard output by default).
using OutputSink = std::function<void(std::string_view line)>;

struct ClientOptions {
  LogOption Log;
  OutputSink Output;                  // null: standard output
  lib::ClockPtr Clock;                // time in the printed lines; null: system
  lib::log::LoggerPtr Logger;         // null: the logger named by Log.LogPrefix
  std::chrono::milliseconds DialTimeout{10000};     // a reconnection without deadline
  std::chrono::milliseconds CallTimeout{30000};     // CallWithTimeOut
  std::chrono::milliseconds ModulesTimeout{5000};   // SupportedModules
  std::chrono::milliseconds DefaultHealthCheckInterval{60000};
  size_t InboundWorkers = 2;   // threads serving the peer's calls
  size_t InboundQueue = 64;    // queued runs beyond those; the reader waits when full
  size_t SubscriptionBuffer = 20000;  // values held per client subscription
};

class Client;
using ClientPtr = std::shared_ptr<Client>;
struct HealthCheckOption;

// A subscription this client opened at the peer.
class ClientSubscription {
 public:
  virtual ~ClientSubscription() = default;
  // Yields one error when the subscription ends other than by Unsubscribe:
  // the read error, "client reconnected", a decoding error, "subscription
  // queue overflow", or an empty error after Close. Closed by Unsubscribe.
  virtual Queue<lib::Error>& Err() = 0;
  // Ends the subscription and asks the peer to end it; once.
  virtual void Unsubscribe() = 0;
  virtual const std::string& ID() const = 0;
};
using ClientSubscriptionPtr = std::shared_ptr<ClientSubscription>;

class Client {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One call. Errors: the context's, "client is closed", a write or dial
  // error, the read error of a broken connection, "client reconnected", the
  // peer's JsonError, ErrNoResult, or the decoder's error.
  lib::Error CallContext(const lib::Context& ctx, ResultDecoder result, std::string_view method,
                         const Args& args = {});
  lib::Error CallWithTimeOut(ResultDecoder result, std::string_view method, const Args& args = {});
  lib::Error Call(ResultDecoder result, std::string_view method, const Args& args = {});
  // Sends every element at once; a failed wait is returned, per-element
  // outcomes go to each element's Error.
  lib::Error BatchCallContext(const lib::Context& ctx, std::vector<BatchElem>& b);
  lib::Error BatchCall(std::vector<BatchElem>& b);
  // A message without id; nothing is awaited.
  lib::Error Notify(const lib::Context& ctx, std::string_view method, const Args& args = {});
  // "rpc_modules" with a 5-second deadline.
  lib::Result<std::map<std::string, std::string>> SupportedModules();

  // Opens nspace+"_subscribe"; values arrive on channel as raw JSON, each first
  // passed to check (when given), whose error ends the subscription.
  lib::Result<ClientSubscriptionPtr> SubscribeV2(const lib::Context& ctx, std::string_view clientName,
                                                 std::string_view nspace,
                                                 std::shared_ptr<Queue<std::string>> channel,
                                                 const Args& args = {}, ResultDecoder check = nullptr);
  lib::Result<ClientSubscriptionPtr> Subscribe(const lib::Context& ctx, std::string_view nspace,
                                               std::shared_ptr<Queue<std::string>> channel,
                                               const Args& args = {}, ResultDecoder check = nullptr);
  lib::Result<ClientSubscriptionPtr> EthSubscribe(const lib::Context& ctx,
                                                  std::shared_ptr<Queue<std::string>> channel,
                                                  const Args& args = {});
  lib::Result<ClientSubscriptionPtr> ShhSubscribe(const lib::Context& ctx,
                                                  std::shared_ptr<Queue<std::string>> channel,
                                                  const Args& args = {});

  // Offers service's methods to the peer under name.
  lib::Error RegisterName(std::string_view name, const Service& service);

  // The next write dials a new connection. Nothing on HTTP clients.
  void TriggerReconnect();
  // Shuts down and returns once every thread of the client has ended.
  void Close();
  bool IsClosed() const;

  const JsonRpcLogger& Logger() const;

 private:
  friend lib::Result<ClientPtr> DialWithHealthCheck(std::string_view, HealthCheckOption,
                                                    ClientOptions);
  friend lib::Result<ClientPtr> DialWithDefaultHealthCheck(std::string_view, ClientOptions);
  std::shared_ptr<Impl> impl_;
};

// Any transport (the Dial functions below pick one).
lib::Result<ClientPtr> newClient(const lib::Context& ctx, Transport transport, ClientOptions opts);

// By the URL's scheme: a plain path the unix socket, ws/wss, http/https, stdio.
lib::Result<ClientPtr> DialContext(const lib::Context& ctx, std::string_view rawurl,
                                   ClientOptions opts);
lib::Result<ClientPtr> DialContext(const lib::Context& ctx, std::string_view rawurl,
                                   const LogOption& log);
// Without deadline; a stream client with a check runs it every Interval and
// reconnects when it answers unhealthy.
lib::Result<ClientPtr> DialWithHealthCheck(std::string_view rawurl, HealthCheckOption check,
                                           ClientOptions opts);
// The check "default_healthCheck" (method-not-found counts as healthy) every
// DefaultHealthCheckInterval.
lib::Result<ClientPtr> DialWithDefaultHealthCheck(std::string_view rawurl, ClientOptions opts);
lib::Result<ClientPtr> DialIPC(const lib::Context& ctx, std::string path, ClientOptions opts = {});
lib::Result<ClientPtr> DialWebsocket(const lib::Context& ctx, std::string_view endpoint,
                                     std::string origin, ClientOptions opts = {});
lib::Result<ClientPtr> DialWebsocketWithDialer(const lib::Context& ctx, std::string_view endpoint,
                                               std::string origin, WebsocketDialer dialer,
                                               ClientOptions opts = {});
lib::Result<ClientPtr> DialHTTPWithClient(std::string_view endpoint, HTTPClient client,
                                          ClientOptions opts = {});
lib::Result<ClientPtr> DialIO(const lib::Context& ctx, int in_fd, int out_fd,
                              ClientOptions opts = {});

}  // namespace lib::jsonrpc
