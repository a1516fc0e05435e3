// Test support: the wallet-pass controller over the real pass service (the
// sync fixture's PostgreSQL, fake pass cloud and fake directory) behind the
// whole REST front with its privilege check, on loopback.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/controller/http/keyvane_controller.h"
#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/identity_service/identity_service.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/service/keyvane_service/keyvane_sync_fixture.h"

namespace controller::http::keyvane_test {

using server::http::testutil::RawResponse;

inline constexpr char kBase[] = "/api/v1/user_radidi/keyvane";

// The invitation mail and push of an assignment, recorded by their kind.
class QuietIdentity final : public service::identity_service::IdentityService {
 public:
  lib::Result<service::identity_service::InvitationLink> GetInvitationLink(const lib::Context&,
                                                                          const std::string&) override {
    return service::identity_service::InvitationLink{"inv-1", "https://app.example/invite?code=1", "hash", "824193"};
  }
  lib::Error PushNotification(const lib::Context&, const service::identity_service::PushNotificationParam&) override {
    seen.Add("push");
    return {};
  }
  lib::Error SendEmail(const lib::Context&, const service::identity_service::SendEmailParam&) override {
    seen.Add("email");
    return {};
  }
  testing_support::Recorder seen;
};

class KeyvaneControllerTest : public service::keyvane_service::sync_test::KeyvaneSyncTest {
 protected:
  void SetUp() override {
    KeyvaneSyncTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    identity_ = identityFake_;
    svc_ = Make();
    front_ = Front(svc_);
  }
  void TearDown() override {
    front_.reset();
    svc_.reset();
    KeyvaneSyncTest::TearDown();
  }

  // The front over any pass service: the real one, or a recording fake where
  // a case needs only the controller's decisions.
  std::unique_ptr<server::http::rest::testfront::RestFront> Front(
      std::shared_ptr<service::keyvane_service::KeyvaneService> svc) {
    Controllers c;
    c.KeyvaneController = NewKeyvaneController(std::move(svc), host_, cfg_, cloud_);
    auto api = server::http::rest::NewSwaggerAPISpec();
    EXPECT_TRUE(api);
    if (!api) return nullptr;
    auto privileges = server::http::NewSwaggerPrivilegesMiddleware(directory_.user, (*api)->Context(), nullptr);
    std::vector<server::http::HandlerMiddleware> mws{
        [privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }};
    return std::make_unique<server::http::rest::testfront::RestFront>(std::move(c), std::move(mws), *api);
  }
  // A JSON request to the front (extra: header lines, each ending in "\r\n");
  // the answer's final line feeds dropped.
  RawResponse Json(std::string_view method, std::string_view target, std::string_view body = "",
                   std::string_view extra = "", server::http::rest::testfront::RestFront* front = nullptr) {
    auto r = (front ? front : front_.get())
                 ->Send(method, target, std::string("Content-Type: application/json\r\n") + std::string(extra), body);
    while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
  }

  std::shared_ptr<QuietIdentity> identityFake_ = std::make_shared<QuietIdentity>();
  std::shared_ptr<service::keyvane_service::KeyvaneServiceImpl> svc_;
  std::unique_ptr<server::http::rest::testfront::RestFront> front_;
};

}  // namespace controller::http::keyvane_test
