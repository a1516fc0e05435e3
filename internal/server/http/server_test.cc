/*
 * Drives the HTTP server end to end: most tests start a listener through Running, write raw
 * HTTP/1.1 bytes with Conn or the one-shot Do, and compare status, headers and body. StandIn is
 * the shared handler, and tests that need counting, blocking or recording wrap or replace it.
 * Tests of the chain alone build the server in test mode and call GetHttpHandler's handler with a
 * hand-made Request and a MemoryWriter. Behind a socket, handlers run on the server's threads, so
 * what they share with the test is atomic, locked or passed through a promise. Handlers capture
 * test locals by reference, so those locals are declared before the server and outlive it.
 */
#include "internal/server/http/server.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/server/http/testutil.h"
#include "lib/metadata/metadata.h"
#include "lib/records/answer_buffers.h"
#include "lib/records/codec.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "wrapper/prop/prop.h"

namespace server::http {
namespace {

using namespace testutil;
using testing_support::LogCapture;

// Answers "ok", echoes POST bodies and raises on a few paths.
void StandIn(Request& r, ResponseWriter& w) {
  std::string path(r.Path());
  // The three Raised values hold different things: a response error with its own code, a plain
  // error and a bare string. The 42 below is neither Raised nor a std::exception, so it takes the
  // recovery step's last resort.
  if (path == "/already") throw pkg::error::Raised(pkg::error::NewErrorResponse("CODE_ALREADY_SETUPED", "set up already"));
  if (path == "/plain") throw pkg::error::Raised(lib::NewError("disk gone"));
  if (path == "/text") throw pkg::error::Raised(std::string("bad state"));
  if (path == "/unknown") throw 42;
  // Status 200 and half an object are already in the writer when this throws, so a recovery that
  // only appended its text would send a 200 with broken JSON.
  if (path == "/partial") {
    w.WriteHeader(200);
    w.Write("{\"half\":");
    throw std::runtime_error("cut short");
  }
  if (r.Method() == "POST") {
    // The 1 GiB limit lies far above the body caps the tests set (4096 bytes and 64 MiB), so a
    // refusal for size comes from the server and not from this handler.
    auto body = ReadAll(r.Body(), 1 << 30);
    if (!body) throw pkg::error::Raised(body.error());
    w.Header().Set("Content-Type", "application/json");
    w.Write(*body);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write("{\"ok\":true}");
}

// Leaves the hub, the latency collector, the head check and the secrets lookup null; a test fills
// in just the part it is about. With no head check, every request head passes on to its body.
ServerDeps StandInDeps() {
  ServerDeps d;
  d.apiHandler = StandIn;
  return d;
}

TEST(HttpServer, PathGuardRefusesBeforeAnyLaterStep) {
  LogCapture logs;
  Running s(TestOptions(), StandInDeps());
  // The paths cover plain dot segments, an empty segment, and percent-encoded dots and control
  // bytes. "/api/%2E./x" mixes an encoded dot with a plain one and decodes to "..", so a guard
  // that looked for one spelling alone would miss it.
  for (std::string path : {"/api/v1/user_radidi/./nfc", "/api/v1/../x", "/api//v1", "/api/v1/%0a",
                           "/api/%2e%2e/x", "/api/%2E./x", "/api/v1/%00"}) {
    auto r = Do(s.port(), Get(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    // The empty body tells the guard's 404 from anything StandIn would have written.
    EXPECT_EQ(r->body, "") << path;
  }
  // Both counts are taken before the permitted request below, which goes through the logging steps
  // and may add lines of its own.
  EXPECT_EQ(logs.Count("HTTP request"), 0u);
  EXPECT_EQ(logs.Count("[user-radidi]"), 0u);

  // A slash at the end is let through although "//" is refused: a trailing slash does not count as
  // an empty segment.
  auto ok = Do(s.port(), Get("/api/v1/user_radidi/nfc/"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"ok\":true}");
}

// Cross-origin grants go to loopback origins (the console's own pages on
// another port) and configured ones only, always as the origin itself with
// credentials, never "*".
TEST(HttpServer, PreflightAndCrossOriginHeaders) {
  // Atomic because the handler adds to it on server threads while the test reads it.
  std::atomic<int> reached{0};
  ServerDeps d;
  d.apiHandler = [&](Request& r, ResponseWriter& w) {
    ++reached;
    StandIn(r, w);
  };
  ServerOptions o = TestOptions();
  o.corsOrigins = {"https://console.example.com", "*"};
  Running s(o, d);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Keeps the headers in the order they were sent, so comparing with the expected list catches a
  // missing, an extra and a reordered grant alike.
  auto grants = [](const RawResponse& r) {
    Headers out;
    for (const auto& h : r.headers)
      if (h.first.starts_with("Access-Control-")) out.push_back(h);
    return out;
  };
  auto preflight = [&](std::string origin, std::string method) {
    return Do(s.port(), "OPTIONS /api/v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                            "\r\nAccess-Control-Request-Method: " + method + "\r\n\r\n");
  };
  const Headers full = [](std::string origin) {
    return Headers{{"Access-Control-Allow-Credentials", "true"},
                   {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS"},
                   {"Access-Control-Allow-Headers", "Origin,Accept,Content-Type,Client-Type,Content-Length,Accept-Encoding"},
                   {"Access-Control-Allow-Origin", origin}};
  }("http://localhost:8080");

  struct Case {
    std::string origin;
    bool granted;
  } cases[] = {
      {"http://localhost:8080", true},         {"http://127.0.0.1:3000", true},
      {"http://[::1]", true},                  {"https://console.example.com", true},
      {"http://elsewhere.example", false},     {"http://localhost.elsewhere.example", false},
      {"http://127.0.0.1.elsewhere.example", false}, {"https://console.example.com.evil", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto pre = preflight(c.origin, "DELETE");
    ASSERT_TRUE(pre);
    // A refused preflight gets 204 as well; the browser learns of the refusal from the missing
    // grant headers, not from the status.
    EXPECT_EQ(pre->status, 204);
    Headers want;
    if (c.granted) {
      want = full;
      // Allow-Origin is the last pair of the full list, so swapping that one value fits the list
      // to the case. Moving the pair would make this line overwrite another header.
      want.back().second = c.origin;
    }
    EXPECT_EQ(grants(*pre), want);

    auto cross = Do(s.port(), Get("/api/v1/x", "Origin: " + c.origin + "\r\n"));
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 200);
    want.clear();
    // The lists of methods and headers belong to the preflight; the real request carries just the
    // credentials flag and the origin.
    if (c.granted) want = {{"Access-Control-Allow-Credentials", "true"}, {"Access-Control-Allow-Origin", c.origin}};
    EXPECT_EQ(grants(*cross), want);
    // Expected for refused origins too: the answer depends on the Origin header either way, and a
    // cache without this hint could hand one origin's answer to another.
    EXPECT_EQ(cross->Get("Vary"), "Origin");
  }
  // Preflights never reach the handler; the other requests all did.
  EXPECT_EQ(reached, static_cast<int>(std::size(cases)));

  // Same origin: untouched and on to the handler.
  auto same = Do(s.port(), Get("/api/v1/x", "Origin: http://127.0.0.1\r\n"));
  ASSERT_TRUE(same);
  EXPECT_TRUE(grants(*same).empty());
  // The same-origin request is the tenth to arrive: no grant headers, yet served.
  EXPECT_EQ(reached, static_cast<int>(std::size(cases)) + 1);
}

class ThrowingRecorder final : public service::health_service::checkers::LatencyRecorder {
 public:
  // Throws while armed and does nothing otherwise, so one server can first show recovery from
  // handler faults and then a fault in the latency step itself. The flag is atomic because the
  // test flips it while server threads read it.
  void Record(std::string_view method, std::chrono::nanoseconds, bool) override {
    if (armed) throw std::runtime_error("recorder fault");
  }
  std::atomic<bool> armed{false};
};

TEST(HttpServer, RecoveryAnswersEveryRaisedValueAndTheServerLivesOn) {
  LogCapture logs;
  auto recorder = std::make_shared<ThrowingRecorder>();
  ServerDeps d = StandInDeps();
  d.latencyCollector = recorder;
  Running s(TestOptions(), d);

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/already", 409, R"({"code":"CODE_ALREADY_SETUPED","msg":"set up already"})"},
      {"/plain", 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"disk gone"})"},
      {"/text", 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"bad state"})"},
      {"/unknown", 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"unknown panic"})"},
      // What the handler wrote before failing never reaches the client.
      {"/partial", 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"cut short"})"},
  };
  // All five faults go over one connection, so each case also checks that the fault before it left
  // the connection open and in step.
  Conn c(s.port());
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(Get(k.path))) << k.path;
    auto r = c.Read();
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->Get("Content-Type"), "application/json") << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
  }
  EXPECT_TRUE(logs.Has("Panic In API:/already: set up already"));

  // A fault in a step outside the recovery step (the latency step here).
  recorder->armed = true;
  auto fault = Do(s.port(), Get("/fine"));
  ASSERT_TRUE(fault);
  // The recovery step lies inside the latency step and cannot catch this throw, so an outer catch
  // has to give the same shape of answer.
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(fault->body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"recorder fault"})");

  // The recorder is quiet again for the same server: a listener brought down by the escaped
  // exception would fail the request below.
  recorder->armed = false;
  auto after = Do(s.port(), Get("/fine"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// While a worker runs a request the connection is watched for a hang-up;
// readiness seen there can be stale (two I/O threads race on one socket's
// edges), and a watch that waited for bytes would hold the answer back.
TEST(HttpServer, KeptAliveConnectionsAnswerEveryRequest) {
  LogCapture logs;
  Running s(TestOptions(), StandInDeps());
  constexpr int kConns = 8, kRequests = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConns; ++c) {
    clients.emplace_back([&] {
      Conn conn(s.port());
      for (int i = 0; i < kRequests; ++i) {
        // A client thread stops at its first failure and reports nothing itself; the total then
        // falls short of 8 * 150 = 1200 and the check after the joins fails.
        if (!conn.Send(Get("/x"))) return;
        auto r = conn.Read();
        if (!r || r->status != 200) return;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kConns * kRequests);

  // A kept-alive client that leaves after its answers is let go at once, not
  // at the idle time-out.
  Conn leaving(s.port());
  ASSERT_TRUE(leaving.Send(Get("/x")) && leaving.Read());
  // Two requests in one send: the second is already waiting while the first runs, and both answers
  // must arrive before the client hangs up.
  ASSERT_TRUE(leaving.Send(Get("/x") + Get("/x")));
  EXPECT_TRUE(leaving.Read());
  EXPECT_TRUE(leaving.Read());
  // Ends just the sending side, so the client can still see the server close. The 3 s allowed are
  // well below the 60 s that ServerOptions gives as the default idle time-out.
  leaving.ShutdownSend();
  EXPECT_TRUE(leaving.Closed(3000ms));
}

// Large answers written into kept buffers, many in flight at once: each
// client gets exactly its own answer, and the buffers come back for reuse.
TEST(HttpServer, LargeAnswersInFlightKeepTheirOwnBuffers) {
  // Makes 1500 equal items of 300 characters: the seed, then its last character as filler. Seed
  // "2x5c" gives "2x5c" and 296 times "c". As JSON that is 1500 * 302 bytes with quotes, 1499
  // commas and two brackets, 454501 bytes. The '-' is for an empty seed, where back() would be
  // undefined.
  auto answerOf = [](std::string_view seed) {
    std::vector<std::string> items(1500, std::string(300, seed.empty() ? '-' : seed.back()));
    for (size_t i = 0; i < items.size(); ++i) items[i].replace(0, seed.size(), seed);
    return items;
  };
  // The expected text, written without the sized room (no kept buffer).
  auto unpooled = [](const std::vector<std::string>& items) {
    lib::records::JsonWriter w;
    w.BeginArray();
    for (const auto& s : items) w.String(s);
    w.EndArray();
    return *w.Finish();
  };
  ServerDeps d;
  d.apiHandler = [&](Request& r, ResponseWriter& w) {
    // Takes the seed from behind the last slash, so "/big/2x5c" yields "2x5c", and builds the text
    // by MarshalValue, a different route from the JsonWriter used for the expected text.
    auto text = lib::records::MarshalValue(answerOf(r.Path().substr(r.Path().rfind('/') + 1)));
    w.Header().Set("Content-Type", "application/json");
    // Moves the text into the writer, which gives the buffer back once the answer is out; that
    // return is what the last check of this test waits for.
    w.WriteOwned(std::move(*text));
  };
  Running s(TestOptions(), d);
  constexpr int kConns = 8, kRequests = 12;
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConns; ++c) {
    clients.emplace_back([&, c] {
      Conn conn(s.port());
      for (int i = 0; i < kRequests; ++i) {
        // Client 2 in round 5 sends "2x5c". The seed differs for each request and the filler
        // letter for each client, so bytes from another client's buffer would show anywhere in the
        // body.
        const std::string seed = std::to_string(c) + "x" + std::to_string(i) + static_cast<char>('a' + c);
        if (!conn.Send(Get("/big/" + seed))) return;
        auto r = conn.Read();
        if (!r || r->status != 200 || r->body != unpooled(answerOf(seed))) return;
        ++right;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right.load(), kConns * kRequests);
  // A writer gives its body back once the answer is written.
  for (int i = 0; i < 500 && lib::records::AnswerBuffers().Kept().count == 0; ++i) std::this_thread::sleep_for(2ms);
  // The client can have its whole answer before the server returns the buffer, hence the polling
  // above: at most 500 rounds of 2 ms, about one second.
  EXPECT_GT(lib::records::AnswerBuffers().Kept().count, 0u);
}

TEST(HttpServer, NoApiHandlerAnswers404) {
  Running s(TestOptions(), ServerDeps{});
  auto r = Do(s.port(), Get("/nope"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// What a request carried into the handler.
struct Seen {
  // The cases below fill this struct by position, so a field added or moved here shifts their
  // expected values without a compile error where the types still match.
  std::string mdType, mdId, mdRequest;
  std::string actor;  // "" when none
  std::string origin;
  bool hookDisabled = false;
  std::string hookId;
  std::string appVersion;
};

// Copies what the chain put into the request's context, because the request does not outlast the
// handler call. The metadata's actor and the stored actor are separate records, and a header may
// set one without the other. A record that is absent leaves the defaults.
Seen Capture(const Request& r) {
  Seen s;
  if (auto md = lib::metadata::FromContext(r.Ctx())) {
    s.mdType = md->Actor.SubjectType;
    s.mdId = md->Actor.SubjectId;
    s.mdRequest = md->RequestId;
  }
  if (auto a = pkg::metadata::GetStoredActorContext(r.Ctx())) {
    s.origin = a->Origin;
    // The stored context may hold an origin without an actor; a bare local request gives origin
    // "local" and an empty actor.
    if (a->Actor) s.actor = a->Actor->SubjectId;
  }
  if (auto h = pkg::db_hook_helper::GetHookCtx(r.Ctx())) {
    s.hookDisabled = h->Disabled();
    s.hookId = h->Id();
  }
  s.appVersion = pkg::db_hook_helper::AppVersionFromContext(r.Ctx());
  return s;
}

TEST(HttpServer, IdentityAndControlHeadersCountOnlyOnLocalRequests) {
  struct Case {
    std::string name;
    bool brellin;
    std::string headers;
    Seen want;
  };
  // The socket's peer is loopback in all of these cases, so this forwarded address is what makes a
  // request remote.
  const std::string remote = "X-Forwarded-For: 203.0.113.9\r\n";
  const std::string all =
      "X-Zelvo-Lib-Actor-Id: lib-7\r\nX-Zelvo-Lib-Actor-Type: device\r\nX-Zelvo-Lib-Request-Id: req-1\r\n"
      "X-DB-Hook: disable\r\nX-Zelvo-App-Version: door/2.1.0\r\nX-From-VYRNE: true\r\n";
  // Rows whose headers must be ignored expect the same values as "bare local". In "local, every
  // header" the two actors part: the X-Zelvo-Lib headers win the metadata's actor (lib-7) while
  // X-UserId still names the stored one (u1).
  Case cases[] = {
      {"bare local", false, "", {"system", "unknown", "", "", "local", false, "", ""}},
      {"local, every header", false, all + "X-UserId: u1\r\n",
       {"device", "lib-7", "req-1", "u1", "vyrne", true, "", "door/2.1.0"}},
      {"remote, every header", false, remote + all + "X-UserId: u1\r\n",
       {"system", "unknown", "", "", "local", false, "", ""}},
      {"local X-UserId", false, "X-UserId: u1\r\nX-Actor-Id: a1\r\n", {"user", "u1", "", "u1", "local", false, "", ""}},
      // Outside Brellin mode X-Actor-Id names only the metadata's actor.
      {"local X-Actor-Id", false, "X-Actor-Id: a1\r\n", {"user", "a1", "", "", "local", false, "", ""}},
      {"brellin X-Actor-Id wins", true, "X-UserId: u1\r\nX-Actor-Id: a1\r\n",
       {"user", "u1", "", "a1", "local", false, "", ""}},
      {"brellin remote", true, remote + "X-Actor-Id: a1\r\n", {"system", "unknown", "", "", "local", false, "", ""}},
      {"non-loopback Forwarded element", false, "Forwarded: for=127.0.0.1, for=198.51.100.4\r\nX-UserId: u1\r\n",
       {"system", "unknown", "", "", "local", false, "", ""}},
      {"X-From-VYRNE other text", false, "X-From-VYRNE: yes\r\n", {"system", "unknown", "", "", "local", false, "", ""}},
  };
  for (const auto& k : cases) {
    // A promise can be set once and the mode is fixed when the server is built, so each case gets
    // its own of both.
    std::promise<Seen> seen;
    ServerDeps d;
    d.apiHandler = [&](Request& r, ResponseWriter& w) {
      seen.set_value(Capture(r));
      w.WriteHeader(200);
    };
    ServerOptions o = TestOptions();
    o.brellin = k.brellin;
    Running s(o, d);
    auto r = Do(s.port(), Get("/api/v1/who", k.headers));
    ASSERT_TRUE(r) << k.name;
    Seen got = seen.get_future().get();
    EXPECT_EQ(got.mdType, k.want.mdType) << k.name;
    EXPECT_EQ(got.mdId, k.want.mdId) << k.name;
    EXPECT_EQ(got.mdRequest, k.want.mdRequest) << k.name;
    EXPECT_EQ(got.actor, k.want.actor) << k.name;
    EXPECT_EQ(got.origin, k.want.origin) << k.name;
    EXPECT_EQ(got.hookDisabled, k.want.hookDisabled) << k.name;
    // The id is compared by length alone, and in remote rows as well: each request gets a hook
    // context, whether or not its headers counted.
    EXPECT_EQ(got.hookId.size(), 36u) << k.name;
    EXPECT_EQ(got.appVersion, k.want.appVersion) << k.name;
  }
}

// A request as another peer address would give it, for the chain alone.
class PeerRequest final : public Request {
 public:
  // The sockets in these tests connect from loopback addresses, so another peer can be had only by
  // handing the chain its address as text, with the port and with brackets for IPv6.
  PeerRequest(std::string peer, std::vector<HeaderField> headers) : peer_(std::move(peer)) {
    for (auto& h : headers) headers_.Add(h.name, h.value);
  }
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/api/v1/who"; }
  // Agrees with Path and Target and holds nothing the path guard refuses, so the request gets as
  // far as the identity step.
  std::string_view RawPath() const override { return "/api/v1/who"; }
  std::string_view RawQuery() const override { return ""; }
  std::string_view Target() const override { return "/api/v1/who"; }
  std::string_view Host() const override { return "127.0.0.1"; }
  const Headers& Header() const override { return headers_; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
  BodyReader& Body() override { return *body_; }
  void SetBody(BodyReaderPtr b) override { body_ = std::move(b); }
  std::string RemoteAddr() const override { return peer_; }
  const lib::Context& Ctx() const override { return ctx_; }
  // Must keep what it is given: the chain's steps hand identity and hook state to the handler
  // through this context, and Capture reads them back from Ctx.
  void SetCtx(lib::Context c) override { ctx_ = std::move(c); }

 private:
  std::string peer_;
  Headers headers_;
  BodyReaderPtr body_ = NewMemoryBody("");
  lib::Context ctx_;
};

TEST(HttpServer, PeerAddressDecidesLocality) {
  Seen seen;
  ServerDeps d;
  // The chain is called directly on the test's thread here, so the shared variable needs no lock
  // and holds the latest case's values after each call.
  d.apiHandler = [&](Request& r, ResponseWriter& w) { seen = Capture(r); };
  ServerOptions o = TestOptions();
  o.testMode = true;
  auto s = NewHttpServer(o, d);
  ASSERT_TRUE(s);
  Handler h = (*s)->GetHttpHandler();
  struct Case {
    std::string peer;
    bool local;
  } cases[] = {{"[::ffff:127.0.0.1]:5000", true}, {"[::1]:5000", true}, {"127.0.0.2:5000", true},
               {"[2001:db8::1]:5000", false},     {"192.0.2.7:5000", false}, {"[::ffff:192.0.2.7]:5000", false}};
  for (const auto& k : cases) {
    PeerRequest r(k.peer, {{"X-UserId", "u1"}, {"X-DB-Hook", "disable"}, {"X-Zelvo-App-Version", "app/1.0.0"}});
    MemoryWriter w;
    h(r, w);
    EXPECT_EQ(seen.actor, k.local ? "u1" : "") << k.peer;
    EXPECT_EQ(seen.mdId, k.local ? "u1" : "unknown") << k.peer;
    EXPECT_EQ(seen.hookDisabled, k.local) << k.peer;
    EXPECT_EQ(seen.appVersion, k.local ? "app/1.0.0" : "") << k.peer;
  }
}

// A request whose path cannot be read: a fault in the very first step.
class BrokenRequest final : public Request {
 public:
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/x"; }
  // The one getter that throws. Path, Target and the rest still work, so the fault arises where
  // the guard reads the raw path and not in a later step.
  std::string_view RawPath() const override { throw std::runtime_error("no path"); }
  std::string_view RawQuery() const override { return ""; }
  std::string_view Target() const override { return "/x"; }
  std::string_view Host() const override { return "127.0.0.1"; }
  const Headers& Header() const override { return headers_; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
  BodyReader& Body() override { return *body_; }
  void SetBody(BodyReaderPtr b) override { body_ = std::move(b); }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  const lib::Context& Ctx() const override { return ctx_; }
  void SetCtx(lib::Context c) override { ctx_ = std::move(c); }

 private:
  Headers headers_;
  BodyReaderPtr body_ = NewMemoryBody("");
  lib::Context ctx_;
};

TEST(HttpServer, FaultInThePathGuardIsAnswered500) {
  ServerOptions o = TestOptions();
  o.testMode = true;
  auto s = NewHttpServer(o, StandInDeps());
  ASSERT_TRUE(s);
  BrokenRequest r;
  MemoryWriter w;
  (*s)->GetHttpHandler()(r, w);
  // The answer is in the MemoryWriter with no connection involved, so the chain itself turned the
  // fault into a 500.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"no path"})");
}

class CountingRecorder final : public service::health_service::checkers::LatencyRecorder {
 public:
  void Record(std::string_view method, std::chrono::nanoseconds latency, bool isError) override {
    // Requests may be recorded from several worker threads at once; the mutex guards the list, and
    // the test takes it too before reading.
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({std::string(method), latency, isError});
  }
  struct Call {
    std::string method;
    std::chrono::nanoseconds latency;
    bool isError;
  };
  std::mutex mu;
  std::vector<Call> calls;
};

TEST(HttpServer, RequestLogAndLatencyLines) {
  LogCapture logs;
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto recorder = std::make_shared<CountingRecorder>();
  ServerDeps d;
  d.latencyCollector = recorder;
  d.apiHandler = [&](Request& r, ResponseWriter& w) {
    // The server reads the same fake clock, so latency is exactly what the handler adds: 1500
    // microseconds, shown as "1.5ms" in the access line and in microseconds in the latency line.
    clock->Advance(std::chrono::microseconds(1500));
    // Together with the step above this makes 75.3015 s, which the access line shows as "1m15s".
    if (r.Path() == "/slow") clock->Advance(std::chrono::seconds(75) + std::chrono::milliseconds(300));
    if (r.Path() == "/fail") throw pkg::error::Raised(lib::NewError("no"));
    w.WriteHeader(200);
  };
  ServerOptions o = TestOptions();
  o.clock = clock;
  Running s(o, d);

  const std::string ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/120.0 Safari/537.36";
  ASSERT_TRUE(Do(s.port(), Get("/a", "User-Agent: " + ua + "\r\n")));
  ASSERT_TRUE(Do(s.port(), Get("/b", "X-Token: t\r\nUser-Agent: door-app/3.1.4\r\n")));
  // The query with its token is missing from the expected access line, which shows the path alone;
  // the forwarded addresses appear as the client sent them.
  ASSERT_TRUE(Do(s.port(), Get("/slow?token=abc", "X-Forwarded-For: 10.0.0.1, 127.0.0.1\r\n")));
  ASSERT_TRUE(Do(s.port(), Get("/fail")));
  ASSERT_TRUE(Do(s.port(), "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  // Stopping lets requests in progress finish, so lines written after an answer went out are in
  // the capture before it is read.
  EXPECT_FALSE(s.Stop());

  auto lines = logs.Lines();
  std::vector<std::string> access;
  for (const auto& l : lines)
    if (l.logger == "http/LoggerMiddleware") access.push_back(l.message);
  // A raised request unwinds through the request log: the latency line tells of it.
  ASSERT_EQ(access.size(), 4u);
  // The browser's long agent text is cut to its name and system, while other agents stand as sent
  // and a missing one leaves blanks. Latency is right-aligned to 13 columns and the address to 15;
  // the 19 characters of the forwarded list in the third line overflow and are not cut.
  EXPECT_EQ(access[0], "[user-radidi] 200 |         1.5ms |       127.0.0.1 | Chrome/Windows | GET /a");
  // A caller with a token is named by its address.
  EXPECT_EQ(access[1], "[user-radidi] 200 |         1.5ms |       127.0.0.1 | door-app/3.1.4 | GET /b");
  // Past a minute the latency is cut to whole seconds.
  EXPECT_EQ(access[2], "[user-radidi] 200 |         1m15s | 10.0.0.1, 127.0.0.1 |            | GET /slow");
  EXPECT_EQ(access[3], "[user-radidi] 200 |         1.5ms |       127.0.0.1 |            | POST /c");

  // The two escaped bytes are the UTF-8 form of the Greek mu. The "s" behind them may stay in the
  // same literal because it is no hex digit; a letter from a to f would be read as part of the
  // escape.
  EXPECT_TRUE(logs.Has("HTTP request successful: GET /a, code: 200, latency: 1500\xCE\xBCs"));
  EXPECT_TRUE(logs.Has("HTTP request failed: GET /fail, code: 500, latency: 1500\xCE\xBCs"));
  EXPECT_TRUE(logs.Has("Trace request input GET /a"));
  EXPECT_TRUE(logs.Has("Panic In API:/fail: no"));

  std::lock_guard<std::mutex> lock(recorder->mu);
  // Five records against four access lines: the raised request is missing there but is counted
  // here, at index 3, as an error.
  ASSERT_EQ(recorder->calls.size(), 5u);
  EXPECT_EQ(recorder->calls[0].method, "GET");
  EXPECT_EQ(recorder->calls[0].latency, std::chrono::microseconds(1500));
  EXPECT_FALSE(recorder->calls[0].isError);
  EXPECT_TRUE(recorder->calls[3].isError);
  EXPECT_EQ(recorder->calls[4].method, "POST");
}

TEST(HttpServer, BodyLogMasksSecretsAndSkipsMultipart) {
  LogCapture logs;
  ServerOptions o = TestOptions();
  o.printParams = true;
  Running s(o, StandInDeps());

  std::string body = R"({"name":"door","salt":"s3cr3t","nested":{"pin_code":"1234","count":3},)"
                     R"("list":[{"credential_token":"tk"}],"Auth":["a","b"]})";
  auto r = Do(s.port(), "POST /api/v1/keys?token=abc&page=2 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(r);
  // The handler still read the whole body.
  EXPECT_EQ(r->body, body);

  // Masking keeps the shape of the JSON, its order and nesting. It finds names inside objects and
  // arrays, matches "Auth" despite the capital, and replaces each element of a list under such a
  // name. "name" and "count" stay readable.
  std::string masked = R"({"name":"door","salt":"***","nested":{"pin_code":"***","count":3},)"
                       R"("list":[{"credential_token":"***"}],"Auth":["***","***"]})";
  std::vector<testing_support::LogLine> bodyLines;
  for (const auto& l : logs.Lines())
    if (l.logger == "api/RequestMiddleware") bodyLines.push_back(l);
  ASSERT_EQ(bodyLines.size(), 2u);
  EXPECT_EQ(bodyLines[0].message, "input:" + masked);
  // StandIn echoes a POST body, so the answer carries the same secrets and must come out masked in
  // the same way.
  EXPECT_EQ(bodyLines[1].message, "output:" + masked);
  ASSERT_EQ(bodyLines[0].fields.size(), 1u);
  EXPECT_EQ(bodyLines[0].fields[0].key, "url");
  // Query values are masked by name too: the token is hidden and the page number kept.
  EXPECT_EQ(lib::log::FieldText(bodyLines[0].fields[0].value), "/api/v1/keys?token=***&page=2");

  // Drops the lines of the JSON request, whose own "input:" entry would otherwise spoil the zero
  // count below.
  logs.Clear();
  std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nsecret\r\n--b--\r\n";
  auto m = Do(s.port(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, part);
  EXPECT_EQ(logs.Count("input:"), 0u);
}

TEST(HttpServer, ConnectionCapHeaderAndBodyLimits) {
  {
    ServerOptions capped = TestOptions();
    capped.maxConnections = 2;
    Running s(capped, StandInDeps());
    Conn a(s.port()), b(s.port());
    // Connections kept alive after an answer still hold their slots, so a and b fill the cap of 2
    // and c, the third, is turned away.
    ASSERT_TRUE(a.Send(Get("/a")) && a.Read());
    ASSERT_TRUE(b.Send(Get("/b")) && b.Read());
    Conn c(s.port());
    ASSERT_TRUE(c.Send(Get("/c")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(c.Closed());
  }

  ServerOptions o = TestOptions();
  o.maxHeaderBytes = 1024;
  o.maxBodyBytes = 4096;
  Running s(o, StandInDeps());

  auto big = Do(s.port(), Get("/h", "X-Big: " + std::string(2000, 'x') + "\r\n"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);

  // Only the head is sent. The declared 5000 bytes exceed 4096, so the refusal must come without
  // waiting for a body.
  auto declared = Do(s.port(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);

  Conn chunked(s.port());
  std::string chunk(3000, 'y');
  ASSERT_TRUE(chunked.Send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  char size[16];
  // Writes the chunk size in hexadecimal, as chunked framing demands: 3000 becomes "bb8".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  chunked.Send(std::string(size) + chunk + "\r\n");
  // The first chunk fits; this one brings the sum to 6000, past the cap of 4096. The results of
  // these sends are not checked, since the server may answer and close before all bytes are out.
  chunked.Send(std::string(size) + chunk + "\r\n0\r\n\r\n");
  auto r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // Under the cap a chunked body arrives whole.
  auto fine = Do(s.port(), "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "abcde");
}

TEST(HttpServer, KeepAliveContinueAndSpooledBodies) {
  ServerOptions o = TestOptions();
  o.bodyMemoryBytes = 1024;
  Running s(o, StandInDeps());

  Conn c(s.port());
  ASSERT_TRUE(c.Send(Get("/one")));
  auto one = c.Read();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  ASSERT_TRUE(c.Send(Get("/two")));
  auto two = c.Read();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 200);

  // 100-continue: the body goes only after the interim answer.
  std::string body(20000, 'z');
  // With 20000 bytes against 1024 allowed in memory the body goes through the temporary file. The
  // odd last byte makes a wrong order on reading back visible, which a run of equal bytes would
  // hide.
  body[19999] = 'E';
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto echoed = c.Read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, body);

  // HTTP/1.0 without keep-alive: closed after the answer.
  Conn old(s.port());
  // No Host header here: HTTP/1.0 does not ask for one, while a 1.1 request without it is refused
  // with 400.
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.Read());
  EXPECT_TRUE(old.Closed());
}

TEST(HttpServer, SlowHeadersAndIdleConnectionsAreClosed) {
  ServerOptions o = TestOptions();
  o.headerTimeout = 100ms;
  o.idleTimeout = 100ms;
  Running s(o, StandInDeps());

  Conn slow(s.port());
  // The blank line that ends a head is left out, so the request stays incomplete until the header
  // time-out cuts it.
  ASSERT_TRUE(slow.Send("GET /x HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.Closed(3000ms));

  Conn idle(s.port());
  ASSERT_TRUE(idle.Send(Get("/x")));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.Closed(3000ms));
}

// Before the first byte of a request only the header time-out holds, however
// long a kept-alive connection may idle after an answer.
TEST(HttpServer, SilentConnectionsAreCutAtTheHeaderTimeout) {
  ServerOptions o = TestOptions();
  o.headerTimeout = 100ms;
  // So long an idle time-out means that a close within 3 s can come only from the header time-out.
  o.idleTimeout = 60s;
  Running s(o, StandInDeps());
  Conn silent(s.port());
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.Closed(3000ms));
  // After an answer the idle time-out holds.
  Conn kept(s.port());
  ASSERT_TRUE(kept.Send(Get("/x")) && kept.Read());
  // At 300 ms the 100 ms header time-out has passed three times over, yet the connection stays: it
  // does not run between requests.
  EXPECT_FALSE(kept.Closed(300ms));

  // A time-out several times the shortest one still ends the connection, at
  // its own time and not the shortest one's.
  o.idleTimeout = 500ms;
  Running later(o, StandInDeps());
  Conn idle(later.port());
  ASSERT_TRUE(idle.Send(Get("/x")) && idle.Read());
  // Still open at 300 ms, three times the header time-out, and closed only after its own 500 ms.
  EXPECT_FALSE(idle.Closed(300ms));
  EXPECT_TRUE(idle.Closed(3000ms));
}

// Every 127.0.0.0/8 address is loopback: the check names only 127.0.0.1 local.
bool OnlyFirstIsLocal(std::string_view addr) { return addr == "127.0.0.1"; }

TEST(HttpServer, ConnectionsAreSharedFairly) {
  ServerOptions o = TestOptions();
  o.isLocalPeer = OnlyFirstIsLocal;
  o.headerTimeout = 30s;  // the silent sockets stay for the whole test
  Running s(o, StandInDeps());
  std::vector<std::unique_ptr<Conn>> silent;
  // ServerOptions allows 256 connections by default; without the share per peer, 300 from one
  // address would take every slot open to remote callers. A refused socket still connects, so ok()
  // holds for all of them.
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<Conn>(s.port(), "127.0.0.2"));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  // The first 32 hold their slots; from the 33rd on each is refused at once.
  for (int i : {0, 31}) EXPECT_FALSE(silent[i]->Closed(50ms)) << i;
  for (int i : {32, 33, 299}) {
    // These sockets have sent nothing: the 503 answers the connection itself, not a request.
    auto r = silent[i]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 503) << i;
    EXPECT_TRUE(silent[i]->Closed()) << i;
  }
  // The console's own callers are served beside them; they share one
  // address, so no share per peer holds them.
  std::vector<std::unique_ptr<Conn>> local;
  // Forty is more than the 32 allowed to one remote address, so a share applied to local callers
  // would fail here.
  for (int i = 0; i < 40; ++i) {
    local.push_back(std::make_unique<Conn>(s.port(), "127.0.0.1"));
    ASSERT_TRUE(local.back()->Send(Get("/x")));
    auto r = local.back()->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }

  // The last slots are kept for loopback peers: remote peers fill the rest,
  // each under its own cap, and the next remote one is refused.
  ServerOptions small = TestOptions();
  small.isLocalPeer = OnlyFirstIsLocal;
  small.maxConnections = 6;
  small.loopbackReserve = 2;
  small.maxConnectionsPerPeer = 3;
  Running t(small, StandInDeps());
  std::vector<std::unique_ptr<Conn>> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    held.push_back(std::make_unique<Conn>(t.port(), from));
    ASSERT_TRUE(held.back()->Send(Get("/x")) && held.back()->Read()) << from;
  }
  Conn over(t.port(), "127.0.0.3");
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // The two reserved slots are still free for the local address and bring the server to its full
  // six.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(t.port(), "127.0.0.1"));
    ASSERT_TRUE(held.back()->Send(Get("/x")));
    auto mine = held.back()->Read();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
  }
}

// A head check that lets only callers with a token send a body.
struct TokenHeads {
  std::atomic<int> handled{0};
  // The handler captures this, so the TokenHeads must outlive the server built from these deps.
  ServerDeps Deps() {
    ServerDeps d = StandInDeps();
    d.apiHandler = [this](Request& r, ResponseWriter& w) {
      ++handled;
      StandIn(r, w);
    };
    // Keeps the contract of a head check: the refusal is written before false is returned, since
    // the server then sends what is in the writer and does not call the handler.
    d.headCheck = [](Request& r, ResponseWriter& w) {
      if (r.Header().Has("X-Token")) return true;
      w.WriteHeader(403);
      w.Write("no token");
      return false;
    };
    return d;
  }
};

TEST(HttpServer, RefusalComesBeforeTheBody) {
  // The process id keeps test runs at the same time out of each other's directory, which matters
  // for the count of open files below.
  auto spool = std::filesystem::temp_directory_path() / ("ur-spool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  TokenHeads heads;
  ServerOptions o = TestOptions();
  o.spoolDir = spool.string();
  o.bodyMemoryBytes = 1024;
  o.maxBodyBytes = 64 << 20;
  Running s(o, heads.Deps());
  // 10 MiB is under the 64 MiB cap and over the 1024 bytes of memory: size alone would not refuse
  // it, and reading it would open a file in the spool directory.
  const std::string body(10 << 20, 'b');
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";

  Conn refused(s.port());
  ASSERT_TRUE(refused.Send(head + "\r\n"));
  auto r = refused.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << "no 100 Continue first";
  EXPECT_EQ(r->body, "no token");
  EXPECT_EQ(r->Get("Connection"), "close");
  (void)refused.Send(body);  // a client that sends anyway
  EXPECT_TRUE(refused.Closed());
  // Spool files are unlinked and would not show in a directory listing, so the test counts open
  // files instead.
  EXPECT_EQ(OpenFilesIn(spool.string()), 0u);
  EXPECT_EQ(heads.handled, 0);

  // A body sent right behind its head is not read either.
  Conn eager(s.port());
  ASSERT_TRUE(eager.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  auto e = eager.Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 403);
  EXPECT_TRUE(eager.Closed());
  EXPECT_EQ(heads.handled, 0);

  // A caller that passes gets its 100 Continue and its answer.
  Conn passed(s.port());
  ASSERT_TRUE(passed.Send(head + "X-Token: t\r\n\r\n"));
  auto cont = passed.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(passed.Send(body));
  auto echoed = passed.Read(30s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  // Compared as a plain truth value so that a failure does not print two bodies of 10 MiB.
  EXPECT_TRUE(echoed->body == body);
  EXPECT_EQ(heads.handled, 1);
  std::filesystem::remove_all(spool);
}

// Each head or body that two parsers could frame differently is refused and
// the connection closed, so the bytes behind it are never a request.
TEST(HttpServer, StrictFramingLeavesNothingToSmuggle) {
  // Handlers may run on several server threads, so the list of paths needs a lock.
  std::mutex mu;
  std::vector<std::string> seen;
  ServerDeps d;
  d.apiHandler = [&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(r.Path());
    }
    StandIn(r, w);
  };
  ServerOptions o = TestOptions();
  // Both time-outs are far longer than the 3 s given to each read below, so the refusals must come
  // from parsing and cannot be a time-out.
  o.bodyTimeout = 30s;
  o.headerTimeout = 30s;
  Running s(o, d);
  // A valid request placed behind a malformed one: if the server misjudged where the first ends,
  // this one would run and its path would land in seen.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Unclear framing gets 400, while an unknown coding ahead of chunked and an unknown method get
  // 501. "xchunked" is 400 because chunked must be the last coding, and a match on part of the
  // name would wrongly accept it.
  const Case cases[] = {
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"known coding first", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"unknown coding first", post + "Transfer-Encoding: foo\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"chunked in 1.0", "POST /p HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, 400},
      {"obs-fold", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n" + smuggled, 400},
      {"lower-case method", "get /a HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 501},
      {"LF-only head", "GET /a HTTP/1.1\nHost: x\n\n" + smuggled, 400},
      {"LF-only chunks", post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n" + smuggled, 400},
      {"LF-only chunk after a good one", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\nhello\n0\n\n", 400},
      {"oversized trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(40000, 't'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.Read(3000ms);
    ASSERT_TRUE(r) << "no answer: the connection hangs";
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.Closed(3000ms));
  }
  {
    // The inner scope gives the lock back before the next request; held longer, it would block
    // that request's handler, which takes the same mutex.
    std::lock_guard<std::mutex> lock(mu);
    // Not even the malformed requests may reach the handler. The streamed front() is evaluated
    // only when the check fails, so it is not called on an empty list.
    EXPECT_TRUE(seen.empty()) << seen.front();
  }
  // Line feeds inside chunk data and a small trailer are fine.
  auto fine = Do(s.port(), post + "Transfer-Encoding: chunked\r\n\r\n5\r\na\nb\nc\r\n0\r\nX-T: 1\r\n\r\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  // The chunk's size of 5 counts the two line feeds as data, and the trailer field does not turn
  // up in the body.
  EXPECT_EQ(fine->body, "a\nb\nc");
}

// A handler that waits on its request's context until it ends, and reports
// how it ended.
struct CtxWaiter {
  std::promise<lib::Error> ended;
  // Serves one "/wait" per object, because a promise can be set only once; other paths answer at
  // once with the state of their context. The returned handler holds this, so the waiter must
  // outlive the server.
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.Path() != "/wait") {
        w.Write(std::string(r.Path()) + (r.Ctx().Done() ? " done" : " live"));
        return;
      }
      // Generous: a context that is never cancelled fails the test, not a clock.
      r.Ctx().WaitFor(20s);
      ended.set_value(r.Ctx().Err());
      w.Write("ended");
    };
  }
};

TEST(HttpServer, RequestContextEndsWithTheClientOrTheDeadline) {
  {
    CtxWaiter waiter;
    ServerDeps d;
    d.apiHandler = waiter.handler();
    Running s(TestOptions(), d);
    // Pipelined requests are kept, and do not count as a hang-up.
    Conn pipelined(s.port());
    // The bytes of "/two" can arrive while "/one" is running; reading them must neither lose them
    // nor end the context of "/one", which answers "live".
    ASSERT_TRUE(pipelined.Send(Get("/one") + Get("/two")));
    for (const char* want : {"/one live", "/two live"}) {
      auto r = pipelined.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
    }
    Conn gone(s.port());
    ASSERT_TRUE(gone.Send(Get("/wait")));
    auto ended = waiter.ended.get_future();
    // Rules out a context that had ended from the start, which would make the check after Close
    // pass for the wrong reason.
    ASSERT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "ended before the client left";
    gone.Close();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(lib::Is(ended.get(), lib::Canceled()));
  }
  CtxWaiter waiter;
  ServerDeps d;
  d.apiHandler = waiter.handler();
  ServerOptions o = TestOptions();
  // Ends the context but does not stop the handler: it wakes from its wait, reports the error and
  // still writes its answer.
  o.requestTimeout = 100ms;
  Running s(o, d);
  Conn slow(s.port());
  ASSERT_TRUE(slow.Send(Get("/wait")));
  auto ended = waiter.ended.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  // The handler's answer still goes out.
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ended");
}

// Holds handlers until released.
struct Gate {
  // Guards both open and entered; each wait below tests its condition under this lock, so no
  // wake-up is missed.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    // The test and the held handlers wait on the same variable; waking only one could wake another
    // handler and leave the test asleep.
    cv.notify_all();
    // The gate stays open once opened, so later callers pass straight through.
    cv.wait(lock, [&] { return open; });
  }
  // Returns once n handlers have arrived since the start; the count does not fall when they leave.
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HttpServer, ShutdownFinishesRequestsInProgressAndRefusesNewOnes) {
  Gate gate;
  ServerDeps d;
  d.apiHandler = [&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/hold") gate.Enter();
    w.Write("done");
  };
  Running s(TestOptions(), d);
  // Kept aside because the port is tried again after the stop has begun.
  int port = s.port();

  Conn idle(port);
  ASSERT_TRUE(idle.Send(Get("/x")) && idle.Read());
  Conn busy(port);
  ASSERT_TRUE(busy.Send(Get("/hold")));
  // Without this wait the stop could begin before the request reached its handler, and there would
  // be nothing in progress to wait for.
  gate.WaitEntered(1);

  // Stop blocks until the held request is done, so it runs on a thread of its own while this one
  // looks at the sockets and opens the gate.
  auto stopped = std::async(std::launch::async, [&] { return s.Stop(); });
  EXPECT_TRUE(idle.Closed());
  // The listener is gone: a new connection is refused.
  for (int i = 0; i < 100 && Conn(port).ok(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Conn(port).ok());
  // The idle connection and the listener are gone, yet the stop must still be waiting for the held
  // request.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  gate.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // Tells the client not to reuse the connection, although HTTP/1.1 would keep it alive.
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(s.runErr);
}

TEST(HttpServer, ShutdownCutsASlowRequestAtTheBound) {
  Gate gate;
  ServerDeps d;
  d.apiHandler = [&](Request&, ResponseWriter& w) {
    gate.Enter();
    w.Write("late");
  };
  ServerOptions o = TestOptions();
  o.shutdownTimeout = 150ms;
  Running s(o, d);

  Conn busy(s.port());
  ASSERT_TRUE(busy.Send(Get("/hold")));
  gate.WaitEntered(1);
  auto start = std::chrono::steady_clock::now();
  lib::Error err = s.Stop();
  // A stop that had to cut a request reports an error, unlike the orderly one in the test before.
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(busy.Closed());
  // The cut closes the connection but cannot end a handler that is still waiting, so the gate is
  // opened to let its thread go.
  gate.Open();

  // A caller's deadline earlier than the bound wins.
  Gate gate2;
  ServerDeps d2;
  d2.apiHandler = [&](Request&, ResponseWriter&) { gate2.Enter(); };
  ServerOptions o2 = TestOptions();
  o2.shutdownTimeout = 60s;
  Running s2(o2, d2);
  Conn busy2(s2.port());
  ASSERT_TRUE(busy2.Send(Get("/hold")));
  gate2.WaitEntered(1);
  // 100 ms from the caller against a bound of 60 s: a return within 3 s shows that the earlier
  // deadline rules.
  auto [ctx, cancel] = lib::Context().WithTimeout(100ms);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s2.Stop(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  gate2.Open();
  cancel();
}

// Handlers run on the I/O threads, never more than `workers` at once: with
// every handler blocked the server still reads, refuses and queues, and the
// queued request runs once one ends.
TEST(HttpServer, BlockedHandlersLeaveTheSocketsServed) {
  Gate gate;
  std::atomic<int> ran{0};
  ServerDeps d;
  d.apiHandler = [&](Request& r, ResponseWriter& w) {
    ++ran;
    if (r.Path() == "/hold") gate.Enter();
    w.Write("done");
  };
  ServerOptions o = TestOptions();
  o.workers = 2;
  Running s(o, d);
  Conn a(s.port()), b(s.port()), queued(s.port());
  ASSERT_TRUE(a.Send(Get("/hold")) && b.Send(Get("/hold")));
  // Both workers must be held before the next request is sent; otherwise that one could take a
  // free worker and be answered at once.
  gate.WaitEntered(2);
  ASSERT_TRUE(queued.Send(Get("/x")));

  // Answered by the server itself while both handlers block.
  Conn bad(s.port());
  ASSERT_TRUE(bad.Send("GET /x HTTP/1.1\r\n\r\n"));  // no Host
  auto refused = bad.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(queued.Read(100ms));
  // The missing answer alone could mean a slow reply; a count of 2 shows that the queued handler
  // has not started.
  EXPECT_EQ(ran.load(), 2);

  gate.Open();
  for (Conn* c : {&a, &b, &queued}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  // Two held and one queued; the request without a Host was refused before any handler.
  EXPECT_EQ(ran.load(), 3);
}

TEST(HttpServer, TakenPortFailsConstructionAndTestModeListensNowhere) {
  LogCapture logs;
  Running first(TestOptions(), StandInDeps());
  ServerOptions o = TestOptions();
  o.port = first.port();
  auto second = NewHttpServer(o, StandInDeps());
  ASSERT_FALSE(second);
  EXPECT_TRUE(logs.Has("Failed to listen: listen tcp 127.0.0.1:" + std::to_string(first.port())));
  EXPECT_TRUE(logs.Has("User Radidi Http server is running on port " + std::to_string(first.port())));

  ServerOptions t = TestOptions();
  t.port = first.port();  // would clash if anything bound
  t.testMode = true;
  auto quiet = NewHttpServer(t, StandInDeps());
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)->Port(), 0);
  // Clears what construction logged, so the two lines counted below are one from Run and one from
  // Shutdown.
  logs.Clear();
  EXPECT_FALSE((*quiet)->Run(lib::Context()));
  EXPECT_FALSE((*quiet)->Shutdown(lib::Context()));
  EXPECT_EQ(logs.Count("Http server is disabled in testing mode"), 2u);
  EXPECT_EQ((*quiet)->Name(), "HttpServer");
}

TEST(HttpServer, OptionsFromProperties) {
  wrapper::prop::PropsImpl p;
  auto unset = OptionsFromProps(p);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "http server: port.http is not set");
  // A text that is no number must fail like a missing port and not turn into 0, which would pick a
  // random free port.
  p.Set("port.http", "http");
  EXPECT_FALSE(OptionsFromProps(p));

  p.Set("port.http", 9780);
  p.Set("http.listen", "::1");
  // Given in whole seconds: 3 becomes 3s, while time-outs left unset keep the defaults of
  // ServerOptions.
  p.Set("http.shutdown_timeout", 3);
  p.Set("user.asset.serve", "brellin");
  auto o = OptionsFromProps(p);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->port, 9780);
  EXPECT_EQ(o->maxConnections, 256u);
  EXPECT_EQ(o->maxBodyBytes, 64u << 20);
  EXPECT_EQ(o->headerTimeout, 15s);
  EXPECT_EQ(o->requestTimeout, 60s);
  EXPECT_EQ(o->maxConnectionsPerPeer, 32u);
  EXPECT_EQ(o->shutdownTimeout, 3s);
  EXPECT_TRUE(o->brellin);
  // The address is set without brackets, and joining adds them; otherwise the port could not be
  // told from the colons of an IPv6 address. An empty host leaves just ":9780".
  EXPECT_EQ(JoinHostPort(o->listen, o->port), "[::1]:9780");
  EXPECT_EQ(JoinHostPort("", 9780), ":9780");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 1), "127.0.0.1:1");
}

}  // namespace
}  // namespace server::http
