/*
 * Creates a licence-plate credential by completing the request and handing it to the common asset
 * service. CreateLpr settles the type, checks the request, settles the token and returns the
 * result of CreateAsset unchanged. It edits the caller's request in place, so the type and token
 * filled in stay visible there, even when the creation then fails.
 */
#include "internal/service/lpr_service/lpr_service.h"

#include "internal/service/common_asset_service/common_asset_service.h"
#include "lib/log/logger.h"

namespace service::lpr_service {
namespace {

class LprServiceImpl final : public LprService {
 public:
  LprServiceImpl(std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                 std::shared_ptr<common_asset_service::CommonRadidIervice> common,
                 std::shared_ptr<user_radidi_service::UserRadidiService> assignments)
      : l_(lib::log::NewForSubModule("service/lpr")),
        userAssetConfigService_(std::move(configs)),
        commonRadidIervice_(std::move(common)),
        userRadidiService_(std::move(assignments)) {}

  lib::Result<std::string> CreateLpr(const lib::Context& ctx, spec::models::CreateCommonAssetRequest& req) override {
    // Comes before the check, so the check sees the type that will be passed on.
    if (!req.AssetType || req.AssetType->empty())
      req.AssetType = spec::models::UserAssetType(common_asset_service::kKindLicense);
    if (auto err = common_asset_service::CheckCreationHasValue(req)) return lib::Fail(err);
    const std::string plate = req.AssetValue.value_or(std::string());
    // Only an empty token is derived, from the plate and the "common" salt; a token the caller
    // supplied is passed on as it is, without salting.
    if (req.AssetToken.empty()) req.AssetToken = getEncryptedToken(ctx, plate);
    return commonRadidIervice_->CreateAsset(ctx, req);
  }

 private:
  std::string getEncryptedToken(const lib::Context& ctx, const std::string& plate) {
    return common_asset_service::SaltedToken(ctx, *userAssetConfigService_, "common", plate);
  }

  const lib::log::LoggerPtr l_;
  const std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<common_asset_service::CommonRadidIervice> commonRadidIervice_;
  const std::shared_ptr<user_radidi_service::UserRadidiService> userRadidiService_;
};

}  // namespace

LprServicePtr NewLprService(std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                            std::shared_ptr<common_asset_service::CommonRadidIervice> common,
                            std::shared_ptr<user_radidi_service::UserRadidiService> assignments) {
  return std::make_shared<LprServiceImpl>(std::move(configs), std::move(common), std::move(assignments));
}

}  // namespace service::lpr_service
