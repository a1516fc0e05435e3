/*
 * Turns a PIN into a salted token and leaves storage and lookup to the common asset service.
 * Creation and the existence check derive the token through one helper, so they agree for as long
 * as the salt stays the same. Creation runs in a fixed order: force the kind, require a value or
 * token, apply the length rule of one serving mode, fill in a missing token, store the row.
 * Removal for a deleted user is passed on to the assignment service.
 */
#include "internal/service/pin_code_service/pin_code_service.h"

#include "internal/pkg/error/error.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_radidi_service/user_radidi_service.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::pin_code_service {
namespace {

class PinCodeServiceImpl final : public PinCodeService {
 public:
  PinCodeServiceImpl(std::shared_ptr<brellin_service::BrellinService> brellin,
                     std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                     std::shared_ptr<common_asset_service::CommonRadidIervice> common,
                     std::shared_ptr<user_radidi_service::UserRadidiService> assignments,
                     std::shared_ptr<wrapper::prop::Props> props)
      : l_(lib::log::NewForSubModule("service/pin_code")),
        brellinService_(std::move(brellin)),
        userAssetConfigService_(std::move(configs)),
        commonRadidIervice_(std::move(common)),
        userRadidiService_(std::move(assignments)),
        props_(std::move(props)) {}

  lib::Result<spec::models::CommonAssetCheckData> CheckPinCodeExists(const lib::Context& ctx,
                                                                     const std::string& value) override {
    model::bo::asset_bo::CheckAssetExistsParams p;
    p.FieldType = model::bo::asset_bo::kCheckFieldToken;
    // The lookup compares tokens, so the PIN is salted as at creation. A row stored with a token
    // of its own is found only if that token equals the derived one.
    p.Value = getEncryptedPinCode(ctx, value);
    p.AssetType = common_asset_service::kKindPinCode;
    return commonRadidIervice_->CheckAssetExists(ctx, p);
  }

  lib::Result<CreatedPinCode> CreatePinCode(const lib::Context& ctx,
                                            spec::models::CreateCommonAssetRequest& req) override {
    const std::string pin = req.AssetValue.value_or(std::string());
    // Overwrites the kind the caller sent: a request marked "license" is still stored as a PIN
    // code.
    req.AssetType = spec::models::UserAssetType(common_asset_service::kKindPinCode);
    // Comes before the hub call and the salt lookup, so a request with neither value nor token is
    // refused without either.
    if (auto err = common_asset_service::CheckCreationHasValue(req)) return lib::Fail(err);
    // A null props_ counts as another mode. An empty PIN gets this far only with a token of its
    // own; it has no length to check and costs no hub call.
    if (props_ && props_->GetString(wrapper::prop::keys::kUserAssetServe) == "brellin" && !pin.empty()) {
      auto config = brellinService_->GetAccessGlobalConfig(ctx);
      // Settings that cannot be read refuse the creation; the length rule is not skipped.
      if (!config) return lib::Fail(config.error());
      // With a fixed length of 6, "4321" is refused and "654321" passes. Missing settings or
      // another length type let every length through.
      if (config->PinSettings && config->PinSettings->PinCodeLengthType == "fixed_length" &&
          static_cast<int64_t>(pin.size()) != config->PinSettings->PinCodeLength)
        return lib::Fail(pkg::error::NewErrorResponse(
            pkg::error::CODE_PARAMS_INVALID,
            lib::Sprintf("the pin code has a fixed length of %v", config->PinSettings->PinCodeLength)));
    }
    // Only a missing token needs the salt, so a caller with its own token works without one
    // configured.
    if (req.AssetToken.empty()) req.AssetToken = getEncryptedPinCode(ctx, pin);
    auto id = commonRadidIervice_->CreateAsset(ctx, req);
    if (!id) return lib::Fail(id.error());
    return CreatedPinCode{std::move(*id), req.AssetToken};
  }

  lib::Error DeletePinCodeByUserId(const lib::Context& ctx, const std::string& userId) override {
    // Answers with an error, so the caller can tell that nothing was unassigned.
    if (!userRadidiService_)
      return pkg::error::NewErrorResponse(pkg::error::CODE_USER_RADIDI_ERROR,
                                          "the assignment service is not available to unassign PIN codes");
    return userRadidiService_->OnUserDeleted(ctx, userId, common_asset_service::kKindPinCode);
  }

 private:
  // Both creation and check depend on this result: with another kind or derivation, tokens already
  // stored would no longer match. A missing salt row surfaces as an exception, which passes
  // through both callers.
  std::string getEncryptedPinCode(const lib::Context& ctx, const std::string& value) {
    return common_asset_service::SaltedToken(ctx, *userAssetConfigService_, common_asset_service::kKindPinCode, value);
  }

  const lib::log::LoggerPtr l_;
  const std::shared_ptr<brellin_service::BrellinService> brellinService_;
  const std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<common_asset_service::CommonRadidIervice> commonRadidIervice_;
  const std::shared_ptr<user_radidi_service::UserRadidiService> userRadidiService_;
  const std::shared_ptr<wrapper::prop::Props> props_;
};

}  // namespace

PinCodeServicePtr NewPinCodeService(std::shared_ptr<brellin_service::BrellinService> brellin,
                                    std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                                    std::shared_ptr<common_asset_service::CommonRadidIervice> common,
                                    std::shared_ptr<user_radidi_service::UserRadidiService> assignments,
                                    std::shared_ptr<wrapper::prop::Props> props) {
  return std::make_shared<PinCodeServiceImpl>(std::move(brellin), std::move(configs), std::move(common),
                                              std::move(assignments), std::move(props));
}

}  // namespace service::pin_code_service
