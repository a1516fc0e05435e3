// The PIN-code, licence-plate and QR-code operations through the assembled
// front on loopback, over the real store with the column cipher on.
#include "internal/controller/http/pin_code_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/controller/http/lpr_controller.h"
#include "internal/controller/http/qr_code_controller.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/testutil.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/lpr_service/lpr_service.h"
#include "internal/service/pin_code_service/pin_code_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "testing/common_store.h"
#include "testing/fake_tovel_http.h"
#include "testing/log_capture.h"
#include "wrapper/prop/prop.h"

namespace controller::http {
namespace pin_code_controller_test {

using server::http::testutil::RawResponse;

// Records, per statement on user_asset_config, whether change capture was off.
class HookSeam final : public lib::pg::StatementSeam {
 public:
  // Returns an empty error on both paths, so it only records. A context without a hook counts as
  // on, the same as one whose hook is not disabled.
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
    // Statements arrive from the server's side while the test thread takes the lists, so both
    // sides lock mu.
    std::lock_guard<std::mutex> l(mu);
    every.push_back(std::string(sql.substr(0, 40)) + (hook && hook->Disabled() ? " off" : " on"));
    // Searches the whole text, not the shortened copy, because the table name may stand beyond the
    // cut.
    if (sql.find("user_asset_config") == std::string_view::npos) return {};
    // Six characters hold exactly UPDATE or INSERT, which KeyProvisioning later matches as a
    // prefix; an entry reads like "UPDATE off".
    seen.push_back(std::string(sql.substr(0, 6)) + (hook && hook->Disabled() ? " off" : " on"));
    return {};
  }
  // Hands over the recorded entries and leaves the list empty, so a call whose result is dropped
  // serves as a reset. The list named every is untouched.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(seen, {});
  }
  // Every statement since the last call, with its change-capture state.
  std::vector<std::string> TakeEvery() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(every, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> every;
};

// Builds the three controllers over the real store, puts them behind the HTTP server and runs it
// on its own thread. The tests send their requests through Send and check the effects in s_, seam_
// and logs_.
class CommonControllersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UR_REQUIRE_DATABASE(p);
    s_.Open(p, seam_);
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    auto pins = service::pin_code_service::NewPinCodeService(nullptr, s_.configs, s_.common, nullptr, props);
    auto plates = service::lpr_service::NewLprService(s_.configs, s_.common, nullptr);
    Controllers c;
    c.PinCodeController = NewPinCodeController(s_.common, s_.configs, nullptr, pins);
    c.LprController = NewLprController(s_.common, s_.configs, nullptr, plates);
    c.QrCodeController = NewQrCodeController(s_.common, s_.configs);
    auto api = server::http::rest::NewSwaggerAPISpec();
    ASSERT_TRUE(api);
    auto privileges = server::http::NewSwaggerPrivilegesMiddleware(nullptr, (*api)->Context(), nullptr);
    std::vector<server::http::HandlerMiddleware> mws{
        [privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }};
    auto options = server::http::testutil::TestOptions();
    options.printParams = true;  // the body log too: it must not show a PIN either
    auto srv = server::http::rest::NewHttpServer(std::move(options), std::move(c), nullptr,
                                                 std::move(mws), *api, nullptr);
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = *srv;
    thread_ = std::thread([this] { lib::IgnoreError(server_->Run(lib::Context()), "the test reads the answers"); });
  }
  // The order matters: Shutdown ends Run, so that join can return, and the store is closed only
  // once that thread is gone. The two guards cover a SetUp that stopped at a failed assertion,
  // after which gtest still calls TearDown.
  void TearDown() override {
    if (server_) lib::IgnoreError(server_->Shutdown(lib::Context()), "test end");
    if (thread_.joinable()) thread_.join();
    s_.Close();
  }
  // Sends one raw HTTP/1.1 request and returns the answer with its trailing newlines cut, so tests
  // can compare bodies exactly. Each line in headers must end in CRLF itself, since the CRLF added
  // after it closes the header block.
  RawResponse Send(std::string_view method, std::string_view path, std::string_view body = "",
                   std::string_view headers = "") {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      std::string(headers) + "\r\n" + std::string(body);
    auto res = server::http::testutil::Do(server_ ? server_->Port() : 0, req);
    EXPECT_TRUE(res) << req;
    auto r = res.value_or(RawResponse{});
    while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
  }

  testing_support::LogCapture logs_;
  std::shared_ptr<HookSeam> seam_ = std::make_shared<HookSeam>();
  testing_support::CommonStore s_;
  server::http::ServerPtr server_;
  std::thread thread_;
};

TEST_F(CommonControllersTest, CreateAndCheckThroughTheStack) {
  s_.Salt("pin_code", "ps");
  s_.Salt("common", "cs");
  auto pin = Send("POST", "/api/v1/user_radidi/pin_code", R"({"asset_type":"pin_code","asset_value":"246810"})");
  EXPECT_EQ(pin.status, 200);
  // The expected token is the hash of the value and the pin_code salt joined, 246810 and ps; the
  // common salt cs plays no part.
  const std::string token = pkg::helper::Sha256("246810ps");
  EXPECT_NE(pin.body.find("\"token\":\"" + token + "\""), std::string::npos) << pin.body;
  EXPECT_NE(pin.body.find("\"asset_id\":"), std::string::npos);

  auto plate = Send("POST", "/api/v1/user_radidi/lpr", R"({"asset_type":"license","asset_value":"AB-12"})");
  EXPECT_EQ(plate.status, 200);
  EXPECT_NE(plate.body.find("\"asset_id\":"), std::string::npos) << plate.body;
  EXPECT_EQ(plate.body.find("\"token\""), std::string::npos) << plate.body;

  // The PIN code and the plate are created but assigned to no user yet, and existence is expected
  // to be false for all three forms of the query.
  for (const char* q : {"", "&exclude_self=true", "&exclude_self=false"}) {
    auto check = Send("GET", std::string("/api/v1/user_radidi/pin_code/exists?value=246810") + q);
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, R"({"code":"CODE_SUCCESS","data":{"exists":false}})") << q;
    auto lpr = Send("GET", std::string("/api/v1/user_radidi/lpr/exists?value=AB-12") + q);
    EXPECT_EQ(lpr.body, R"({"code":"CODE_SUCCESS","data":{"exists":false}})") << q;
  }

  // A held PIN code: the conflict keeps the value for the client, the log does not.
  auto& t = s_.q.UserAssetCommon;
  // Creation gave the row its id, so it is looked up by type to assign that same code to u1; from
  // then on creating it again conflicts and the check answers true.
  auto row = t.Where(t.Type.Eq("pin_code")).First();
  ASSERT_TRUE(row);
  s_.Assign("a1", row->UniqueID, "pin_code", "u1", "USER");
  auto again = Send("POST", "/api/v1/user_radidi/pin_code", R"({"asset_type":"pin_code","asset_value":"246810"})");
  EXPECT_NE(again.body.find("CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("This pin_code 246810 already exists."), std::string::npos) << again.body;
  EXPECT_TRUE(logs_.Has("CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST (value of 6 bytes)"));
  auto held = Send("GET", "/api/v1/user_radidi/pin_code/exists?value=246810");
  EXPECT_NE(held.body.find("\"exists\":true"), std::string::npos) << held.body;

  // Covers the whole test, including the body log that printParams turns on; the token is searched
  // for as well because the create answer carried it.
  EXPECT_FALSE(logs_.Has("246810"));
  EXPECT_FALSE(logs_.Has(token));
}

TEST_F(CommonControllersTest, KeyProvisioning) {
  struct Case {
    const char* path;
    const char* kind;
  };
  const Case cases[] = {{"/api/v1/user_radidi/pin_code_keys/provision", "pin_code"},
                        {"/api/v1/user_radidi/lpr_keys/provision", "license"},
                        {"/api/v1/user_radidi/user_credential_keys/provision", "common"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Drops what the previous round's direct read and repeated push recorded, so the check after
    // the empty salt sees only that request.
    seam_->Take();
    auto empty = Send("POST", c.path, R"({"salt":""})");
    EXPECT_EQ(empty.body, R"({"code":"CODE_SUCCESS"})");
    EXPECT_TRUE(seam_->Take().empty());  // nothing stored, nothing read
    auto set = Send("POST", c.path, R"({"salt":"s3cr3t-salt"})");
    EXPECT_EQ(set.body, R"({"code":"CODE_SUCCESS","data":true})");
    auto seen = seam_->Take();
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_EQ(s.substr(s.size() - 3), "off") << s;
    auto row = s_.configs->GetUserAssetConfig(lib::Context(), c.kind);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Salt.String(), "s3cr3t-salt");
    // A repeated salt changes nothing, so the result is false, which shows as a missing data
    // field.
    auto same = Send("POST", c.path, R"({"salt":"s3cr3t-salt"})");
    EXPECT_EQ(same.body, R"({"code":"CODE_SUCCESS"})");
  }

  // QR codes: created, then a change of the secret alone answers without data,
  // and an empty salt keeps the stored one.
  auto qr = Send("POST", "/api/v1/user_radidi/qr_code_keys/provision", R"({"salt":"qs","auth_secret":"k1"})");
  EXPECT_EQ(qr.body, R"({"code":"CODE_SUCCESS","data":true})");
  auto secret = Send("POST", "/api/v1/user_radidi/qr_code_keys/provision", R"({"salt":"qs","auth_secret":"k2"})");
  EXPECT_EQ(secret.body, R"({"code":"CODE_SUCCESS"})");
  // Both fields are empty, and the reads below expect qs and k2, so an empty secret keeps the
  // stored one as well.
  auto keep = Send("POST", "/api/v1/user_radidi/qr_code_keys/provision", R"({"salt":"","auth_secret":""})");
  EXPECT_EQ(keep.body, R"({"code":"CODE_SUCCESS"})");
  auto row = s_.configs->GetUserAssetConfig(lib::Context(), "qr_code");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Salt.String(), "qs");
  auto got = Send("GET", "/api/v1/user_radidi/qr_code/auth_secret");
  EXPECT_EQ(got.body, R"({"code":"CODE_SUCCESS","data":{"auth_secret":"k2"}})");
  // Only writes are checked, since the direct read and the auth_secret request run under contexts
  // on which the hook was not disabled.
  for (const auto& s : seam_->Take())
    if (s.rfind("UPDATE", 0) == 0 || s.rfind("INSERT", 0) == 0) {
      EXPECT_EQ(s.substr(s.size() - 3), "off") << s;
    }

  // A remote caller never reaches the secret.
  auto remote = Send("GET", "/api/v1/user_radidi/qr_code/auth_secret", "", "X-Forwarded-For: 203.0.113.7\r\n");
  EXPECT_NE(remote.body.find("CODE_UNAUTHORIZED"), std::string::npos) << remote.body;
  EXPECT_EQ(remote.body.find("k2"), std::string::npos);

  EXPECT_FALSE(logs_.Has("s3cr3t-salt"));
}

TEST_F(CommonControllersTest, FullSetPushesThroughTheStack) {
  // Scopes go to a fake directory.
  testing_support::FakeTovelStore directory;
  testing_support::FakeTovelHttp http{directory};
  service::tovel_rpc_service::TovelAPIOptions o;
  o.baseURL = http.Base();
  o.errorLine = [](std::string_view) {};
  // The instance is global and points at the local fake, so the test puts it back to null before
  // http goes out of scope.
  service::tovel_rpc_service::SetTovelAPIInstance(service::tovel_rpc_service::NewTovelAPI(o));
  s_.Salt("common", "cs");
  struct Case {
    const char* path;
    const char* kind;
    const char* body;  // two items and a null entry between them
  };
  // The second item has its user_type in lower case while the stored rows are expected as USER, so
  // the change to upper case is tested too.
  const Case cases[] = {
      {"/api/v1/user_radidi/pin_codes/provision", "pin_code",
       R"([{"token":"sekret-p1","nexil_id":"k1","tovel_user_id":"u1","user_type":"USER"},null,)"
       R"({"token":"sekret-p2","nexil_id":"k2","tovel_user_id":"u2","user_type":"user"}])"},
      {"/api/v1/user_radidi/lpr/provision", "license",
       R"([{"id":"k1","credential":"AB-1","credential_token":"sekret-l1","user_id":"u1","user_type":"USER"},null,)"
       R"({"id":"k2","credential":"AB-2","credential_token":"sekret-l2","user_id":"u2","user_type":"user"}])"},
      {"/api/v1/user_radidi/qr_code/provision", "qr_code",
       R"([{"id":"k1","credential":"q-1","credential_token":"sekret-q1","user_id":"u1","user_type":"USER"},null,)"
       R"({"id":"k2","credential":"q-2","credential_token":"sekret-q2","user_id":"u2","user_type":"user"}])"},
  };
  // Lists the kind's rows as text such as "k1 u1/USER", sorted by unique id so that the comparison
  // does not depend on insertion order.
  auto held = [&](const std::string& kind) {
    auto& ua = s_.q.UserAsset;
    auto rows = ua.Where(ua.Type.Eq(kind)).Order(ua.UniqueID.Asc()).Find();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<data::model::UserAsset>{})) out.push_back(r.UniqueID + " " + r.UserID + "/" + r.UserType);
    return out;
  };
  // Change capture is off for every statement a push runs.
  auto send = [&](const Case& c, std::string_view body) {
    // Clears the statements of held, which reads under an ordinary context and would show as on.
    seam_->TakeEvery();
    auto r = Send("POST", c.path, body);
    auto every = seam_->TakeEvery();
    EXPECT_FALSE(every.empty());
    for (const auto& st : every) EXPECT_EQ(st.substr(st.size() - 4), " off") << st;
    return r.body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A push replaces the kind's whole set: the first stores two items, the same list again
    // reports no change, and an empty list removes both.
    EXPECT_EQ(send(c, c.body), R"({"code":"CODE_SUCCESS","data":true})");
    EXPECT_EQ(held(c.kind), (std::vector<std::string>{"k1 u1/USER", "k2 u2/USER"}));
    EXPECT_EQ(send(c, c.body), R"({"code":"CODE_SUCCESS"})");
    EXPECT_EQ(send(c, "[]"), R"({"code":"CODE_SUCCESS","data":true})");
    EXPECT_TRUE(held(c.kind).empty());
  }
  {
    std::lock_guard<std::mutex> l(directory.mu);
    EXPECT_TRUE(directory.scopes["user:u1"].empty());  // granted, then withdrawn with the last item
  }
  // An empty scope set would also fit a directory that was never called, so requests must have
  // arrived.
  EXPECT_FALSE(http.Requests().empty());
  service::tovel_rpc_service::SetTovelAPIInstance(nullptr);
  // All six tokens start with this word, so one search covers them.
  EXPECT_FALSE(logs_.Has("sekret"));
}

}  // namespace pin_code_controller_test
}  // namespace controller::http
