#include "internal/controller/http/nfc_controller.h"

#include <cctype>

#include "internal/model/co/nfc_co/nfc_co.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/request.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = ::spec::restapi::operations::nfc;
namespace models = ::spec::models;
using ::pkg::error::assert::NoError;
using ::spec::runtime::ResponderPtr;

lib::Context requestContext(::server::http::Request* r) { return r ? r->Ctx() : lib::Context(); }

models::BaseResponse success() {
  models::BaseResponse b;
  b.Code = "CODE_SUCCESS";
  return b;
}

template <class OK>
ResponderPtr answer() {
  auto ok = std::make_unique<OK>();
  ok->Payload = success();
  return ok;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class nfcController final : public NfcController {
 public:
  nfcController(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
                std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                std::shared_ptr<service::user_service::UserService> userService, NfcCommands commands,
                std::shared_ptr<service::device_service::DeviceService> deviceService,
                std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2)
      : l_(lib::log::NewForSubModule("http/NfcController")),
        nfcService_(std::move(nfcService)),
        nfcMigrationSrv_(std::move(nfcMigrationSrv)),
        userRadidiConfig_(std::move(userRadidiConfig)),
        userService_(std::move(userService)),
        deviceService_(std::move(deviceService)),
        deviceServiceV2_(std::move(deviceServiceV2)),
        commands_(std::move(commands)) {}

  ResponderPtr GetNfcCard(ops::GetNfcCardParams params) override {
    auto card = nfcService_->GetNfc(requestContext(params.HTTPRequest), params);
    if (!card) NoError(card.error());
    auto ok = std::make_unique<ops::GetNfcCardOK>();
    models::NfcResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = model::co::nfc_co::FromNfcData(*card);
    ok->Payload = std::move(body);
    return ok;
  }

  ResponderPtr CreateNfcCard(ops::CreateNfcCardParams params) override {
    const lib::Context ctx = requestContext(params.HTTPRequest);
    const models::CreateNfcRequest& body = *params.CreateNfcRequest;
    const std::string token = body.Token.value_or("");
    // Taken before the new card exists, so the new card is never among them.
    std::vector<model::bo::nfc_bo::NfcData> listed;
    if (!body.NfcID.empty() && !token.empty()) {
      auto cards = nfcService_->ListNfcByNfcID(ctx, body.NfcID);
      if (!cards) NoError(cards.error());
      listed = std::move(*cards);
    }
    NoError(nfcService_->CreateNfc(ctx, model::co::nfc_co::FromCreateNfcRequest(body)));
    if (!body.UserID.empty() && body.Token) {
      // An existing card of the token keeps a holder other than this user.
      ops::GetNfcCardParams byToken;
      byToken.Token = token;
      auto card = nfcService_->GetNfc(ctx, byToken);
      if (!card) NoError(card.error());
      if (!card->UserID.empty() && (card->UserID != body.UserID || upper(card->UserType) != "USER"))
        ::pkg::error::assert::CodePanic(::pkg::error::CODE_NFC_HAS_BIND_USER, "the nfc card is held by another user");
      models::AssignNfcRequest assign;
      assign.UserID = body.UserID;
      assign.UserType = "USER";
      NoError(nfcService_->AssignNfc(ctx, token, assign));
    }
    const lib::Context bg = ::pkg::db_hook_helper::DisableHook(lib::Context());
    for (const auto& c : listed) {
      if (c.NfcID != body.NfcID || !c.QxCardID.empty() || c.Token == token) continue;
      l_->Infof("CreateNfcCard#remove duplicate nfc %v", ::pkg::helper::MaskPii(c.Token));
      if (auto err = nfcService_->DeleteNfc(bg, c.Token, {})) l_->Warnf("remove nfc failed, %v", err);
    }
    return answer<ops::CreateNfcCardOK>();
  }

  ResponderPtr UpdateNfcCard(ops::UpdateNfcCardParams params) override {
    NoError(nfcService_->UpdateNfc(requestContext(params.HTTPRequest), params.Token,
                                   model::co::nfc_co::FromUpdateRequest(*params.UpdateNfcRequest)));
    return answer<ops::UpdateNfcCardOK>();
  }

  ResponderPtr DeleteNfcCard(ops::DeleteNfcCardParams params) override {
    NoError(nfcService_->DeleteNfc(requestContext(params.HTTPRequest), params.Token, {}));
    return answer<ops::DeleteNfcCardOK>();
  }

  ResponderPtr RecoverNfcCard(ops::RecoverNfcCardParams params) override {
    NoError(nfcService_->RecoverNfcToken(requestContext(params.HTTPRequest), params.Token));
    return answer<ops::RecoverNfcCardOK>();
  }

  ResponderPtr AssignNfcCard(ops::AssignNfcCardParams params) override {
    models::AssignNfcRequest req = *params.AssignNfcRequest;
    if (params.XSiteid) req.SiteID = *params.XSiteid;
    NoError(nfcService_->AssignNfc(requestContext(params.HTTPRequest), params.Token, req));
    return answer<ops::AssignNfcCardOK>();
  }

  ResponderPtr DeassignNfcCard(ops::DeassignNfcCardParams params) override {
    NoError(nfcService_->DeassignNfc(requestContext(params.HTTPRequest), params.Token));
    return answer<ops::DeassignNfcCardOK>();
  }

  ResponderPtr CheckNfcExists(ops::CheckNfcExistsParams params) override {
    auto found = nfcService_->CheckNfcExists(requestContext(params.HTTPRequest), params);
    if (!found) NoError(found.error());
    auto ok = std::make_unique<ops::CheckNfcExistsOK>();
    models::NfcCheckResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = *found;
    ok->Payload = std::move(body);
    return ok;
  }

 private:
  const lib::log::LoggerPtr l_;
  const std::shared_ptr<service::nfc_service::NfcService> nfcService_;
  const std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig_;
  const std::shared_ptr<service::user_service::UserService> userService_;
  const std::shared_ptr<service::device_service::DeviceService> deviceService_;
  const std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2_;
  const NfcCommands commands_;
};

}  // namespace

NfcControllerPtr NewNfcController(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                  std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
                                  std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                                  std::shared_ptr<service::user_service::UserService> userService, NfcCommands commands,
                                  std::shared_ptr<service::device_service::DeviceService> deviceService,
                                  std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2) {
  return std::make_shared<nfcController>(std::move(nfcService), std::move(nfcMigrationSrv), std::move(userRadidiConfig),
                                         std::move(userService), std::move(commands), std::move(deviceService),
                                         std::move(deviceServiceV2));
}

}  // namespace controller::http
