// The face operations through the assembled front on loopback, over the real
// face service, the stand-in engine and PostgreSQL.
#include "internal/controller/http/face_controller.h"

#include "internal/commands/face/face.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/service/face_service/face_write_fixture.h"
#include "testing/fake_directory.h"
#include "testing/log_capture.h"

namespace controller::http {
namespace face_controller_test {

using server::http::testutil::RawResponse;
using service::face_service::face_test::FaceWriteTest;
using service::face_service::face_test::kBothFeatures;

// Multipart() does not check the values for this text, so no part may contain it.
constexpr char kBoundary[] = "f73boundary";

struct Part {
  std::string name;
  std::string value;
  std::string filename;  // a file part when not empty
};

// Builds a form body by hand. Each part opens with "--f73boundary", and the body closes with
// "--f73boundary--"; an empty list gives the closing line alone.
std::string Multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    // The empty line ends the part's headers. The CRLF behind the value belongs to the next
    // delimiter, so the bytes of a photo arrive unchanged.
    b += "\r\n\r\n" + p.value + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// Every test talks to front_, which keeps the service it was built from. A test that calls
// Remake() therefore has to build front_ again, or its requests would still go to the earlier
// service.
class FaceControllerTest : public FaceWriteTest {
 protected:
  void SetUp() override {
    FaceWriteTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before svc_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    front_ = Front(svc_);
  }
  void TearDown() override {
    // The front goes first, so that no request can reach a service whose surroundings are being
    // taken down.
    front_.reset();
    FaceWriteTest::TearDown();
  }
  std::unique_ptr<server::http::rest::testfront::RestFront> Front(
      std::shared_ptr<service::face_service::FaceService> svc) {
    Controllers c;
    // No migration is passed, which the factory allows. &q_ makes deletions open their transaction
    // on the fixture's database and not on the process-wide query root.
    c.FaceController = NewFaceController(svc, nullptr, commands::face::NewFaceAsyncAssignCommand(svc, users_), &q_);
    auto api = server::http::rest::NewSwaggerAPISpec();
    EXPECT_TRUE(api);
    // The middleware works on the context of the same api that the front serves, so both see the
    // same operations. It is what refuses the forwarded settings request further down.
    auto privileges = server::http::NewSwaggerPrivilegesMiddleware(nullptr, (*api)->Context(), nullptr);
    std::vector<server::http::HandlerMiddleware> mws{
        [privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }};
    return std::make_unique<server::http::rest::testfront::RestFront>(std::move(c), std::move(mws), *api);
  }
  // extra has to consist of whole header lines, each with its CRLF. Trailing newlines are cut from
  // the answer so that tests can compare bodies exactly.
  RawResponse Json(std::string_view method, std::string_view target, std::string_view body = "",
                   std::string_view extra = "") {
    auto r = front_->Send(method, target, std::string("Content-Type: application/json\r\n") + std::string(extra), body);
    while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
  }
  // Without a front the fixture's own is used; the upload test passes a second one whose service
  // has no store.
  RawResponse Form(std::string_view target, const std::vector<Part>& parts,
                   server::http::rest::testfront::RestFront* front = nullptr) {
    auto r = (front ? front : front_.get())
                 ->Send("POST", target, std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n",
                        Multipart(parts));
    while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
  }

  std::shared_ptr<testing_support::FakeDirectory> users_ = std::make_shared<testing_support::FakeDirectory>();
  std::unique_ptr<server::http::rest::testfront::RestFront> front_;
  const std::string jpeg_ = service::face_service::face_test::NoiseJpeg(64, 48);
};

TEST_F(FaceControllerTest, QualityCheckAnswersItsFailuresWithStatus200) {
  auto before = Form("/api/v1/user_radidi/face/quality/check", {{"face_image", jpeg_, "a.jpg"}});
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, R"({"code":"CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED","msg":"no SDK is enabled"})");

  // Reporting settings is the only thing that changes between the two checks, and it turns the
  // refusal into a success.
  Report(*svc_, 1, 1);
  auto ok = Form("/api/v1/user_radidi/face/quality/check?is_quality_check=true", {{"face_image", jpeg_, "a.jpg"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find(R"("code":"CODE_SUCCESS")"), std::string::npos) << ok.body;
  // Each key is searched together with the opening quote of its value, which proves a string
  // member is there without fixing its content.
  for (const char* key : {R"("face_id":")", R"("face_feature":")", R"("face_feature_in_house":")"})
    EXPECT_NE(ok.body.find(key), std::string::npos) << key << " in " << ok.body;
}

TEST_F(FaceControllerTest, ChecksumProvisionSettingsAndTheRegenerationTrigger) {
  testing_support::LogCapture logs;
  Remake();
  front_ = Front(svc_);
  // For an unknown checksum the false flag is left out, so data is present but empty.
  auto miss = Json("POST", "/api/v1/user_radidi/face/checksum/nothing");
  EXPECT_EQ(miss.status, 200);
  EXPECT_EQ(miss.body, R"({"code":"CODE_SUCCESS","data":{}})");

  // An empty face list reaches the service, which removes the stored face.
  AddFace({.id = "s1"});
  Assign("s1", "u1");
  auto pushed = Json("POST", "/api/v1/user_radidi/face/provision", R"({"faces":[]})");
  EXPECT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body, R"({"code":"CODE_SUCCESS","data":true})");
  // The row can still be read after the removal: it is marked with DeletedAt, not erased.
  EXPECT_TRUE(Row("s1").DeletedAt);

  // No body is sent at all, so this is the controller's own 400 answer, not one of the service.
  auto bare = Json("POST", "/api/v1/user_radidi/face/settings");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, R"({"code":"BAD_REQUEST","msg":"settings parameter is required"})");

  // Sent without query parameters, so the log line below shows the controller's defaults.
  auto trigger = Json("POST", "/api/v1/user_radidi/face/feature_migration");
  EXPECT_EQ(trigger.status, 200);
  EXPECT_TRUE(logs.Has("TriggerFeatureMigration called with onlyErrorPhotos=false, refreshCache=true"));

  EXPECT_EQ(Json("POST", "/api/v1/user_radidi/face/migration").status, 501);
  // An unscoped operation is for local callers only.
  auto remote = Json("POST", "/api/v1/user_radidi/face/settings", R"({})", "X-Forwarded-For: 203.0.113.7\r\n");
  EXPECT_NE(remote.body.find("CODE_UNAUTHORIZED"), std::string::npos) << remote.body;
}

TEST_F(FaceControllerTest, MigrationFileUpload) {
  struct Case {
    const char* filename;  // nullptr: not sent
    int status;
    std::string want;  // a part of the body
  } cases[] = {
      {"a/b", 400, R"("code":"BAD_REQUEST")"},
      {"..", 400, R"("code":"BAD_REQUEST")"},
      {"plain.jpg", 200, R"({"code":"CODE_SUCCESS","data":{"resource_path":"plain.jpg"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    std::vector<Part> parts{{"face_file", jpeg_, "x.jpg"}};
    // The wanted name travels as an ordinary form field. It is separate from the file part's own
    // name x.jpg, and the answer shows that plain.jpg is the one that counts.
    if (c.filename) parts.push_back({"filename", c.filename});
    auto r = Form("/api/v1/user_radidi/face/migration/file", parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  EXPECT_TRUE(PhotoExists("plain.jpg"));
  // The refused name "a/b" must not have left a directory behind in the store.
  EXPECT_FALSE(std::filesystem::exists(store_->BaseDir() + "/a"));

  // The name p.jpg is acceptable, so the refusal can only come from the absent store.
  auto storeless = Make();
  auto other = Front(storeless);
  auto r = Form("/api/v1/user_radidi/face/migration/file", {{"face_file", jpeg_, "x.jpg"}, {"filename", "p.jpg"}},
                other.get());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"FACE_STORE_NOT_INITIALIZED","msg":"Face store is not initialized"})");
}

TEST_F(FaceControllerTest, RegisterSessionsDeletionAndTheReaderList) {
  testing_support::LogCapture logs;
  Remake();
  front_ = Front(svc_);
  // No user id is sent, so the command looks for an empty one and finds nobody.
  auto noUser = Form("/api/v1/user_radidi/face/register", {{"face_image", jpeg_, "a.jpg"}});
  EXPECT_NE(noUser.body.find("CODE_NOT_EXIST"), std::string::npos) << noUser.body;
  EXPECT_NE(noUser.body.find("user not found"), std::string::npos) << noUser.body;

  auto unknown = Json("GET", "/api/v1/user_radidi/face/register/sessions/nope");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"session not found"})");

  // Deleting an unknown token is a success, so a client can safely repeat the request.
  EXPECT_EQ(Json("DELETE", "/api/v1/user_radidi/face/no-such-token").body, R"({"code":"CODE_SUCCESS"})");
  AddFace({.id = "d1"});
  Assign("d1", "u1");
  // The photo is put in place first; otherwise its absence after the deletion would prove nothing.
  StorePhoto("d1");
  EXPECT_EQ(Json("DELETE", "/api/v1/user_radidi/face/token-d1").body, R"({"code":"CODE_SUCCESS"})");
  EXPECT_TRUE(Row("d1").DeletedAt);
  EXPECT_FALSE(PhotoExists("path-d1")) << "the clean-up ran after the commit";

  Report(*svc_, 1, 1);
  // The face has both features stored, so their absence from the list comes from the conversion
  // and not from missing data.
  AddFace({.id = "r1", .feature = kBothFeatures});
  Assign("r1", "u2");
  for (const char* extra : {"", "X-Is-From-Vyrne: true\r\n"}) {
    SCOPED_TRACE(extra);
    auto list = Json("GET", "/api/v1/user_radidi/face/reader_list", "", extra);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find(R"("unique_id":"r1")"), std::string::npos) << list.body;
    // The readers' own feature members only: the Vyrne form's feature record stays out.
    EXPECT_EQ(list.body.find(R"("features")"), std::string::npos) << list.body;
  }
  // The token was part of the request's path, yet it must not turn up in the log.
  EXPECT_FALSE(logs.Has("token-d1"));
}

}  // namespace face_controller_test
}  // namespace controller::http
