/*
 * Runs the client against a scripted peer, mostly over a unix socket, with one test over HTTP and
 * one table test of the log filter that needs no client. Handlers registered on the peer decide
 * what is answered, held back or dropped; the test then checks the call's error, the decoded
 * target and the diagnostic lines collected in Printed. Handlers and the output sink run while the
 * test body does, so shared values sit behind a mutex or an atomic. Tests that need a call in
 * flight start it on a thread and wait until the peer has counted it before they break, reconnect
 * or close anything.
 */
#include "lib/jsonrpc/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/jsonrpc/json.h"
#include "testing/http_peer.h"
#include "testing/jsonrpc_peer.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace lib::jsonrpc {
namespace {

using namespace std::chrono_literals;
using testing_support::JsonRpcPeer;
using testing_support::JsonRpcPeerConnPtr;

// The diagnostic lines a client prints.
struct Printed {
  // Guards lines: the sink appends from whichever thread prints while the test counts.
  std::mutex mu;
  std::vector<std::string> lines;
  // Counts lines that contain text, not occurrences: each line adds 0 or 1, even if the text
  // appears in it twice.
  size_t Count(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // Polls up to 500 times, 2ms apart, so it gives up after roughly a second. n is a total since
  // the start, not a number of new lines; to wait for one more, pass the current Count plus 1.
  bool WaitFor(std::string_view text, size_t n = 1) {
    for (int i = 0; i < 500; ++i) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// The sink keeps a reference to out, so out must outlive every client made with these options. The
// fixture ensures this by holding out as a member while clients are locals of the test body.
ClientOptions Opts(Printed& out) {
  ClientOptions o;
  o.Output = [&out](std::string_view line) {
    std::lock_guard<std::mutex> lock(out.mu);
    out.lines.emplace_back(line);
  };
  o.Log.EnableLog = true;
  o.Logger = lib::log::NewForSubModule("jsonrpc-test");
  return o;
}

// Answers a call with its own params as the result, so arguments {Arg("x")} come back as ["x"]. A
// call without arguments carries no params, and "null" stands in to keep the reply valid.
void Echo(JsonRpcPeer& peer, const std::string& method) {
  peer.Handle(method, [](const JsonRpcPeerConnPtr& c, const jsonrpcMessage& m) {
    lib::IgnoreError(c->Reply(m, m.Params.empty() ? "null" : m.Params), "test");
  });
}

class ClientTest : public ::testing::Test {
 protected:
  ClientPtr Dial() {
    auto c = DialIPC(lib::Context(), peer.Path(), Opts(out));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return *c;
  }
  testing_support::LogCapture logs;
  JsonRpcPeer peer;
  Printed out;
};

// Both calls use the same method, so only the message id can tell the two answers apart.
TEST_F(ClientTest, ConcurrentCallersGetTheirOwnAnswersOutOfOrder) {
  // The peer holds the first call until the second arrives, then answers
  // the second first.
  std::mutex mu;
  std::vector<jsonrpcMessage> held;
  peer.Handle("slow_echo", [&](const JsonRpcPeerConnPtr& c, const jsonrpcMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(m);
    // The first call gets no reply yet and its caller stays blocked; the second arrival releases
    // both.
    if (held.size() < 2) return;
    // Going backwards answers the later call first. A client that matched answers by arrival order
    // would hand each caller the other's params.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      lib::IgnoreError(c->Reply(*it, it->Params), "test");
  });
  auto client = Dial();
  RawJSON a, b;
  lib::Error ea, eb;
  std::thread t1([&] { ea = client->Call(Into(a), "slow_echo", {Arg("a")}); });
  std::thread t2([&] { eb = client->Call(Into(b), "slow_echo", {Arg("b")}); });
  t1.join();
  t2.join();
  ASSERT_FALSE(ea) << ea.Text();
  ASSERT_FALSE(eb) << eb.Text();
  EXPECT_EQ(a.text, R"(["a"])");
  EXPECT_EQ(b.text, R"(["b"])");
}

TEST_F(ClientTest, DeadlineReturnsTheContextErrorAndTheLateAnswerIsDropped) {
  std::mutex mu;
  std::optional<jsonrpcMessage> held;
  JsonRpcPeerConnPtr heldConn;
  peer.Handle("late", [&](const JsonRpcPeerConnPtr& c, const jsonrpcMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    // Message and connection are both kept, so the test can answer after the handler has returned
    // and the caller has given up.
    held = m;
    heldConn = c;
  });
  Echo(peer, "echo");
  auto client = Dial();
  std::string s = "untouched";
  // Under load the deadline can pass before the call is even written: call
  // again until one has reached the peer.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [ctx, cancel] = lib::Context().WithTimeout(30ms);
    lib::Error err = client->CallContext(ctx, Into(s), "late");
    cancel();
    EXPECT_TRUE(Is(err, lib::DeadlineExceeded())) << err.Text();
    if (peer.WaitCount("late", 1, 500ms)) break;
  }
  // Waits until the handler itself has stored the message, for at most about two seconds, since
  // the peer's count is not proof that the handler has finished.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (held) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(held);
    // Written before the echo call below, so on the same connection the client reads this answer
    // first. Once the echo returns, the late answer has been dealt with and checking s is
    // meaningful.
    ASSERT_FALSE(heldConn->Reply(*held, R"("late")"));
  }
  RawJSON r;
  // The explicit int64_t matters: a plain 7 would convert equally well to int64_t and to bool, and
  // the Arg call would be ambiguous.
  ASSERT_FALSE(client->Call(Into(r), "echo", {Arg(int64_t{7})}));
  EXPECT_EQ(r.text, "[7]");
  EXPECT_EQ(s, "untouched");
}

// Takes one client through three states of the peer: connection dropped during a call, peer
// reachable again, peer stopped for good.
TEST_F(ClientTest, PeerClosesThenReturnsThenIsGone) {
  peer.Never("hang");
  Echo(peer, "echo");
  auto client = Dial();
  lib::Error hung;
  std::thread t([&] { hung = client->Call(nullptr, "hang"); });
  // Without this wait the drop could come before the call is written, and the call would reconnect
  // instead of ending with the read error.
  ASSERT_TRUE(peer.WaitCount("hang", 1));
  peer.DropConnections();
  t.join();
  EXPECT_TRUE(Is(hung, ErrEOF())) << hung.Text();

  RawJSON r;
  // No reconnect is requested here: the call finds the dropped connection, dials again and still
  // succeeds.
  lib::Error err = client->Call(Into(r), "echo", {Arg("x")});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.text, R"(["x"])");
  // The text is compared exactly as printed, spelling included. One failed write and one
  // reconnection show that the call recovered in a single round.
  EXPECT_EQ(out.Count("wirteJON failed"), 1u);
  EXPECT_EQ(out.Count("RPC client reconnected reading false"), 1u);

  peer.Stop();
  err = client->Call(Into(r), "echo", {Arg("y")});
  // With the peer stopped the redial fails too, and the caller gets the dial error rather than the
  // earlier read error.
  EXPECT_NE(err.Text().find("dial unix"), std::string::npos) << err.Text();
  EXPECT_EQ(out.Count("RPC client reconnect failed"), 1u);
}

// A codec whose writes return only once the connection has broken, so the
// read error arrives while the writer's turn is still open.
class SlowAckCodec final : public ServerCodec {
 public:
  explicit SlowAckCodec(ServerCodecPtr inner) : inner_(std::move(inner)) {}
  std::vector<BeforeCallProcHook> FetchBeforeCallProcHook() const override {
    return inner_->FetchBeforeCallProcHook();
  }
  void RegisterBeforeCallProcHook(std::vector<BeforeCallProcHook> h) override {
    inner_->RegisterBeforeCallProcHook(std::move(h));
  }
  void close() override { inner_->close(); }
  lib::Result<readBatchResult> readBatch() override { return inner_->readBatch(); }
  lib::Context closed() const override { return inner_->closed(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  lib::Error writeJSON(const lib::Context& ctx, const OutgoingJSON& v) override {
    lib::Error err = inner_->writeJSON(ctx, v);
    // Only a successful write is held back, for at most 2s until the inner codec is closed. The
    // extra 20ms gives the read error time to be handled before the writer reports success, which
    // is the order this test needs.
    if (!err && inner_->closed().WaitFor(2s)) std::this_thread::sleep_for(20ms);
    return err;
  }

 private:
  ServerCodecPtr inner_;
};

TEST_F(ClientTest, CallWhoseConnectionBreaksRightAfterItsWriteStillEnds) {
  // If the client lost the read error, the call would wait forever; the watchdog bounds that hang.
  testing_support::Watchdog dog("call on a connection that breaks", 20s);
  peer.Handle("drop_me", [](const JsonRpcPeerConnPtr& c, const jsonrpcMessage&) { c->Close(); });
  auto ipc = NewIPCConnect(peer.Path());
  // Wraps the codec of each successful dial, so a reconnection would get the slow writes too; a
  // dial error passes through unchanged.
  Transport t{[ipc](const lib::Context& ctx) -> lib::Result<ServerCodecPtr> {
                auto c = ipc(ctx);
                if (!c) return c;
                return ServerCodecPtr(std::make_shared<SlowAckCodec>(*c));
              },
              false};
  auto client = newClient(lib::Context(), t, Opts(out));
  ASSERT_TRUE(client);
  lib::Error err = (*client)->Call(nullptr, "drop_me");
  EXPECT_TRUE(Is(err, ErrEOF())) << err.Text();
}

TEST_F(ClientTest, UnhealthyAnswerReconnectsAndFailsPendingCalls) {
  // Atomic because the handler reads it while the test body changes it.
  std::atomic<bool> healthy{false};
  peer.Handle("default_healthCheck", [&](const JsonRpcPeerConnPtr& c, const jsonrpcMessage& m) {
    lib::IgnoreError(c->Reply(m, healthy ? "true" : "false"), "test");
  });
  peer.Never("hang");
  Echo(peer, "echo");
  ClientOptions o = Opts(out);
  o.DefaultHealthCheckInterval = 10ms;
  auto client = DialWithDefaultHealthCheck(peer.Path(), o);
  ASSERT_TRUE(client) << client.error().Text();
  lib::Error hung;
  std::thread t([&] { hung = (*client)->Call(nullptr, "hang"); });
  ASSERT_TRUE(peer.WaitCount("hang", 1));
  // A check before the call may have emptied the write connection already,
  // so the call itself dialled: wait for a check after it.
  ASSERT_TRUE(out.WaitFor("TriggerReconnect", out.Count("TriggerReconnect") + 1));
  // Set before the echo call, so that later checks stop asking for reconnects that could fail the
  // echo as well.
  healthy = true;
  RawJSON r;
  ASSERT_FALSE((*client)->Call(Into(r), "echo", {Arg("z")}));
  t.join();
  // The echo's write replaced the connection, which ends the call still waiting on the old one
  // with an error of its own, not a read error.
  EXPECT_TRUE(Is(hung, errClientReconnected())) << hung.Text();
  // A lower bound, because several unhealthy checks may each have led to a new connection.
  EXPECT_GE(peer.Accepted(), 2u);
  (*client)->Close();
  EXPECT_EQ(out.Count("client closed"), 1u);
}

// No handler is registered for the check, so the peer answers it with an error. Three checks go by
// before the counts are taken.
TEST_F(ClientTest, MethodNotFoundCountsAsHealthy) {
  ClientOptions o = Opts(out);
  o.DefaultHealthCheckInterval = 5ms;
  auto client = DialWithDefaultHealthCheck(peer.Path(), o);
  ASSERT_TRUE(client);
  ASSERT_TRUE(peer.WaitCount("default_healthCheck", 3));
  EXPECT_EQ(out.Count("TriggerReconnect"), 0u);
  EXPECT_EQ(out.Count("default health check failed"), 0u);
  (*client)->Close();
  // The peer's error is no warning for the health check.
  EXPECT_FALSE(logs.Has("rpc return err"));
}

TEST_F(ClientTest, CloseEndsEverythingOnce) {
  peer.Never("hang");
  auto client = Dial();
  lib::Error hung;
  std::thread t([&] { hung = client->Call(nullptr, "hang"); });
  ASSERT_TRUE(peer.WaitCount("hang", 1));
  client->Close();
  t.join();
  EXPECT_TRUE(Is(hung, ErrClientQuit())) << hung.Text();
  EXPECT_TRUE(client->IsClosed());
  // A second Close must return without trouble and leave the client closed.
  client->Close();
  // The peer has no "echo" handler in this test, so ErrClientQuit can only come from the client
  // itself.
  EXPECT_TRUE(Is(client->Call(nullptr, "echo"), ErrClientQuit()));
  EXPECT_TRUE(Is(client->Notify(lib::Context(), "echo"), ErrClientQuit()));
}

TEST_F(ClientTest, NullResultLeavesTargetAndErrorsComeBackAsJsonError) {
  peer.Answer("nothing", "null");
  peer.Answer("number", "42");
  peer.AnswerError("fail", -32010, "user not found");
  auto client = Dial();
  std::string s = "kept";
  ASSERT_FALSE(client->Call(Into(s), "nothing"));
  EXPECT_EQ(s, "kept");
  // 42 is a valid answer but not a JSON string, so the failure arises in the decoder and is
  // returned by Call like any other error.
  lib::Error err = client->Call(Into(s), "number");
  EXPECT_NE(err.Text().find("cannot unmarshal number"), std::string::npos) << err.Text();
  EXPECT_TRUE(logs.Has("json-rpc-client rpc return a error, method: number"));
  err = client->Call(Into(s), "fail");
  auto je = lib::As<JsonError>(err);
  ASSERT_TRUE(je);
  EXPECT_EQ(je->Code, -32010);
  EXPECT_EQ(je->Message, "user not found");
  EXPECT_TRUE(logs.Has("json-rpc-client rpc return err , method: ["));
}

TEST_F(ClientTest, BatchIsMatchedByIdWithPerElementErrors) {
  // Answers the batch elements in reverse, one with an error object.
  peer.Handle("b_one", [](const JsonRpcPeerConnPtr&, const jsonrpcMessage&) {});
  // These two handlers stay silent; the handler of the last element answers for all three.
  peer.Handle("b_two", [](const JsonRpcPeerConnPtr&, const jsonrpcMessage&) {});
  peer.Handle("b_three", [&](const JsonRpcPeerConnPtr& c, const jsonrpcMessage& m3) {
    auto got = peer.Received();
    std::vector<jsonrpcMessage> ans;
    // The answer to b_three goes first, then the others as received. With b_one and b_two received
    // in that order, the array is three, one, two, so matching by position would fail.
    ans.push_back(m3.response(R"("three")"));
    for (const auto& m : got) {
      if (m.Method == "b_two") {
        // response supplies a reply to this call; emptying Result and setting Error turns it into
        // a failure for that element only.
        jsonrpcMessage e = m.response("");
        e.Result.clear();
        e.Error = std::make_shared<JsonError>(-32001, "two failed");
        ans.push_back(e);
      }
      if (m.Method == "b_one") ans.push_back(m.response(R"("one")"));
    }
    lib::IgnoreError(c->Write(ans), "test");
  });
  auto client = Dial();
  std::string one, three;
  std::vector<BatchElem> b(3);
  b[0].Method = "b_one";
  b[0].Result = Into(one);
  b[1].Method = "b_two";
  b[2].Method = "b_three";
  b[2].Result = Into(three);
  // The batch succeeds as a whole although one element fails; that failure appears only in
  // b[1].Error.
  ASSERT_FALSE(client->BatchCall(b));
  EXPECT_FALSE(b[0].Error);
  EXPECT_EQ(one, "one");
  ASSERT_TRUE(lib::As<JsonError>(b[1].Error));
  EXPECT_EQ(b[1].Error.Text(), "two failed");
  EXPECT_FALSE(b[2].Error);
  EXPECT_EQ(three, "three");
}

TEST(ClientHTTPTest, ReplyWithoutResultAndNotify) {
  testing_support::LogCapture logs;
  testing_support::HttpPeer http;
  http.Handle([](const testing_support::PeerRequest& req) {
    if (req.body.find("\"notice\"") != std::string::npos)
      return testing_support::PeerReply::Json(200, R"({"jsonrpc":"2.0"})");
    if (req.body.find("\"empty\"") != std::string::npos)
      return testing_support::PeerReply::Json(200, R"({"jsonrpc":"2.0","id":1})");
    // The canned ids 1 and 2 follow the order of the two calls below: "empty" is sent first,
    // "nullish" second. Reordering them means changing the ids.
    return testing_support::PeerReply::Json(200, R"({"jsonrpc":"2.0","id":2,"result":null})");
  });
  Printed out;
  auto client = DialContext(lib::Context(), http.Base() + "/rpc", Opts(out));
  ASSERT_TRUE(client) << client.error().Text();
  // A reply with neither result nor error is a failure, while an explicit null result, as in the
  // next call, is a success that leaves the target alone.
  EXPECT_TRUE(Is((*client)->Call(nullptr, "empty"), ErrNoResult()));
  std::string s = "kept";
  EXPECT_FALSE((*client)->Call(Into(s), "nullish"));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE((*client)->Notify(lib::Context(), "notice", {Arg("x")}));
  auto last = http.Last();
  EXPECT_EQ(last.body.find("\"id\""), std::string::npos) << last.body;
  EXPECT_TRUE(Is((*client)->Subscribe(lib::Context(), "eth", std::make_shared<Queue<std::string>>())
                     .error(),
                 ErrNotificationsUnsupported()));
  (*client)->Close();
  // Close on an HTTP client does not make IsClosed report true, unlike on the socket client above.
  EXPECT_FALSE((*client)->IsClosed());
}

TEST(JsonRpcLoggerTest, FilterTable) {
  using L = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool enable;
    int64_t output;
    L target, exclude;
    int site;
    const char* method;
    bool want;
  };
  // An unset list and an empty one differ for targets: unset lets each method through, empty lets
  // none through. For exclusions an empty list excludes nothing.
  const L none;
  const L empty = std::vector<std::string>{};
  const L onlyA = std::vector<std::string>{"a_x"};
  const Case cases[] = {
      {"disabled", false, 3, none, none, kRequestSite, "a_x", false},
      {"output 1 result", true, 1, none, none, kResultSite, "a_x", true},
      {"output 1 request", true, 1, none, none, kRequestSite, "a_x", false},
      {"output 2 request", true, 2, none, none, kRequestSite, "a_x", true},
      {"output 2 result", true, 2, none, none, kResultSite, "a_x", false},
      {"output 3 both", true, 3, none, none, kRequestSite, "a_x", true},
      {"output 0 means both", true, 0, none, none, kResultSite, "a_x", true},
      {"other site passes", true, 1, none, none, 7, "a_x", true},
      {"target holds", true, 3, onlyA, none, kRequestSite, "a_x", true},
      {"target misses", true, 3, onlyA, none, kRequestSite, "b_y", false},
      {"empty target lets nothing", true, 3, empty, none, kRequestSite, "a_x", false},
      {"excluded", true, 3, none, onlyA, kResultSite, "a_x", false},
      {"empty exclude", true, 3, none, empty, kResultSite, "a_x", true},
  };
  for (const auto& c : cases) {
    LogOption o;
    o.EnableLog = c.enable;
    o.Output = c.output;
    o.TargetMethod = c.target;
    o.ExcludeMethod = c.exclude;
    JsonRpcLogger log(o, lib::log::New("t"));
    EXPECT_EQ(log.Allows(LogSite{c.site, c.method}), c.want) << c.name;
  }
}

TEST_F(ClientTest, FilteredLinesWarningsAndSensitiveMethods) {
  peer.Answer("user_login", R"("token-abc")");
  peer.AnswerError("user_fail", 1, "bad pin 4711-secret");
  peer.Answer("info_get", R"("host")");
  ClientOptions o = Opts(out);
  // user_fail and info_get are outside this list, which separates the filtered debug lines from
  // the warnings that bypass the filter.
  o.Log.TargetMethod = std::vector<std::string>{"user_login"};
  o.Log.SensitiveMethods = {"user_login", "user_fail"};
  auto c = DialIPC(lib::Context(), peer.Path(), o);
  ASSERT_TRUE(c);
  std::string s;
  ASSERT_FALSE((*c)->Call(Into(s), "user_login", {Arg("pw-secret")}));
  EXPECT_TRUE((*c)->Call(Into(s), "user_fail", {Arg("pw-secret")}));
  ASSERT_FALSE((*c)->Call(Into(s), "info_get"));
  int64_t n = 0;
  // A string result cannot be decoded into an integer, so this exercises the decoding failure of a
  // sensitive method, whose log must not reveal the result either.
  EXPECT_TRUE((*c)->Call(Into(n), "user_login", {Arg("pw-secret")}));
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find("pw-secret"), std::string::npos) << m;
    EXPECT_EQ(m.find("token-abc"), std::string::npos) << m;
  }
  // Only sizes are logged: ["pw-secret"] is 9 characters plus two quotes and two brackets, 13
  // bytes; "token-abc" with its quotes is 11.
  EXPECT_TRUE(logs.Has("method: user_login ,argument <13 bytes>"));
  EXPECT_TRUE(logs.Has("raw :<11 bytes>"));
  // Outside the target list: no debug line, but the warning of a failure.
  EXPECT_FALSE(logs.Has("method: info_get"));
  EXPECT_TRUE(logs.Has("rpc return err , method: ["));
}

}  // namespace
}  // namespace lib::jsonrpc
