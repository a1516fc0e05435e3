/*
 * Runs a request through nested steps, each free to answer by itself or call the next, and limits
 * what the logs show of it. BuildChain nests them and DefaultSteps sets the order, which matters:
 * MarkRequest goes first because later steps ask whether the caller is local and share its refusal
 * note through the request's context. AnswerRaised turns exceptions into answers, for PanicHandler
 * inside the chain and ServeGuarded around a whole handler. Logged paths, queries and bodies pass
 * through the Mask functions, while LogRefusal and RefusalLog limit the lines one peer's failures
 * can cause.
 */
#include "internal/server/http/chain.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/access_log.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/metadata/metadata.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/metadata/metadata.h"
#include "lib/utils/executor.h"

namespace server::http {
namespace {

using lib::log::LoggerPtr;
using service::health_service::checkers::LatencyRecorderPtr;

// Where a request's refusal lines are counted, and the decision once taken.
struct RefusalNote {
  // When null, the request is not counted and LogRefusal lets its lines through.
  RefusalLogPtr log;
  // Kept for the whole request, so that its lines are logged or held back together and it is
  // counted once.
  int decided = -1;  // -1 not yet, 0 held back, 1 logged
};
const lib::ContextKey<std::shared_ptr<RefusalNote>> kRefusalNote;

// True when the request was refused and its lines are held back.
bool RefusalHeldBack(const Request& r) {
  // Reads the note without taking a decision: a request still at -1 is not held back.
  const auto* note = r.Ctx().Value(kRefusalNote);
  return note && *note && (*note)->decided == 0;
}

// The segments under these prefixes that are not one of the literal names
// beside them are card or face tokens.
struct TokenPath {
  std::string_view prefix;
  std::initializer_list<std::string_view> literals;
};
// A fixed name missing from these lists is masked in the logs like a token, so a new literal route
// under a prefix needs its name here. get_by_token has an entry of its own because the face entry
// lets that name pass as a literal, and the token sits one segment further on.
const TokenPath kTokenPaths[] = {
    {"/api/v1/user_radidi/nfc/",
     {"batch", "count", "devices", "exists", "last_activity", "migrate", "provision", "record", "search", "session",
      "user"}},
    {"/api/v1/user_radidi/face/",
     {"checksum", "feature_migration", "get_by_token", "migration", "missing_features_count", "provision", "quality",
      "reader_list", "register", "settings"}},
    {"/api/v1/user_radidi/face/get_by_token/", {}},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return Contains(lowered, w); });
}

// A query member that carries a credential: a token, salt, key, secret or
// password anywhere in its name, or a PIN or plate text, which the lookups
// and listings take as "value" (or a name with the word "value" or "pin").
bool QueryNameIsSecret(const std::string& lowered) {
  // These match inside a longer word too, so "monkey" is masked. The loop below wants whole words:
  // "pin_code" is masked, "mapping" is not.
  if (ContainsAny(lowered, {"token", "salt", "key", "secret", "password"})) return true;
  size_t start = 0;
  for (;;) {
    size_t end = lowered.find_first_of("_-. ", start);
    std::string_view word = std::string_view(lowered).substr(start, end == std::string::npos ? end : end - start);
    if (word == "value" || word == "values" || word == "pin") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// The flag reading of the test-mode switch and X-From-VYRNE.
bool ReadsTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// A status of 0, none set yet, counts as 200.
int FinalStatus(const ResponseWriter& w) { return w.Status() ? w.Status() : 200; }

// An error answer to a caller that is not local counts with the refusals, so
// that a flood of 404s from one peer cannot rotate the logs away; true when
// its lines are written.
bool LogErrorAnswer(Request& r, int status) {
  // A remote error takes a decision here and may use up one of the peer's logged lines; a success
  // or a local caller just reads an earlier decision. Call it only where a line would really be
  // written.
  if (status < 400 || lib::metadata::IsLocalHostRequest(r)) return !RefusalHeldBack(r);
  return LogRefusal(r);
}

void WriteAnswer(ResponseWriter& w, const pkg::error::Answer& a) {
  w.Header().Set("Content-Type", pkg::error::kJSONContentType);
  w.WriteHeader(a.status);
  w.Write(a.Body());
}

// Appends s padded to width code points, text on the right.
void AppendPadded(std::string& out, std::string_view s, size_t width) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte sign
  // takes one column. Text longer than width is kept whole.
  size_t points = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++points;
  if (points < width) out.append(width - points, ' ');
  out.append(s);
}

std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    return std::string(end == std::string_view::npos ? addr.substr(1) : addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

// The length of the value in "This <kind> <value> already exists. ...".
size_t ConflictValueLength(std::string_view msg) {
  constexpr std::string_view kTail = " already exists. Please enter a different one.";
  // The size test keeps the opening and the tail from overlapping and the subtraction from
  // wrapping. A message of another form yields its full length.
  if (msg.substr(0, 5) != "This " || msg.size() < 5 + kTail.size() ||
      msg.substr(msg.size() - kTail.size()) != kTail)
    return msg.size();
  // For "This PIN 1234 already exists. ..." mid is "PIN 1234", the space is at 3, and 8 - 3 - 1
  // gives 4.
  std::string_view mid = msg.substr(5, msg.size() - 5 - kTail.size());
  size_t space = mid.find(' ');
  return space == std::string_view::npos ? 0 : mid.size() - space - 1;
}

// Answers with the recovered value and logs it.
void AnswerRaised(const LoggerPtr& l, Request& r, ResponseWriter& w) {
  pkg::error::Answer answer;
  std::string value;
  std::string stack;
  try {
    // Rethrows the exception being handled in order to sort it by type, so this function must run
    // inside a catch block; with no exception active, a bare throw terminates the process.
    throw;
  } catch (const pkg::error::Raised& raised) {
    answer = pkg::error::ResolveRaised(raised);
    value = raised.what();
    // The stack stays empty unless the raised error carries a node.
    if (const auto* err = raised.error(); err && err->node()) stack = err->node()->stack();
  } catch (...) {
    // Neither an error nor a text: still an answer, never the preset status.
    value = lib::utils::CurrentExceptionText();
    answer = pkg::error::ResolveRaised(std::string_view(value));
  }
  // The conflict message repeats the submitted PIN or plate for the client;
  // the log gets its code and the value's length only.
  if (answer.envelope.Code == pkg::error::CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST)
    value = lib::Sprintf("%s (value of %d bytes)", answer.envelope.Code, ConflictValueLength(answer.envelope.Msg));
  // Whatever its status, a failed request of a caller that is not local is
  // an error answer, and counts as one.
  if (lib::metadata::IsLocalHostRequest(r) || LogRefusal(r)) l->Warnf("Panic In API:%s: %v %v", LogURL(r), value, stack);
  // Nothing has reached the client yet: what the handler wrote is dropped.
  if (w.Written() && !w.Reset()) return;
  // Reached when nothing was written or Reset took it back. If Reset fails, the earlier answer
  // stands and this one is not sent, but the log line above has already been dealt with.
  WriteAnswer(w, answer);
}

// The body log's writer: keeps a copy of what the handler writes.
class hookResponseWriter final : public ResponseWriter {
 public:
  explicit hookResponseWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view bytes) override {
    // Copied uncut, because MaskBody has to parse the complete text; it shortens the result after
    // masking.
    buffer.append(bytes);
    inner_.Write(bytes);
  }
  int Status() const override { return inner_.Status(); }
  bool Written() const override { return inner_.Written(); }
  size_t Size() const override { return inner_.Size(); }
  bool Reset() override {
    // The copy is cleared only when the inner writer really dropped its bytes; otherwise the log
    // would no longer match what was sent.
    if (!inner_.Reset()) return false;
    buffer.clear();
    return true;
  }

  std::string buffer;

 private:
  ResponseWriter& inner_;
};

// One row of an agent table: name is reported when token occurs anywhere in the User-Agent, case
// included. The system and robot tables use the same type.
struct Browser {
  std::string_view token;
  std::string_view name;
};
// Order matters: most agents also name the engines they descend from.
constexpr Browser kBrowsers[] = {
    {"Edg/", "Edge"},       {"Edge/", "Edge"},       {"OPR/", "Opera"},
    {"Opera", "Opera"},     {"SamsungBrowser/", "Samsung Internet"},
    {"Firefox/", "Firefox"}, {"FxiOS/", "Firefox"},  {"CriOS/", "Chrome"},
    {"Chrome/", "Chrome"},  {"Trident/", "Internet Explorer"}, {"MSIE ", "Internet Explorer"},
    {"Safari/", "Safari"},
};
// The first match wins here too: Android agents also say "Linux", and iPhone and iPad agents say
// "like Mac OS X", so the narrower names must stand first.
constexpr Browser kSystems[] = {
    {"Windows", "Windows"}, {"iPhone", "iOS"},  {"iPad", "iOS"},       {"iPod", "iOS"},
    {"Android", "Android"}, {"CrOS", "ChromeOS"}, {"Macintosh", "macOS"}, {"Mac OS X", "macOS"},
    {"Linux", "Linux"},
};
constexpr Browser kRobots[] = {
    {"Googlebot", "Googlebot"}, {"bingbot", "Bingbot"},     {"Baiduspider", "Baiduspider"},
    {"YandexBot", "YandexBot"}, {"DuckDuckBot", "DuckDuckBot"}, {"Applebot", "Applebot"},
    {"facebookexternalhit", "Facebook"},
};

// An empty result means that no row matched. The returned view points into the constant tables, so
// it outlives ua.
std::string_view Find(std::string_view ua, const Browser* begin, const Browser* end) {
  for (const Browser* b = begin; b != end; ++b)
    if (Contains(ua, b->token)) return b->name;
  return {};
}

}  // namespace

// Wraps from the last step backwards, so the first step ends up outermost: steps A and B with
// handler H become A(B(H)). With no steps the handler itself is returned.
Handler BuildChain(std::vector<Step> steps, Handler last) {
  Handler next = std::move(last);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    // next is captured by copy, which keeps the inner handler built so far; a reference would make
    // the new handler call itself.
    next = [step = std::move(*it), next](Request& r, ResponseWriter& w) { step(r, w, next); };
  }
  return next;
}

// Brackets, commas, spaces and tabs all separate, and runs of them add no empty names: "[a, b]"
// gives "a" and "b". Names keep their case, and duplicates stay.
std::vector<std::string> ParseNameList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '[' || c == ']') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next name is
      // gathered.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The order carries meaning. LatencyMiddleware sits outside PanicHandler and so sees the status an
// exception was turned into. The logger sits inside it, so a throw skips the access line and
// AnswerRaised logs instead. A request that PathTraversalGuard or Cors answers by itself never
// reaches the steps after them.
std::vector<Step> DefaultSteps(const ChainOptions& opts) {
  lib::ClockPtr clock = opts.clock ? opts.clock : lib::SystemClock();
  RefusalLogPtr refusals =
      opts.refusals ? opts.refusals : std::make_shared<RefusalLog>(clock, lib::log::NewForSubModule("http/HttpServer"));
  std::vector<Step> steps = {
      MarkRequest(lib::metadata::LocalHosts::ForThisMachine(opts.allowedHosts), std::move(refusals)),
      PathTraversalGuard(),         Cors(opts.corsOrigins),
      LatencyMiddleware(opts.latency, clock), PanicHandler(),
      NewLoggerMiddleware(clock),   MetadataStep(),
      HookCtxInitMiddleware(),      NewContextMiddleware(opts.brellin),
      TraceStep(),
  };
  // Innermost, so the body log sees the handler's own output and runs after the caller's context
  // is set up.
  if (opts.printParams) steps.push_back(NewLoggerAPIRequest(opts.maxBody, opts.answerSecrets));
  return steps;
}

// Returns false at a "%" without two hex digits after it, leaving out half filled, so callers must
// not use it then. The digit check comes before std::stoi, which would otherwise throw. A "+"
// stays a plus.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

// True for a "." or ".." segment, plain or percent-encoded once, and for an empty segment in the
// middle. A leading or trailing slash is fine: "/a/b/" passes, while "/a//b" and "//a" do not. A
// segment with a broken escape is not refused here.
bool pathIsNonCanonical(std::string_view path) {
  // Segment by segment, without a list: every request passes here.
  std::string decoded;
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    auto s = path.substr(start, last ? std::string_view::npos : slash - start);
    if (s.empty()) {
      if (!first && !last) return true;
    } else {
      if (s == "." || s == "..") return true;
      // "%2e%2e" and the like would turn into ".." once decoded.
      if (s.find('%') != std::string_view::npos && PercentDecode(s, decoded) && (decoded == "." || decoded == ".."))
        return true;
    }
    if (last) return false;
    start = slash + 1;
  }
}

bool hasControlByte(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

// Keeps the pairs, their order and the spelling of the names, and replaces only the values of
// secret members: "a=1&token=x" becomes "a=1&token=***". A member without "=" has no value to hide
// and is copied.
std::string MaskQuery(std::string_view raw) {
  std::string out;
  std::string key;
  size_t start = 0;
  // Equality is allowed so that a trailing "&" still yields its empty last pair and is kept in the
  // output.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    auto pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (start > 0) out.push_back('&');
    size_t eq = pair.find('=');
    auto name = pair.substr(0, eq);
    // The name is judged decoded, so "t%6Fken" is masked like "token"; if it can't be decoded, its
    // raw text is judged.
    if (!PercentDecode(name, key)) key = std::string(name);
    if (eq != std::string_view::npos && QueryNameIsSecret(Lower(key))) {
      out.append(name).append("=***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string MaskPathTokens(std::string_view path) {
  std::string out(path);
  for (const auto& tp : kTokenPaths) {
    if (!path.starts_with(tp.prefix)) continue;
    size_t start = tp.prefix.size();
    size_t end = path.find('/', start);
    auto seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || std::find(tp.literals.begin(), tp.literals.end(), seg) != tp.literals.end()) continue;
    return out.replace(start, seg.size(), "***");
  }
  return out;
}

std::string LogPath(const Request& r) { return MaskPathTokens(r.Path()); }

std::string LogURL(const Request& r) {
  std::string url = LogPath(r);
  if (!r.RawQuery().empty()) url.append("?").append(MaskQuery(r.RawQuery()));
  return url;
}

// Robots are looked for first because many of them also carry browser tokens. A desktop Chrome
// gives "Chrome/Windows"; a robot that names no system gives its name and a bare slash. Agents
// that fit neither form are left to ExtractAppNameAndVersion.
std::string AgentOf(std::string_view ua) {
  std::string_view robot = Find(ua, std::begin(kRobots), std::end(kRobots));
  std::string_view system = Find(ua, std::begin(kSystems), std::end(kSystems));
  if (!robot.empty()) return std::string(robot) + "/" + std::string(system);
  std::string_view browser = Find(ua, std::begin(kBrowsers), std::end(kBrowsers));
  // Mobile, tablet and desktop browsers all announce themselves this way.
  if (ua.starts_with("Mozilla/") && !browser.empty() && !system.empty())
    return std::string(browser) + "/" + std::string(system);
  return pkg::helper::ExtractAppNameAndVersion(ua);
}

bool OriginIsLoopback(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  auto rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string host = HostOf(rest);
  return host == "localhost" || lib::metadata::IsLoopbackAddress(host);
}

bool IsLoopbackCorsOrigin(std::string_view origin) {
  if (!origin.starts_with("http://")) return false;
  auto rest = origin.substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    auto port = rest.substr(host.size());
    if (port.empty()) return true;
    // A colon and one to five digits make two to six characters.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// Serves the access line's client column; LogRefusal counts by RemoteAddr instead, so these
// headers don't change who is counted. They are read only when the peer is this machine.
std::string ClientOf(const Request& r) {
  std::string peer = r.RemoteAddr();
  if (lib::metadata::IsLoopbackAddress(peer)) {
    // A proxy on this machine names the client it forwards.
    if (r.Header().Has("X-Forwarded-For")) return std::string(r.Header().Get("X-Forwarded-For"));
    if (!r.Header().Get("X-UserId").empty() && r.Header().Get("X-Token").empty()) return "Forwarded";
  }
  return HostOf(peer);
}

RefusalLog::RefusalLog(lib::ClockPtr clock, LoggerPtr logger)
    : clock_(clock ? std::move(clock) : lib::SystemClock()), logger_(std::move(logger)) {}

// A new peer gets kFullLines logged refusals, and further ones are counted as held. Once its
// minute is over the held count is reported and the peer is marked flooding: from then on nothing
// of it is logged until a window passes without a refusal. Sweeps run only inside this call, so a
// report waits for the next refusal from whichever peer.
bool RefusalLog::Admit(std::string_view peer) {
  std::vector<std::pair<std::string, size_t>> due;
  bool admit;
  {
    auto now = clock_->Monotonic();
    std::lock_guard<std::mutex> lock(mu_);
    // nextRoll_ is the earliest end of a running window, so calls before it skip the walk over
    // peers_. Windows kept or opened below pull it forward where they end sooner.
    if (now >= nextRoll_) {
      nextRoll_ = now + std::chrono::minutes(1);
      for (auto it = peers_.begin(); it != peers_.end();) {
        Peer& p = it->second;
        if (now - p.since < std::chrono::minutes(1)) {
          nextRoll_ = std::min(nextRoll_, p.since + std::chrono::minutes(1));
          ++it;
          continue;
        }
        // Nothing was held in this window, so the peer is forgotten and its next refusal starts
        // with a full allowance.
        if (p.held == 0) {
          it = peers_.erase(it);
          continue;
        }
        due.emplace_back(it->first, p.held);
        // A new window with a fresh count; flooding keeps admit false for its whole length.
        p = Peer{.since = now, .flooding = true};
        ++it;
      }
    }
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      // Once kMaxPeers entries exist, newcomers share the entry "*", so the map grows by no more
      // than that one. Peers already listed keep their own count.
      std::string key = peers_.size() < kMaxPeers ? std::string(peer) : std::string("*");
      it = peers_.try_emplace(std::move(key), Peer{.since = now}).first;
      nextRoll_ = std::min(nextRoll_, it->second.since + std::chrono::minutes(1));
    }
    Peer& p = it->second;
    admit = !p.flooding && p.logged < kFullLines;
    if (admit) {
      ++p.logged;
    } else {
      ++p.held;
    }
  }
  // Written from copies after the lock is released, so slow logging doesn't hold up other
  // requests.
  for (const auto& [who, n] : due)
    if (logger_) logger_->Warnf("%d more refused requests from %s in the last minute, not logged", n, who);
  return admit;
}

// The first call in a request decides and later ones repeat the answer, so a request logged by
// several steps uses one line of the allowance. Without a note or a log everything is written.
bool LogRefusal(Request& r) {
  const auto* note = r.Ctx().Value(kRefusalNote);
  if (!note || !*note || !(*note)->log) return true;
  RefusalNote& n = **note;
  // The port is dropped, since a peer's connections come from changing ports and would otherwise
  // count as separate peers.
  if (n.decided < 0) n.decided = n.log->Admit(HostOf(r.RemoteAddr())) ? 1 : 0;
  return n.decided == 1;
}

// Has to run before any step that calls IsLocalHostRequest or LogRefusal. Null hosts fall back to
// this machine's own set; with null refusals no note is attached and nothing is held back.
Step MarkRequest(lib::metadata::LocalHostsPtr hosts, RefusalLogPtr refusals) {
  if (!hosts) hosts = lib::metadata::LocalHosts::ForThisMachine({});
  return [hosts = std::move(hosts), refusals = std::move(refusals)](Request& r, ResponseWriter& w,
                                                                    const Handler& next) {
    lib::metadata::MarkLocal(r, r.Host(), *hosts);
    // The context holds a shared pointer, so a decision taken in an inner step is seen by the
    // outer steps once next returns.
    if (refusals) r.SetCtx(r.Ctx().WithValue(kRefusalNote, std::make_shared<RefusalNote>(RefusalNote{refusals})));
    next(r, w);
  };
}

// Answers 404 without a body. The dot and slash checks need the raw path, where an encoded segment
// can still be told apart.
Step PathTraversalGuard() {
  return [](Request& r, ResponseWriter& w, const Handler& next) {
    if (pathIsNonCanonical(r.RawPath()) || hasControlByte(r.Path())) {
      w.WriteHeader(404);
      return;
    }
    next(r, w);
  };
}

Step Cors(std::vector<std::string> origins) {
  // "*" would grant every origin, and never goes with credentials.
  std::erase_if(origins, [](std::string& o) {
    while (!o.empty() && (o.back() == '/' || o.back() == ' ')) o.pop_back();
    return o.empty() || o == "*";
  });
  return [origins = std::move(origins)](Request& r, ResponseWriter& w, const Handler& next) {
    std::string origin(r.Header().Get("Origin"));
    std::string_view host = r.Host();
    // Compares scheme plus Host with the whole origin, port included. The size test keeps the two
    // matches from overlapping or leaving a gap between them.
    auto sameSite = [&](std::string_view scheme) {
      return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host);
    };
    if (origin.empty() || sameSite("http://") || sameSite("https://")) {
      next(r, w);
      return;
    }
    bool granted = IsLoopbackCorsOrigin(origin) || std::find(origins.begin(), origins.end(), origin) != origins.end();
    auto& h = w.Header();
    // Added for origins without a grant as well: the answer depends on Origin, and a shared cache
    // must not give one origin's copy to another.
    h.Add("Vary", "Origin");
    if (r.Method() == "OPTIONS") {
      if (granted) {
        h.Set("Access-Control-Allow-Credentials", "true");
        h.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
        h.Set("Access-Control-Allow-Headers",
              "Origin,Accept,Content-Type,Client-Type,Content-Length,Accept-Encoding");
        h.Set("Access-Control-Allow-Origin", origin);
      }
      // A preflight ends here whether granted or not; the browser reads the refusal from the
      // absent headers.
      w.WriteHeader(204);
      return;
    }
    // Set before next, because headers added after the handler has written could come too late.
    if (granted) {
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Allow-Origin", origin);
    }
    next(r, w);
  };
}

// Measures everything inside it. An exception that escapes next skips both the line and the
// record.
Step LatencyMiddleware(LatencyRecorderPtr latency, lib::ClockPtr clock) {
  LoggerPtr l = lib::log::NewForSubModule("http/HttpServer");
  return [l, latency = std::move(latency), clock = std::move(clock)](Request& r, ResponseWriter& w,
                                                                     const Handler& next) {
    auto start = clock->Monotonic();
    next(r, w);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Monotonic() - start);
    int status = FinalStatus(w);
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    if (status < 500) {
      // Enabled is asked first because LogErrorAnswer may use up one of the peer's lines, which
      // must not happen for a line that would not be printed.
      if (l->Enabled(lib::log::Level::kDebug) && LogErrorAnswer(r, status))
        l->Debugf("HTTP request successful: %s %s, code: %d, latency: %d\xCE\xBCs", r.Method(), LogPath(r), status,
                  us);
    } else if (LogErrorAnswer(r, status)) {
      l->Warnf("HTTP request failed: %s %s, code: %d, latency: %d\xCE\xBCs", r.Method(), LogPath(r), status, us);
    }
    // Recorded even when the log line was held back; a status of 500 or more counts as failed.
    if (latency) latency->Record(r.Method(), took, status >= 500);
  };
}

Step PanicHandler() {
  LoggerPtr l = lib::log::NewForSubModule("http/PanicHandler");
  return [l](Request& r, ResponseWriter& w, const Handler& next) {
    try {
      next(r, w);
    } catch (...) {
      AnswerRaised(l, r, w);
    }
  };
}

// Catches what escapes the handler as a whole, including throws from steps that run outside
// PanicHandler.
void ServeGuarded(const Handler& handler, Request& r, ResponseWriter& w) {
  try {
    handler(r, w);
  } catch (...) {
    // Created at the first failure and then shared; the language makes this initialization
    // thread-safe.
    static const LoggerPtr l = lib::log::NewForSubModule("http/PanicHandler");
    AnswerRaised(l, r, w);
  }
}

// The writer is made once and shared by all requests through this step. Its line is built after
// next returns, so a throw leaves none.
Step NewLoggerMiddleware(lib::ClockPtr clock) {
  auto writer = std::make_shared<pkg::helper::AccessLogWriter>(
      lib::log::NewForSubModule("http/LoggerMiddleware"), lib::log::Level::kInfo);
  return [writer, clock = std::move(clock)](Request& r, ResponseWriter& w, const Handler& next) {
    auto start = clock->Monotonic();
    next(r, w);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Monotonic() - start);
    // Beyond a minute the fraction is cut off: 61.9 s is shown as 61 s.
    if (took > std::chrono::minutes(1)) took = std::chrono::duration_cast<std::chrono::seconds>(took);
    if (!LogErrorAnswer(r, FinalStatus(w))) return;

    // One buffer for the whole line: it is built for every request.
    std::string line;
    line.reserve(96);
    line.append("[user-radidi] ").append(std::to_string(FinalStatus(w))).append(" | ");
    AppendPadded(line, lib::DurationString(took), 13);
    line.append(" | ");
    AppendPadded(line, ClientOf(r), 15);
    line.append(" | ");
    AppendPadded(line, AgentOf(r.Header().Get("User-Agent")), 10);
    line.append(" | ").append(r.Method()).append(" ").append(LogPath(r)).append("\n");
    writer->Write(line);
  };
}

Step MetadataStep() {
  auto md = lib::metadata::GenerateMetadataMiddleware(lib::metadata::DefaultExtractors());
  return [md](Request& r, ResponseWriter& w, const Handler& next) {
    // The extractors see the request through their own type; the callback ignores that argument
    // and passes on the full r and w.
    md(r, [&](lib::metadata::Request&) { next(r, w); });
  };
}

// The two headers steer the database hooks and are read for local callers only, so MarkRequest
// must have run before. Others get the plain hook context.
Step HookCtxInitMiddleware() {
  return [](Request& r, ResponseWriter& w, const Handler& next) {
    lib::Context ctx = pkg::db_hook_helper::InitHookCtx(r.Ctx());
    if (lib::metadata::IsLocalHostRequest(r)) {
      if (r.Header().Get("X-DB-Hook") == "disable") ctx = pkg::db_hook_helper::DisableHook(ctx);
      std::string version(r.Header().Get("X-Zelvo-App-Version"));
      if (!version.empty()) ctx = pkg::db_hook_helper::WithAppVersion(ctx, std::move(version));
    }
    r.SetCtx(std::move(ctx));
    next(r, w);
  };
}

// Headers name the actor for local callers only; a remote caller gets an ActorContext without an
// Actor. X-From-VYRNE changes the recorded origin, while kIsFromVyrneFlag is a separate switch in
// the context.
Step NewContextMiddleware(bool brellin) {
  return [brellin](Request& r, ResponseWriter& w, const Handler& next) {
    auto actor = std::make_shared<pkg::metadata::ActorContext>();
    actor->Origin = pkg::metadata::kRequestOriginLocal;
    if (lib::metadata::IsLocalHostRequest(r)) {
      // Without brellin X-Actor-Id is ignored; with it, X-UserId still serves when that header is
      // empty.
      std::string id(brellin ? r.Header().Get("X-Actor-Id") : std::string_view());
      if (id.empty()) id = r.Header().Get("X-UserId");
      if (!id.empty()) actor->Actor = std::make_shared<const pkg::metadata::UserIdentity>(
                           pkg::metadata::UserIdentity{"user", std::move(id)});
      if (ReadsTrue(r.Header().Get("X-From-VYRNE"))) actor->Origin = pkg::metadata::kRequestOriginVyrne;
    }
    r.SetCtx(pkg::metadata::AppendActorIdentityCtx(r.Ctx(), std::move(actor)));
    // Face answers carry the face features only for the hub's own local calls.
    if (lib::metadata::IsLocalHostRequest(r) && ReadsTrue(r.Header().Get(pkg::metadata::kIsFromVyrneFlag)))
      r.SetCtx(pkg::metadata::WithIsFromVyrne(r.Ctx(), true));
    next(r, w);
  };
}

Step TraceStep() {
  LoggerPtr l = lib::log::NewForSubModule("http/HttpServer");
  return [l](Request& r, ResponseWriter& w, const Handler& next) {
    if (l->Enabled(lib::log::Level::kDebug)) l->Debugf("Trace request input %s %s", r.Method(), LogPath(r));
    next(r, w);
  };
}

// Form uploads pass through unread and unlogged. Any other body is read whole, logged masked and
// put back for the handler.
Step NewLoggerAPIRequest(size_t maxBody, AnswerSecrets answerSecrets) {
  LoggerPtr base = lib::log::NewForSubModule("api/RequestMiddleware");
  return [base, maxBody, answerSecrets = std::move(answerSecrets)](Request& r, ResponseWriter& w,
                                                                    const Handler& next) {
    std::string type(r.Header().Get("Content-Type"));
    // Parameters and case are dropped: "Multipart/Form-Data; boundary=x" becomes
    // "multipart/form-data".
    type = Lower(type.substr(0, type.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (type == "multipart/form-data") {
      next(r, w);
      return;
    }
    auto body = ReadAll(r.Body(), maxBody);
    // Thrown before the handler runs; in the default chain PanicHandler turns it into the answer.
    if (!body) throw pkg::error::Raised(body.error());
    LoggerPtr l = base->WithField("url", LogURL(r));
    l->Infof("input:%s", MaskBody(*body, kBodyLogCap));
    // Reading used up the original stream, so the handler gets a copy in memory. The move must
    // follow the input line above, which still needs the text.
    r.SetBody(NewMemoryBody(std::move(*body)));
    hookResponseWriter hooked(w);
    next(r, hooked);
    // The route is known now: the answer is masked by its operation's record too.
    const SecretShape* shape = answerSecrets ? answerSecrets(r, FinalStatus(w)) : nullptr;
    l->Infof("output:%s", MaskBody(hooked.buffer, kBodyLogCap, shape));
  };
}

}  // namespace server::http
