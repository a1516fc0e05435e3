/*
 * Answers whether the card import has been done by reading one boolean local setting, keeping
 * apart a setting that is absent and a read that failed, which is logged and handed to the caller.
 */
#include "internal/service/nfc_service/nfc_migration.h"

#include "internal/data/cfgs/local_configs.h"
#include "lib/log/logger.h"

namespace service::nfc_service {
namespace {

class nfcMigrationService final : public NfcMigrationService {
 public:
  explicit nfcMigrationService(std::shared_ptr<data::cfgs::LocalConfigs> localConfigs)
      : l_(lib::log::NewForSubModule("service/nfc_migration")), localConfigs_(std::move(localConfigs)) {}

  lib::Result<bool> IsMigrated(const lib::Context& ctx) override {
    auto migrated = localConfigs_->GetBool(ctx, "nfc-migrated");
    if (!migrated) {
      l_->Warnf("failed to get nfc migrated status: %v", migrated.error());
      return lib::Fail(migrated.error());
    }
    // An absent setting reads as false, so the import counts as not done until true is stored.
    return migrated->value_or(false);
  }

 private:
  const lib::log::LoggerPtr l_;
  const std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
};

}  // namespace

NfcMigrationServicePtr NewNfcMigrationService(std::shared_ptr<data::cfgs::LocalConfigs> localConfigs) {
  return std::make_shared<nfcMigrationService>(std::move(localConfigs));
}

}  // namespace service::nfc_service
