// The request chain every request passes, the websocket handshake included:
// path guard, cross-origin step, latency step, recovery step, request log,
// request metadata, change-capture context, request context, trace and, when
// switched on, the body log. Each step runs the rest of the chain itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http/request.h"
#include "internal/service/health_service/checkers/latency_recorder.h"
#include "lib/clock.h"

namespace server::http {

using Step = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

// The steps around last, first step outermost.
Handler BuildChain(std::vector<Step> steps, Handler last);

struct ChainOptions {
  bool printParams = false;  // http.print_params: add the body log
  bool brellin = false;      // user.asset.serve is "brellin"
  lib::ClockPtr clock;       // the latency and request-log clock; null: the system clock
  service::health_service::checkers::LatencyRecorderPtr latency;  // may be null
  size_t maxBody = 64 << 20;  // what the body log reads at most
};
// The ten steps in their order.
std::vector<Step> DefaultSteps(const ChainOptions& opts);

// 1. Refuses a non-canonical path or one holding a control byte with 404 and
//    an empty body.
Step PathTraversalGuard();
// 2. Answers cross-origin preflights; marks other cross-origin answers.
Step Cors();
// 3. Logs each request's outcome and latency and records it.
Step LatencyMiddleware(service::health_service::checkers::LatencyRecorderPtr latency, lib::ClockPtr clock);
// 4. Answers what the rest of the chain raises with the error envelope.
Step PanicHandler();
// 5. One access-log line per request.
Step NewLoggerMiddleware(lib::ClockPtr clock);
// 6. The request metadata (actor and request id).
Step MetadataStep();
// 7. The change-capture context; "X-DB-Hook" and "X-Zelvo-App-Version" count
//    on local requests only.
Step HookCtxInitMiddleware();
// 8. The actor context; identity headers count on local requests only.
Step NewContextMiddleware(bool brellin);
// 9. A debug line per request.
Step TraceStep();
// 10. Request and answer bodies, masked and capped, in the log.
Step NewLoggerAPIRequest(size_t maxBody);

// Runs handler, turning anything it throws into a 500 envelope, so that a
// fault outside the recovery step never takes the server down.
void ServeGuarded(const Handler& handler, Request& r, ResponseWriter& w);

// The path guard's two tests.
bool pathIsNonCanonical(std::string_view escapedPath);
bool hasControlByte(std::string_view decodedPath);

// Percent-decoding; false on a broken escape.
bool PercentDecode(std::string_view in, std::string& out);
// The query with the values of keys naming a token, salt, key, secret or
// password replaced by "***".
std::string MaskQuery(std::string_view rawQuery);
// The path and masked query of r, as log lines show it.
std::string LogURL(const Request& r);
// A body for the log: JSON with string values under secret-naming keys
// masked, cut to cap bytes; other bodies only by their size.
std::string MaskBody(std::string_view body, size_t cap);

// The request log's agent column: "browser/system" for a known browser or
// robot, else the application name and version the text carries.
std::string AgentOf(std::string_view userAgent);
// True when an "Origin" header value names a loopback host.
bool OriginIsLoopback(std::string_view origin);

inline constexpr size_t kBodyLogCap = 4096;

}  // namespace server::http
