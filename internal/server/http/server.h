// The service's one HTTP listener: the REST API and the websocket route
// "/ws/events", every request through the request chain. HTTP/1.1 with
// keep-alive, one request at a time per connection; the chain and handlers
// run on a bounded worker pool; each answer is built whole before it is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/app/middleware.h"
#include "internal/pkg/halvex4/hub.h"
#include "internal/server/http/request.h"
#include "internal/service/health_service/checkers/latency_recorder.h"
#include "lib/clock.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace server::http {

using std::chrono::milliseconds;

struct SecretShape;  // chain.h

struct ServerOptions {
  std::string listen;  // host or address; "" listens on every interface
  int port = 0;        // 0 picks a free port (tests)
  size_t maxConnections = 256;            // one more is answered 503 and closed
  size_t maxConnectionsPerPeer = 32;      // of one remote peer address at once; one more is answered 503
  size_t loopbackReserve = 32;            // of maxConnections, only for loopback peers
  size_t maxHeaderBytes = 64 << 10;       // request line and headers (431)
  uint64_t maxBodyBytes = 64ULL << 20;    // declared or chunked (413)
  size_t bodyMemoryBytes = 1 << 20;       // larger bodies go to an unlinked temporary file
  std::string spoolDir;                   // "" the system's temporary directory
  milliseconds headerTimeout{15000};      // from the connection or the first byte of a request
  milliseconds bodyTimeout{120000};
  milliseconds idleTimeout{60000};        // after a complete answer, until the next request's first byte
  milliseconds requestTimeout{60000};     // the request's context ends at this deadline
  milliseconds writeTimeout{60000};
  milliseconds shutdownTimeout{15000};
  size_t workers = 16;                    // threads running the chain for REST requests; GET /api/v1/check runs beside them
  size_t ioThreads = 2;
  size_t maxWebsockets = 32;              // websocket connections held at once
  size_t wsMessageBytes = 5 << 20;        // largest websocket message read
  size_t wsBufferBytes = 1024;
  milliseconds wsHandshakeTimeout{30000};
  bool printParams = false;
  bool brellin = false;
  std::vector<std::string> corsOrigins;   // http.cors.origins
  std::vector<std::string> allowedHosts;  // http.allowed_hosts
  bool testMode = false;                  // nothing binds, Run and Shutdown return at once
  lib::ClockPtr clock;                    // null: the system clock
  // Whether a peer address ("127.0.0.1", "::1") is the machine itself, for
  // the reserved slots; null: a loopback address.
  std::function<bool(std::string_view)> isLocalPeer;
};

// The options from the properties (port.http, http.listen, http.print_params,
// user.asset.serve, the http.* limits and time-outs, http.cors.origins,
// http.allowed_hosts, the test-mode switch). An unset or
// invalid port.http is an error: the service would otherwise serve nowhere.
lib::Result<ServerOptions> OptionsFromProps(const wrapper::prop::Props& props);

struct ServerDeps {
  // Where every request that is not "/ws/events" ends; null answers 404.
  Handler apiHandler;
  // The websocket event hub; null answers "/ws/events" with 503.
  pkg::halvex4::HubPtr hub;
  service::health_service::checkers::LatencyRecorderPtr latencyCollector;
  // Runs on a worker with the head of a request that has a body, before any
  // byte of it is read (the body reads as empty). False when it answered into
  // the writer: that answer is sent, the body is never read and the
  // connection closes. Null: every head passes.
  HeadCheck headCheck;
  // The body log's mask of answers by their operations' records; null: by
  // member names only.
  std::function<const SecretShape*(const Request&, int status)> answerSecrets;
};

class Server : public pkg::app::StoppableMiddleware, public pkg::app::WithName, public pkg::app::WithLogger {
 public:
  // "HttpServer".
  std::string Name() const override = 0;
  // Serves until Shutdown; success when it ended because of a shutdown.
  lib::Error Run(const pkg::app::InitContext& ctx) override = 0;
  // Refuses new connections, closes idle ones, waits for requests in progress
  // until ctx's deadline or the shutdown time-out, then closes the rest.
  // Websocket connections are not waited for.
  lib::Error Shutdown(const lib::Context& ctx) override = 0;
  // The bound port; 0 in test mode.
  virtual int Port() const = 0;
  // The address text "host:port" ("[::1]:port" for IPv6 literals).
  virtual std::string Addr() const = 0;
  // The chain with its routes, as the listener runs it; valid while the server lives.
  virtual Handler GetHttpHandler() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// Builds the server and binds its socket (not in test mode). A bind failure is
// logged "Failed to listen: %v" and returned.
lib::Result<ServerPtr> NewHttpServer(ServerOptions options, ServerDeps deps);

// "host:port" with an IPv6 literal bracketed.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace server::http
