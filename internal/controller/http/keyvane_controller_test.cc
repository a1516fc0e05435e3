#include "internal/controller/http/keyvane_controller_fixture.h"

namespace controller::http::keyvane_test {
namespace {

TEST_F(KeyvaneControllerTest, ListAnswersThroughTheFront) {
  auto r = Json("GET", "/api/v1/user_radidi/keyvane/list");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind(R"({"code":"CODE_SUCCESS")", 0), 0u) << r.body;
}

}  // namespace
}  // namespace controller::http::keyvane_test
