// The one-time import of the passes and pass settings that the door-access
// application kept before this service owned them: the passes into the pass
// table, the settings into the local settings store. The migration sweep
// asks IsMigrated and, while the answer is false, calls BackoffRetryMigrate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/keyvane_bo/keyvane_bo.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace event::pub {
class EventPub;
}
namespace service::access_service {
class AccessService;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace model::bo::access_bo {
struct WalletNfcMigrationData;
}

namespace service::keyvane_service {

class KeyvaneServiceImpl;

// The door-access application's pass settings; every member is optional.
// Texts are stored only when not empty, flags and integers only when present.
struct KeyvaneConfigs {
  std::string ConsoleDeviceId;                      // "console_device_id"
  std::string ConsoleCountryCode;                   // "console_country_code"
  std::string ConsoleCountry;                       // "console_country"
  std::string CloudEndpointRegion;                  // "cloud_endpoint_region"
  std::string AccessInstanceId;                     // "access_instance_id"
  std::string AppleNfcTci;                          // "apple_nfc_tci"
  std::string AppleNfcTerminalType;                 // "apple_nfc_terminal_type"
  std::string ConsoleSerialno;                      // "console_serialno"
  std::string AppleNfcSecureKey00;                  // "apple_nfc_secure_key_00"
  std::string AppleNfcSecureKey01;                  // "apple_nfc_secure_key_01"
  std::string AppleNfcExpressKey00;                 // "apple_nfc_express_key_00"
  std::string AppleNfcExpressKey01;                 // "apple_nfc_express_key_01"
  std::string GooglePassAuthKey;                    // "google_pass_auth_key"
  std::optional<bool> AgreedKeyvaneTerms;           // "agreed_keyvane_terms"
  std::optional<bool> EnableExpressMode;            // "enable_express_mode"
  std::optional<bool> SupportKeyvane;               // "support_keyvane"
  std::optional<int64_t> GooglePassAuthKeyVersion;  // "google_pass_auth_key_version"
  std::optional<int64_t> AgreedPassTermsTime;       // "agreed_pass_terms_time"

  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  // The members as JSON for the log: the four reader keys and the Google
  // pass key are left out.
  std::string LogJSON() const;
  bool operator==(const KeyvaneConfigs&) const = default;
};

// The import payload, typed from the raw data of the door-access client.
// Of each pass only what the import stores is read: unique_id, user_id,
// user_email, status, card_name, card_id, card_type, the seven card
// configuration members, bundles and access_instance_id.
struct WalletNfcMigrationData {
  model::bo::keyvane_bo::WalletNfcs WalletNfcs;  // "wallet_nfcs"
  std::optional<KeyvaneConfigs> Configs;         // "configs"

  // A member of the wrong kind fails the whole read.
  static lib::Result<WalletNfcMigrationData> From(const model::bo::access_bo::WalletNfcMigrationData& raw);
};

class KeyvaneMigrationService {
 public:
  virtual ~KeyvaneMigrationService() = default;
  // Runs Migrate with the import back-off (lib::retry::ImportBackOff) on the
  // calling thread; reason is for the log. The last attempt's error, or none.
  virtual lib::Error BackoffRetryMigrate(const lib::Context& ctx, bool force, const std::string& reason) = 0;
  // The setting "keyvane-migrated": true only when it exists and is true; a
  // failed read is logged and returned.
  virtual lib::Result<bool> IsMigrated(const lib::Context& ctx) = 0;
  // One import attempt, serialised with every other; start is when the
  // caller's retries began (for the log).
  virtual lib::Error Migrate(const lib::Context& ctx, bool force, lib::Clock::time_point start) = 0;
};
using KeyvaneMigrationServicePtr = std::shared_ptr<KeyvaneMigrationService>;

struct KeyvaneMigrationOptions {
  std::shared_ptr<const wrapper::prop::Props> props;  // the cloud keys and environment; null: the process-wide ones
  lib::ClockPtr clock;                                // null: the system clock
  lib::SleeperPtr sleeper;                            // the back-off waits; null: real sleeps
  std::function<double()> random;                     // the back-off draws in [0, 1); empty: the runner's own
  std::optional<bool> testMode;                       // fewer retries; none: USER_RADIDI_TESTING
};

// passes is the pass service, whose pass run lock and pass table the import
// writes under; no dependency may be null (eventPub may be: no event).
KeyvaneMigrationServicePtr NewKeyvaneMigrationService(
    std::shared_ptr<access_service::AccessService> accessService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<user_asset_config::UserAssetConfigService> configService,
    std::shared_ptr<event::pub::EventPub> eventPub, std::shared_ptr<KeyvaneServiceImpl> passes,
    KeyvaneMigrationOptions options = {});

}  // namespace service::keyvane_service
