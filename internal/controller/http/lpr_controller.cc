/*
 * Turns licence-plate HTTP requests into calls on the shared asset, plate and asset-config
 * services, and wraps each result in a typed responder with a success code. A handler builds the
 * service input from the request, calls one service, passes a failure to the error assertion and
 * only then reads the value. Plates share the common asset service with other kinds, so the
 * existence check and the provisioning name the licence kind themselves. Salt provisioning for
 * plates and for the common kind runs through one helper and differs in its arguments and
 * responder type.
 */
#include "internal/controller/http/lpr_controller.h"

#include "internal/controller/http/pin_code_controller.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/lpr_service/lpr_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/spec/restapi/operations/lpr/lpr.h"
#include "internal/spec/restapi/operations/pin_code/pin_code.h"
#include "internal/spec/restapi/operations/salt/salt.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations::lpr;
// Written only after the service call has come through its error assertion, so a body with this
// code belongs to a completed call.
constexpr char kSuccess[] = "CODE_SUCCESS";

// The flag goes out as Data: false still means success, but with nothing changed. The temporary
// responder lives until the end of the full expression, so moving out of it inside make_unique is
// valid.
spec::runtime::ResponderPtr KeysAnswer(bool changed) {
  namespace pin = spec::restapi::operations::pin_code;
  spec::models::AssetProvisionResult body;
  body.Code = kSuccess;
  body.Data = changed;
  return std::make_unique<pin::ProvisionPinCodeKeysOK>(std::move(pin::ProvisionPinCodeKeysOK().WithPayload(std::move(body))));
}

// Holds only const pointers set at construction, so handlers share no changing state of their own
// between requests.
class lprController final : public LprController {
 public:
  lprController(std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
                std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs,
                std::shared_ptr<service::access_service::AccessService> access,
                std::shared_ptr<service::lpr_service::LprService> plates)
      : commonRadidIervice_(std::move(common)),
        userAssetConfigService_(std::move(configs)),
        accessService_(std::move(access)),
        lprService_(std::move(plates)),
        l_(lib::log::NewForSubModule("http/LprController")) {}

  // Looks a plate up by its value, with field type and asset kind fixed here, so the client
  // chooses nothing but the value searched for.
  spec::runtime::ResponderPtr CheckLprExists(ops::CheckLprExistsParams params) override {
    model::bo::asset_bo::CheckAssetExistsParams p;
    p.FieldType = model::bo::asset_bo::kCheckFieldValue;
    p.Value = params.Value;
    p.AssetType = service::common_asset_service::kKindLicense;
    auto data = commonRadidIervice_->CheckAssetExists(RequestCtx(params.HTTPRequest), p);
    // Must come before the dereference below: on failure data holds an error and no value, and the
    // code relies on NoError not returning then.
    pkg::error::assert::NoError(data ? lib::Error() : data.error());
    spec::models::CommonAssetCheckResponse body;
    body.Code = kSuccess;
    body.Data = std::move(*data);
    return std::make_unique<ops::CheckLprExistsOK>(std::move(ops::CheckLprExistsOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr CreateLpr(ops::CreateLprParams params) override {
    // A request without a body becomes a default-constructed one and still reaches CreateLpr,
    // which decides whether to accept it.
    spec::models::CreateCommonAssetRequest req = params.CreateLprRequest.value_or(spec::models::CreateCommonAssetRequest{});
    auto id = lprService_->CreateLpr(RequestCtx(params.HTTPRequest), req);
    pkg::error::assert::NoError(id ? lib::Error() : id.error());
    spec::models::CreateCommonAssetResponse body;
    body.Code = kSuccess;
    spec::models::CreateCommonAssetResponseAO1Data data;
    data.AssetID = *id;
    body.Data = std::move(data);
    return std::make_unique<ops::CreateLprOK>(std::move(ops::CreateLprOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr CredentialProvision(ops::CredentialProvisionParams params) override {
    // Unlike the lookup and the creation, which use the request's context directly, this write
    // runs under the context returned by DisableHook.
    const lib::Context off = pkg::db_hook_helper::DisableHook(RequestCtx(params.HTTPRequest));
    pkg::dump::DumpPavixProvisionData("lpr", params.Param);
    // The licence kind is given to the conversion here, so pushed entries are stored as plates by
    // this choice of the handler.
    auto changed = commonRadidIervice_->ProvisionLicenseData(
        off, CommonAssetsOf(params.Param, service::common_asset_service::kKindLicense));
    pkg::error::assert::NoError(changed ? lib::Error() : changed.error());
    spec::models::LprProvisionResult body;
    body.Code = kSuccess;
    body.Data = *changed;
    return std::make_unique<ops::CredentialProvisionOK>(std::move(ops::CredentialProvisionOK().WithPayload(std::move(body))));
  }

  // Written with the PIN-code keys' responder, which writes the same status and body.
  spec::runtime::ResponderPtr ProvisionKeys(ops::ProvisionLprKeysParams params) override {
    return KeysAnswer(ProvisionKindSalt(RequestCtx(params.HTTPRequest), *userAssetConfigService_,
                                        service::common_asset_service::kKindLicense, "", params.ProvisionPayload));
  }

  spec::runtime::ResponderPtr ProvisionCommonKeys(
      spec::restapi::operations::salt::ProvisionUserCredentialKeyParams params) override {
    namespace salt = spec::restapi::operations::salt;
    spec::models::AssetProvisionResult body;
    body.Code = kSuccess;
    // Same helper as the plate keys, but under the "common" kind and answered with the salt
    // operation's own responder. The config service is dereferenced, so it must not be null.
    body.Data = ProvisionKindSalt(RequestCtx(params.HTTPRequest), *userAssetConfigService_, "common", "common_keys",
                                  params.ProvisionPayload);
    return std::make_unique<salt::ProvisionUserCredentialKeyOK>(
        std::move(salt::ProvisionUserCredentialKeyOK().WithPayload(std::move(body))));
  }

 private:
  const std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<service::access_service::AccessService> accessService_;
  const std::shared_ptr<service::lpr_service::LprService> lprService_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

// The concrete class is local to this source file, so this is the way for other code to obtain
// one. The pointers are moved on, and the controller shares ownership of the services.
std::shared_ptr<LprController> NewLprController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs,
    std::shared_ptr<service::access_service::AccessService> access,
    std::shared_ptr<service::lpr_service::LprService> plates) {
  return std::make_shared<lprController>(std::move(common), std::move(configs), std::move(access), std::move(plates));
}

}  // namespace controller::http
