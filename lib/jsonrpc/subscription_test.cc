/*
 * Drives a real client over an IPC socket against a scripted peer in the same process and checks
 * both directions of the connection. Canned answers open and end client subscriptions, and values
 * are then written from the peer's side to watch their order, overflow, errors and thread use.
 * Later tests let the peer call services registered on the client, and the last one mixes callers
 * with restarts and reconnections. Message counts at the peer are mostly read after a further
 * round trip or a bounded wait, because a message still on its way would otherwise be missed.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/json.h"
#include "testing/jsonrpc_peer.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace lib::jsonrpc {
namespace {

using namespace std::chrono_literals;
using testing_support::JsonRpcPeer;
using testing_support::JsonRpcPeerConnPtr;

// Carries no id, so the client has nothing to answer. The value is raw JSON text and reaches the
// destination queue in that form: "7" arrives as the text 7.
jsonrpcMessage Notification(const std::string& subid, const std::string& value) {
  jsonrpcMessage m;
  m.Version = "2.0";
  m.Method = "eth_subscription";
  m.Params = *EncodeSubscriptionResult(subscriptionResult{subid, value});
  return m;
}

// Clients are locals of the test bodies, so they are released before the peer and the options that
// they were dialled with.
class SubscriptionTest : public ::testing::Test {
 protected:
  SubscriptionTest() {
    // The inner quotes belong to the JSON: the subscription id is the string 0xabc. Every
    // subscription gets this same id, which lets tests write notifications without asking for it.
    peer.Answer("eth_subscribe", R"("0xabc")");
    peer.Answer("eth_unsubscribe", "true");
    peer.Answer("echo_x", "1");
    opts.Output = [](std::string_view) {};
    opts.Logger = lib::log::NewForSubModule("jsonrpc-test");
  }
  ClientPtr Dial() {
    // The options are handed over here, so a test that changes opts has to do it before Dial.
    auto c = DialIPC(lib::Context(), peer.Path(), opts);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  ClientSubscriptionPtr Open(const ClientPtr& c, std::shared_ptr<Queue<std::string>> ch) {
    // A failed opening is recorded and gives null instead of ending the test, so callers that go
    // on to use the subscription may check it first.
    auto sub = c->EthSubscribe(lib::Context(), ch, {Arg("newHeads")});
    EXPECT_TRUE(sub.has_value()) << sub.error().Text();
    return sub ? *sub : nullptr;
  }
  testing_support::LogCapture logs;
  JsonRpcPeer peer;
  ClientOptions opts;
};

TEST_F(SubscriptionTest, OpeningFailures) {
  auto c = Dial();
  auto ch = std::make_shared<Queue<std::string>>();
  // A later answer for a method replaces the one set by the fixture.
  peer.AnswerError("eth_subscribe", -32000, "no such topic");
  auto sub = c->EthSubscribe(lib::Context(), ch);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "no such topic");
  // The id must be a JSON string; a bare number makes decoding fail, and with it the opening.
  peer.Answer("eth_subscribe", "12");
  sub = c->EthSubscribe(lib::Context(), ch);
  ASSERT_FALSE(sub);
  EXPECT_NE(sub.error().Text().find("cannot unmarshal number"), std::string::npos);
  // A null destination is reported as an error of the call.
  EXPECT_FALSE(c->EthSubscribe(lib::Context(), nullptr));
  // The client name travels with SubscribeV2 only.
  peer.Answer("eth_subscribe", R"("0x1")");
  ASSERT_TRUE(c->SubscribeV2(lib::Context(), "radidi", "eth", ch));
  // The subscribe call has been answered by now and nothing was sent after it, so it is the last
  // message received.
  EXPECT_EQ(peer.Received().back().ClientName, "radidi");
}

TEST_F(SubscriptionTest, SlowReaderGetsEveryValueInOrder) {
  auto c = Dial();
  // Room for one value only, so nearly all of the 500 have to wait inside the client until this
  // reader takes them.
  auto ch = std::make_shared<Queue<std::string>>(1);
  auto sub = Open(c, ch);
  auto conn = peer.Latest();
  std::vector<jsonrpcMessage> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(Notification("0xabc", std::to_string(i)));
  // An unknown id is dropped without an answer.
  batch.push_back(Notification("0xdead", "999"));
  // Write returns an Error, which is true when something went wrong; ASSERT_FALSE therefore means
  // that the write succeeded. The same holds for Call and RegisterName below.
  ASSERT_FALSE(conn->Write(batch));
  for (int i = 0; i < 500; ++i) {
    // Pauses at 0, 100, 200, 300 and 400 let values pile up behind the full queue.
    if (i % 100 == 0) std::this_thread::sleep_for(2ms);
    auto v = ch->PopFor(5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::to_string(i));
  }
  // The value 999 was last in the batch; had its unknown id been delivered here, it would show up
  // now.
  EXPECT_FALSE(ch->PopFor(20ms));
  // A backlog below the limit must not end the subscription.
  EXPECT_FALSE(sub->Err().TryPop());
}

TEST_F(SubscriptionTest, OverflowEndsWithOneUnsubscribe) {
  // Pins the default, since the test itself runs with a smaller one.
  EXPECT_EQ(ClientOptions{}.SubscriptionBuffer, 20000u);
  // The same rule with a small buffer, so the run stays short under the
  // thread checker.
  opts.SubscriptionBuffer = 50;
  auto c = Dial();
  auto ch = std::make_shared<Queue<std::string>>(1);
  auto sub = Open(c, ch);
  auto conn = peer.Latest();
  // One value sits in the destination, one with the forwarder, 50 wait; the
  // next overflows.
  std::vector<jsonrpcMessage> batch;
  // Nobody reads ch, so 1 + 1 + 50 = 52 values find a place and the 53rd, numbered 52, does not. A
  // forwarder that is slow to take its values only makes the overflow come sooner.
  for (int i = 0; i < 53; ++i) batch.push_back(Notification("0xabc", std::to_string(i)));
  ASSERT_FALSE(conn->Write(batch));
  auto err = sub->Err().PopFor(10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrSubscriptionQueueOverflow()));
  ASSERT_TRUE(peer.WaitCount("eth_unsubscribe", 1));
  // A full round trip after the first unsubscribe: a second one written before this call would
  // have reached the peer by the time it is answered.
  ASSERT_FALSE(c->Call(nullptr, "echo_x"));
  EXPECT_EQ(peer.Count("eth_unsubscribe"), 1u);
}

TEST_F(SubscriptionTest, UnsubscribeTwiceSendsOneCall) {
  auto c = Dial();
  auto ch = std::make_shared<Queue<std::string>>();
  auto sub = Open(c, ch);
  sub->Unsubscribe();
  sub->Unsubscribe();
  // Ending by Unsubscribe closes the error queue without putting anything in it, which tells it
  // apart from the endings in the next test.
  EXPECT_TRUE(sub->Err().Closed());
  EXPECT_FALSE(sub->Err().TryPop());
  ASSERT_FALSE(c->Call(nullptr, "echo_x"));  // the unsubscribe went first
  EXPECT_EQ(peer.Count("eth_unsubscribe"), 1u);
  auto got = peer.Received();
  auto it = std::find_if(got.begin(), got.end(),
                         [](const jsonrpcMessage& m) { return m.Method == "eth_unsubscribe"; });
  EXPECT_EQ(it->Params, R"(["0xabc"])");
}

// Three endings, each with a client of its own, give three different signals: the end of the
// stream, the reconnection error, and an empty Error. The destination queue is shared because no
// values are sent.
TEST_F(SubscriptionTest, ErrTellsHowTheSubscriptionEnded) {
  auto ch = std::make_shared<Queue<std::string>>();
  {  // the connection breaks
    auto c = Dial();
    auto sub = Open(c, ch);
    peer.DropConnections();
    auto err = sub->Err().PopFor(5s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, ErrEOF())) << err->Text();
  }
  {  // the client dials a new connection
    auto c = Dial();
    auto sub = Open(c, ch);
    c->TriggerReconnect();
    // The call has to succeed after the trigger, which shows that the client itself goes on while
    // the old subscription is lost.
    ASSERT_FALSE(c->Call(nullptr, "echo_x"));
    auto err = sub->Err().PopFor(5s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, errClientReconnected())) << err->Text();
  }
  {  // the client is closed
    auto c = Dial();
    auto sub = Open(c, ch);
    c->Close();
    auto err = sub->Err().PopFor(5s);
    ASSERT_TRUE(err);
    // Two levels are checked: the queue did deliver an element, and that element is an Error that
    // holds no error. Closing the client on purpose is thus signalled but is not a failure.
    EXPECT_FALSE(*err);
  }
  // The count covers all three blocks, as they share one peer. In each the connection that carried
  // the subscription is gone, so there is nothing to unsubscribe from.
  EXPECT_EQ(peer.Count("eth_unsubscribe"), 0u);
}

// The address space that thread stacks of the default size take: each is one
// writable mapping of that size, beside its guard page. (The whole address
// space is no measure under the sanitizers, whose allocators keep freed memory.)
size_t StackSpace() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = 0;
  // Asks for the default instead of assuming a number, as it depends on the system's limits.
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  std::ifstream in("/proc/self/maps");
  std::string line;
  size_t total = 0;
  while (std::getline(in, line)) {
    // A line starts like "1000-3000 rw-p": dash is 4 and sp is 9, so the end address is the 9 - 4
    // - 1 = 4 characters from position 5. Both are hexadecimal, and the size is 0x2000.
    size_t dash = line.find('-'), sp = line.find(' ');
    if (dash == std::string::npos || sp == std::string::npos) continue;
    size_t from = std::stoull(line.substr(0, dash), nullptr, 16);
    size_t to = std::stoull(line.substr(dash + 1, sp - dash - 1), nullptr, 16);
    // Only an exact match in size with private read and write access counts; the guard page has no
    // access rights and is left out.
    if (to - from == stack && line.compare(sp + 1, 4, "rw-p") == 0) total += to - from;
  }
  return total;
}

TEST_F(SubscriptionTest, EndedSubscriptionsGiveTheirThreadsBack) {
  testing_support::Watchdog dog("subscription cycles", 60s);
  auto c = Dial();
  auto ch = std::make_shared<Queue<std::string>>();
  auto cycle = [&] {
    auto sub = Open(c, ch);
    if (sub) sub->Unsubscribe();
  };
  // A few cycles first, so that stacks which the process keeps for reuse are already part of the
  // baseline.
  for (int i = 0; i < 5; ++i) cycle();
  const size_t before = StackSpace();
  // An ended forwarder that kept its stack would hold 200 of them. Threads
  // that have ended their work may take a moment to exit on a loaded machine.
  for (int i = 0; i < 200; ++i) cycle();
  // The margin of 50 MiB allows for a few threads still exiting. With stacks of 8 MiB, 200 kept
  // ones would take 1600 MiB, far beyond it.
  const size_t limit = before + 50u * 1024 * 1024;
  // Polls for at most 300 times 10 ms, about 3 seconds, and stops as soon as the total is below
  // the limit.
  for (int i = 0; i < 300 && StackSpace() >= limit; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LT(StackSpace(), limit);
  // 5 + 200 cycles, each with exactly one unsubscribe.
  EXPECT_EQ(peer.Count("eth_unsubscribe"), 205u);
}

// Unlike Notification this sets an id, which makes it a call that the client answers.
jsonrpcMessage PeerCall(std::string id, std::string method) {
  jsonrpcMessage m;
  m.Version = "2.0";
  m.ID = std::move(id);
  m.Method = std::move(method);
  return m;
}

// A reconnection started by a thread that the old connection itself runs
// (an inbound call, an unsubscribe) must not wait for that thread.
TEST_F(SubscriptionTest, ReconnectFromInsideDoesNotWaitForItself) {
  // A thread waiting for itself would hang and never reach a failing check, hence the watchdog.
  testing_support::Watchdog dog("reconnect from inside", 60s);
  std::mutex mu;
  std::condition_variable cv;
  int readErrors = 0, seen = 0;
  bool started = false;
  // A "read error" line is the test's sign that a connection's reader has met its end. The
  // callback may run on the client's threads, so the count is guarded by mu, and the captured
  // variables are declared before the client so that they outlive it.
  opts.Output = [&](std::string_view line) {
    if (line.find("read error") == std::string_view::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    ++readErrors;
    cv.notify_all();
  };
  auto c = Dial();
  std::promise<lib::Error> fromTrigger, fromDrop;
  Service cb("cbService");
  cb.Method("trigger", [&] {
    c->TriggerReconnect();
    // This call runs on the handler's own thread, right after that thread asked for the connection
    // under it to be replaced.
    fromTrigger.set_value(c->Call(nullptr, "echo_x"));
  });
  cb.Method("afterDrop", [&] {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    // Waits for a read error newer than those counted in seen; without that baseline the error
    // left by the first reconnection would let the handler go on before the drop.
    cv.wait(lock, [&] { return readErrors > seen; });
    // Output takes mu for read error lines, so holding it during the call could block the client's
    // own threads.
    lock.unlock();
    fromDrop.set_value(c->Call(nullptr, "echo_x"));
  });
  ASSERT_FALSE(c->RegisterName("cb", cb));

  // The handler asks for a new connection and calls through it.
  ASSERT_FALSE(peer.Latest()->Write(PeerCall("41", "cb_trigger")));
  auto f = fromTrigger.get_future();
  // A bounded wait comes before get, which would block for as long as the handler is stuck.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());

  // The peer drops the connection under a running handler, whose next write
  // fails and dials again.
  ASSERT_TRUE(peer.WaitCount("echo_x", 1));
  {
    // The retired connection's reader has seen its end.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return readErrors >= 1; }));
    // With readErrors at 1, seen becomes 1 and the next handler waits for a second one.
    seen = readErrors;
  }
  auto conn = peer.Latest();
  ASSERT_FALSE(conn->Write(PeerCall("42", "cb_afterDrop")));
  {
    std::unique_lock<std::mutex> lock(mu);
    // The handler must be running before the drop, or its request could be lost along with the
    // connection.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  }
  peer.DropConnections();
  f = fromDrop.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());

  // An unsubscribe whose own write dials again ends the subscription it is
  // ending.
  auto ch = std::make_shared<Queue<std::string>>();
  auto sub = Open(c, ch);
  ASSERT_TRUE(sub);
  c->TriggerReconnect();
  sub->Unsubscribe();
  // The subscription is ended even though the connection that it was opened on has been replaced
  // meanwhile.
  EXPECT_TRUE(sub->Err().Closed());
  EXPECT_TRUE(peer.WaitCount("eth_unsubscribe", 1));
  EXPECT_FALSE(c->Call(nullptr, "echo_x"));
}

// ---- the peer's calls to this side ----

class InboundTest : public SubscriptionTest {
 protected:
  // Sends msg from the peer and returns the client's answer to it.
  std::optional<jsonrpcMessage> Ask(const JsonRpcPeerConnPtr& conn, jsonrpcMessage msg) {
    msg.Version = "2.0";
    EXPECT_FALSE(conn->Write(msg));
    std::optional<jsonrpcMessage> ans;
    // The answer is the message with the same id and an empty method, so each request on a
    // connection needs an id of its own. With no match within 2 seconds ans stays empty, which the
    // callers check.
    peer.WaitFor([&](const std::vector<jsonrpcMessage>& got) {
      for (const auto& m : got)
        if (m.ID == msg.ID && m.Method.empty()) {
          ans = m;
          return true;
        }
      return false;
    }, 2s);
    return ans;
  }
};

// Leaves the version empty; Ask fills it in.
jsonrpcMessage Req(std::string id, std::string method, std::string params = "") {
  jsonrpcMessage m;
  m.ID = std::move(id);
  m.Method = std::move(method);
  m.Params = std::move(params);
  return m;
}

// The cases run in order on one connection, and some depend on it: "still serving" proves that the
// connection survived the exception thrown by the case before.
TEST_F(InboundTest, Table) {
  std::vector<std::string> printed;
  std::mutex mu;
  opts.Output = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    printed.emplace_back(l);
  };
  auto c = Dial();
  Service calc("calcService");
  // Registered as Add but called as calc_add, because Method lowers the first letter of the name.
  calc.Method("Add", [](int64_t a, int64_t b) { return a + b; })
      .Method("greet", [](const lib::Context&, std::string name, std::optional<int64_t> times)
                  -> lib::Result<std::string> {
        // A null argument decodes to the empty string, so the "null is empty" case ends up here
        // and is answered with code -32000.
        if (name.empty()) return Fail(NewError("no name"));
        return name + "x" + std::to_string(times.value_or(1));
      })
      .Method("boom", []() -> int64_t { throw std::runtime_error("kaput"); });
  ASSERT_FALSE(c->RegisterName("calc", calc));
  // With no service name to show, the message falls back on the type name given to the
  // constructor.
  EXPECT_EQ(c->RegisterName("", calc).Text(), "no service name for type calcService");
  EXPECT_EQ(c->RegisterName("x", Service("emptyService")).Text(),
            "service emptyService doesn't have any suitable methods/subscriptions to expose");
  auto conn = peer.Latest();

  // A code of 0 means that a result is expected; otherwise code and message are compared and
  // result is ignored.
  struct Case {
    const char* name;
    jsonrpcMessage req;
    std::string result;  // when no error
    int code;
    std::string message;
  };
  // Argument numbers in the messages start at 0: in [1,"x"] the first value decodes and the index
  // moves to 1, where "x" fails. For greet the context is not counted, which leaves two
  // parameters; the trailing optional one is taken off, so one is required and ["ann"] is enough.
  const Case cases[] = {
      {"health check", Req("1", "default_healthCheck"), "true", 0, ""},
      {"unknown", Req("2", "calc_nope", "[]"), "", -32601,
       "the method calc_nope does not exist/is not available"},
      {"no separator", Req("3", "nothing"), "", -32601,
       "the method nothing does not exist/is not available"},
      {"call", Req("4", "calc_add", "[2,3]"), "5", 0, ""},
      {"object params", Req("5", "calc_add", R"({"a":1})"), "", -32602, "non-array args"},
      {"too many", Req("6", "calc_add", "[1,2,3]"), "", -32602, "too many arguments, want at most 2"},
      {"missing required", Req("7", "calc_add", "[1]"), "", -32602,
       "missing value for required argument 1"},
      {"bad type", Req("8", "calc_add", R"([1,"x"])"), "", -32602,
       "invalid argument 1: json: cannot unmarshal string into value of type int64"},
      {"optional missing", Req("9", "calc_greet", R"(["ann"])"), R"("annx1")", 0, ""},
      {"optional given", Req("10", "calc_greet", R"(["ann",3])"), R"("annx3")", 0, ""},
      {"null is empty", Req("11", "calc_greet", R"([null])"), "", -32000, "no name"},
      {"crash", Req("12", "calc_boom"), "", -32000, "RPC method calc_boom crashed: kaput\n"},
      {"still serving", Req("13", "calc_add", "[1,1]"), "2", 0, ""},
      {"unknown unsubscribe", Req("14", "calc_unsubscribe", R"(["0x9"])"), "", -32000,
       "subscription not found"},
      {"id without method", Req("15", ""), "", -32600, "invalid request"},
  };
  for (const auto& tc : cases) {
    jsonrpcMessage req = tc.req;
    if (tc.req.Method.empty()) req.Params.clear();
    auto ans = Ask(conn, req);
    ASSERT_TRUE(ans) << tc.name;
    if (tc.code == 0) {
      EXPECT_FALSE(ans->Error) << tc.name << ": " << ans->Error->Text();
      EXPECT_EQ(ans->Result, tc.result) << tc.name;
    } else {
      ASSERT_TRUE(ans->Error) << tc.name;
      EXPECT_EQ(ans->Error->Code, tc.code) << tc.name;
      EXPECT_EQ(ans->Error->Message, tc.message) << tc.name;
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  size_t notFound = 0;
  // Adds 1 for each matching line. The method "nothing" is unknown too, but its name does not
  // match this text.
  for (const auto& l : printed) notFound += l.find("execute calc_nope method not found") != std::string::npos;
  EXPECT_EQ(notFound, 1u);
}

TEST_F(InboundTest, EmptyBatchAndSubscriptionOrder) {
  auto c = Dial();
  Service feed("feedService");
  // The first element of the params, "ticks", picks the method, and the rest are its arguments, so
  // 3 becomes n.
  feed.SubscriptionMethod("ticks", [](const lib::Context& ctx, int64_t n) -> lib::Result<SubscriptionPtr> {
    auto notifier = NotifierFromContext(ctx);
    auto sub = notifier->CreateSubscription();
    if (!sub) return sub;
    // Sent before the answer is written: buffered until after it.
    for (int64_t i = 0; i < n; ++i) lib::IgnoreError(notifier->Notify((*sub)->ID(), std::to_string(i)), "test");
    // The answer to the subscribe call is this subscription's id, which the peer needs to
    // recognise the values.
    return sub;
  });
  ASSERT_FALSE(c->RegisterName("feed", feed));
  auto conn = peer.Latest();
  ASSERT_FALSE(conn->Write(std::vector<jsonrpcMessage>{}));
  // An empty batch has no id that Ask could match, so its answer is found by the message text.
  ASSERT_TRUE(peer.WaitFor([](const std::vector<jsonrpcMessage>& got) {
    for (const auto& m : got)
      if (m.Error && m.Error->Message == "empty batch") return m.Error->Code == -32600;
    return false;
  }));
  auto ans = Ask(conn, Req("21", "feed_subscribe", R"(["ticks",3])"));
  ASSERT_TRUE(ans);
  ASSERT_FALSE(ans->Error) << ans->Error->Text();
  std::string id;
  // The result is JSON text with quotes; decoding gives the bare id that is searched for and
  // quoted again below.
  ASSERT_FALSE(Into(id)(ans->Result));
  ASSERT_TRUE(peer.WaitCount("feed_subscription", 3));
  auto got = peer.Received();
  // Index 0 can stand for "not found yet": the answer to the empty batch arrived before the
  // subscribe call was sent, so no value can be at 0.
  size_t answerAt = 0, firstValue = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].ID == "21") answerAt = i;
    if (got[i].Method == "feed_subscription" && firstValue == 0) firstValue = i;
  }
  EXPECT_LT(answerAt, firstValue);
  EXPECT_NE(got[firstValue].Params.find(id), std::string::npos);
  auto bad = Ask(conn, Req("22", "feed_subscribe", R"(["nope"])"));
  ASSERT_TRUE(bad && bad->Error);
  EXPECT_EQ(bad->Error->Message, R"(no "nope" subscription in feed namespace)");
  auto unsub = Ask(conn, Req("23", "feed_unsubscribe", "[\"" + id + "\"]"));
  ASSERT_TRUE(unsub);
  EXPECT_EQ(unsub->Result, "true");
}

TEST_F(InboundTest, BeforeCallHooks) {
  // The hooks sit on the client's codec; reach them through a transport of
  // our own that hands out the codec it dialled.
  ServerCodecPtr codec;
  Transport t{[&](const lib::Context& ctx) -> lib::Result<ServerCodecPtr> {
                auto r = NewIPCConnect(peer.Path())(ctx);
                // Kept only when the dial succeeds; each new dial would replace it, and hooks set
                // on the earlier codec would not be on the new one.
                if (r) codec = *r;
                return r;
              },
              false};
  auto hooked = newClient(lib::Context(), t, opts);
  ASSERT_TRUE(hooked);
  // Registered before the peer writes its first request, so both hook_ messages pass through it.
  codec->RegisterBeforeCallProcHook({
      [](const jsonrpcMessage& m) {
        HookResult r;
        // No service named hook is registered, so the "hooked" result can come only from this
        // reply.
        if (m.Method == "hook_reply") r.reply = m.response(R"("hooked")");
        // An error from the hook drops the message without any answer to the peer.
        if (m.Method == "hook_drop") r.err = NewError("dropped");
        return r;
      },
  });
  auto hconn = peer.Latest();
  auto ans = Ask(hconn, Req("31", "hook_reply"));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, R"("hooked")");
  ASSERT_FALSE(hconn->Write(Req("32", "hook_drop")));
  // Shows that the connection still serves after a drop, and gives a wrongly sent answer to 32
  // time to arrive before the check below.
  ans = Ask(hconn, Req("33", "default_healthCheck"));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, "true");
  for (const auto& m : peer.Received()) EXPECT_NE(m.ID, "32");
}

TEST(ClientStressTest, CallersWhileThePeerRestartsAndReconnects) {
  testing_support::Watchdog dog("jsonrpc stress", 60s);
  testing_support::LogCapture logs;
  JsonRpcPeer peer;
  // Echoes the params as the result, so each caller can tell its own answer from another's.
  peer.Handle("echo_n", [](const JsonRpcPeerConnPtr& c, const jsonrpcMessage& m) {
    lib::IgnoreError(c->Reply(m, m.Params), "the client may be gone");
  });
  ClientOptions opts;
  opts.Output = [](std::string_view) {};
  opts.Logger = lib::log::NewForSubModule("stress");
  auto client = DialIPC(lib::Context(), peer.Path(), opts);
  ASSERT_TRUE(client);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  std::mutex mu;
  std::vector<std::string> wrong;
  // 8 threads make 60 calls each. The number t * 1000 + i is unique because i stays below 1000:
  // call 5 of thread 3 sends 3005 and must get [3005].
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        RawJSON r;
        // The deadline keeps a caller from waiting forever for an answer that was lost with its
        // connection.
        auto [ctx, cancel] = lib::Context().WithTimeout(2s);
        lib::Error err = (*client)->CallContext(ctx, Into(r), "echo_n", {Arg(int64_t{t * 1000 + i})});
        cancel();
        std::string want = "[" + std::to_string(t * 1000 + i) + "]";
        std::lock_guard<std::mutex> lock(mu);
        // Failures are expected here, but only of four kinds: reconnected, end of stream, an error
        // that mentions the unix socket, or the deadline. A success with another caller's number,
        // or any other error, goes into wrong.
        if (!err) {
          if (r.text != want) wrong.push_back(r.text + " for " + want);
          ++ok;
        } else if (!Is(err, errClientReconnected()) && !Is(err, ErrEOF()) &&
                   err.Text().find("unix") == std::string::npos &&
                   !Is(err, lib::DeadlineExceeded())) {
          wrong.push_back(err.Text());
        }
      }
    });
  }
  std::thread chaos([&] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(3ms);
      // Odd rounds reconnect from the client's side and even ones restart the peer, three of each.
      if (i % 2) (*client)->TriggerReconnect();
      else peer.Restart();
    }
  });
  chaos.join();
  for (auto& t : callers) t.join();
  // Callers that fail fast may all be done before the chaos is; once it is
  // over, calls go through again (the first may still meet a connection that
  // broke under it).
  RawJSON r;
  lib::Error after;
  // Up to three attempts of 5 seconds each; after keeps the last error, so a single success is
  // enough to pass.
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = lib::Context().WithTimeout(5s);
    after = (*client)->CallContext(ctx, Into(r), "echo_n", {Arg(int64_t{7})});
    cancel();
    if (!after) break;
  }
  EXPECT_FALSE(after) << after.Text() << " (" << ok.load() << " calls went through during the chaos)";
  EXPECT_EQ(r.text, "[7]");
  (*client)->Close();
  // All callers are joined, so wrong is read without the lock. The message is evaluated only when
  // the check fails, which means front is not called on an empty vector.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
}  // namespace lib::jsonrpc
