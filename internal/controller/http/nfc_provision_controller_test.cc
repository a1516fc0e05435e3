// The card batch save, the import flag and the card provisioning pushes
// through the assembled REST front on loopback, over the card service on the
// real store with the column cipher on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/controller/http/nfc_controller.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/ciphers/ciphers.h"
#include "lib/format.h"
#include "testing/fake_tovel_http.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"

namespace controller::http {
namespace nfc_provision_controller_test {

// Sends key provisioning, card batches and whole-set card pushes to a loopback REST front, and
// checks the answers against the stored cards, the statements run and the log. A request goes from
// front_ through the controller to svc_ and on to db_, whose seam_ shows each statement to an
// observer that notes it in seen_. Scope changes for users leave through http_ and end in
// directory_. The cipher and the Tovel API instance are process-wide, so SetUp installs them
// before the services are used and TearDown puts them back.
class NfcProvisionControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips only where a database is neither present nor required; where one is required the
    // set-up goes on and does not hide its absence as a skip.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    // Set before the database is opened, so set-up statements can land in the list too; a test
    // calls TakeSeen first to drop them.
    seam_->observe = [this](const lib::Context& ctx, std::string_view sql) {
      auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
      // Statements run on the server's threads while the test's thread reads the list, so both
      // sides take the lock.
      std::lock_guard<std::mutex> l(mu_);
      // Keeps the first 50 characters and the capture state, as in "INSERT INTO ... off". A
      // context without a hook counts as on.
      seen_.push_back(std::string(sql.substr(0, 50)) + (hook && hook->Disabled() ? " off" : " on"));
    };
    db_ = data::testdb::OpenMigrated("nfc_provision_controller_test", 0, seam_);
    ASSERT_TRUE(db_);
    // Kept before it is replaced, so that TearDown can put the earlier cipher back for later
    // tests.
    saved_ = lib::ciphers::CIPHER();
    // A fixed AES key of 32 bytes and an initialisation vector of 16, the block size, for the
    // column cipher.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'v'));
    // Prepare returns an error that is false on success; the cipher is installed only once it is
    // ready.
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    q_ = data::query::Use(db_.get());
    {
      // The fake directory is also used by its HTTP server, hence the lock. The user u1 is the one
      // the pushes assign cards to.
      std::lock_guard<std::mutex> l(directory_.mu);
      directory_.users["u1"].UserId = "u1";
    }
    service::tovel_rpc_service::TovelAPIOptions o;
    o.baseURL = http_.Base();
    o.errorLine = [](std::string_view) {};
    // The instance points at this fixture's http_, so it must not outlive the test; TearDown
    // clears it.
    service::tovel_rpc_service::SetTovelAPIInstance(service::tovel_rpc_service::NewTovelAPI(o));
    auto pub = event::pub::NewEventPub(event::NewGoChannelPubSub(), nullptr, event::pub::EventPubOptions{});
    auto cfg = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    configs_ = service::user_asset_config::NewUserAssetConfigService(pub, q_);
    svc_ = service::nfc_service::NewNfcService(nullptr, pub, configs_, cfg,
                                               std::make_shared<service::nfc_service::NfcRegistry>(), nullptr, q_);
    Controllers c;
    // The user and device services stay null, since these tests only use the key, card save, push
    // and migrate routes.
    c.NfcController = NewNfcController(svc_, service::nfc_service::NewNfcMigrationService(cfg), configs_, nullptr, {},
                                       nullptr, nullptr);
    front_ = std::make_unique<server::http::rest::testfront::RestFront>(std::move(c));
  }
  void TearDown() override {
    // The front is closed before the API instance is cleared, so no request is still being served
    // that could reach for it.
    front_.reset();
    service::tovel_rpc_service::SetTovelAPIInstance(nullptr);
    // Without a database SetUp left before filling saved_, and restoring that null would wipe the
    // process's cipher.
    if (db_) lib::ciphers::SetCIPHER(saved_);
  }

  // The answer body without its last line feed.
  std::string Post(std::string_view path, std::string_view body) {
    // Expects 200, so requests meant to be refused by status go through front_->Send instead.
    auto r = front_->Send("POST", path, "Content-Type: application/json\r\n", body);
    EXPECT_EQ(r.status, 200) << r.body;
    // For a body with nothing but line feeds, or none at all, npos + 1 is 0 and the result is
    // empty.
    return r.body.substr(0, r.body.find_last_not_of('\n') + 1);
  }
  std::string Get(std::string_view path) {
    auto r = front_->Send("GET", path);
    return r.body.substr(0, r.body.find_last_not_of('\n') + 1);
  }
  // The statements since the last call, each with its change-capture state.
  std::vector<std::string> TakeSeen() {
    std::lock_guard<std::mutex> l(mu_);
    // Hands the list over and leaves an empty one in a single locked step, so no statement is lost
    // between reading and clearing.
    return std::exchange(seen_, {});
  }
  void ExpectAllOff(const std::vector<std::string>& seen) {
    // Without this check a request that ran no statement would pass the loop below unseen.
    EXPECT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_TRUE(s.ends_with(" off")) << s;
  }
  // Takes the stored token, not the plain one, and reads through the service, so the card is
  // looked up as a caller would.
  lib::Result<model::bo::nfc_bo::NfcData> ByToken(const std::string& token) {
    spec::restapi::operations::nfc::GetNfcCardParams p;
    p.Token = token;
    return svc_->GetNfc(lib::Context(), p);
  }

  testing_support::LogCapture logs_;
  // Declared before http_, which is built on it; members are destroyed in reverse order, so the
  // directory outlives its server.
  testing_support::FakeTovelStore directory_;
  testing_support::FakeTovelHttp http_{directory_};
  std::shared_ptr<testing_support::RefusingSeam> seam_ = std::make_shared<testing_support::RefusingSeam>();
  // The lock and the list stand before db_ and the services, so they are still there while those
  // are torn down and the observer may yet write to them.
  std::mutex mu_;
  std::vector<std::string> seen_;
  lib::pg::DBPtr db_;
  lib::ciphers::BlockPtr saved_;
  data::query::Query q_;
  service::user_asset_config::UserAssetConfigServicePtr configs_;
  service::nfc_service::NfcServicePtr svc_;
  std::unique_ptr<server::http::rest::testfront::RestFront> front_;
};

TEST_F(NfcProvisionControllerTest, KeysBatchSaveAndPushThroughTheStack) {
  EXPECT_EQ(Get("/api/v1/user_radidi/nfc/migrate"), R"({"code":"CODE_SUCCESS","data":false})");

  // An empty salt stores nothing.
  TakeSeen();
  EXPECT_EQ(Post("/api/v1/user_radidi/nfc_keys/provision", R"({"nfc_app_key":"app-k3y","nfc_salt":""})"),
            R"({"code":"CODE_SUCCESS"})");
  // Not one statement ran, not even a read.
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_EQ(Post("/api/v1/user_radidi/nfc_keys/provision", R"({"nfc_app_key":"app-k3y","nfc_salt":"s4lt-s3cret"})"),
            R"({"code":"CODE_SUCCESS","data":true})");
  // Storing the keys must run with change capture off for each of its statements, as must the push
  // further down.
  ExpectAllOff(TakeSeen());
  auto stored = configs_->GetUserAssetConfig(lib::Context(), "nfc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Salt.String(), "s4lt-s3cret");
  ASSERT_TRUE(stored->GetConfigMetadata());
  EXPECT_EQ(stored->GetConfigMetadata()->AppKey, "app-k3y");

  // The batch save derives the token from the stored salt; null entries are skipped.
  auto saved = Post("/api/v1/user_radidi/nfc/batch/save",
                    R"({"nfc_cards":[{"nfc_id":"ab1","plain_token":"pl41n-card"},null,{"nfc_id":"AB1"}]})");
  // The stored token is the SHA-256 of the plain token with the salt straight after it:
  // "pl41n-card" and "s4lt-s3cret" are hashed as "pl41n-cards4lt-s3cret".
  const std::string token = pkg::helper::Sha256("pl41n-cards4lt-s3cret");
  EXPECT_NE(saved.find(R"("nfc_id":"AB1","operation":"created")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("token":")" + token + "\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("unchanged"), std::string::npos) << saved;

  // The push: display id 5 is the shown 100005; null entries are skipped.
  TakeSeen();
  auto pushed = Post("/api/v1/user_radidi/nfc/provision",
                     R"({"mode":"vyrne","nfcs":[{"token":"t0k3n-pushed-1","unique_id":"uid-p1","nfc_id":"P1",)"
                     R"("user_id":"u1","user_type":"USER","status":1,"alias":"a1","display_id":5},null]})");
  EXPECT_EQ(pushed, R"({"code":"CODE_SUCCESS","data":true})");
  ExpectAllOff(TakeSeen());
  auto card = ByToken("t0k3n-pushed-1");
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(card->DisplayID, "100005");
  EXPECT_EQ(card->UserID, "u1");
  {
    std::lock_guard<std::mutex> l(directory_.mu);
    // Assigning the card to u1 also gives that user the access:nfc scope in the directory.
    EXPECT_TRUE(directory_.scopes["user:u1"].contains("access:nfc"));
  }
  // The flag was false at the start of the test; the push has turned it on.
  EXPECT_EQ(Get("/api/v1/user_radidi/nfc/migrate"), R"({"code":"CODE_SUCCESS","data":true})");

  // The batch-saved card is not in the push: unassigned, it stays.
  EXPECT_EQ(Post("/api/v1/user_radidi/nfc/provision",
                 R"({"mode":"vyrne","nfcs":[{"token":"t0k3n-pushed-1","unique_id":"uid-p1","nfc_id":"P1",)"
                 R"("user_id":"u1","user_type":"USER","status":1,"alias":"a1","display_id":5}]})"),
            R"({"code":"CODE_SUCCESS"})");
  EXPECT_TRUE(ByToken(token));

  // Runs after all the steps, so it covers what key storing, batch save and both pushes logged.
  // The derived token is checked too, as it is what a card is looked up by.
  for (const char* secret : {"s4lt-s3cret", "app-k3y", "pl41n-card", "t0k3n-pushed-1"})
    EXPECT_FALSE(logs_.Has(secret)) << secret;
  EXPECT_FALSE(logs_.Has(token));
}

// A push is a whole set: one that names none (member absent or null, body
// null, nulls only) is refused before anything is written; [] is the empty
// set and deletes what the peer may delete.
TEST_F(NfcProvisionControllerTest, PushWithoutASetIsRefusedAndTheEmptySetDeletes) {
  // The card belongs to a visitor, which makes it one a push may delete; the unassigned card of
  // the test above stayed.
  const std::string visitorCard =
      R"({"mode":"vyrne","nfcs":[{"token":"t0k3n-visitor","unique_id":"uid-v1","nfc_id":"V1",)"
      R"("user_id":"v1","user_type":"VISITOR","status":1}]})";
  EXPECT_EQ(Post("/api/v1/user_radidi/nfc/provision", visitorCard), R"({"code":"CODE_SUCCESS","data":true})");
  ASSERT_TRUE(ByToken("t0k3n-visitor"));

  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* answer;
    bool cardLeft;
  };
  // The cases share one stored card, so the empty set, which deletes it, has to come last.
  const Case cases[] = {
      {"member absent", R"({"mode":"vyrne"})", 422, R"({"code":602,"message":"nfcs in body is required"})", true},
      {"member null", R"({"mode":"vyrne","nfcs":null})", 422, R"({"code":602,"message":"nfcs in body is required"})",
       true},
      {"body null", "null", 422, R"({"code":602,"message":"provisionPayload in body is required"})", true},
      {"nulls only", R"({"mode":"vyrne","nfcs":[null,null]})", 422,
       R"({"code":602,"message":"nfcs in body is required"})", true},
      {"empty set", R"({"mode":"vyrne","nfcs":[]})", 200, R"({"code":"CODE_SUCCESS","data":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent directly because Post expects 200, while the refusals answer 422 with a numeric code
    // and a message member.
    auto r = front_->Send("POST", "/api/v1/user_radidi/nfc/provision", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\n') + 1), c.answer);
    EXPECT_EQ(ByToken("t0k3n-visitor").has_value(), c.cardLeft);
  }
}

// A card write that fails is logged by the card's unique id, never its token.
TEST_F(NfcProvisionControllerTest, FailingCardWriteLogsNoToken) {
  // From here the seam refuses inserts into the card table, so the push reaches the store and
  // fails there.
  seam_->Arm(R"(INSERT INTO "user_asset_nfc")");
  // A card that cannot be written does not fail the request: the answer is still CODE_SUCCESS, but
  // without data.
  EXPECT_EQ(Post("/api/v1/user_radidi/nfc/provision",
                 R"({"mode":"vyrne","nfcs":[{"token":"t0k3n-refused","unique_id":"uid-r1","nfc_id":"R1"}]})"),
            R"({"code":"CODE_SUCCESS"})");
  EXPECT_TRUE(logs_.Has("create unique_id uid-r1 failed"));
  EXPECT_FALSE(logs_.Has("t0k3n-refused"));
  EXPECT_FALSE(ByToken("t0k3n-refused"));
}

// A push cut off by the request's time-out answers an error that says how
// far it got; the cards written before the cut stay.
TEST_F(NfcProvisionControllerTest, PushCutByTheRequestTimeoutAnswersAnError) {
  auto options = server::http::testutil::TestOptions();
  // Short enough to keep the test quick, and well below the 30 seconds the held insert is ready to
  // wait.
  options.requestTimeout = std::chrono::seconds(3);
  Controllers c;
  c.NfcController = NewNfcController(svc_, nullptr, configs_, nullptr, {}, nullptr, nullptr);
  // A second front with its own time-out, over the same svc_ and store as the fixture's.
  server::http::rest::testfront::RestFront front(std::move(c), {}, nullptr, {}, options);
  // The third card's insert waits until the request's context has ended, as
  // a slow store would.
  std::atomic<int> inserts{0};
  // Replaces the fixture's recording observer, so seen_ gets nothing more in this test.
  seam_->observe = [&](const lib::Context& ctx, std::string_view sql) {
    // The count goes up only for card inserts, because the prefix is tested first. Inserts 1 and 2
    // pass, and the third is held.
    if (sql.starts_with(R"(INSERT INTO "user_asset_nfc")") && ++inserts == 3) {
      EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
    }
  };
  std::string body = R"({"mode":"vyrne","nfcs":[)";
  // Five cards with distinct tokens, ids and numbers; the comma goes before each one but the
  // first.
  for (int i = 0; i < 5; ++i)
    body += lib::Sprintf(R"(%s{"token":"t0k3n-cut-%d","unique_id":"uid-c%d","nfc_id":"C%d"})", i ? "," : "", i, i, i);
  body += "]}";
  auto r = front.Send("POST", "/api/v1/user_radidi/nfc/provision", "Content-Type: application/json\r\n", body);
  // The cut must not look like success: the client gets a 500 with the counts, here 2 created of
  // 5, since the held third write is not counted.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("CODE_USER_RADIDI_ERROR"), std::string::npos) << r.body;
  // The server ends the request's context at its deadline.
  EXPECT_NE(r.body.find("provision stopped after 2 of 5 writes (deleted 0, updated 0, created 2): context "),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("CODE_SUCCESS"), std::string::npos) << r.body;
  // The observer refers to the local inserts, so it is removed before that goes out of scope.
  seam_->observe = nullptr;
  int stored = 0;
  // Adds one for each card that can be read back, so the total must match the 2 the answer gave as
  // created.
  for (int i = 0; i < 5; ++i) stored += ByToken(lib::Sprintf("t0k3n-cut-%d", i)).has_value() ? 1 : 0;
  EXPECT_EQ(stored, 2);
  EXPECT_TRUE(logs_.Has("provision stopped after 2 of 5 writes"));
}

}  // namespace nfc_provision_controller_test
}  // namespace controller::http
