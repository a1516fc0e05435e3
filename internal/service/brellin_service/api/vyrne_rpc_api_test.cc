/*
 * Drives the hub's user and visitor clients against a fake hub and checks them from both ends. A
 * test registers an answer for a JSON-RPC method, makes the call, then compares the value or error
 * returned, the request the hub recorded and the lines logged. The answer has to be registered
 * before the call that needs it. A client already dials once while it is being built, so the tests
 * that count dials or log lines include that attempt. Later tests swap in their own dialler to
 * fail the first attempt, record its arguments or slow it down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "lib/records/json.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/errors.h"
#include "testing/fake_vyrne.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::brellin_service::api {
namespace {

using testing_support::FakeVyrne;
using testing_support::LogCapture;
using testing_support::PeerRequest;

// Compared with the target of a recorded request, so the endpoint the fake hub hands out must
// carry this same path.
constexpr char kPath[] = "/api/v1/internal/rpc";

// Gives each test a fresh hub and one client of each kind, already built by the time the body
// runs. Their construction leaves log lines behind, which the counts in the tests allow for.
class VyrneRpcTest : public ::testing::Test {
 protected:
  VyrneRpcOptions Options() const { return VyrneRpcOptions{.Endpoint = hub.RpcEndpoint()}; }

  // The order of these members matters. The log capture comes first so that it sees what the
  // clients log while being built, and the hub precedes the clients because Options() asks it for
  // its address. Destruction runs the other way, so the clients go before the hub.
  LogCapture logs;
  FakeVyrne hub;
  VyrneUserAPIPtr users = NewVyrneUserAPI(Options());
  VyrneVisitorAPIPtr visitors = NewVyrneVisitorAPI(Options());
  lib::Context ctx;
};

TEST_F(VyrneRpcTest, DefaultsAndRequestShape) {
  VyrneRpcOptions defaults;
  EXPECT_EQ(defaults.Endpoint, "http://127.0.0.1:9580/api/v1/internal/rpc");
  EXPECT_EQ(defaults.ExchangeLimit, std::chrono::seconds(20));

  hub.Rpc("user_getUserInfoByUniqueId", {.result = R"({"unique_id":"u1"})"});
  ASSERT_TRUE(users->GetUser(ctx, "u1").has_value());
  // The raw HTTP request, where LastRpc() below gives the decoded call: the verb, path and content
  // type can only be checked here.
  PeerRequest r = hub.Peer().Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kPath);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto body = lib::records::ParseJSON(r.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->Find("jsonrpc")->string_value(), "2.0");
  // Made once, at construction; calls pass through.
  EXPECT_EQ(logs.Count("init wenro rpc client succ"), 2u);
  // Two lines because the fixture built two clients, one for users and one for visitors. The
  // GetUser call above added none.
  EXPECT_EQ(logs.Count("vyrne clinet url: " + hub.RpcEndpoint()), 2u);
  EXPECT_EQ(logs.Count("failed"), 0u);
}

// Each operation: its method, the params it sends and what it makes of the answer.
TEST_F(VyrneRpcTest, OperationsSendTheirParamsAndReadTheirResults) {
  // One exchange with the hub. The operations return different types, so each case checks its own
  // result inside a closure instead of holding an expected value.
  struct Case {
    std::string name;
    std::string method;
    std::string result;
    std::function<void()> call;  // checks what came back
    std::string params;          // as sent, compact, keys in the order written
  };
  std::vector<Case> cases = {
      {"GetUser", "user_getUserInfoByUniqueId", R"({"unique_id":"u1","username":"ann","full_name":"Ann A"})",
       [&] {
         // An ASSERT inside a closure leaves only the closure. The loop below still goes on to
         // check the request for that case.
         auto u = users->GetUser(ctx, "u1");
         ASSERT_TRUE(u.has_value()) << u.error().Text();
         ASSERT_TRUE(u->has_value());
         EXPECT_EQ((*u)->UserId, "u1");
         EXPECT_EQ((*u)->Name, "Ann A");
       },
       R"(["u1"])"},
      {"GetUser null", "user_getUserInfoByUniqueId", "null",
       [&] {
         auto u = users->GetUser(ctx, "nobody");
         ASSERT_TRUE(u.has_value()) << u.error().Text();
         EXPECT_FALSE(u->has_value());
       },
       R"(["nobody"])"},
      {"ListUsers", "user_getUserListByUniqueIds", R"([{"unique_id":"a"},null])",
       [&] {
         // Two ids give two entries, the second of them empty: a null in the answer keeps its
         // place, so positions still line up with the hub's list.
         auto l = users->ListUsers(ctx, {"a", "b"});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         ASSERT_EQ(l->size(), 2u);
         EXPECT_EQ((*l)[0]->UserId, "a");
         EXPECT_FALSE((*l)[1].has_value());
       },
       R"([["a","b"]])"},
      {"ListUsers empty", "user_getUserListByUniqueIds", "[]",
       [&] {
         // No ids is still a question for the hub: the call goes out with an empty inner list and
         // is not answered locally.
         auto l = users->ListUsers(ctx, {});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_TRUE(l->empty());
       },
       R"([[]])"},
      {"SearchPageUsers without keyword and group", "user_searchPageUsers", R"([{"unique_id":"a"}])",
       [&] {
         // An absent keyword or group travels as null. The parameters are positional, so leaving
         // one out would move the page size 100 into its place.
         auto l = users->SearchPageUsers(ctx, std::nullopt, std::nullopt, 100, 1);
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_EQ(l->size(), 1u);
       },
       R"([null,null,100,1])"},
      {"SearchPageUsers with both", "user_searchPageUsers", "null",
       [&] {
         // For a list operation a null answer reads as an empty list, not as an error.
         auto l = users->SearchPageUsers(ctx, "ann", "g1", 1, 2);
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         EXPECT_TRUE(l->empty());
       },
       R"(["ann","g1",1,2])"},
      {"GetAdmin sends the bare id and takes the first", "admin_listAdminsBySsoIds",
       R"([{"id":"s1","firstName":"Bo","displayName":"Bo B"},{"id":"s2"}])",
       [&] {
         // The id goes out as ["s1"], while ListAdmins sends [["s1","s2"]] to the same hub method.
         // The answer is a list in both cases, and s2 is dropped here.
         auto a = users->GetAdmin(ctx, "s1");
         ASSERT_TRUE(a.has_value()) << a.error().Text();
         ASSERT_TRUE(a->has_value());
         EXPECT_EQ((*a)->Id, "s1");
         EXPECT_EQ((*a)->FirstName, "Bo");
         EXPECT_EQ((*a)->DisplayName, "Bo B");
       },
       R"(["s1"])"},
      {"GetAdmin unknown", "admin_listAdminsBySsoIds", "[]",
       [&] {
         // Unlike GetUser, which turns null into an empty optional, an administrator who is not
         // there is an error. An empty list and a null answer, the next case, end in the same
         // text.
         auto a = users->GetAdmin(ctx, "ghost");
         ASSERT_FALSE(a.has_value());
         EXPECT_EQ(a.error().Text(), "admin not found");
       },
       R"(["ghost"])"},
      {"GetAdmin null answer", "admin_listAdminsBySsoIds", "null",
       [&] {
         auto a = users->GetAdmin(ctx, "ghost");
         ASSERT_FALSE(a.has_value());
         EXPECT_EQ(a.error().Text(), "admin not found");
       },
       R"(["ghost"])"},
      {"ListAdmins", "admin_listAdminsBySsoIds", R"([{"id":"s1"},{"id":"s2"}])",
       [&] {
         auto l = users->ListAdmins(ctx, {"s1", "s2"});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         ASSERT_EQ(l->size(), 2u);
         EXPECT_EQ((*l)[1]->Id, "s2");
       },
       R"([["s1","s2"]])"},
      {"ListVisitors", "visitor_listByQueries", R"([{"unique_id":"v1","first_name":"Cy"}])",
       [&] {
         // Two queries, one visitor back: the result has the length of the hub's answer and is not
         // padded to match the queries. The empty site id is sent as "" and not left out.
         auto l = visitors->ListVisitors(ctx, {{"v1", "s1"}, {"v2", ""}});
         ASSERT_TRUE(l.has_value()) << l.error().Text();
         ASSERT_EQ(l->size(), 1u);
         EXPECT_EQ((*l)[0]->UniqueID, "v1");
         EXPECT_EQ((*l)[0]->FirstName, "Cy");
       },
       R"([[{"unique_id":"v1","site_id":"s1"},{"unique_id":"v2","site_id":""}]])"},
      {"GetVisitor", "visitor_getByUniqueIdAndSite", R"({"unique_id":"v1","last_name":"D"})",
       [&] {
         auto v = visitors->GetVisitor(ctx, "v1", "s1");
         ASSERT_TRUE(v.has_value()) << v.error().Text();
         ASSERT_TRUE(v->has_value());
         EXPECT_EQ((*v)->LastName, "D");
       },
       R"(["v1","s1"])"},
      {"GetVisitor null", "visitor_getByUniqueIdAndSite", "null",
       [&] {
         auto v = visitors->GetVisitor(ctx, "v9", "");
         ASSERT_TRUE(v.has_value()) << v.error().Text();
         EXPECT_FALSE(v->has_value());
       },
       R"(["v9",""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a hub method, so its answer is set again just before each call.
    hub.Rpc(c.method, {.result = c.result});
    c.call();
    EXPECT_EQ(hub.LastRpc().method, c.method);
    // A plain text search, which is why the expected params are compact and in written order. The
    // closing bracket is part of the match, so ["u1"] would not be found in a request that sent
    // ["u1","x"].
    EXPECT_NE(hub.LastRpc().body.find(R"("params":)" + c.params), std::string::npos) << hub.LastRpc().body;
  }
}

TEST_F(VyrneRpcTest, AnUnreadableResultIsAnError) {
  // Well-formed JSON of the wrong shape: an object where a list is expected, then below a string
  // where an object is expected. Neither may pass for an empty result.
  hub.Rpc("user_getUserListByUniqueIds", {.result = R"({"unique_id":"a"})"});
  EXPECT_FALSE(users->ListUsers(ctx, {"a"}).has_value());
  hub.Rpc("visitor_getByUniqueIdAndSite", {.result = R"("v1")"});
  EXPECT_FALSE(visitors->GetVisitor(ctx, "v1", "s1").has_value());
}

// The hub's error answer comes back as its error object, unlogged; only
// "CODE_NOT_EXISTS" in an envelope under data turns into no visitors.
TEST_F(VyrneRpcTest, HubErrorAnswers) {
  // The first three rows show what the envelope tolerates: msg may be text, null or absent, and
  // extra keys are ignored. The others each break one condition: the code must match exactly, case
  // included, data must be an object, code must be a string, and a msg of 5 spoils the envelope
  // even with the right code.
  struct Case {
    std::string error;
    bool empty_answer;  // else the call fails with the error object
  } cases[] = {
      {R"({"code":-32000,"message":"none","data":{"code":"CODE_NOT_EXISTS","msg":"no visitor"}})", true},
      {R"({"code":-32000,"message":"none","data":{"code":"CODE_NOT_EXISTS","msg":null,"extra":1}})", true},
      {R"({"code":-32000,"message":"none","data":{"code":"CODE_NOT_EXISTS"}})", true},
      {R"({"code":-32000,"message":"none","data":{"code":"CODE_NOT_EXIST","msg":"no visitor"}})", false},
      {R"({"code":-32000,"message":"none","data":{"code":"code_not_exists"}})", false},
      {R"({"code":-32000,"message":"none","data":"CODE_NOT_EXISTS"})", false},
      {R"({"code":-32000,"message":"none","data":["CODE_NOT_EXISTS"]})", false},
      {R"({"code":-32000,"message":"none","data":{"code":7,"msg":"x"}})", false},
      {R"({"code":-32000,"message":"none","data":{"code":"CODE_NOT_EXISTS","msg":5}})", false},
      {R"({"code":-32000,"message":"none","data":null})", false},
      {R"({"code":-32000,"message":"none"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    hub.Rpc("visitor_listByQueries", {.error = c.error});
    auto l = visitors->ListVisitors(ctx, {{"v1", "s1"}});
    if (c.empty_answer) {
      ASSERT_TRUE(l.has_value()) << l.error().Text();
      EXPECT_TRUE(l->empty());
      continue;
    }
    ASSERT_FALSE(l.has_value());
    // The error must still be reachable as its own type, because callers read the code and message
    // from it.
    auto je = lib::As<lib::jsonrpc::JsonError>(l.error());
    ASSERT_NE(je, nullptr) << l.error().Text();
    EXPECT_EQ(je->Code, -32000);
    EXPECT_EQ(je->Message, "none");
  }

  // Other operations pass the same answer on untouched.
  hub.Rpc("visitor_getByUniqueIdAndSite", {.error = cases[0].error});
  // The very answer that gave ListVisitors an empty list is an error here, so the rule belongs to
  // that one operation and not to the shared connection.
  auto v = visitors->GetVisitor(ctx, "v1", "s1");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(lib::As<lib::jsonrpc::JsonError>(v.error()), nullptr);
  hub.Rpc("user_getUserInfoByUniqueId", {.error = R"({"code":100019,"message":"user does not exist"})"});
  auto u = users->GetUser(ctx, "u1");
  ASSERT_FALSE(u.has_value());
  auto je = lib::As<lib::jsonrpc::JsonError>(u.error());
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->Code, 100019);
  // The text is the hub's message alone, without the code.
  EXPECT_EQ(u.error().Text(), "user does not exist");

  for (const auto& line : logs.Lines()) EXPECT_NE(line.level, lib::log::Level::kWarning) << line.message;
}

TEST_F(VyrneRpcTest, AHubThatNeverAnswersEndsAtTheLimit) {
  hub.Rpc("user_getUserInfoByUniqueId", {.never = true});
  // A client of its own with a 150 ms limit, since the fixture's clients would wait their default
  // 20 s.
  auto limited = NewVyrneUserAPI(VyrneRpcOptions{.Endpoint = hub.RpcEndpoint(),
                                                 .ExchangeLimit = std::chrono::milliseconds(150)});
  auto started = std::chrono::steady_clock::now();
  auto u = limited->GetUser(ctx, "u1");
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(lib::Is(u.error(), lib::DeadlineExceeded())) << u.error().Text();
  // Generous for a slow machine, yet under the 20 s default, so a client that ignored its own
  // limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A nearer deadline of the caller wins over the limit; a further one does not.
  auto [near, cancel_near] = ctx.WithTimeout(std::chrono::milliseconds(100));
  // 100 ms from the caller against 20 s from the options: the nearer one ends the call. The cancel
  // function runs only afterwards, so it cannot be what ended it.
  u = users->GetUser(near, "u1");  // limit 20 s
  cancel_near();
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(lib::Is(u.error(), lib::DeadlineExceeded())) << u.error().Text();
  auto [far, cancel_far] = ctx.WithTimeout(std::chrono::hours(1));
  // The reverse case: one hour from the caller against 150 ms from the options, so the limit ends
  // the call.
  u = limited->GetUser(far, "u1");
  cancel_far();
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(lib::Is(u.error(), lib::DeadlineExceeded())) << u.error().Text();

  // A cancelled caller ends the call at once.
  auto [gone, cancel] = ctx.WithCancel();
  cancel();
  // The error must be the cancellation and not a deadline, so that a caller can tell giving up
  // from running out of time.
  EXPECT_TRUE(lib::Is(lib::ErrorOf(users->GetUser(gone, "u1")), lib::Canceled()));
}

TEST_F(VyrneRpcTest, AFailedConnectionIsTriedAgainOnEveryCall) {
  // An address the library cannot dial: each call tries again and fails.
  auto broken = NewVyrneVisitorAPI(VyrneRpcOptions{.Endpoint = "ftp://127.0.0.1/rpc"});
  // Building the client has already tried to dial and failed, yet a usable object came back.
  EXPECT_EQ(logs.Count("init vyrne rpc client failed"), 1u);
  EXPECT_EQ(logs.Count("dial vyrneApi failed"), 1u);
  for (int i = 0; i < 2; ++i) {
    auto l = broken->ListVisitors(ctx, {});
    ASSERT_FALSE(l.has_value());
    EXPECT_NE(l.error().Text().find("ftp"), std::string::npos) << l.error().Text();
  }
  // One attempt at construction and one for each of the two calls: 1 + 2 = 3.
  EXPECT_EQ(logs.Count("dial vyrneApi failed"), 3u);
  EXPECT_TRUE(hub.RpcCalls().empty());

  // A dialler that fails once: the next call makes the connection and keeps it.
  std::atomic<int> dials{0};
  VyrneRpcOptions opts = Options();
  opts.Dial = [&](const lib::Context& c, std::string_view url, const lib::jsonrpc::LogOption& log)
      -> lib::Result<lib::jsonrpc::ClientPtr> {
    // The counter is 0 only for the dial made during construction. Later ones go to the real
    // library.
    if (dials++ == 0) return lib::Fail(lib::NewError("hub not ready"));
    return lib::jsonrpc::DialContext(c, url, log);
  };
  // Drops the lines of the fixture's clients and of the broken one. Without this the success count
  // at the end would be 3 instead of 1.
  logs.Clear();
  auto recovering = NewVyrneUserAPI(opts);
  EXPECT_EQ(logs.Count("init vyrne rpc client failed hub not ready"), 1u);
  hub.Rpc("user_getUserInfoByUniqueId", {.result = R"({"unique_id":"u1"})"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(recovering->GetUser(ctx, "u1").has_value());
  // The failed dial at construction and the one made by the first GetUser. The second and third
  // calls reuse that connection.
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(logs.Count("init wenro rpc client succ"), 1u);
}

// The connection is made with the JSON-RPC log settings of the properties.
TEST_F(VyrneRpcTest, ConnectionTakesTheLogSettings) {
  namespace keys = wrapper::prop::keys;
  auto props = wrapper::prop::Get();
  auto reset = [&] {
    props->Set(keys::kLogJsonRpcEnable, false);
    props->Set(keys::kLogJsonRpcTarget, "");
    props->Set(keys::kLogJsonRpcExclude, "");
    props->Set(keys::kLogJsonRpcOutput, int64_t{0});
  };
  // A failed ASSERT returns from the test early, so the settings are put back by a destructor and
  // not by a last statement.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{reset};
  props->Set(keys::kLogJsonRpcEnable, true);
  // One comma-separated property, which has to arrive at the dialler as a list of two method
  // names.
  props->Set(keys::kLogJsonRpcTarget, "user_getUserInfoByUniqueId,visitor_listByQueries");
  props->Set(keys::kLogJsonRpcExclude, "");
  props->Set(keys::kLogJsonRpcOutput, int64_t{2});

  std::vector<lib::jsonrpc::LogOption> seen;
  VyrneRpcOptions opts = Options();
  opts.Dial = [&](const lib::Context& c, std::string_view url, const lib::jsonrpc::LogOption& log)
      -> lib::Result<lib::jsonrpc::ClientPtr> {
    seen.push_back(log);
    return lib::jsonrpc::DialContext(c, url, log);
  };
  auto u = NewVyrneUserAPI(opts);
  auto v = NewVyrneVisitorAPI(opts);
  // No operation was called: both dials come from construction, so the settings must be in place
  // before the clients are built.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& log : seen) {
    EXPECT_TRUE(log.EnableLog);
    ASSERT_TRUE(log.TargetMethod.has_value());
    EXPECT_EQ(*log.TargetMethod,
              (std::vector<std::string>{"user_getUserInfoByUniqueId", "visitor_listByQueries"}));
    // An empty property becomes no list at all, not a list holding one empty name.
    EXPECT_FALSE(log.ExcludeMethod.has_value());
    EXPECT_EQ(log.Output, 2);
    EXPECT_FALSE(log.ShowPanic);
    EXPECT_EQ(log.LogPrefix, "");
  }
}

// Callers arriving while the connection is being made wait for it and then
// share it: one dial for all of them.
TEST_F(VyrneRpcTest, ConcurrentFirstCallsShareOneConnection) {
  // If the shared dial deadlocked, the joins below would never return; the watchdog covers that.
  testing_support::Watchdog watchdog("ConcurrentFirstCallsShareOneConnection", std::chrono::seconds(20));
  std::atomic<int> dials{0};
  VyrneRpcOptions opts = Options();
  opts.Dial = [&](const lib::Context& c, std::string_view url, const lib::jsonrpc::LogOption& log)
      -> lib::Result<lib::jsonrpc::ClientPtr> {
    // The dial at construction has to fail. Otherwise the client would already hold a connection
    // and the threads would have nothing to compete for.
    if (dials++ == 0) return lib::Fail(lib::NewError("hub not ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the others queue up meanwhile
    return lib::jsonrpc::DialContext(c, url, log);
  };
  auto api = NewVyrneUserAPI(opts);
  hub.Rpc("user_getUserInfoByUniqueId", {.result = R"({"unique_id":"u1"})"});
  constexpr int kThreads = 8;
  // The threads only count successes and leave the checking to the main thread, since an ASSERT in
  // a worker would not stop the test.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto u = api->GetUser(ctx, "u1");
      if (u.has_value() && u->has_value() && (*u)->UserId == "u1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  // One failed dial at construction plus one for all eight threads. Had each thread dialled for
  // itself, this would be 9.
  EXPECT_EQ(dials.load(), 2);
  // Only the connection is shared, not the answer: eight callers make eight requests.
  EXPECT_EQ(hub.RpcCalls().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace service::brellin_service::api
