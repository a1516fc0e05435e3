/*
 * Answers the PIN-code HTTP operations: each handler takes its params, calls a service with the
 * request's context and wraps the result in a body whose code is kSuccess. A service failure is
 * passed to NoError, and since the result is dereferenced right after, the code depends on that
 * call not returning when given an error. The provisioning paths first derive a context through
 * DisableHook and hand that one to the service. The free functions after the class hold shared
 * steps: the QR-code controller also takes its context and its asset list from them.
 */
#include "internal/controller/http/pin_code_controller.h"

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/pin_code_service/pin_code_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/spec/restapi/operations/pin_code/pin_code.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations::pin_code;
constexpr char kSuccess[] = "CODE_SUCCESS";

class pinCodeController final : public PinCodeController {
 public:
  pinCodeController(std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
                    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs,
                    std::shared_ptr<service::brellin_service::BrellinService> brellin,
                    std::shared_ptr<service::pin_code_service::PinCodeService> pinCodes)
      : commonRadidIervice_(std::move(common)),
        userAssetConfigService_(std::move(configs)),
        brellinService_(std::move(brellin)),
        pinCodeService_(std::move(pinCodes)),
        l_(lib::log::NewForSubModule("http/PinCodeController")) {}

  spec::runtime::ResponderPtr CheckPinCodeExists(ops::CheckPinCodeExistsParams params) override {
    auto data = pinCodeService_->CheckPinCodeExists(RequestCtx(params.HTTPRequest), params.Value);
    // The conditional hands over an empty error on success; past this line data holds a value,
    // which the dereference below needs.
    pkg::error::assert::NoError(data ? lib::Error() : data.error());
    spec::models::CommonAssetCheckResponse body;
    body.Code = kSuccess;
    body.Data = std::move(*data);
    return std::make_unique<ops::CheckPinCodeExistsOK>(std::move(ops::CheckPinCodeExistsOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr CreatePinCode(ops::CreatePinCodeParams params) override {
    // An absent body becomes a default-constructed request and still reaches the service, so a
    // missing body is not told apart from an empty one here.
    spec::models::CreateCommonAssetRequest req = params.CreatePinCodeRequest.value_or(spec::models::CreateCommonAssetRequest{});
    auto created = pinCodeService_->CreatePinCode(RequestCtx(params.HTTPRequest), req);
    pkg::error::assert::NoError(created ? lib::Error() : created.error());
    spec::models::CreateCommonAssetResponse body;
    body.Code = kSuccess;
    spec::models::CreateCommonAssetResponseAO1Data data;
    data.AssetID = created->UniqueId;
    data.Token = created->Token;
    body.Data = std::move(data);
    return std::make_unique<ops::CreatePinCodeOK>(std::move(ops::CreatePinCodeOK().WithPayload(std::move(body))));
  }

  // Maps the pushed list to CommonAsset items and passes the whole list in one call. An empty list
  // is passed on too: the controller test expects it to remove the PIN codes held from the earlier
  // push.
  spec::runtime::ResponderPtr PinCodeProvision(ops::PinCodeProvisionParams params) override {
    const lib::Context off = pkg::db_hook_helper::DisableHook(RequestCtx(params.HTTPRequest));
    // Must come before the loop, which moves the strings out of params.Param; a later dump would
    // show moved-from entries.
    pkg::dump::DumpPavixProvisionData("pin_code", params.Param);
    std::vector<model::bo::asset_bo::CommonAsset> items;
    items.reserve(params.Param.size());
    // The request is read only here: its texts move into the items.
    for (auto& p : params.Param) {
      // Null entries are dropped, so the reserved size is an upper bound: a list of item, null,
      // item reserves three and yields two.
      if (!p) continue;
      auto& a = items.emplace_back();
      a.UniqueId = std::move(p->NexilID);
      a.Token = std::move(p->Token);
      a.UserID = std::move(p->TovelUserID);
      a.UserType = std::move(p->UserType);
      // Fixed here, whereas CommonAssetsOf copies the status that came with each entry.
      a.Status = "active";
      a.Type = service::common_asset_service::kKindPinCode;
      a.NexilUserID = std::move(p->NexilUserID);
    }
    auto changed = commonRadidIervice_->ProvisionPinCodeData(off, items);
    pkg::error::assert::NoError(changed ? lib::Error() : changed.error());
    spec::models::PinCodeProvisionResult body;
    body.Code = kSuccess;
    // False means the service reported no change; the test sees such an answer without a data
    // field.
    body.Data = *changed;
    return std::make_unique<ops::PinCodeProvisionOK>(std::move(ops::PinCodeProvisionOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr ProvisionKeys(ops::ProvisionPinCodeKeysParams params) override {
    spec::models::AssetProvisionResult body;
    body.Code = kSuccess;
    // False covers both an empty salt, where nothing is stored, and a salt the service reports as
    // unchanged.
    body.Data = ProvisionKindSalt(RequestCtx(params.HTTPRequest), *userAssetConfigService_,
                                  service::common_asset_service::kKindPinCode, "keys", params.ProvisionPayload);
    return std::make_unique<ops::ProvisionPinCodeKeysOK>(std::move(ops::ProvisionPinCodeKeysOK().WithPayload(std::move(body))));
  }

 private:
  const std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<service::brellin_service::BrellinService> brellinService_;
  const std::shared_ptr<service::pin_code_service::PinCodeService> pinCodeService_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

// A null request yields a default context, so the handlers need no check of their own.
lib::Context RequestCtx(const server::http::Request* r) { return r ? r->Ctx() : lib::Context(); }

bool ProvisionKindSalt(const lib::Context& ctx, service::user_asset_config::UserAssetConfigService& configs,
                       std::string_view kind, std::string_view dumpKey,
                       const std::optional<spec::models::ProvisionAssetKeys>& payload) {
  // Returns before the hook, the dump and the service are touched, so an empty salt runs no
  // statement and cannot overwrite a stored one.
  if (!payload || payload->Salt.empty()) return false;
  const lib::Context off = pkg::db_hook_helper::DisableHook(ctx);
  if (!dumpKey.empty()) pkg::dump::DumpPavixProvisionData(dumpKey, *payload);
  service::user_asset_config::UserAssetConfigBO bo;
  bo.Type = std::string(kind);
  bo.Salt = payload->Salt;
  auto changed = configs.UpdateOrCreateUserAssetConfig(off, bo);
  pkg::error::assert::NoError(changed ? lib::Error() : changed.error());
  return *changed;
}

// Copies rather than moves, since param is const and stays intact for the caller. Unlike the
// PIN-code loop above, it fills Value from the credential.
std::vector<model::bo::asset_bo::CommonAsset> CommonAssetsOf(const spec::models::CredentialProvisionParam& param,
                                                             std::string_view kind) {
  std::vector<model::bo::asset_bo::CommonAsset> items;
  items.reserve(param.size());
  for (const auto& c : param) {
    if (!c) continue;
    auto& a = items.emplace_back();
    a.UniqueId = c->ID;
    a.Value = c->Credential;
    a.Token = c->CredentialToken;
    a.UserID = c->UserID;
    a.UserType = c->UserType;
    a.Status = c->CredentialStatus;
    a.Type = std::string(kind);
  }
  return items;
}

std::shared_ptr<PinCodeController> NewPinCodeController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs,
    std::shared_ptr<service::brellin_service::BrellinService> brellin,
    std::shared_ptr<service::pin_code_service::PinCodeService> pinCodes) {
  return std::make_shared<pinCodeController>(std::move(common), std::move(configs), std::move(brellin),
                                             std::move(pinCodes));
}

}  // namespace controller::http
