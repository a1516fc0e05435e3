// The card import from the door-access application: whether it is done.
#pragma once

#include <memory>

#include "lib/context.h"
#include "lib/result.h"

namespace data::cfgs {
class LocalConfigs;
}

namespace service::nfc_service {

class NfcMigrationService {
 public:
  virtual ~NfcMigrationService() = default;
  // Whether the setting "nfc-migrated" is present and true; a failed read
  // is logged and returned.
  virtual lib::Result<bool> IsMigrated(const lib::Context& ctx) = 0;
};
using NfcMigrationServicePtr = std::shared_ptr<NfcMigrationService>;

NfcMigrationServicePtr NewNfcMigrationService(std::shared_ptr<data::cfgs::LocalConfigs> localConfigs);

}  // namespace service::nfc_service
