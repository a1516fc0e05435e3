/*
 * Sends raw HTTP requests to the fingerprint controller and compares status and JSON body with
 * what the database holds. Each test calls Serve, which starts the fixture's service, builds the
 * controller over it and puts the REST front before both. Do then writes one request and returns
 * the raw answer. Rows may be put in before or after Serve, as both orders occur here.
 */
#include "internal/controller/http/fingerprint_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/server/http/rest/rest.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/server/http/testutil.h"
#include "internal/service/fingerprint_service/fingerprint_test_fixture.h"
#include "internal/spec/models/test_add_fingerprint_request.h"

namespace controller::http {
namespace fingerprint_controller_test {

using server::http::testutil::RawResponse;

// The assembled front on loopback over the real service.
class FingerprintControllerTest : public fingerprint_testing::FingerprintFixture {
 protected:
  void Serve() {
    // ASSERT_FALSE leaves the function by a plain return, so Serve has to stay void.
    ASSERT_FALSE(Start());
    // No device service and no commands: the operations tested here need the fingerprint service
    // alone.
    controller = std::make_shared<fingerprintController>(svc, nullptr, FingerprintCommands{});
    Controllers c;
    // The front gets a second owner of the controller, and the fixture's own pointer stays usable
    // for direct calls.
    c.FingerprintController = controller;
    front = std::make_unique<server::http::rest::testfront::RestFront>(std::move(c));
  }
  void TearDown() override {
    // The front goes first, so that no request can reach the service while the base fixture takes
    // it down.
    front.reset();
    FingerprintFixture::TearDown();
  }
  RawResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Any method may carry a body, as the GET for several users does. Content-Length counts bytes:
    // {"user_ids":["u2","u9"]} gives 24. An empty body sends neither header.
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return front->Do(req + "\r\n" + body);
  }

  // Kept with its concrete type, because TestAddFingerprintBody is not part of the interface.
  std::shared_ptr<fingerprintController> controller;
  std::unique_ptr<server::http::rest::testfront::RestFront> front;
};

TEST_F(FingerprintControllerTest, ListWithAndWithoutTemplates) {
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Print("p1", 5, "VEVNUExBVEU=", created);
  Print("p2", 1030, "", created);
  Holder("h1", "p1", "u1");
  Serve();
  // The members come in alphabetical order, so "data" would stand between created_at and fp_id.
  // Finding this unbroken text therefore also proves that p1 has no template in the answer.
  const std::string p1 = R"({"created_at":1700000000,"fp_id":5,"last_activity_time":"0001-01-01T00:00:00.000Z",)"
                         R"("unique_id":"p1","user_id":"u1","user_type":"USER"})";
  auto off = Do("GET", "/api/v1/user_radidi/fingerprint");
  EXPECT_EQ(off.status, 200);
  // The search includes the start of the template, since the payload has a Data member of its own.
  EXPECT_EQ(off.body.find("\"data\":\"VEVN"), std::string::npos) << off.body;
  EXPECT_NE(off.body.find(p1), std::string::npos) << off.body;
  auto on = Do("GET", "/api/v1/user_radidi/fingerprint?include_data=true");
  EXPECT_NE(on.body.find(R"("data":"VEVNUExBVEU=")"), std::string::npos) << on.body;
  // An empty template stays out even with include_data.
  EXPECT_NE(on.body.find(R"({"created_at":1700000000,"fp_id":1030,"last_activity_time")"), std::string::npos)
      << on.body;
}

TEST_F(FingerprintControllerTest, CountAndUsersAndDelete) {
  Serve();
  auto none = Do("GET", "/api/v1/user_radidi/fingerprint/count");
  EXPECT_EQ(none.status, 200);
  // A count of 0 has no "data" member at all, while a count of 1 further down does.
  EXPECT_EQ(none.body, "{\"code\":\"CODE_SUCCESS\"}\n");

  ASSERT_FALSE(svc->AssignFingerprint(lib::Context(), "p1", "u1", "USER"));  // a row without a print: not listed
  Print("p2", 7, "dGVtcA==");
  Holder("h2", "p2", "u2", "VISITOR");
  auto count = Do("GET", "/api/v1/user_radidi/fingerprint/count");
  EXPECT_EQ(count.body, "{\"code\":\"CODE_SUCCESS\",\"data\":1}\n");

  // Neither user_type nor data, by the GetFingerprintsByUserID responder.
  auto users = Do("GET", "/api/v1/user_radidi/fingerprint/users", R"({"user_ids":["u2","u9"]})");
  EXPECT_EQ(users.status, 200);
  EXPECT_NE(users.body.find(R"("fp_id":7)"), std::string::npos) << users.body;
  EXPECT_NE(users.body.find(R"("user_id":"u2")"), std::string::npos) << users.body;
  EXPECT_EQ(users.body.find("user_type"), std::string::npos) << users.body;
  EXPECT_EQ(users.body.find("\"data\":\"dGVt"), std::string::npos) << users.body;
  auto one = Do("GET", "/api/v1/user_radidi/fingerprint/user/u2");
  // u9 has no prints and adds nothing, so asking for u2 and u9 gives the same bytes as asking for
  // u2 alone.
  EXPECT_EQ(one.body, users.body);

  auto del = Do("DELETE", "/api/v1/user_radidi/fingerprint/p2");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"code\":\"CODE_SUCCESS\"}\n");
  // The row stays with its fp id 7 and is only marked as deleted.
  EXPECT_EQ(Prints().at("p2"), "7/deleted");
  // Unknown ids are done already.
  EXPECT_EQ(Do("DELETE", "/api/v1/user_radidi/fingerprint/nope").status, 200);
}

TEST_F(FingerprintControllerTest, TestAddFingerprintWithoutUserType) {
  Serve();
  spec::models::TestAddFingerprintRequest body;
  body.Data = "dGVtcA==";
  body.UserID = "u1";
  // Called directly on the controller with a default context, so no HTTP binding takes part.
  auto answer = controller->TestAddFingerprintBody(lib::Context(), body);
  ASSERT_TRUE(answer);
  // The request names no unique id, so the expected one is read back with Newest(). The empty user
  // type has become USER.
  EXPECT_EQ(Holders(), std::vector<std::string>{Newest() + " u1/USER"});
}

TEST_F(FingerprintControllerTest, ServiceErrorsKeepTheirCode) {
  Serve();
  // Armed once the service is up, so that the refusal lands on the list request.
  seam->Arm("user_asset_fingerprint");
  auto res = Do("GET", "/api/v1/user_radidi/fingerprint");
  EXPECT_EQ(res.status, 500);
  // The error body is compared without a trailing newline, which the success bodies do have.
  EXPECT_EQ(res.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"refused by the seam"})");
}

}  // namespace fingerprint_controller_test
}  // namespace controller::http
