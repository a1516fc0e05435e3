// The Bluetooth key operations through the assembled front on loopback, over
// the real key store and per-kind settings on the shipped schema.
#include "internal/controller/http/user_bt_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/testutil.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_bt/user_bt.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "lib/ciphers/ciphers.h"
#include "testing/fake_tovel_client.h"
#include "testing/log_capture.h"
#include "wrapper/prop/prop.h"

namespace controller::http {
namespace user_bt_controller_test {

using server::http::testutil::RawResponse;

// Notes, for every statement on the settings and key tables, whether change
// capture would see it.
struct HookSeam final : lib::pg::StatementSeam {
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    // A context without a hook gives "none", which is what direct service calls with a fresh
    // context produce; requests through the front give "on" or "off".
    auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
    const char* state = !hook ? "none" : hook->Disabled() ? "off" : "on";
    std::lock_guard<std::mutex> l(mu);
    if (sql.find("user_asset_config") != std::string_view::npos) config.insert(state);
    // The name is matched in quotes or followed by a space, so that longer names starting with
    // user_bt, such as user_bt_x, do not count as the key table.
    if (sql.find("\"user_bt\"") != std::string_view::npos || sql.find("user_bt ") != std::string_view::npos)
      keys.insert(state);
    // No error lets the statement go ahead; the seam only observes.
    return {};
  }
  // Returns what was seen since the previous call and empties the set, so a call whose result is
  // dropped works as a reset.
  std::set<std::string> Config() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(config, {});
  }
  std::set<std::string> Keys() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(keys, {});
  }
  // Guards both sets: statements arrive while the front serves a request, and the test reads the
  // sets from its own thread.
  std::mutex mu;
  std::set<std::string> config, keys;
};

// Stands in for the import so that a test can switch it on and off between requests. The flag is
// atomic because the handler reads it while serving and the test thread writes it.
struct FakeImport final : service::user_bt::UserBtMigrationService {
  bool IsRunningMigration(const lib::Context&) override { return running.load(); }
  std::atomic<bool> running{false};
};

// Builds the real services over a migrated database and puts them behind the HTTP front with the
// privileges middleware. Tests send raw requests with Do and check the stored state through
// configs_ and keys_ directly. The seam is installed when the database is opened, so it also sees
// statements from set-up and from those direct reads.
class UserBtControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips only where a database is neither configured nor demanded. Where one is demanded the
    // set-up carries on, so a missing database shows up as a failure and not as a skip.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    seam_ = std::make_shared<HookSeam>();
    db_ = data::testdb::OpenMigrated("user_bt_controller_test", 0, seam_);
    ASSERT_TRUE(db_);
    q_ = data::query::Use(db_.get());
    // The cipher is global to the process. It is saved before being replaced, so that TearDown can
    // put it back for the tests that follow.
    cipher_ = lib::ciphers::CIPHER();
    lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    {
      // The test keys name only these two users, so the directory has to know them before any key
      // is added.
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      for (const char* id : {"u1", "u2"}) tovel_.Store().users[id] = model::bo::tovel_bo::User{.UserId = id};
    }
    directory_ = testing_support::DialFakeTovel(tovel_);
    auto users = service::user_service::UserServiceProvider(nullptr, nullptr, directory_.user, nullptr, props_);
    ASSERT_TRUE(users);
    auto pub = event::pub::NewEventPub(bus_, nullptr);
    configs_ = service::user_asset_config::NewUserAssetConfigService(pub, q_);
    // The service receives the address of q_. The fixture declares q_ before keys_, so it is
    // destroyed after it.
    keys_ = service::user_bt::NewUserBtService(*users, pub, cfg_, service::validation_service::NewPersonValidator(*users, props_),
                                               {.Query = &q_});
    Controllers c;
    // The first argument may be null because the controller never calls it.
    c.UserBtController = NewUserBtController(nullptr, *users, configs_, keys_, import_);
    auto api = server::http::rest::NewSwaggerAPISpec();
    ASSERT_TRUE(api) << api.error().Text();
    // The real middleware is used, so the refusal of remote callers is tested on the same path as
    // the other requests.
    auto privileges = server::http::NewSwaggerPrivilegesMiddleware(directory_.user, (*api)->Context(), nullptr);
    std::vector<server::http::HandlerMiddleware> mw{
        [privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }};
    front_.emplace(server::http::rest::NewHttpServer(server::http::testutil::TestOptions(), std::move(c), nullptr,
                                                     std::move(mw), *api, nullptr));
    ASSERT_TRUE(front_->server);
  }
  void TearDown() override {
    // The front goes before the cipher is swapped back and the bus is closed, since its handlers
    // use both.
    front_.reset();
    // TearDown also runs after a skipped SetUp, and then no cipher has been saved.
    if (cipher_) lib::ciphers::SetCIPHER(cipher_);
    lib::IgnoreError(bus_->Close(), "test end");
  }

  // The answer's status and body (its final line feed dropped).
  std::pair<int, std::string> Do(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& headers = "") {
    // Extra headers are inserted as they are, so each one must bring its own CRLF.
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty())
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // The bare CRLF ends the header block. Without a body there is no Content-Length either, as in
    // the POST to /clear.
    auto res = server::http::testutil::Do(front_->port(), r + "\r\n" + body);
    EXPECT_TRUE(res.has_value()) << r;
    // Status 0 matches no expected answer, so the caller's comparison fails as well instead of
    // reading an absent response.
    if (!res) return {0, ""};
    std::string b = res->body;
    while (!b.empty() && b.back() == '\n') b.pop_back();
    return {res->status, b};
  }
  // Salt and metadata joined by a slash, for example s1/{"app_key":"k2"}; "none" when the read
  // gives no row.
  std::string Salt() {
    auto row = configs_->GetUserAssetConfig(lib::Context(), "user_bt");
    return row ? row->Salt.String() + "/" + row->Metadata.String() : "none";
  }
  // A failed read gives -1, a value no test expects, so it cannot pass for a stored revision.
  int64_t Revision() { return keys_->GetBtRevision(lib::Context()).value_or(-1); }

  testing_support::LogCapture logs_;
  std::shared_ptr<HookSeam> seam_;
  lib::pg::DBPtr db_;
  data::query::Query q_;
  lib::ciphers::BlockPtr cipher_;
  data::cfgs::LocalConfigsPtr cfg_;
  event::PubSubPtr bus_ = event::NewGoChannelPubSub();
  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  service::user_asset_config::UserAssetConfigServicePtr configs_;
  service::user_bt::UserBtServicePtr keys_;
  std::shared_ptr<FakeImport> import_ = std::make_shared<FakeImport>();
  std::optional<server::http::testutil::Running> front_;
};

using Answer = std::pair<int, std::string>;
const std::string kBt = "/api/v1/user_radidi/user_bt";

TEST_F(UserBtControllerTest, KeysRevisionsAndConfigurations) {
  // The steps share one database and depend on their order. Configuration revision 0 equals the
  // initial value and reports no change, 4 reports one, and 4 again does not. Revision 3, stored
  // with p1, survives both the later add without a revision and the clear, so the last read still
  // shows 3 beside an empty list. The first delete names u2 for a key of u1 and finds nothing,
  // which shows that the user is part of the match.
  const struct {
    const char* method;
    std::string path, body;
    Answer want;
  } steps[] = {
      {"GET", kBt + "/configs", "", {200, R"({"code":"CODE_SUCCESS","data":{"bt_config_revision":0}})"}},
      {"GET", kBt + "/revision", "", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"POST", kBt + "/revision/7", "", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"GET", kBt + "/revision", "", {200, R"({"code":"CODE_SUCCESS","revision":7})"}},
      {"POST", kBt + "/revision/0", "", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"GET", kBt + "/revision", "", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"POST", kBt + "/configs", R"({"bt_config_revision":0})", {200, R"({"code":"CODE_SUCCESS","data":{}})"}},
      {"POST", kBt + "/configs", R"({"bt_config_revision":4})", {200, R"({"code":"CODE_SUCCESS","data":{"changed":true}})"}},
      {"POST", kBt + "/configs", R"({"bt_config_revision":4})", {200, R"({"code":"CODE_SUCCESS","data":{}})"}},
      {"GET", kBt + "/configs", "", {200, R"({"code":"CODE_SUCCESS","data":{"bt_config_revision":4}})"}},
      {"POST", kBt, R"({"users":[]})", {500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"userBts is nil or empty"})"}},
      {"POST", kBt, R"({"revision":3,"users":[null,{"pub_key":"p1","token":"t1","user_id":"u1"}]})",
       {200, R"({"code":"CODE_SUCCESS"})"}},
      {"GET", kBt, "", {200, R"({"code":"CODE_SUCCESS","data":{"revision":3,"users":[{"pub_key":"p1","token":"t1","user_id":"u1"}]}})"}},
      {"DELETE", kBt, R"({"pub_key":"p1","token":"t1","user_id":"u2"})",
       {500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"record not found"})"}},
      {"DELETE", kBt, R"({"pub_key":"p1","token":"t1","user_id":"u1"})", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"POST", kBt, R"({"users":[{"pub_key":"p2","token":"t2","user_id":"u2"}]})", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"POST", kBt + "/clear", "", {200, R"({"code":"CODE_SUCCESS"})"}},
      {"GET", kBt, "", {200, R"({"code":"CODE_SUCCESS","data":{"revision":3,"users":[]}})"}},
  };
  for (const auto& s : steps) {
    // Names the failing step, since all steps share one EXPECT line.
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    EXPECT_EQ(Do(s.method, s.path, s.body), s.want);
  }
}

TEST_F(UserBtControllerTest, ProvisionKeepsChangeCaptureOnAndStoresThePushedRevision) {
  // Seeds one key and revision 5 through the service, past the front. An lib::Error is true when
  // it holds an error, hence ASSERT_FALSE.
  ASSERT_FALSE(keys_->AddUserBts(lib::Context(), spec::models::AccessUserBt{
                                                     .Revision = 5, .Users = std::vector<std::optional<spec::models::UserBtInfo>>{
                                                                        spec::models::UserBtInfo{"p1", "t1", "u1"}}}));
  // Drops what the seeding recorded: it ran without a request context and would add "none" to the
  // final check.
  seam_->Keys();
  // While an import runs nothing is reconciled and the revision stays.
  import_->running = true;
  // The pushed set is empty on purpose: if it got past the import check, p1 would be removed and
  // revision 9 stored.
  EXPECT_EQ(Do("POST", kBt + "/provision", R"({"revision":9,"users":[]})"), Answer(200, R"({"code":"CODE_SUCCESS"})"));
  EXPECT_EQ(Revision(), 5);
  // The skip comes before any statement on the key table, reads included.
  EXPECT_TRUE(seam_->Keys().empty());
  import_->running = false;
  // The same set without a revision: nothing changed, the revision is now 0.
  EXPECT_EQ(Do("POST", kBt + "/provision", R"({"users":[null,{"pub_key":"p1","token":"t1","user_id":"u1"}]})"),
            Answer(200, R"({"code":"CODE_SUCCESS"})"));
  EXPECT_EQ(Revision(), 0);
  // Public key and token stay the same and only the user changes from u1 to u2; that alone counts
  // as a change and gives data true.
  EXPECT_EQ(Do("POST", kBt + "/provision", R"({"revision":2,"users":[{"pub_key":"p1","token":"t1","user_id":"u2"}]})"),
            Answer(200, R"({"code":"CODE_SUCCESS","data":true})"));
  EXPECT_EQ(Revision(), 2);
  // Covers both pushes made after the import ended. A single statement with capture off, or
  // outside a request, would add a second element and fail the comparison.
  EXPECT_EQ(seam_->Keys(), std::set<std::string>{"on"});
}

// The pushed set replaces every stored key: a push that names no set is
// refused and leaves the keys; [] is the empty set and removes them.
TEST_F(UserBtControllerTest, ProvisionWithoutASetIsRefused) {
  // Every refused case is compared with this state of one key at revision 1, so the test stops if
  // it cannot be reached.
  ASSERT_EQ(Do("POST", kBt + "/provision", R"({"revision":1,"users":[{"pub_key":"p1","token":"t1","user_id":"u1"}]})"),
            Answer(200, R"({"code":"CODE_SUCCESS","data":true})"));
  // The refusal has the binder's shape, a numeric code and "message", unlike the "code" and "msg"
  // of a service error.
  const Answer refused{422, R"({"code":602,"message":"users in body is required"})"};
  // The refused pushes come first because the last case really empties the store. A body of null
  // is refused for the whole parameter, the other three for the list inside it.
  const struct {
    const char* body;
    Answer want;
    size_t keysLeft;
    int64_t revision;  // a refused push stores none
  } cases[] = {
      {R"({"revision":2})", refused, 1, 1},
      {R"({"revision":2,"users":null})", refused, 1, 1},
      {R"({"revision":2,"users":[null]})", refused, 1, 1},
      {"null", {422, R"({"code":602,"message":"param in body is required"})"}, 1, 1},
      {R"({"revision":2,"users":[]})", {200, R"({"code":"CODE_SUCCESS","data":true})"}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Do("POST", kBt + "/provision", c.body), c.want);
    // Read through the service and not over HTTP, so the check does not rest on the front that is
    // under test.
    auto keys = keys_->GetUserBts(lib::Context());
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(keys->Users ? keys->Users->size() : 0u, c.keysLeft);
    EXPECT_EQ(Revision(), c.revision);
  }
}

TEST_F(UserBtControllerTest, KeyProvisioningStoresTheSaltWithChangeCaptureOff) {
  const std::string path = "/api/v1/user_radidi/user_bt_key/provision";
  // A key without a salt is answered as a success, but the next two checks show that no settings
  // statement ran and no row exists.
  EXPECT_EQ(Do("POST", path, R"({"user_bt_key":"k1"})"), Answer(200, R"({"code":"CODE_SUCCESS"})"));
  EXPECT_TRUE(seam_->Config().empty());
  EXPECT_EQ(Salt(), "none");
  EXPECT_EQ(Do("POST", path, R"({"user_bt_salt":"s1","user_bt_key":"k1"})"),
            Answer(200, R"({"code":"CODE_SUCCESS","data":true})"));
  // Only the key changes, from k1 to k2. The answer has no data, yet the following check finds k2
  // stored.
  EXPECT_EQ(Do("POST", path, R"({"user_bt_salt":"s1","user_bt_key":"k2"})"), Answer(200, R"({"code":"CODE_SUCCESS"})"));
  EXPECT_EQ(Salt(), R"(s1/{"app_key":"k2"})");
  // A push without a key replaces the salt and keeps the stored k2, so an empty key does not erase
  // the old one.
  EXPECT_EQ(Do("POST", path, R"({"user_bt_salt":"s2"})"), Answer(200, R"({"code":"CODE_SUCCESS","data":true})"));
  EXPECT_EQ(Salt(), R"(s2/{"app_key":"k2"})");
  // Salt() reads without a request context: "none"; every request's statement was "off".
  auto seen = seam_->Config();
  seen.erase("none");
  EXPECT_EQ(seen, std::set<std::string>{"off"});
}

TEST_F(UserBtControllerTest, RemoteCallersAreRefused) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", kBt}, {"POST", kBt + "/clear"}, {"POST", kBt + "/revision/3"}}) {
    SCOPED_TRACE(method + " " + path);
    // The forwarded address makes the caller count as remote, although the connection itself comes
    // from loopback.
    auto got = Do(method, path, "", "X-Forwarded-For: 10.1.2.3\r\n");
    // The refusal travels in the body under status 200, so the status alone does not show it.
    EXPECT_EQ(got.first, 200);
    EXPECT_NE(got.second.find("CODE_UNAUTHORIZED"), std::string::npos) << got.second;
  }
  // Confirms that the refused POST to /revision/3 stored nothing.
  EXPECT_EQ(Revision(), 0);
}

}  // namespace user_bt_controller_test
}  // namespace controller::http
