/*
 * Tells whether an import is done by reading one boolean from the local settings under the key the
 * caller passes. Nothing is cached, so each call reads the setting again and sees its current
 * value.
 */
#include "internal/service/migration/helper.h"

#include "internal/data/cfgs/local_configs.h"
#include "internal/service/access_service/access_service.h"
#include "lib/log/logger.h"

namespace service::migration {
namespace {

class migrationHelper final : public Helper {
 public:
  migrationHelper(std::shared_ptr<service::access_service::AccessService> accessService,
         std::shared_ptr<data::cfgs::LocalConfigs> localConfigs)
      : l_(lib::log::NewForSubModule("service/migration")),
        accessService_(std::move(accessService)),
        localConfigs_(std::move(localConfigs)) {}

  lib::Result<bool> IsMigrated(const lib::Context& ctx, std::string_view key) override {
    // The result has two layers: the outer one fails when the read fails, and the inner optional
    // is empty when the setting is missing. Testing migrated alone therefore says nothing about
    // the flag's value.
    auto migrated = localConfigs_->GetBool(ctx, key);
    if (!migrated) {
      l_->Warnf("failed to get %s migrated status: %v", key, migrated.error());
      return lib::Fail(migrated.error());
    }
    return migrated->value_or(false);
  }

 private:
  const lib::log::LoggerPtr l_;
  const std::shared_ptr<service::access_service::AccessService> accessService_;
  const std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
};

}  // namespace

HelperPtr NewMigrationHelper(std::shared_ptr<service::access_service::AccessService> accessService,
                             std::shared_ptr<data::cfgs::LocalConfigs> localConfigs) {
  return std::make_shared<migrationHelper>(std::move(accessService), std::move(localConfigs));
}

}  // namespace service::migration
