// The assignment operations through the assembled front on loopback, over the
// real assignment service with the card, common and fingerprint services on
// the real store (column cipher on), the face stand-ins and a loopback
// door-access application.
#include "internal/controller/http/user_asset_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "internal/commands/common/common.h"
#include "internal/commands/face/face_stand_in.h"
#include "internal/commands/fingerprint/fingerprint.h"
#include "internal/commands/nfc/nfc.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/model/co/asset_co/asset_co.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/service/access_service/access_service_impl.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/face_service/face_stand_in.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "internal/service/migration/helper.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "lib/utils/executor.h"
#include "testing/common_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_door_access.h"
#include "testing/log_capture.h"
#include "testing/manual_sleeper.h"

namespace controller::http {
namespace user_asset_controller_test {

// The same constant registers the route on the door-access peer and filters its recorded requests.
// It must equal the path the access API queries; otherwise the route would not answer and the call
// count would stay 0.
constexpr char kNfcImportPath[] = "/api/v2/nfcs/migration_info_for_user_radidi";

// Records the settings keys that statements name and refuses, once armed,
// every statement whose text contains a needle or whose arguments name a
// given text.
class StoreSeam final : public lib::pg::StatementSeam {
 public:
  // An empty lib::Error lets the statement go on, and any other is what the store's caller gets
  // back. Keys are recorded whether or not the statement is refused, so the key of a refused read
  // still shows up in TakeKeys.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    std::lock_guard<std::mutex> l(mu_);
    // An unarmed needle has to be skipped explicitly, because find("") returns 0 for any text and
    // would refuse every statement.
    bool refuse = !sqlNeedle_.empty() && sql.find(sqlNeedle_) != std::string_view::npos;
    for (const auto& a : args) {
      // An argument is a variant. Those that hold something other than a string yield a null
      // pointer here and can neither be a settings key nor match the needle.
      const auto* text = std::get_if<std::string>(&a);
      if (!text) continue;
      // The prefix is cut off, so the tests compare short names such as "nfc-migrated".
      if (text->starts_with(data::cfgs::kKeyPrefix)) keys_.push_back(text->substr(data::cfgs::kKeyPrefix.size()));
      // Arguments must equal the needle in full, while SQL text only has to contain its own. A
      // settings key is therefore armed with its prefix included.
      refuse = refuse || (!argNeedle_.empty() && *text == argNeedle_);
    }
    return refuse ? lib::NewError("refused by the store") : lib::Error();
  }
  // Stays armed until another needle replaces it, and an empty string disarms it. The two needles
  // are independent, and a match on either one refuses the statement.
  void RefuseSql(std::string needle) {
    std::lock_guard<std::mutex> l(mu_);
    sqlNeedle_ = std::move(needle);
  }
  void RefuseArg(std::string value) {
    std::lock_guard<std::mutex> l(mu_);
    argNeedle_ = std::move(value);
  }
  // Hands over the recorded keys and leaves the list empty, so the next call returns just the keys
  // named since this one. Calling it and dropping the result marks a starting point.
  std::vector<std::string> TakeKeys() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(keys_, {});
  }

 private:
  std::mutex mu_;
  std::string sqlNeedle_, argNeedle_;
  std::vector<std::string> keys_;
};

// Builds a fresh stack for each test: store, services, controller and HTTP front. Tests drive the
// front with Send, prepare rows through s_ and check the effects in the store, in the captured log
// and in the requests the door-access peer received.
class UserAssetControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro has to come first, since it provides p, the database that the store is opened on
    // below.
    UR_REQUIRE_DATABASE(p);
    // The reply is built anew for each request from the fields under importMu_, so OfferNfcImport
    // takes effect on the next query without registering the route again.
    door_.Peer().Route("GET", kNfcImportPath, [this](const testing_support::PeerRequest&) {
      std::lock_guard<std::mutex> l(importMu_);
      return testing_support::PeerReply::Json(importStatus_, importJson_);
    });
    s_.Open(p, seam_);
    // A fatal assertion inside Open returns only from Open, not from SetUp. Without this check the
    // services would be built on a store that did not open.
    if (HasFatalFailure()) return;
    // One settings object is shared by the card service, the card migration service, the migration
    // helper and the tests. A flag that a test sets through cfg_ is thus the one the progress
    // operation reads.
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(s_.db), nullptr));
    auto nfc = service::nfc_service::NewNfcService(nullptr, s_.pub, s_.configs, cfg_,
                                                   std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
                                                   s_.q);
    service::fingerprint_service::FingerprintServiceOptions fo;
    // Store access, time, waiting and background work are all handed in, so the fingerprint
    // service runs on the fake clock and the manual sleeper instead of real time.
    fo.q = s_.q;
    fo.clock = clock_;
    fo.sleeper = sleeper_;
    fo.executor = executor_;
    auto prints = service::fingerprint_service::NewFingerprintService(nullptr, nullptr, nullptr, s_.pub, nullptr, fo);
    ASSERT_TRUE(prints) << prints.error().Text();
    prints_ = *prints;

    // The service and the commands for one kind are built over the same object, for example nfc
    // for the card service and both card commands. A listing thus reads what an assignment has
    // just written.
    service::user_radidi_service::UserRadidiServiceDeps d;
    d.nfcService = nfc;
    d.commonRadidIervice = s_.common;
    d.faceService = service::face_service::NewFaceServiceStandIn(s_.q);
    d.fingerprintService = prints_;
    d.assignNfcCommand = commands::nfc::NewAssignNfcCommand(nfc, nullptr);
    d.deAssignNfcCommand = commands::nfc::NewDeassignNfcCommand(nfc, nullptr);
    d.assignCommonCommand = commands::common::NewAssignCommonAssetCommand(s_.common);
    d.deAssignCommonCommand = commands::common::NewDeassignCommonAssetCommand(s_.common);
    d.assignFaceCommand = commands::face::NewAssignFaceCommandStandIn();
    d.deAssignFaceCommand = commands::face::NewDeassignFaceCommandStandIn();
    d.assignFingerprintCommand = commands::fingerprint::NewAssignFingerprintCommand(prints_, s_.people);
    d.deAssignFingerprintCommand = commands::fingerprint::NewDeassignFingerprintCommand(prints_);
    // Adapts the converter to the dependency's signature: the service passes the status provider
    // by reference, and ConvertFaceToUserRadidi takes its address.
    d.convertFace = [](const lib::Context& ctx, const std::vector<model::bo::face_bo::FaceData>& faces,
                       service::face_service::FaceSDKStatusProvider& status) {
      return model::co::asset_co::ConvertFaceToUserRadidi(ctx, faces, &status);
    };
    // The dependencies are moved out of d, so they must all be filled in before this line.
    auto assignment = service::user_radidi_service::NewUserRadidiService(s_.q, std::move(d));

    // The base address is that of the loopback peer, so queries to the door-access application
    // land on the route registered at the top of SetUp.
    auto access = service::access_service::NewAccessService(service::access_service::api::NewAccessAPI(
        service::access_service::api::AccessAPIOptions{door_.Base(), std::chrono::seconds(5)}));
    // Only the controller under test is filled in. The other members keep their defaults, so tests
    // here should request only operations this controller serves.
    Controllers c;
    c.UserAssetController = NewUserAssetController(
        assignment, service::nfc_service::NewNfcMigrationService(cfg_),
        service::migration::NewMigrationHelper(access, cfg_), s_.configs, access, s_.common);
    // The spec goes to both the privileges middleware and the front, so the access rules and the
    // served operations come from one source.
    auto api = server::http::rest::NewSwaggerAPISpec();
    ASSERT_TRUE(api) << api.error().Text();
    auto privileges = server::http::NewSwaggerPrivilegesMiddleware(nullptr, (*api)->Context(), nullptr);
    front_ = std::make_unique<server::http::rest::testfront::RestFront>(
        std::move(c),
        std::vector<server::http::HandlerMiddleware>{
            [privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }},
        *api);
  }
  // Goes from the outside in: the front with its controllers first, then the fixture's own hold on
  // the fingerprint service, then the store they work on. It also runs when SetUp stopped early,
  // in which case resetting the empty pointers does nothing.
  void TearDown() override {
    front_.reset();
    prints_.reset();
    s_.Close();
  }

  struct Answer {
    int status = 0;
    std::string body;  // without its last line feeds
  };
  // Extra headers are joined as they stand, so each one passed in must end with "\r\n". The
  // content type is added only when there is a body.
  Answer Send(std::string_view method, std::string_view target, std::string_view body = "",
              std::string_view headers = "") {
    std::string h(headers);
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    auto r = front_->Send(method, target, h, body);
    // For "{}\n" the last character that is no line feed is at 1, so 2 characters are kept. For an
    // empty body the search gives npos, and npos + 1 wraps to 0, which keeps nothing.
    return {r.status, r.body.substr(0, r.body.find_last_not_of('\n') + 1)};
  }
  // The door-access application's answer to the card import query.
  void OfferNfcImport(std::string json, int status = 200) {
    std::lock_guard<std::mutex> l(importMu_);
    importStatus_ = status;
    importJson_ = std::move(json);
  }
  // Counts the card import queries among the requests the peer has on record, adding 1 for each
  // path that matches.
  int NfcImportCalls() {
    int n = 0;
    for (const auto& r : door_.Peer().Requests()) n += r.Path() == kNfcImportPath;
    return n;
  }
  // "user_id/user_type site" of the live assignment rows of the credential.
  std::vector<std::string> HoldersOf(const std::string& assetId) {
    // A row without a site leaves a trailing space, as in "u1/USER ", while one with a site reads
    // "v1/VISITOR s9". Expected values in the tests must include that space.
    auto& t = s_.q.UserAsset;
    auto rows = t.Where(t.AssetId.Eq(assetId)).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the function, so a failed query falls back to an empty vector here
    // instead of being dereferenced.
    for (auto& r : rows ? *rows : std::vector<data::model::UserAsset>{})
      out.push_back(r.UserID + "/" + r.UserType + " " + r.Metadata.GetSiteID());
    return out;
  }

  // Members are destroyed in reverse order, so the log capture, declared first, outlasts
  // everything that may still log while being taken down.
  testing_support::LogCapture logs_;
  std::shared_ptr<StoreSeam> seam_ = std::make_shared<StoreSeam>();
  testing_support::CommonStore s_;
  std::mutex importMu_;
  // Until a test calls OfferNfcImport, the card import query is answered with 404 and no data.
  int importStatus_ = 404;
  std::string importJson_ = R"({"code":0})";
  // Declared after importMu_, importStatus_ and importJson_ because its route handler reads them.
  // The peer is destroyed first, while they still exist.
  testing_support::FakeDoorAccess door_;
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  // Initialised from clock_, so it must stay declared after it. Both then share one notion of
  // time.
  std::shared_ptr<testing_support::ManualSleeper> sleeper_ = std::make_shared<testing_support::ManualSleeper>(clock_);
  std::shared_ptr<lib::utils::Executor> executor_ =
      std::make_shared<lib::utils::Executor>(lib::utils::Executor::Options{"user_asset_controller_test", 1, 64});
  data::cfgs::LocalConfigsPtr cfg_;
  service::fingerprint_service::FingerprintServicePtr prints_;
  std::unique_ptr<server::http::rest::testfront::RestFront> front_;
};

// A PIN code assigned through the operation reads back through the subject's
// listing; a subject that holds nothing of the kinds asked gets data null.
TEST_F(UserAssetControllerTest, AssignAndListASubjectsCredentials) {
  // The arguments are the credential's id, kind, value and token. Adding a credential assigns it
  // to nobody, which is why the first listing below is still null.
  s_.Add("p1", "pin_code", "246810", "pin-token-1");
  EXPECT_EQ(Send("GET", "/api/v1/user_radidi/user/u1/assignments?types=nfc,pin_code").body,
            R"({"code":"CODE_SUCCESS","data":null})");

  auto assigned =
      Send("POST", "/api/v1/user_radidi/user/u1/assignments", R"({"asset_type":"pin_code","asset_ids":["p1"]})");
  EXPECT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_NE(assigned.body.find(R"("unique_id":"p1")"), std::string::npos) << assigned.body;
  EXPECT_EQ(HoldersOf("p1"), std::vector<std::string>{"u1/USER "});

  auto listed = Send("GET", "/api/v1/user_radidi/user/u1/assignments?types=nfc,pin_code");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(R"({"code":"CODE_SUCCESS","data":[{)")) << listed.body;
  EXPECT_NE(listed.body.find(R"("unique_id":"p1")"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(R"("subject_id":"u1")"), std::string::npos) << listed.body;
  EXPECT_EQ(Send("GET", "/api/v1/user_radidi/user/u2/assignments?types=pin_code").body,
            R"({"code":"CODE_SUCCESS","data":null})");

  // The site travels as sent; the assignment service keeps it for visitors.
  s_.Add("l1", "license", "AB-12", "plate-token-1");
  // Both plates are assigned with the same site header, so the subject type is the only relevant
  // difference between the two rows checked afterwards.
  s_.Add("l2", "license", "CD-34", "plate-token-2");
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/visitor/v1/assignments", R"({"asset_type":"license","asset_ids":["l1"]})",
                 "x-siteid: s9\r\n")
                .status,
            200);
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/user/u3/assignments", R"({"asset_type":"license","asset_ids":["l2"]})",
                 "x-siteid: s9\r\n")
                .status,
            200);
  EXPECT_EQ(HoldersOf("l1"), std::vector<std::string>{"v1/VISITOR s9"});
  EXPECT_EQ(HoldersOf("l2"), std::vector<std::string>{"u3/USER "});
  auto visitor = Send("GET", "/api/v1/user_radidi/visitor/v1/assignments?types=license", "", "x-siteid: s9\r\n");
  EXPECT_NE(visitor.body.find(R"("unique_id":"l1")"), std::string::npos) << visitor.body;
  EXPECT_NE(visitor.body.find(R"("site_id":"s9")"), std::string::npos) << visitor.body;

  // A query that names no kinds is the caller's fault: 400 in the error
  // writer's form, the subject's listing and the whole listing alike.
  for (const char* target : {"/api/v1/user_radidi/user/u1/assignments", "/api/v1/user_radidi/user/u1/assignments?types=",
                             "/api/v1/user_radidi/assignments", "/api/v1/user_radidi/assignments?types="}) {
    // This answer differs from the controller's envelope: a numeric code with "message", where the
    // envelope has a "CODE_..." string with "msg". Both a missing parameter and an empty one must
    // lead here.
    auto untyped = Send("GET", target);
    EXPECT_EQ(untyped.status, 400) << target;
    EXPECT_EQ(untyped.body, R"({"code":400,"message":"types is required"})") << target;
  }
}

// The DELETE on the assignments and the PUT on unassign do the same work and
// answer the same shape.
TEST_F(UserAssetControllerTest, LegacyAndNewUnassignAlike) {
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {{"DELETE", "/api/v1/user_radidi/visitor/v1/assignments"},
                        {"PUT", "/api/v1/user_radidi/visitor/v1/unassign"}};
  // The two runs happen at different moments, so the time fields are replaced by "T" before the
  // answers are compared. Everything else, ids included, has to match exactly.
  const std::regex times(R"re("(created_at|updated_at|last_activity_time)":"[^"]*")re");
  std::vector<std::string> shapes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The rows are really deleted, not just marked, so that the second pass can insert the same
    // ids again and start from the same state as the first.
    ASSERT_TRUE(s_.db->Exec(lib::Context(), "DELETE FROM user_asset"));
    ASSERT_TRUE(s_.db->Exec(lib::Context(), "DELETE FROM user_asset_common"));
    s_.Add("l1", "license", "AB-12", "plate-token-1");
    s_.Add("l2", "license", "CD-34", "plate-token-2");
    // The arguments are the assignment's id, the credential's id, its kind, the subject and the
    // subject type.
    s_.Assign("a1", "l1", "license", "v1", "VISITOR");
    s_.Assign("a2", "l2", "license", "v1", "VISITOR");
    // Only l1 is named although the visitor holds two plates, so l2 must keep its holder.
    auto r = Send(c.method, c.path, R"({"asset_type":"license","asset_ids":["l1"]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"code":"CODE_SUCCESS","data":)")) << r.body;
    EXPECT_TRUE(HoldersOf("l1").empty());
    EXPECT_EQ(HoldersOf("l2"), std::vector<std::string>{"v1/VISITOR "});
    shapes.push_back(std::regex_replace(r.body, times, R"("$1":"T")"));
  }
  EXPECT_EQ(shapes[0], shapes[1]);

  // A kind the unassign operations do not handle.
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, R"({"asset_type":"visitor_credential_apple_pass","asset_ids":["l2"]})");
    EXPECT_EQ(r.status, 500) << c.method;
    EXPECT_EQ(r.body,
              R"({"code":"CODE_USER_RADIDI_ERROR","msg":"unsupported asset type: visitor_credential_apple_pass"})");
  }
}

TEST_F(UserAssetControllerTest, UnassignAllByKind) {
  // A subject holding a live face: the stand-in refuses and the rows stay.
  ASSERT_TRUE(s_.db->Exec(lib::Context(),
                          "INSERT INTO user_asset_face (unique_id, feature, resource_path, token) "
                          "VALUES ('f1', '\\x00', '\\x00', '\\x00')"));
  s_.Assign("af1", "f1", "face", "u2", "USER");
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/user_radidi/user/u1/assignments/face", 200, R"({"code":"CODE_SUCCESS"})"},
      {"/api/v1/user_radidi/user/u1/assignments/nfc", 500,
       R"({"code":"CODE_USER_RADIDI_ERROR","msg":"unsupported asset type: nfc"})"},
      {"/api/v1/user_radidi/user/u2/assignments/face", 503,
       R"({"code":"CODE_SERVICE_UNAVAILABLE","msg":"face credentials are not served yet"})"},
  };
  for (const auto& c : cases) {
    auto r = Send("DELETE", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(HoldersOf("f1"), std::vector<std::string>{"u2/USER "});
  // Checks the face row itself besides the assignment. Filtering on deleted_at means that a row
  // merely marked as deleted would also bring the count down to 0.
  auto faces = s_.db->Exec(lib::Context(), "SELECT count(*) FROM user_asset_face WHERE deleted_at IS NULL");
  ASSERT_TRUE(faces);
  EXPECT_EQ(faces->Text(0, 0), "1");
}

// Faces answer with an empty object whether or not the count and the last update are asked for,
// whereas a kind without metrics is an error that names it.
TEST_F(UserAssetControllerTest, MetricsByKind) {
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/user_radidi/asset/face/metric", 200, R"({"code":"CODE_SUCCESS","data":{}})"},
      {"/api/user_radidi/asset/face/metric?return_count=true&return_last_update=true", 200,
       R"({"code":"CODE_SUCCESS","data":{}})"},
      {"/api/user_radidi/asset/pin_code/metric", 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"pin_code not impl"})"},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// The path names the credential; the body's own id is not used. Neither the
// value nor the token reaches the log.
TEST_F(UserAssetControllerTest, UpdateCommonCredentialByThePathsId) {
  s_.Add("q1", "qr_code", "old-value-1", "old-token-1");
  s_.Add("q2", "qr_code", "old-value-2", "old-token-2");
  // Path and body disagree on purpose: q1 in the path, q2 in the body. The checks below need q1
  // changed and q2 left as it was.
  auto r = Send("POST", "/api/v1/user_radidi/credentials/q1",
                R"({"credential_id":"q2","credential_type":"qr_code","credential_value":"n3w-value",)"
                R"("credential_token":"n3w-token"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":"CODE_SUCCESS"})");
  auto& t = s_.q.UserAssetCommon;
  auto q1 = t.Where(t.UniqueID.Eq("q1")).First();
  auto q2 = t.Where(t.UniqueID.Eq("q2")).First();
  ASSERT_TRUE(q1 && q2);
  // String() gives the clear text, so the comparison holds although the column cipher is on.
  EXPECT_EQ(q1->Value.String(), "n3w-value");
  EXPECT_EQ(q1->Token.String(), "n3w-token");
  EXPECT_EQ(q2->Value.String(), "old-value-2");
  EXPECT_EQ(q2->Token.String(), "old-token-2");
  // The space after the id is part of the match, so a longer id that begins with q1 would not
  // satisfy it.
  EXPECT_TRUE(logs_.Has("UpdateCommonAssetCredentials: q1 "));
  EXPECT_FALSE(logs_.Has("n3w-value"));
  EXPECT_FALSE(logs_.Has("n3w-token"));

  // The service's refusal comes back as its envelope.
  auto missing = Send("POST", "/api/v1/user_radidi/credentials/nope",
                      R"({"credential_id":"nope","credential_type":"qr_code","credential_value":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"CODE_NOT_EXIST","msg":"asset not exist: nope"})");
}

// Covers where salts come from: the store for common and PIN codes, the door-access application
// for cards. The card kind is the one that fills two keys in the answer, its salt and the
// application key.
TEST_F(UserAssetControllerTest, SaltsOfTheKinds) {
  s_.Salt("common", "c0mmon-salt");
  s_.Salt("pin_code", "p1n-salt");
  OfferNfcImport(R"({"code":1,"data":{"nfcs":[],"nfc_records":[],"nfc_app_key":"n-app-key","nfc_salt":"n-salt"}})");
  // The keys come out in alphabetical order, not in the order asked: the query names nfc first,
  // yet common leads.
  const std::string both = R"({"code":"CODE_SUCCESS","data":{"common":"c0mmon-salt","nfc":"n-salt","nfc_app_key":"n-app-key"}})";

  // The card salt comes from the door-access application once and is stored.
  EXPECT_EQ(Send("GET", "/api/v1/user_radidi/salt?types=nfc,common").body, both);
  auto stored = s_.configs->GetUserAssetConfig(lib::Context(), "nfc");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Salt.String(), "n-salt");
  ASSERT_TRUE(stored->GetConfigMetadata());
  EXPECT_EQ(stored->GetConfigMetadata()->AppKey, "n-app-key");
  EXPECT_EQ(Send("GET", "/api/v1/user_radidi/salt?types=nfc,common").body, both);
  // Two reads and a single query to the door-access application show that the second answer came
  // from the stored row.
  EXPECT_EQ(NfcImportCalls(), 1);

  struct Case {
    const char* types;
    std::string body;
    const char* warning;  // logged when not empty
  };
  // A kind without a salt is left out of the data with a warning and is no error. A kind named
  // twice appears once.
  const Case cases[] = {
      {"user_bt", R"({"code":"CODE_SUCCESS","data":{}})", "GetUserAssetConfig Bt failed:"},
      {"pin_code,pin_code", R"({"code":"CODE_SUCCESS","data":{"pin_code":"p1n-salt"}})", ""},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    EXPECT_EQ(Send("GET", std::string("/api/v1/user_radidi/salt?types=") + c.types).body, c.body) << c.types;
    // Tests the first character, which is the terminator for an empty string, so cases without a
    // warning skip the check.
    if (*c.warning) {
      EXPECT_TRUE(logs_.Has(c.warning)) << c.types;
    }
  }
  EXPECT_FALSE(logs_.Has("c0mmon-salt"));
  EXPECT_FALSE(logs_.Has("n-salt"));
  EXPECT_FALSE(logs_.Has("p1n-salt"));

  // Only loopback callers read salts.
  auto remote = Send("GET", "/api/v1/user_radidi/salt?types=common", "", "X-Forwarded-For: 203.0.113.7\r\n");
  // The connection itself still comes from loopback; the forwarded address is what makes the
  // caller count as remote.
  EXPECT_NE(remote.body.find("CODE_UNAUTHORIZED"), std::string::npos) << remote.body;
  EXPECT_EQ(remote.body.find("c0mmon-salt"), std::string::npos);
}

// A kind without a stored salt and a door-access application that has none,
// or fails: warnings and no key. A store that fails is no "no salt": raised.
TEST_F(UserAssetControllerTest, SaltReadFailures) {
  OfferNfcImport(R"({"code":1,"data":{"nfcs":[],"nfc_records":[],"nfc_app_key":"","nfc_salt":""}})");
  EXPECT_EQ(Send("GET", "/api/v1/user_radidi/salt?types=nfc").body, R"({"code":"CODE_SUCCESS","data":{}})");
  EXPECT_TRUE(logs_.Has("GetUserAssetConfig Nfc failed:"));
  // The empty salt must not have been stored. The next step relies on this too, since a stored row
  // would answer the read and the failing application would not be asked.
  EXPECT_FALSE(s_.configs->GetUserAssetConfig(lib::Context(), "nfc"));

  OfferNfcImport(R"({"code":0})", 500);
  EXPECT_EQ(Send("GET", "/api/v1/user_radidi/salt?types=nfc").body, R"({"code":"CODE_SUCCESS","data":{}})");
  EXPECT_TRUE(logs_.Has("ListNfcMigrationData failed:"));

  s_.Salt("common", "c0mmon-salt");
  // Drops the requests recorded for the two earlier reads, without which the final count could not
  // be 0.
  door_.Peer().Reset();
  // Armed only after the common salt is stored, because a statement that stores it names this
  // table too.
  seam_->RefuseSql("user_asset_config");
  // Only common has a salt, yet the four kinds must answer alike: with the store failing, it
  // cannot be known whether a salt exists.
  for (const char* types : {"common", "nfc", "user_bt", "pin_code"}) {
    auto r = Send("GET", std::string("/api/v1/user_radidi/salt?types=") + types);
    EXPECT_EQ(r.status, 500) << types;
    EXPECT_EQ(r.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"refused by the store"})") << types;
  }
  EXPECT_EQ(NfcImportCalls(), 0) << "a failing store is not asked past";
}

// Follows the flags from the settings store to the answer in three stages: none set, some set,
// then all set. The last part makes single reads fail.
TEST_F(UserAssetControllerTest, ImportProgress) {
  const char* path = "/api/v1/user_radidi/credentials/migration";
  // Drops the keys named while the fixture was being built, so the next list holds those of the
  // request alone.
  seam_->TakeKeys();
  EXPECT_EQ(Send("GET", path).body,
            R"({"code":"CODE_SUCCESS","data":{"credential_migrated_status":false,"face_migrated_status":false,)"
            R"("nfc_migarted_status":false,"pin_code_migrated_status":false,"keyvane_migrated_status":false,)"
            R"("user_bt_migrated_status":false}})");
  // The order of the reads matters and differs from the order in the answer: nfc is read first but
  // stands third in the JSON.
  const std::vector<std::string> all = {"nfc-migrated",     "credential-migrated", "face-migrated",
                                        "pinCode-migrated", "keyvane-migrated",    "userBt-migrated"};
  EXPECT_EQ(seam_->TakeKeys(), all);

  // Each flag lands on its own key.
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "nfc-migrated", true));
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "pinCode-migrated", true));
  // Storing false explicitly must read the same as a key that was never stored. SetBool returns an
  // error object that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "userBt-migrated", false));
  EXPECT_EQ(Send("GET", path).body,
            R"({"code":"CODE_SUCCESS","data":{"credential_migrated_status":false,"face_migrated_status":false,)"
            R"("nfc_migarted_status":true,"pin_code_migrated_status":true,"keyvane_migrated_status":false,)"
            R"("user_bt_migrated_status":false}})");
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "credential-migrated", true));
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "face-migrated", true));
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "keyvane-migrated", true));
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "userBt-migrated", true));
  EXPECT_EQ(Send("GET", path).body,
            R"({"code":"CODE_SUCCESS","data":{"credential_migrated_status":true,"face_migrated_status":true,)"
            R"("nfc_migarted_status":true,"pin_code_migrated_status":true,"keyvane_migrated_status":true,)"
            R"("user_bt_migrated_status":true}})");

  // The first read that fails ends the answer; the later flags are not read.
  struct Case {
    std::string failing;
    std::vector<std::string> read;
    std::string warning;
  };
  // Each list ends with the failing key itself, since the seam records a key before refusing it.
  // For face-migrated that makes three reads out of six.
  const std::vector<Case> cases = {
      {"nfc-migrated", {"nfc-migrated"}, "failed to get nfc migrated status: "},
      {"face-migrated", {"nfc-migrated", "credential-migrated", "face-migrated"},
       "failed to get face-migrated migrated status: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    logs_.Clear();
    seam_->TakeKeys();
    // The full key is needed because arguments are compared whole. The previous line has emptied
    // the key list, so earlier SetBool calls and cases do not count.
    seam_->RefuseArg(std::string(data::cfgs::kKeyPrefix) + c.failing);
    auto r = Send("GET", path);
    // Disarmed straight after the request, so the refusal covers this one answer.
    seam_->RefuseArg("");
    EXPECT_EQ(r.status, 500);
    // The store's message is wrapped with the key that was read, for example "Get,
    // key=config-local-face-migrated: refused by the store".
    EXPECT_EQ(r.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"Get, key=config-local-)" + c.failing +
                          R"(: refused by the store"})");
    EXPECT_EQ(seam_->TakeKeys(), c.read);
    EXPECT_TRUE(logs_.Has(c.warning));
  }
}

// The operations that name no scope answer loopback callers only.
TEST_F(UserAssetControllerTest, UnscopedOperationsAreLocalOnly) {
  s_.Add("p1", "pin_code", "246810", "pin-token-1");
  s_.Assign("a1", "p1", "pin_code", "u1", "USER");
  struct Case {
    const char* method;
    const char* target;
  };
  // Two reads and two removals. User u1 holds only a PIN code, so the removal by user_id is the
  // one that would empty p1's holders if it got through.
  const Case cases[] = {
      {"GET", "/api/v1/user_radidi/salt?types=pin_code"},
      {"GET", "/api/v1/user_radidi/credentials/migration"},
      {"DELETE", "/ipc/api/v1/user_radidi/assignments?user_id=u1"},
      {"DELETE", "/api/v1/user_radidi/user/u1/assignments/face"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.target, "", "X-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_NE(r.body.find("CODE_UNAUTHORIZED"), std::string::npos) << c.target << " " << r.body;
  }
  // Checked before the loopback call, to show that the refused removals changed nothing and that
  // there is still an assignment for that call to take.
  EXPECT_EQ(HoldersOf("p1"), std::vector<std::string>{"u1/USER "});

  // The same removal from loopback takes the user's assignments.
  auto local = Send("DELETE", "/ipc/api/v1/user_radidi/assignments?user_id=u1");
  EXPECT_EQ(local.body, R"({"code":"CODE_SUCCESS"})");
  EXPECT_TRUE(HoldersOf("p1").empty());
}

}  // namespace user_asset_controller_test
}  // namespace controller::http
