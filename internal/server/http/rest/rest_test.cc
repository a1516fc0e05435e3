// The assembled HTTP front: the route table of the registry, the registry's
// own contract, the served answers, the test gate and the controller
// bindings, over the embedded document and a real loopback server.
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/rest/test_front.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/testutil.h"
#include "internal/spec/restapi/configure_api.h"
#include "internal/spec/restapi/embedded_spec.h"
#include "internal/spec/restapi/operations/operations.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/binder.h"
#include "internal/spec/runtime/router.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "testing/fake_clock.h"
#include "testing/fake_tovel.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace server::http::rest {
namespace {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace ops = ::spec::restapi::operations;
namespace ctl = ::controller::http;
using testutil::MemoryWriter;
using testutil::RawResponse;

// ---- in-process requests, for the registry's own operations

class FakeRequest final : public Request {
 public:
  // One text serves as path, raw path and target, and the query is empty. A query or an escape put
  // into path is therefore neither split off nor decoded here.
  FakeRequest(std::string method, std::string path) : method_(std::move(method)), path_(std::move(path)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  std::string_view RawPath() const override { return path_; }
  std::string_view RawQuery() const override { return {}; }
  std::string_view Target() const override { return path_; }
  std::string_view Host() const override { return "127.0.0.1"; }
  const Headers& Header() const override { return headers_; }
  std::optional<uint64_t> ContentLength() const override { return 0; }
  // Dereferences body_, which is why the member starts with an empty memory body instead of null;
  // its zero bytes agree with ContentLength.
  BodyReader& Body() override { return *body_; }
  void SetBody(BodyReaderPtr b) override { body_ = std::move(b); }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  const lib::Context& Ctx() const override { return ctx_; }
  void SetCtx(lib::Context c) override { ctx_ = std::move(c); }

 private:
  std::string method_, path_;
  Headers headers_;
  BodyReaderPtr body_ = NewMemoryBody("");
  lib::Context ctx_;
};

// Runs the handler on the calling thread and returns what it wrote. The request lives on this
// stack frame, so a handler passed here must not keep a reference to it.
MemoryWriter Call(const Handler& h, std::string method, std::string path) {
  FakeRequest r(std::move(method), std::move(path));
  MemoryWriter w;
  h(r, w);
  return w;
}

// Each call loads the document again, so a test may null a slot or replace a consumer without
// changing the registry of another test.
ops::ZelvoUserRadidiAPIPtr FreshAPI() {
  auto api = NewSwaggerAPISpec();
  EXPECT_TRUE(api.has_value()) << api.error().Text();
  return *api;
}

// The default answer as the JSON producer writes it: the text becomes a quoted JSON string and a
// newline follows. For "nfc.GetNfcCard" that is "operation nfc.GetNfcCard has not yet been
// implemented" with its quotes, then the newline.
std::string NotImplementedJSON(std::string_view op) {
  return "\"operation " + std::string(op) + " has not yet been implemented\"\n";
}

// ---- fake controllers: each call is named by the controller and method it reached

class Calls {
 public:
  // The lock is needed because the controllers run on the server's threads while the test body
  // reads the list from its own.
  void Add(std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.push_back(std::move(name));
  }
  // Hands out the names and empties the list under one lock, so a check sees just the calls made
  // since the Take before it, and a call arriving in between is kept for the next one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(names_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Answers 200 with the name of what was called, as the route's producer writes it.
class Named final : public rt::Responder {
 public:
  explicit Named(std::string text) : text_(std::move(text)) {}
  // Going through the route's producer makes the body show which media type was chosen: JSON puts
  // the name in quotes with a newline after it.
  void WriteResponse(ResponseWriter& w, const rec::Producer& producer) override {
    rt::WritePayload(w, 200, producer, rt::TextPayload(text_));
  }

 private:
  std::string text_;
};

rt::ResponderPtr Reached(Calls& calls, std::string name) {
  // Add takes a copy, because name is moved into the responder on the next line.
  calls.Add(name);
  return std::make_unique<Named>(std::move(name));
}

// Like the other fakes, it holds a reference to the Calls object and does not own it. The tests
// declare Calls before the front, so that it is destroyed after the server that still uses it.
struct FakeSystem final : ctl::SystemController {
  explicit FakeSystem(Calls& c) : calls(c) {}
  rt::ResponderPtr HealthCheck(ops::system::HealthCheckParams) override { return Reached(calls, "System.HealthCheck"); }
  Calls& calls;
};
struct FakeHealth final : ctl::HealthController {
  explicit FakeHealth(Calls& c) : calls(c) {}
  rt::ResponderPtr GetDetailedHealth(ops::system::GetDetailedHealthParams) override {
    return Reached(calls, "Health.GetDetailedHealth");
  }
  rt::ResponderPtr GetHealthHistory(ops::system::GetHealthHistoryParams) override {
    return Reached(calls, "Health.GetHealthHistory");
  }
  Calls& calls;
};
// Overrides one method only: the others answer 501 as the defaults do.
struct FakeNfc final : ctl::NfcController {
  explicit FakeNfc(Calls& c) : calls(c) {}
  rt::ResponderPtr LocateDevice(ops::device::LocateDeviceParams p) override {
    // The decoded path parameter is added to the name, so the test proves the binding of
    // parameters too: ".../device/d1/locate" is recorded as "Nfc.LocateDevice d1".
    return Reached(calls, "Nfc.LocateDevice " + p.DeviceID);
  }
  Calls& calls;
};
struct FakeUserAsset final : ctl::UserAssetController {
  explicit FakeUserAsset(Calls& c) : calls(c) {}
  rt::ResponderPtr GetSalt(ops::salt::GetParams) override { return Reached(calls, "UserAsset.GetSalt"); }
  Calls& calls;
};
struct FakeLpr final : ctl::LprController {
  explicit FakeLpr(Calls& c) : calls(c) {}
  // The parameters come from the salt group although the controller is the Lpr one. The group of
  // an operation does not decide its controller, and the bindings test below relies on this pair
  // to show it.
  rt::ResponderPtr ProvisionCommonKeys(ops::salt::ProvisionUserCredentialKeyParams) override {
    return Reached(calls, "Lpr.ProvisionCommonKeys");
  }
  Calls& calls;
};
struct FakeConfig final : ctl::ConfigController {
  explicit FakeConfig(Calls& c) : calls(c) {}
  // The key is recorded with the name, as a call for "k1" must reach the controller with exactly
  // that value.
  rt::ResponderPtr GetConfigValue(ops::test::GetConfigValueParams p) override {
    return Reached(calls, "Config.GetConfigValue " + p.Key);
  }
  rt::ResponderPtr SetConfigValue(ops::test::SetConfigValueParams p) override {
    return Reached(calls, "Config.SetConfigValue " + p.Key);
  }
  Calls& calls;
};

// Sets six controllers and leaves the other members as they are by default, so operations such as
// those of the face group still give their default 501.
ctl::Controllers FakeControllers(Calls& calls) {
  ctl::Controllers c;
  c.SystemController = std::make_shared<FakeSystem>(calls);
  c.HealthController = std::make_shared<FakeHealth>(calls);
  c.NfcController = std::make_shared<FakeNfc>(calls);
  c.UserAssetController = std::make_shared<FakeUserAsset>(calls);
  c.LprController = std::make_shared<FakeLpr>(calls);
  c.ConfigController = std::make_shared<FakeConfig>(calls);
  return c;
}

// The assembled front on loopback: the registry over the embedded document,
// the API middlewares given, the controllers bound, the whole request chain.
class Front : public testfront::RestFront {
 public:
  // The parameters are in the order the tests vary them, not in the order of the base class. A
  // null registry means a fresh one; a test passes its own when a middleware must look up routes
  // in the same registry that is served.
  explicit Front(std::vector<HandlerMiddleware> apiMiddlewares = {}, ctl::Controllers controllers = {},
                 const std::function<void(ops::ZelvoUserRadidiAPI&)>& beforeServe = nullptr,
                 ops::ZelvoUserRadidiAPIPtr registry = nullptr, HeadCheck headCheck = {},
                 ServerOptions options = testutil::TestOptions())
      : RestFront(std::move(controllers), std::move(apiMiddlewares), Prepared(std::move(registry), beforeServe),
                  std::move(headCheck), std::move(options)) {}
  RawResponse Get(std::string_view path) { return Do(testutil::Get(path)); }

 private:
  // Static, because it runs while the base class is still being constructed and no Front object
  // exists yet. It also means that beforeServe changes the registry before the server is built on
  // it.
  static ops::ZelvoUserRadidiAPIPtr Prepared(ops::ZelvoUserRadidiAPIPtr registry,
                                             const std::function<void(ops::ZelvoUserRadidiAPI&)>& beforeServe) {
    // A given registry is used as it is and not copied, so beforeServe changes the object that the
    // test itself holds.
    auto api = registry ? std::move(registry) : FreshAPI();
    if (beforeServe) beforeServe(*api);
    return api;
  }
};

// test.api.enabled for one test, off at its start and end.
using TestFlag = testfront::TestAPISwitch;

// ---- routing table

class RouteTableTest : public ::testing::Test {
 protected:
  // A server built by an earlier test may have left its middlewares in the process-wide list. They
  // would be wrapped into handler_ as well, so the list is emptied before configureAPI runs.
  void SetUp() override {
    ::spec::restapi::externalMiddlewares().clear();
    api_ = FreshAPI();
    ASSERT_TRUE(api_);
    handler_ = ::spec::restapi::configureAPI(*api_);
    // The lookups go straight to the registry's context and run no handler, so these tests see
    // which route is chosen, apart from what it answers.
    ctx_ = api_->Context();
  }
  rt::RouteInfoPtr Lookup(std::string_view method, std::string_view path) const {
    return ctx_->LookupRoute(method, path);
  }
  ops::ZelvoUserRadidiAPIPtr api_;
  Handler handler_;
  rt::RoutableContextPtr ctx_;
};

// Many of these paths fit two templates at once. "keyvane/list" fits both the literal path and
// "keyvane/{uniqueId}", and the expected pattern tells which of them was taken.
TEST_F(RouteTableTest, LiteralSegmentsWinOverParameters) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;
  };
  // Parameter names may differ between templates that share a position: the segment after
  // "keyvane" is uniqueId in one row and walletNfcId in the row with "/logs". The router must not
  // mix the two up.
  const Case cases[] = {
      {"GET", "/api/v1/user_radidi/keyvane/list", "/api/v1/user_radidi/keyvane/list"},
      {"GET", "/api/v1/user_radidi/keyvane/abc", "/api/v1/user_radidi/keyvane/{uniqueId}"},
      {"GET", "/api/v1/user_radidi/keyvane/abc/logs", "/api/v1/user_radidi/keyvane/{walletNfcId}/logs"},
      {"PUT", "/api/v1/user_radidi/keyvane/batch_assign", "/api/v1/user_radidi/keyvane/batch_assign"},
      {"PUT", "/api/v1/user_radidi/keyvane/console_pass_transfer", "/api/v1/user_radidi/keyvane/console_pass_transfer"},
      {"PUT", "/api/v1/user_radidi/keyvane/setting", "/api/v1/user_radidi/keyvane/setting"},
      {"PUT", "/api/v1/user_radidi/keyvane/abc", "/api/v1/user_radidi/keyvane/{uniqueId}"},
      {"PUT", "/api/v1/user_radidi/nfc/last_activity", "/api/v1/user_radidi/nfc/last_activity"},
      {"PUT", "/api/v1/user_radidi/nfc/t1", "/api/v1/user_radidi/nfc/{token}"},
      {"POST", "/api/v1/user_radidi/nfc/batch/assign", "/api/v1/user_radidi/nfc/batch/assign"},
      {"POST", "/api/v1/user_radidi/nfc/batch/deassign", "/api/v1/user_radidi/nfc/batch/deassign"},
      {"POST", "/api/v1/user_radidi/nfc/t1/assign", "/api/v1/user_radidi/nfc/{token}/assign"},
      // The literal "nfc" leads nowhere here: the parameters take the path.
      {"POST", "/api/v1/user_radidi/nfc/u1/assignments", "/api/v1/user_radidi/{subject_type}/{subject_id}/assignments"},
      // Paths outside the common prefix.
      {"PUT", "/api/v1/nfc/session/s1", "/api/v1/nfc/session/{session_id}"},
      {"DELETE", "/ipc/api/v1/user_radidi/assignments", "/ipc/api/v1/user_radidi/assignments"},
      {"GET", "/api/user_radidi/asset/nfc/metric", "/api/user_radidi/asset/{asset_type}/metric"},
      {"GET", "/api/v1/check", "/api/v1/check"},
      {"GET", "/api/v1/health/history", "/api/v1/health/history"},
      {"POST", "/api/v1/setup", "/api/v1/setup"},
      {"POST", "/api/dorvik/applicationEvents/started", "/api/dorvik/applicationEvents/{eventName}"},
      {"GET", "/api/v1/test/db_stat", "/api/v1/test/db_stat"},
      // Method without regard to case; a trailing slash does not count.
      {"get", "/api/v1/user_radidi/nfc/", "/api/v1/user_radidi/nfc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto route = Lookup(c.method, c.path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->path_pattern, c.pattern);
  }
  // Each of these words would also fit "keyvane/{uniqueId}". A pattern equal to the path itself
  // shows that the literal route won.
  for (const char* keyword : {"assignable", "assignable_by_email", "assigned", "consoles", "count_by_status", "keys",
                              "query", "search", "setting", "status", "users"}) {
    std::string path = std::string("/api/v1/user_radidi/keyvane/") + keyword;
    auto route = Lookup("GET", path);
    ASSERT_NE(route, nullptr) << path;
    EXPECT_EQ(route->path_pattern, path);
  }
  // A lookup gives null both for an unknown path and for a known path under another method.
  // Telling 404 from 405 is left to the handler, which is tested further down.
  EXPECT_EQ(Lookup("GET", "/api/v1/nope"), nullptr);
  EXPECT_EQ(Lookup("PATCH", "/api/v1/check"), nullptr);
}

TEST_F(RouteTableTest, RoutesCarryDecodedParametersTagsAndScope) {
  // Each segment is decoded on its own: an escaped slash stays in its parameter.
  rt::PathValues values;
  // If the whole path were decoded before it was split, "a%2Fb" would become two segments and the
  // template with a single token would no longer fit.
  auto route = ctx_->MatchRoute("PUT", "/api/v1/user_radidi/nfc/a%2Fb%20c", values);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->operation_id, "UpdateNfcCard");
  EXPECT_EQ(values, (rt::PathValues{{"token", "a/b c"}}));
  // The route itself is shared by every match, not copied per request.
  rt::PathValues other;
  EXPECT_EQ(ctx_->MatchRoute("PUT", "/api/v1/user_radidi/nfc/other", other), route);
  EXPECT_EQ(other, (rt::PathValues{{"token", "other"}}));
  EXPECT_EQ(route->tags, std::vector<std::string>{"nfc"});
  // The kind is compared as well as the text, since an operation may carry no scope at all, as the
  // pprof route below shows with kAbsent.
  EXPECT_EQ(route->scope_kind, rt::RouteInfo::ScopeKind::kText);
  EXPECT_EQ(route->scope, "edit:user");

  route = Lookup("GET", "/api/v1/test/pprof/goroutine");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->tags, std::vector<std::string>{"test"});
  EXPECT_EQ(route->scope_kind, rt::RouteInfo::ScopeKind::kAbsent);
  // The operation's own type first, the default last.
  EXPECT_EQ(route->produces, (std::vector<std::string>{"text/plain", "application/json"}));
  // "zz" is not a pair of hex digits. The parameter {uniqueId} takes an ordinary segment at this
  // place, so the null result comes from the failed decoding and not from a lack of templates.
  EXPECT_EQ(Lookup("GET", "/api/v1/user_radidi/keyvane/%zz"), nullptr) << "a broken escape matches nothing";
}

// Every row of the table is routed to its own operation, in slot order.
TEST_F(RouteTableTest, EveryOperationIsRouted) {
  auto table = ops::OperationTable();
  // An assertion and not an expectation, because front() and back() at the end need a table that
  // is not empty. Adding or removing an operation means changing this number.
  ASSERT_EQ(table.size(), 160u);
  int gated = 0, unbound = 0;
  std::set<std::string> slots;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    // The numbers in the table start at 1 while the index starts at 0: the first row has no 1, the
    // last has no 160.
    EXPECT_EQ(row.no, static_cast<int>(i) + 1);
    // insert reports false when the name is already there, so two rows that share a slot fail
    // here.
    EXPECT_TRUE(slots.insert(std::string(row.slot)).second);
    gated += row.gated;
    unbound += row.controller.empty();
    std::string path(row.path);
    // Replaces each "{name}" by "v" so that the template becomes a path that can be looked up:
    // "nfc/{token}/assign" turns into "nfc/v/assign". The length counts both braces, and the loop
    // ends because "v" brings in no new brace.
    for (size_t at; (at = path.find('{')) != std::string::npos;) path.replace(at, path.find('}', at) - at + 1, "v");
    auto route = Lookup(row.method, path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->path_pattern, row.path);
  }
  // The flags were added up as 0 or 1 each. A new test operation that is not marked as gated
  // leaves this sum at nine, and one that is marked raises it, so the count has to be changed on
  // purpose.
  EXPECT_EQ(gated, 9);
  EXPECT_EQ(unbound, 1);
  // The first and last slots pin the order of the table. Validate reports missing handlers in an
  // order that the registry test below checks against it.
  EXPECT_EQ(table.front().slot, "UserBtAddUserBtsHandler");
  EXPECT_EQ(table.back().slot, "FaceUploadMigrationFaceFileHandler");
}

// Every operation's media types resolve, its own or else the document's, and
// each has a reader or writer in the registry: the operations that name their
// own keep them, with JSON after them; every other takes and gives JSON alone.
TEST_F(RouteTableTest, EveryOperationsMediaTypesResolve) {
  using Types = std::vector<std::string>;
  const Types json = {"application/json"};
  // In each pair the first list is what the operation reads and the second what it writes. The
  // uploads and SetConfigValue differ on the reading side, the two dumps on the writing side.
  const std::map<std::string, std::pair<Types, Types>> own = {
      {"CheckFaceImageQuality", {{"multipart/form-data", "application/json"}, json}},
      {"RegisterFace", {{"multipart/form-data", "application/json"}, json}},
      {"UploadMigrationFaceFile", {{"multipart/form-data", "application/json"}, json}},
      {"SetConfigValue", {{"text/plain", "application/json"}, json}},
      {"DumpGoroutine", {json, {"text/plain", "application/json"}}},
      {"DumpHeap", {json, {"text/plain", "application/json"}}},
  };
  for (const auto& row : ops::OperationTable()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    std::string path(row.path);
    for (size_t at; (at = path.find('{')) != std::string::npos;) path.replace(at, path.find('}', at) - at + 1, "v");
    auto route = Lookup(row.method, path);
    ASSERT_NE(route, nullptr);
    // The map is keyed by the operation's id from the document, not by the slot name in the table,
    // hence the route is looked up first.
    auto it = own.find(route->operation_id);
    EXPECT_EQ(route->consumes, it != own.end() ? it->second.first : json);
    EXPECT_EQ(route->produces, it != own.end() ? it->second.second : json);
    for (const auto& t : route->consumes) {
      // find is used because the subscript would insert an empty entry and hide a missing reader.
      // An entry that is present but null counts as missing too.
      auto c = route->consumers.find(t);
      EXPECT_TRUE(c != route->consumers.end() && c->second) << "no reader of " << t;
    }
    for (const auto& t : route->produces) {
      auto p = route->producers.find(t);
      EXPECT_TRUE(p != route->producers.end() && p->second) << "no writer of " << t;
    }
  }
}

// Each method has routes of its own: a method whose template takes the path
// by a parameter serves it too (PUT ".../keyvane/keys" is UpdateKeyvane).
TEST_F(RouteTableTest, PathsWithSeveralMethodsAnswerOthersWith405) {
  // The methods stand in alphabetical order without spaces, because the same text is compared with
  // the whole Allow header and is also put into the expected message.
  const std::map<std::string, std::string> paths = {
      {"/api/v1/user_radidi/nfc", "GET,POST"},
      {"/api/v1/user_radidi/nfc/t1", "DELETE,PUT"},
      {"/api/v1/user_radidi/nfc/migrate", "DELETE,GET,POST,PUT"},
      {"/api/v1/user_radidi/nfc/session/s1", "DELETE,GET"},
      {"/api/v1/user_radidi/fingerprint", "GET,POST"},
      {"/api/v1/user_radidi/fingerprint/session/s1", "DELETE,GET"},
      {"/api/v1/user_radidi/keyvane/keys", "GET,POST,PUT"},
      {"/api/v1/user_radidi/keyvane/setting", "GET,PUT"},
      {"/api/v1/user_radidi/keyvane/abc", "GET,PUT"},
      {"/api/v1/user_radidi/user/u1/assignments", "DELETE,GET,POST"},
      {"/api/v1/user_radidi/user_bt", "DELETE,GET,POST"},
      {"/api/v1/user_radidi/user_bt/configs", "GET,POST"},
      {"/api/v1/test/config/k", "DELETE,GET,PUT"},
  };
  for (const auto& [path, allowed] : paths) {
    SCOPED_TRACE(path);
    // The added comma closes the last method like the others, so one loop handles them all.
    // "GET,POST," gives "GET" from 0 to 3, then "POST" from 4 to 8, and the search from 9 finds
    // nothing.
    std::string list = allowed + ",";
    for (size_t at = 0, next; (next = list.find(',', at)) != std::string::npos; at = next + 1)
      EXPECT_NE(Lookup(list.substr(at, next - at), path), nullptr) << list.substr(at, next - at);
    // PATCH is in none of the lists above, so it draws the 405 from each path.
    MemoryWriter w = Call(handler_, "PATCH", path);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.h.Get("Allow"), allowed);
    EXPECT_EQ(w.body, "{\"code\":405,\"message\":\"method PATCH is not allowed, but [" + allowed + "] are\"}");
  }
  MemoryWriter w = Call(handler_, "GET", "/nope");
  // No method serves this path, so the answer is 404 and not 405. It carries a JSON body, which
  // sets it apart from the empty 404 of the test gate.
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"code":404,"message":"path /nope was not found"})");
}

// ---- the registry's own contract

TEST(RegistryTest, ConsumersAndProducersByMediaType) {
  auto api = FreshAPI();
  // The media type without a consumer is left out of the result and raises no error, so a caller
  // has to check what came back. Two types are asked for and one is returned.
  auto c = api->ConsumersFor({"application/json", "application/xml"});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c["application/json"], api->JSONConsumer);
  EXPECT_EQ(api->ConsumersFor({"Application/JSON"}).size(), 0u) << "the whole text, case-sensitive";
  EXPECT_EQ(api->ConsumersFor({"multipart/form-data"})["multipart/form-data"], api->MultipartformConsumer);
  // Multipart is a format the registry reads but does not write, so the same name finds a consumer
  // above and no producer here.
  EXPECT_TRUE(api->ProducersFor({"multipart/form-data"}).empty());
  EXPECT_EQ(api->ProducersFor({"text/plain"})["text/plain"], api->TxtProducer);
  auto mine = rec::TxtConsumer();
  // A registered consumer takes precedence over the built-in one of the same type. A text consumer
  // is used under the JSON name because the comparison is by object, which makes a mix-up visible.
  api->RegisterConsumer("application/json", mine);
  EXPECT_EQ(api->ConsumersFor({"application/json"})["application/json"], mine);
}

TEST(RegistryTest, ValidateNamesWhatIsMissingInOrder) {
  auto api = FreshAPI();
  // An error that tests as false means nothing is missing: a fresh registry has a default in each
  // slot and passes the check as it stands.
  EXPECT_FALSE(api->Validate());
  // The members are cleared in a different order from the one reported. Consumers come first, then
  // producers, then handlers in table order, so user_bt is named before nfc although nfc was
  // cleared first.
  api->NfcCreateNfcCardHandler = nullptr;
  api->UserBtAddUserBtsHandler = nullptr;
  api->JSONProducer = nullptr;
  api->TxtConsumer = nullptr;
  lib::Error err = api->Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "missing registration: TxtConsumer, JSONProducer, user_bt.AddUserBtsHandler, nfc.CreateNfcCardHandler");
}

TEST(RegistryTest, HandlerForReadsTheCacheOnly) {
  auto api = FreshAPI();
  // The second member of the pair says whether a handler was found. Before Init the answer is
  // false even for a path the document has.
  EXPECT_FALSE(api->HandlerFor("POST", "/api/v1/user_radidi/nfc").second) << "never builds the cache";
  api->Init();
  EXPECT_TRUE(api->HandlerFor("POST", "/api/v1/user_radidi/nfc").second);
  // The method is matched without regard to case, as in the route lookup.
  EXPECT_TRUE(api->HandlerFor("post", "/api/v1/user_radidi/nfc").second);
  EXPECT_FALSE(api->HandlerFor("PATCH", "/api/v1/user_radidi/nfc").second);
  EXPECT_FALSE(api->HandlerFor("GET", "/").second);
}

HandlerMiddleware Stamp(std::string tag) {
  return [tag](Handler next) -> Handler {
    return [tag, next](Request& r, ResponseWriter& w) {
      // The tag is added before next is called, so the values of X-Trail run from the outermost
      // wrapper to the innermost. Add keeps the earlier values, where a replacing call would leave
      // one tag.
      w.Header().Add("X-Trail", tag);
      next(r, w);
    };
  };
}

TEST(RegistryTest, AddMiddlewareForIsServedOnlyBeforeTheFirstServe) {
  auto api = FreshAPI();
  api->AddMiddlewareFor("GET", "/api/v1/nope", Stamp("never"));  // not cached: nothing changes
  // Added while nothing has been served yet, so this wrapper becomes part of the routes that Serve
  // builds. The method is given in lower case and still finds the entry for GET.
  api->AddMiddlewareFor("get", "/api/v1/check", Stamp("before"));
  Handler served = api->Serve();
  auto ctx = api->Context();
  // The routes exist by now. This wrapper changes the cached handler and leaves the served ones
  // alone, which the two checks below tell apart.
  api->AddMiddlewareFor("GET", "/api/v1/check", Stamp("after"));
  MemoryWriter cached = Call(api->HandlerFor("GET", "/api/v1/check").first, "GET", "/api/v1/check");
  // The wrapper added last is the outermost: the cached handler was "before" around the default,
  // and "after" was put around that.
  EXPECT_EQ(cached.h.Values("X-Trail"), (std::vector<std::string>{"after", "before"}));
  // Neither this Serve nor the first sees the later wrapper: routes are built once per context.
  for (const Handler& h : {served, api->Serve()}) {
    MemoryWriter w = Call(h, "GET", "/api/v1/check");
    EXPECT_EQ(w.status, 501);
    EXPECT_EQ(w.h.Values("X-Trail"), std::vector<std::string>{"before"});
  }
  // Serving again keeps the same context, which is why a later Serve cannot pick up new wrappers.
  EXPECT_EQ(api->Context(), ctx);

  // This hook replaces the whole chain: it ignores the builder it is given, and Serve returns its
  // handler instead of the routed one. Status 299 is given by no other handler in the test, so it
  // can have come from here alone.
  api->Middleware = [](ops::MiddlewareBuilder) -> Handler {
    return [](Request&, ResponseWriter& w) { w.WriteHeader(299); };
  };
  EXPECT_EQ(Call(api->Serve(), "GET", "/api/v1/check").status, 299);
}

TEST(RegistryTest, DocumentsThatDoNotLoad) {
  // The first text breaks off in the middle of an object, so it fails to parse. The result is an
  // error value and not an exception.
  EXPECT_FALSE(rt::LoadDocument("{\"swagger\":", "{}").has_value());
  auto flat = rt::LoadDocument("{}", "[]");
  ASSERT_FALSE(flat.has_value());
  // "[]" is valid JSON but no object, so the shape is checked as well as the syntax. The message
  // names the flat document, which tells a maintainer which of the two texts is at fault.
  EXPECT_EQ(flat.error().Text(), "analyze flat document: not a JSON object");
}

// Both kinds of page load pinned viewer files checked by their hashes; the
// title is escaped.
TEST(RegistryTest, DocumentationPages) {
  // The flag picks the viewer: false gives the redoc page, true the Swagger UI page.
  std::string redoc = rt::DocsPage("A<&>", false);
  EXPECT_NE(redoc.find("<title>A&lt;&amp;&gt;</title>"), std::string::npos) << redoc;
  EXPECT_NE(redoc.find("<redoc spec-url=\"/swagger.json\">"), std::string::npos) << redoc;
  std::string ui = rt::DocsPage("A", true);
  // Each text runs from the file name over into the integrity attribute, so the pinned version and
  // the hash must stand side by side in one tag. Just the start of the hash is compared, not its
  // value.
  for (const char* file : {"swagger-ui-dist@5.17.14/swagger-ui-bundle.js\" integrity=\"sha384-",
                           "swagger-ui-dist@5.17.14/swagger-ui.css\" integrity=\"sha384-"})
    EXPECT_NE(ui.find(file), std::string::npos) << file << "\n" << ui;
}

// Paths that are clean already come back as they are; the rest are cleaned.
TEST(RegistryTest, CleanPaths) {
  // In "/a/./b/../c" the dot is dropped and the two dots take "b" away, leaving "/a/c". At the
  // root there is nothing to take away, so "/.." is "/", while a relative "../a" keeps its dots.
  // ".b" and "..c" are ordinary names. Empty input gives ".".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/v1/check", "/api/v1/check"}, {"/", "/"},          {"", "."},
      {"/swagger.json/", "/swagger.json"}, {"//a//b", "/a/b"},  {"/a/./b/../c", "/a/c"},
      {"/..", "/"},                        {"/a/..", "/"},      {"a/b", "a/b"},
      {"../a", "../a"},                    {"/a/.b/..c", "/a/.b/..c"}, {"/a/.", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rt::CleanPath(in), want) << in;
}

// ---- served answers

TEST(ServedAnswersTest, DocumentDocsAndNotImplemented) {
  // No controllers and no middlewares are given, so what is checked here comes from the document,
  // the pages and the default handlers.
  Front front;
  // The document is served for POST as for GET, and with a trailing slash too.
  for (const char* req : {"GET /swagger.json HTTP/1.1\r\nHost: a\r\n\r\n",
                          "POST /swagger.json HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
                          "GET /swagger.json/ HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    RawResponse res = front.Do(req);
    EXPECT_EQ(res.status, 200) << req;
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole document twice.
    EXPECT_TRUE(res.body == ::spec::restapi::SwaggerJSON) << "the bytes as held: " << req;
  }
  // Served as the file holds it, its last newline included.
  if (const char* src = std::getenv("UR_SOURCE_DIR"); src && *src) {
    // This part runs when the environment names the source tree. Binary mode keeps the bytes
    // unchanged, line ends included, since the comparison is exact.
    std::ifstream in(std::string(src) + "/static/swagger/swagger.json", std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads the line
    // as the declaration of a function named file.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or unreadable file also reads as empty, so a wrong directory stops the test here
    // with a clear cause.
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(front.Get("/swagger.json").body == file);
  }
  RawResponse docs = front.Get("/docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("<title>Zelvo User Radidi API</title>"), std::string::npos) << docs.body;
  EXPECT_NE(docs.body.find("redoc@2.1.5/bundles/redoc.standalone.js\" integrity=\"sha384-"), std::string::npos)
      << "the viewer script is pinned and checked: " << docs.body;

  RawResponse face = front.Get("/api/v1/user_radidi/face/get_by_token/abc");
  EXPECT_EQ(face.status, 501);
  EXPECT_EQ(face.Get("Content-Type"), "application/json");
  // The operation is named by its group and method, not by its path or its slot.
  EXPECT_EQ(face.body, NotImplementedJSON("face.GetUserFaceByToken"));
  // A test operation shows its default answer only with the test API on.
  TestFlag flag(false);
  flag.Set(true);
  RawResponse text = front.Get("/api/v1/test/pprof/goroutine");
  EXPECT_EQ(text.status, 501);
  EXPECT_EQ(text.Get("Content-Type"), "text/plain");
  // The text producer writes the message bare, with neither the quotes nor the newline that JSON
  // adds in the checks around it.
  EXPECT_EQ(text.body, "operation test.DumpGoroutine has not yet been implemented");
  RawResponse renamed = front.Get("/api/v1/user_radidi/keyvane/abc");
  EXPECT_EQ(renamed.body, NotImplementedJSON("keyvane.GetKeyvaneByUniqueID"));
}

TEST(ServedAnswersTest, GlobalMiddlewaresWrapInListOrder) {
  std::mutex mu;
  std::vector<std::string> trail;
  // The tag is captured by value because the parameter is gone once mark returns. The mutex and
  // the trail are captured by reference and are declared before the front, so they outlive its
  // handlers.
  auto mark = [&](std::string tag) -> HandlerMiddleware {
    return [&, tag](Handler next) -> Handler {
      return [&, tag, next](Request& r, ResponseWriter& w) {
        {
          // The lock ends before next is called. The inner middleware takes the same mutex on the
          // same thread, and std::mutex is not recursive, so holding it across the call would
          // block the request for good.
          std::lock_guard<std::mutex> lock(mu);
          trail.push_back(tag);
        }
        next(r, w);
      };
    };
  };
  Front front({mark("A"), mark("B")});
  // The 501 shows that the request passed through both middlewares and reached the default
  // handler.
  EXPECT_EQ(front.Get("/api/v1/check").status, 501);
  std::lock_guard<std::mutex> lock(mu);
  // The first in the list is the innermost: B wraps A, so a request meets B first and then A.
  EXPECT_EQ(trail, (std::vector<std::string>{"B", "A"}));
}

// ---- the test gate and the bindings

TEST(GateAndRoutesTest, TestOperationsAnswerOnlyWhileTheFlagIsOn) {
  TestFlag flag(false);
  // Declared before the front, since the controllers inside the server keep a reference to it.
  Calls calls;
  Front front({}, FakeControllers(calls));
  RawResponse off = front.Get("/api/v1/test/config/k1");
  EXPECT_EQ(off.status, 404);
  // The empty body and the missing Content-Type tell the gate's 404 from the router's, which
  // carries a JSON message. The route exists here and is merely shut.
  EXPECT_EQ(off.body, "");
  EXPECT_FALSE(off.Has("Content-Type"));
  EXPECT_TRUE(calls.Take().empty());

  flag.Set(true);
  // The same server answers differently now, without being rebuilt.
  RawResponse on = front.Get("/api/v1/test/config/k1");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(calls.Take(), std::vector<std::string>{"Config.GetConfigValue k1"});
  // A bound controller that does not override a method answers as the default.
  EXPECT_EQ(front.Get("/api/v1/test/db_stat").body, NotImplementedJSON("test.DumpDBStat"));

  flag.Set(false);
  EXPECT_EQ(front.Get("/api/v1/test/config/k1").status, 404) << "the flag is read at every call";
  // Binding comes first: a body of a media type the operation does not take.
  RawResponse bad = front.Send("PUT", "/api/v1/test/config/k1", "Content-Type: application/xml\r\n", "<v/>");
  // The flag is off, yet the answer is 415 and not 404. The gate wraps a function that takes the
  // bound parameters, so a request whose body cannot be bound never gets as far as the gate.
  EXPECT_EQ(bad.status, 415);
  EXPECT_NE(bad.body.find("unsupported media type"), std::string::npos) << bad.body;
  EXPECT_TRUE(calls.Take().empty());
}

// Without the controllers that serve them, the test operations are still
// behind the gate: 404 while it is shut, the default 501 once it is open.
TEST(GateAndRoutesTest, UnservedTestOperationsAreGatedToo) {
  TestFlag flag(false);
  // No controller is set at all, so these slots hold the defaults, and the gate must have been put
  // around those.
  Front front({}, ctl::Controllers{});
  for (const char* path : {"/api/v1/test/config/k1", "/api/v1/test/db_stat", "/api/v1/test/cleanup-stats"}) {
    SCOPED_TRACE(path);
    // Set again on each pass, because the pass before leaves the flag on.
    flag.Set(false);
    RawResponse off = front.Get(path);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, "");
    flag.Set(true);
    EXPECT_EQ(front.Get(path).status, 501);
  }
  flag.Set(false);
  // Reading is not the one thing that is gated: an operation that acts is shut in the same way.
  RawResponse post = front.Send("POST", "/api/v1/test/trigger-cleanup");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "");
}

// The privilege check stands outside the gate: a remote caller of a test
// operation is refused whatever the flag says, and never reaches it.
TEST(GateAndRoutesTest, RemoteTestCallsAreRefusedBeforeTheGate) {
  TestFlag flag(false);
  Calls calls;
  // The privilege check finds a request's route in the context of a registry. It is therefore
  // built on the registry that the front will serve, and the same object is handed to both.
  ops::ZelvoUserRadidiAPIPtr shared = FreshAPI();
  auto privileges = NewSwaggerPrivilegesMiddleware(nullptr, shared->Context(), nullptr);
  Front front({[privileges](Handler next) { return privileges->Wrap(std::move(next)); }}, FakeControllers(calls),
              nullptr, shared);
  // A refusal is sent with status 200 and the code in its body, so the checks below must compare
  // the body. The status alone would not tell it from a success.
  const std::string refused = R"({"code":"CODE_UNAUTHORIZED","msg":"user has no permission to access this resource"})";
  for (bool on : {false, true}) {
    flag.Set(on);
    // The connection itself comes from loopback. The forwarding header is what makes the check
    // treat the caller as remote.
    RawResponse remote = front.Send("GET", "/api/v1/test/config/k1", "X-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_EQ(remote.status, 200) << on;
    // Cuts off trailing newlines before comparing. find_last_not_of gives the index of the last
    // other character and the added 1 turns it into a length; a body of newlines alone gives npos,
    // which wraps to 0 and so to an empty text.
    EXPECT_EQ(remote.body.substr(0, remote.body.find_last_not_of('\n') + 1), refused) << on;
    EXPECT_TRUE(calls.Take().empty()) << on;
  }
  // The same call from the console itself passes the check and meets the gate.
  EXPECT_EQ(front.Get("/api/v1/test/config/k1").status, 200);
  flag.Set(false);
  EXPECT_EQ(front.Get("/api/v1/test/config/k1").status, 404);
}

// Wired as the head check, the privilege check refuses a remote caller on
// its request head: no 100 Continue, its body never read, the connection closed.
TEST(GateAndRoutesTest, RemoteCallersAreRefusedOnTheHead) {
  Calls calls;
  ops::ZelvoUserRadidiAPIPtr shared = FreshAPI();
  auto privileges = NewSwaggerPrivilegesMiddleware(nullptr, shared->Context(), nullptr);
  // The same object is used twice, as middleware and as head check. Both lambdas hold a share of
  // it, so it lives as long as the server needs it.
  Front front({[privileges](Handler next) { return privileges->Wrap(std::move(next)); }}, FakeControllers(calls),
              nullptr, shared, [privileges](Request& r, ResponseWriter& w) { return privileges->CheckHead(r, w); });
  testutil::Conn c(front.Port());
  // Announces a body of 10 << 20, that is 10,485,760 bytes, and sends none of it. The Expect
  // header asks the server to agree first, so a server that waited for the body would never
  // answer.
  ASSERT_TRUE(c.Send("PUT /api/v1/test/config/k1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.7\r\n"
                     "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(10 << 20) + "\r\n\r\n"));
  // This is the first thing the server sends. Had it agreed to the body, a status of 100 would be
  // read here and the check for 200 would fail.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("CODE_UNAUTHORIZED"), std::string::npos) << r->body;
  // The announced body was not read, so the connection cannot carry another request and has to
  // end.
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(calls.Take().empty());
}

TEST(GateAndRoutesTest, BindingsAcrossGroupsReachTheNamedController) {
  Calls calls;
  Front front({}, FakeControllers(calls));
  struct Case {
    const char* method;
    const char* path;
    const char* reached;
    // The default lets the rows without a body leave this member out.
    const char* body = "";
  };
  // The rows pair operations with controllers across groups: both "salt" and the provisioning of
  // keys have salt parameters, yet one reaches UserAsset and the other Lpr.
  const Case cases[] = {
      {"GET", "/api/v1/user_radidi/salt?types=nfc", "UserAsset.GetSalt"},
      {"POST", "/api/v1/user_radidi/user_credential_keys/provision", "Lpr.ProvisionCommonKeys", "{}"},
      {"POST", "/api/v1/user_radidi/device/d1/locate", "Nfc.LocateDevice d1"},
      {"GET", "/api/v1/health", "Health.GetDetailedHealth"},
      {"GET", "/api/v1/health/history", "Health.GetHealthHistory"},
      {"GET", "/api/v1/check", "System.HealthCheck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The content type is sent just with a body, so the GET rows go out without one.
    RawResponse res = front.Send(c.method, c.path, *c.body ? "Content-Type: application/json\r\n" : "", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "\"" + std::string(c.reached) + "\"\n");
    // Comparing the whole list shows that one controller was reached, once, and no other was
    // called along the way.
    EXPECT_EQ(calls.Take(), std::vector<std::string>{c.reached});
  }
  // The same controller's other operations keep the default answer.
  EXPECT_EQ(front.Get("/api/v1/user_radidi/nfc").body, NotImplementedJSON("nfc.GetNfcCard"));
  EXPECT_EQ(front.Get("/api/v1/user_radidi/face/get_by_token/t").status, 501);
  EXPECT_TRUE(calls.Take().empty());
}


// ---- the body log and the logged URL

// With the body log on, the salts of the salt read stay out of every line
// (its members name no secret: the answer's record marks them), and so do the
// PIN and plate that the lookups and the assignment listing take as "value",
// in the body log's url and in the warning of a failed request.
TEST(LoggedRequestsTest, SaltAnswersAndLookupValuesAreMasked) {
  // Declared first, so that it captures from before the server starts until after it has stopped.
  testing_support::LogCapture logs;
  struct Salts final : ctl::UserAssetController {
    rt::ResponderPtr GetSalt(ops::salt::GetParams) override {
      ::spec::models::GetSaltResult res;
      res.Code = "CODE_SUCCESS";
      // Each value begins with "SECRET", so one search for that word finds a leak of whichever
      // member. The requested types are ignored and all six members are filled.
      res.Data = ::spec::models::Salt{.Common = "SECRET-common", .Nfc = "SECRET-nfc", .NfcAppKey = "SECRET-appkey",
                                      .PinCode = "SECRET-pin", .UserBt = "SECRET-bt", .UserBtKey = "SECRET-btkey"};
      return std::make_unique<ops::salt::GetOK>(ops::salt::GetOK().WithPayload(std::move(res)));
    }
    rt::ResponderPtr ListAssignmentRadidi(ops::user_radidi::ListRadidiParams) override {
      // An exception from a controller becomes a 500 and a warning that contains the request's
      // URL. That warning is the second place where the looked-up value could show.
      throw pkg::error::Raised(lib::NewError("store down"));
    }
  };
  struct Pins final : ctl::PinCodeController {
    rt::ResponderPtr CheckPinCodeExists(ops::pin_code::CheckPinCodeExistsParams) override {
      // This lookup fails for the same reason as the listing: just a failed request writes the
      // warning with the URL.
      throw pkg::error::Raised(lib::NewError("store down"));
    }
  };
  struct Plates final : ctl::LprController {
    rt::ResponderPtr CheckLprExists(ops::lpr::CheckLprExistsParams) override {
      throw pkg::error::Raised(lib::NewError("store down"));
    }
  };
  ctl::Controllers c;
  c.UserAssetController = std::make_shared<Salts>();
  c.PinCodeController = std::make_shared<Pins>();
  c.LprController = std::make_shared<Plates>();
  ServerOptions o = testutil::TestOptions();
  // Turns the body log on, without which the salts would not be candidates for the log in the
  // first place.
  o.printParams = true;
  testfront::RestFront front(std::move(c), {}, nullptr, {}, o);

  RawResponse salts = front.Send("GET", "/api/v1/user_radidi/salt?types=common,nfc,pin_code,user_bt");
  EXPECT_EQ(salts.status, 200);
  // Masking applies to the log and must not touch the answer itself.
  EXPECT_NE(salts.body.find("SECRET-common"), std::string::npos) << "the caller gets the salts";
  // Each value is marked with "SECRET" as well. The other parameters stand beside it to show that
  // they stay readable, and one value holds an escaped space.
  for (const char* target : {"/api/v1/user_radidi/pin_code/exists?exclude_self=true&value=SECRET-4711",
                             "/api/v1/user_radidi/lpr/exists?value=SECRET-AB%20123",
                             "/api/v1/user_radidi/assignments?types=lpr&value=SECRET-plate"}) {
    EXPECT_EQ(front.Send("GET", target).status, 500) << target;
  }

  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.logger << ": " << line.message;
    // The structured fields are searched in addition to the message, as a secret could be in one
    // and not in the other.
    for (const auto& f : line.fields)
      EXPECT_EQ(lib::log::FieldText(f.value).find("SECRET"), std::string::npos) << line.logger << " " << f.key;
  }
  // The text ends after user_bt without a closing brace, so it is a part of the logged body and
  // not the whole of it. The names stay readable and just the values are replaced.
  EXPECT_TRUE(logs.Has(R"("common":"***","nfc":"***","nfc_app_key":"***","pin_code":"***","user_bt":"***")"));
  // exclude_self keeps its value while value is masked, so the line still helps to find the failed
  // request.
  EXPECT_TRUE(logs.Has("Panic In API:/api/v1/user_radidi/pin_code/exists?exclude_self=true&value=***"));
  EXPECT_TRUE(logs.Has("Panic In API:/api/v1/user_radidi/assignments?types=lpr&value=***"));
}


// ---- hostile remote peers, from an address of this machine that is not loopback

// The assembled front with the privilege check as API middleware and as the
// head check, listening on addr.
struct RemoteFront {
  // api comes before front in the member list and is therefore ready when the body uses its
  // context for the check. It is also destroyed after the front.
  RemoteFront(const std::string& addr, ServerOptions o, ctl::Controllers c = {}) : api(FreshAPI()) {
    auto privileges = NewSwaggerPrivilegesMiddleware(nullptr, api->Context(), nullptr);
    o.listen = addr;
    front = std::make_unique<Front>(
        std::vector<HandlerMiddleware>{[privileges](Handler next) { return privileges->Wrap(std::move(next)); }},
        std::move(c), nullptr, api, [privileges](Request& r, ResponseWriter& w) { return privileges->CheckHead(r, w); },
        std::move(o));
  }
  ops::ZelvoUserRadidiAPIPtr api;
  std::unique_ptr<Front> front;
};

// A body sent to a path and method no operation takes is never read: the
// 404 or 405 comes on the head, with no 100 Continue, nothing is spooled and
// the connection closes. A caller that passes still gets its 100 Continue.
TEST(HostilePeersTest, UnroutedRequestsAreAnsweredOnTheHead) {
  auto addr = testutil::NonLoopbackAddress();
  // A loopback caller counts as the console itself, so without another address the remote case
  // cannot be produced and the test is skipped.
  if (!addr) GTEST_SKIP() << "this machine has no address but loopback";
  // The process id keeps test runs that go on at the same time from counting each other's files.
  auto spool = std::filesystem::temp_directory_path() / ("ur-spool-rest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  Calls calls;
  ServerOptions o = testutil::TestOptions();
  o.spoolDir = spool.string();
  // With 1024 bytes in memory, the 64 KiB sent below would have to go to the spool directory if
  // the server read them. That makes the count of open files a real test.
  o.bodyMemoryBytes = 1024;
  RemoteFront f(*addr, o, FakeControllers(calls));
  // 63 << 20 is 66,060,288 bytes. They are announced and never sent in full.
  const std::string big = std::to_string(63 << 20);
  // A path that fits no template gives 404; one that fits under another method gives 405. Both
  // must be decided from the head.
  struct Case {
    const char* head;
    int status;
  } cases[] = {
      {"POST /api/v1/no/such/path HTTP/1.1\r\n", 404},
      {"PUT /api/v1/check HTTP/1.1\r\n", 405},
      {"DELETE /api/v1/user_radidi/salt HTTP/1.1\r\n", 405},
      {"POST /api/v1/user_radidi/nfc/t1/assign/more HTTP/1.1\r\n", 404},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.head);
    // The connections stay open together, so all three requests are under way when the spool
    // directory is looked at.
    std::vector<std::unique_ptr<testutil::Conn>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<testutil::Conn>(f.front->Port(), nullptr, addr->c_str()));
      ASSERT_TRUE(held.back()->Send(std::string(k.head) + "Host: " + *addr + "\r\nExpect: 100-continue\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " + big + "\r\n\r\n"));
      // Part of the body follows at once, as an impatient client sends it.
      ASSERT_TRUE(held.back()->Send(std::string(64 << 10, '{')));
    }
    for (auto& c : held) {
      // The first answer must be the final one. A 100 Continue would be read here and fail the
      // status check.
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status) << "no 100 Continue first";
      EXPECT_EQ(r->Get("Connection"), "close");
    }
    EXPECT_EQ(testutil::OpenFilesIn(spool.string()), 0u) << "nothing of the bodies is stored";
    for (auto& c : held) EXPECT_TRUE(c->Closed());
  }
  EXPECT_TRUE(calls.Take().empty());

  // The document is no operation, yet served for any method.
  testutil::Conn doc(f.front->Port(), nullptr, addr->c_str());
  // The announced length is 2, the size of the "{}" that is sent once the server has agreed.
  ASSERT_TRUE(doc.Send("POST /swagger.json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto cont = doc.Read();
  ASSERT_TRUE(cont);
  // The counterpart of the cases above: this request is accepted, so the server does ask for its
  // body.
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(doc.Send("{}"));
  auto served = doc.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  std::filesystem::remove_all(spool);
}

// A flood of 404s and 405s from one remote peer leaves the first 20 lines of
// a minute and then one line with the count: the log keeps its first line.
TEST(HostilePeersTest, ErrorAnswersToARemotePeerAreLoggedWithinTheLimit) {
  auto addr = testutil::NonLoopbackAddress();
  if (!addr) GTEST_SKIP() << "this machine has no address but loopback";
  testing_support::LogCapture logs;
  // The server takes its time from this clock, so the minute passes at the call of Advance and the
  // test does not have to wait.
  auto clock = std::make_shared<testing_support::FakeClock>();
  ServerOptions o = testutil::TestOptions();
  o.clock = clock;
  RemoteFront f(*addr, o);
  // Picks out the access lines that mention the peer. The logger's name is compared as well, so
  // lines of other loggers about the same peer are not counted.
  auto accessLines = [&](std::string_view client) {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines())
      if (l.logger == "http/LoggerMiddleware" && l.message.find(client) != std::string::npos) out.push_back(l.message);
    return out;
  };
  testutil::Conn c(f.front->Port(), nullptr, addr->c_str());
  // All requests go over one connection and alternate: even numbers ask for an unknown path and
  // get 404, odd ones use a wrong method and get 405. Both kinds count towards one limit.
  for (int i = 0; i < 300; ++i) {
    std::string req = i % 2 ? "DELETE /api/v1/check HTTP/1.1\r\nHost: x\r\n\r\n"
                            : "GET /api/v1/nope/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, i % 2 ? 405 : 404) << i;
  }
  auto lines = accessLines(*addr);
  // 20 of the 300 are logged, which leaves the 280 that the summary line must report later.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_NE(lines.front().find("404"), std::string::npos) << lines.front();
  // Request 0 is still the first line, so it is the later ones that are dropped.
  EXPECT_NE(lines.front().find("GET /api/v1/nope/0"), std::string::npos) << lines.front();

  // 61 seconds is just past the minute in which the lines were counted.
  clock->Advance(std::chrono::seconds(61));
  // The summary is looked for after one more request, and the answer is read first so that the
  // request has been handled by then.
  ASSERT_TRUE(c.Send("GET /api/v1/nope HTTP/1.1\r\nHost: x\r\n\r\n") && c.Read());
  EXPECT_EQ(logs.Count("280 more refused requests from " + *addr + " in the last minute, not logged"), 1u);
  EXPECT_EQ(accessLines(*addr).size(), 20u);
}


// ---- requests that wait on a peer

// Where the handlers that stand in for a call to another peer wait.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The arrival is counted before the wait and announced on the same condition variable that Open
  // uses. notify_all is needed there, since waking a single thread could wake another handler
  // instead of the test.
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    cv.notify_all();
    // The predicate covers a latch that is already open, in which case the handler goes straight
    // on, and it ignores wake-ups meant for WaitFor.
    cv.wait(l, [&] { return open; });
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu);
    // Returns false after ten seconds, so a handler that never arrives fails the test and does not
    // hang it. waiting never goes down, so the count holds even if handlers have left by then.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// With the user directory stalled, the calls to it stop at its limit and the
// next one is answered its error at once; and while every handler slot waits
// on a peer, the liveness check is still answered.
TEST(PeerWaitsTest, TheCheckIsAnsweredWhileEverySlotWaitsOnAPeer) {
  namespace trs = ::service::tovel_rpc_service;
  testing_support::FakeTovel tovel;
  // Guards stalled, which is filled while the peer handles calls and read at the end of the test.
  std::mutex mu;
  std::vector<std::pair<testing_support::JsonRpcPeerConnPtr, lib::jsonrpc::jsonrpcMessage>> stalled;
  tovel.Peer().Handle("user_getUserIdentity", [&](const testing_support::JsonRpcPeerConnPtr& conn,
                                                  const lib::jsonrpc::jsonrpcMessage& msg) {
    // The call is stored and left without a reply, so its caller stays blocked until the test
    // answers it below.
    std::lock_guard<std::mutex> l(mu);
    stalled.emplace_back(conn, msg);
  });
  trs::TovelRpcOptions to;
  to.Address = tovel.Path();
  // Two calls fill the limit, and the third must be turned away. It is lower than the four
  // workers, so a stalled directory cannot take them all.
  to.MaxInFlight = 2;
  to.Output = [](std::string_view) {};
  trs::UserRPCInterfacePtr users = trs::NewUserRPC(trs::DialWithDefaultHealthCheck(nullptr, to));

  // One operation asks the directory, as the user listings do; another waits
  // on some other peer.
  struct AsksDirectory final : ctl::UserAssetController {
    AsksDirectory(Calls& c, trs::UserRPCInterfacePtr u) : calls(c), users(std::move(u)) {}
    rt::ResponderPtr GetSalt(ops::salt::GetParams p) override {
      // Blocks the handler, and with it a worker, until the directory replies or the call is
      // refused. It passes the request's own context on.
      auto ids = users->GetUserIdentity(p.HTTPRequest->Ctx(), "u-1");
      // The refused call's error is raised, which the chain turns into a 500 with the error's
      // text.
      if (!ids) throw pkg::error::Raised(ids.error());
      return Reached(calls, "UserAsset.GetSalt");
    }
    Calls& calls;
    trs::UserRPCInterfacePtr users;
  };
  struct AsksOtherPeer final : ctl::NfcController {
    AsksOtherPeer(Calls& c, Latch& l) : calls(c), peer(l) {}
    rt::ResponderPtr LocateDevice(ops::device::LocateDeviceParams p) override {
      // Holds the worker until the test opens the latch, then answers as the ordinary fake would.
      peer.Wait();
      return Reached(calls, "Nfc.LocateDevice " + p.DeviceID);
    }
    Calls& calls;
    Latch& peer;
  };
  Calls calls;
  // Declared before the front, since the handlers refer to it for as long as the server runs.
  Latch otherPeer;
  // The two controllers that wait replace the fakes. The system controller stays as it is and
  // answers the liveness check at once.
  ctl::Controllers c = FakeControllers(calls);
  c.UserAssetController = std::make_shared<AsksDirectory>(calls, users);
  c.NfcController = std::make_shared<AsksOtherPeer>(calls, otherPeer);
  ServerOptions o = testutil::TestOptions();
  // Four slots: two will be held by the directory and two by the other peer.
  o.workers = 4;
  Front front({}, std::move(c), nullptr, nullptr, {}, o);

  std::vector<std::unique_ptr<testutil::Conn>> waiting;
  // Keeps the connection in the list, as closing it would end the request. A failed assertion
  // leaves just this lambda; the failure is recorded and the test goes on.
  auto start = [&](const std::string& request) {
    waiting.push_back(std::make_unique<testutil::Conn>(front.Port()));
    ASSERT_TRUE(waiting.back()->Send(request));
  };
  for (int i = 0; i < 2; ++i) start(testutil::Get("/api/v1/user_radidi/salt?types=nfc"));
  // Both calls must have arrived before the third is sent. Otherwise the third could take one of
  // the two places and stall as well.
  ASSERT_TRUE(tovel.WaitCount("user_getUserIdentity", 2));
  RawResponse full = front.Get("/api/v1/user_radidi/salt?types=nfc");
  EXPECT_EQ(full.status, 500);
  EXPECT_NE(full.body.find("too many calls in flight"), std::string::npos) << full.body;
  // Still two: the third call was refused on this side and did not reach the directory.
  EXPECT_EQ(tovel.Count("user_getUserIdentity"), 2u);

  // The other two slots wait on the other peer: every slot is taken.
  for (int i = 0; i < 2; ++i)
    start("POST /api/v1/user_radidi/device/d" + std::to_string(i) +
          "/locate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // Makes sure that both handlers are really waiting before the check is sent; a slot that was
  // still free would prove nothing.
  ASSERT_TRUE(otherPeer.WaitFor(2));
  RawResponse check = front.Get("/api/v1/check");
  // Four of four workers are blocked at this point, so the answer cannot have waited for one of
  // them.
  EXPECT_EQ(check.status, 200);
  EXPECT_NE(check.body.find("System.HealthCheck"), std::string::npos) << check.body;

  {
    std::lock_guard<std::mutex> l(mu);
    // Answers the two stored calls. Reply returns an error, so false means that the answer was
    // sent.
    for (auto& [conn, msg] : stalled)
      EXPECT_FALSE(conn->Reply(msg, R"([{"subject_type":"user","subject_id":"u-1"}])"));
  }
  // Lets the two locate handlers go on, including one that would reach the latch after this call.
  otherPeer.Open();
  // The two salt reads and the two locate calls all end with 200: waiting delayed them and did not
  // fail them.
  for (auto& w : waiting) {
    auto r = w->Read(std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
}

}  // namespace
}  // namespace server::http::rest
