// The request chain every request passes, the websocket handshake included:
// path guard, cross-origin step, latency step, recovery step, request log,
// request metadata, change-capture context, request context, trace and, when
// switched on, the body log. Each step runs the rest of the chain itself.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/request.h"
#include "internal/service/health_service/checkers/latency_recorder.h"
#include "lib/clock.h"
#include "lib/metadata/local.h"

namespace lib::log {
class Logger;
}

namespace server::http {

using Step = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

// The steps around last, first step outermost.
Handler BuildChain(std::vector<Step> steps, Handler last);

class RefusalLog;

// Which members of an answer hold secrets, as the operation's answer record
// declares them ("x-secret" in the API document). Only the branches that lead
// to a secret are kept.
struct SecretShape {
  bool secret = false;  // the value and everything below it
  std::vector<std::pair<std::string, SecretShape>> members;
  std::shared_ptr<const SecretShape> items;  // of an array, or every value of a map
  const SecretShape* Member(std::string_view name) const;
};

// The secret shapes of every operation's answers, by method, path template
// and status, read once from the API document.
class AnswerSecretTable {
 public:
  // A document that does not parse gives an empty table.
  static AnswerSecretTable FromDocument(std::string_view document);
  // The shape of the answer with that status ("default" when the operation
  // declares none for it); null when nothing in it is secret.
  const SecretShape* Find(std::string_view method, std::string_view pathPattern, int status) const;

 private:
  std::map<std::string, SecretShape, std::less<>> shapes_;  // "GET /path 200"
};

// The secret shape of the answer r got with status; null when none is known.
using AnswerSecrets = std::function<const SecretShape*(const Request& r, int status)>;

struct ChainOptions {
  bool printParams = false;  // http.print_params: add the body log
  bool brellin = false;      // user.asset.serve is "brellin"
  lib::ClockPtr clock;       // the latency, request-log and refusal-log clock; null: the system clock
  service::health_service::checkers::LatencyRecorderPtr latency;  // may be null
  size_t maxBody = 64 << 20;  // what the body log reads at most
  std::vector<std::string> corsOrigins;   // http.cors.origins: granted besides loopback origins
  std::vector<std::string> allowedHosts;  // http.allowed_hosts: local names besides the machine's
  AnswerSecrets answerSecrets;            // the body log's mask of answers; null: by member names only
  std::shared_ptr<RefusalLog> refusals;  // shared with the head check; null: one of the chain's own
};
// The names of a list property: separated by commas or blanks; the text form
// of a list ("[a b]") reads the same.
std::vector<std::string> ParseNameList(std::string_view text);

// The steps in their order.
std::vector<Step> DefaultSteps(const ChainOptions& opts);

// Holds back the log lines of refused requests, per peer address: the first
// kFullLines refusals of a minute are logged in full; while more keep coming,
// one line a minute gives how many were held back. A peer that sends none
// held back for a minute starts afresh.
class RefusalLog {
 public:
  static constexpr size_t kFullLines = 20;
  static constexpr size_t kMaxPeers = 4096;  // more share one entry

  RefusalLog(lib::ClockPtr clock, std::shared_ptr<const lib::log::Logger> logger);
  // True when the refusal of a request from peer (an address without port)
  // is to be logged. Writes the summary lines that are due.
  bool Admit(std::string_view peer);

 private:
  struct Peer {
    std::chrono::steady_clock::time_point since;
    size_t logged = 0;
    size_t held = 0;
    bool flooding = false;
  };
  // Ends the peers' minutes that are over; on mu_.
  void Roll(std::chrono::steady_clock::time_point now);

  lib::ClockPtr clock_;
  std::shared_ptr<const lib::log::Logger> logger_;
  std::mutex mu_;
  std::map<std::string, Peer, std::less<>> peers_;
  std::chrono::steady_clock::time_point nextRoll_{};
};
using RefusalLogPtr = std::shared_ptr<RefusalLog>;

// Called where a request is refused (the privilege check) and for every
// error answer to a caller that is not local: true when its lines are to be
// logged. Decided once per request; the request's access and latency lines
// follow the same decision. A request outside the chain is always logged.
bool LogRefusal(Request& r);

// 0. Decides whether the request is local (lib::metadata::MarkLocal) and
//    notes where its refusal lines are counted.
Step MarkRequest(lib::metadata::LocalHostsPtr hosts, RefusalLogPtr refusals);
// 1. Refuses a non-canonical path or one holding a control byte with 404 and
//    an empty body.
Step PathTraversalGuard();
// 2. Answers cross-origin preflights and grants origins: loopback origins and
//    the configured ones get their own origin echoed with credentials, never
//    "*"; a preflight from any other origin is answered without a grant.
Step Cors(std::vector<std::string> origins);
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
// 10. Request and answer bodies, masked and capped, in the log; an answer
//     also by the secret members its operation's record declares.
Step NewLoggerAPIRequest(size_t maxBody, AnswerSecrets answerSecrets = {});

// Runs handler, turning anything it throws into a 500 envelope, so that a
// fault outside the recovery step never takes the server down.
void ServeGuarded(const Handler& handler, Request& r, ResponseWriter& w);

// The path guard's two tests.
bool pathIsNonCanonical(std::string_view escapedPath);
bool hasControlByte(std::string_view decodedPath);

// Percent-decoding; false on a broken escape.
bool PercentDecode(std::string_view in, std::string& out);
// The query with the values of keys naming a token, salt, key, secret or
// password, or a PIN or plate value ("value", "pin"), replaced by "***".
std::string MaskQuery(std::string_view rawQuery);
// The path of r with card and face tokens masked, as log lines show it.
std::string LogPath(const Request& r);
std::string MaskPathTokens(std::string_view path);
// LogPath and the masked query of r.
std::string LogURL(const Request& r);
// A body for the log: JSON with string values under secret-naming keys, and
// under the members shape marks secret, masked, cut to cap bytes; other
// bodies only by their size.
std::string MaskBody(std::string_view body, size_t cap, const SecretShape* shape = nullptr);

// The request log's agent column: "browser/system" for a known browser or
// robot, else the application name and version the text carries.
std::string AgentOf(std::string_view userAgent);
// True when an "Origin" header value names a loopback host.
bool OriginIsLoopback(std::string_view origin);
// True for the loopback origins a browser sends from the console's own
// pages: "http://" and "127.0.0.1", "localhost" or "[::1]", with an optional port.
bool IsLoopbackCorsOrigin(std::string_view origin);
// The request log's client column: for a loopback peer "X-Forwarded-For"
// (set by the console's own proxy) when present, else "Forwarded" for a
// caller named by "X-UserId"; every other caller by its peer address.
std::string ClientOf(const Request& r);

inline constexpr size_t kBodyLogCap = 4096;

}  // namespace server::http
