/*
 * Serves the QR-code secret and takes in pushed QR codes as well as their salt and secret. Salt
 * and secret share one settings entry under kKindQrCode: ProvisionKeys writes both, and
 * GetQrCodeAuthSecret reads the secret back from the metadata. Pushed codes take another path,
 * through CommonAssetsOf into the common asset service. The two provisioning handlers work under a
 * context from DisableHook, the read under the plain request context. Failures go to NoError,
 * after which the results are dereferenced.
 */
#include "internal/controller/http/qr_code_controller.h"

#include "internal/controller/http/pin_code_controller.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/spec/restapi/operations/qr_code/qr_code.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations::qr_code;
constexpr char kSuccess[] = "CODE_SUCCESS";

class qrCodeController final : public QrCodeController {
 public:
  qrCodeController(std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
                   std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs)
      : commonRadidIervice_(std::move(common)),
        userAssetConfigService_(std::move(configs)),
        l_(lib::log::NewForSubModule("http/QrCodeController")) {}

  spec::runtime::ResponderPtr GetQrCodeAuthSecret(ops::GetQrCodeAuthSecretParams params) override {
    auto row = userAssetConfigService_->GetUserAssetConfig(RequestCtx(params.HTTPRequest),
                                                           service::common_asset_service::kKindQrCode);
    pkg::error::assert::NoError(row ? lib::Error() : row.error());
    auto meta = row->GetConfigMetadata();
    // Raised as an error of its own, since the row was read but its metadata was not; without it
    // the dereference of meta below would have no value to read.
    if (!meta) pkg::error::assert::NoError(lib::NewError("the qr_code settings hold no readable metadata"));
    ops::GetQrCodeAuthSecretOKBody body;
    body.Code = kSuccess;
    spec::models::QrCodeAuthSecret secret;
    secret.AuthSecret = meta->AppKey;
    body.Data = std::move(secret);
    return std::make_unique<ops::GetQrCodeAuthSecretOK>(std::move(ops::GetQrCodeAuthSecretOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr NexilQrCodeProvision(ops::QrCodeProvisionParams params) override {
    const lib::Context off = pkg::db_hook_helper::DisableHook(RequestCtx(params.HTTPRequest));
    pkg::dump::DumpPavixProvisionData("qr_code", params.Param);
    // The list may be shorter than the push, as null entries are skipped, and its order is kept.
    // The helper copies from params.Param, so the request stays whole, unlike in the PIN-code
    // handler.
    auto changed = commonRadidIervice_->ProvisionQrCodeData(
        off, CommonAssetsOf(params.Param, service::common_asset_service::kKindQrCode));
    pkg::error::assert::NoError(changed ? lib::Error() : changed.error());
    spec::models::QrCodeProvisionResult body;
    body.Code = kSuccess;
    body.Data = *changed;
    return std::make_unique<ops::QrCodeProvisionOK>(std::move(ops::QrCodeProvisionOK().WithPayload(std::move(body))));
  }

  // The salt is passed on also when empty; the settings service keeps the
  // stored one then.
  spec::runtime::ResponderPtr ProvisionKeys(ops::ProvisionQrCodeKeysParams params) override {
    const lib::Context off = pkg::db_hook_helper::DisableHook(RequestCtx(params.HTTPRequest));
    // A missing payload turns into an empty salt and secret and still reaches the service, unlike
    // in ProvisionKindSalt, which returns early.
    const auto payload = params.ProvisionPayload.value_or(spec::models::ProvisionAssetKeys{});
    service::user_asset_config::UserAssetConfigBO bo;
    bo.Type = service::common_asset_service::kKindQrCode;
    bo.Salt = payload.Salt;
    bo.Metadata.AppKey = payload.AuthSecret;
    auto changed = userAssetConfigService_->UpdateOrCreateUserAssetConfig(off, bo);
    pkg::error::assert::NoError(changed ? lib::Error() : changed.error());
    spec::models::AssetProvisionResult body;
    body.Code = kSuccess;
    // Does not tell whether the secret was stored: the test changes k1 to k2 under the same salt
    // qs, gets an answer without data, and then reads k2 back.
    body.Data = *changed;
    return std::make_unique<ops::ProvisionQrCodeKeysOK>(std::move(ops::ProvisionQrCodeKeysOK().WithPayload(std::move(body))));
  }

 private:
  const std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

std::shared_ptr<QrCodeController> NewQrCodeController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs) {
  return std::make_shared<qrCodeController>(std::move(common), std::move(configs));
}

}  // namespace controller::http
