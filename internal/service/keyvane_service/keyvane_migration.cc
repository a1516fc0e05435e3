// The pass import from the door-access application. The emptying of the
// pass table and the inserts of the imported passes run in one transaction
// under the pass service's run lock, so a failed insert leaves the table as
// it was before the attempt, never empty until some later attempt succeeds.
#include "internal/service/keyvane_service/keyvane_migration.h"

#include <mutex>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/access_bo/access_bo.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/model/bo/json_fields.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/access_service/access_service.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "lib/log/logger.h"
#include "lib/retry/retry.h"
#include "wrapper/prop/prop.h"

namespace service::keyvane_service {

namespace kbo = model::bo::keyvane_bo;
using data::model::Bundle;
using lib::records::FieldRef;
using lib::records::JsonValue;
using model::bo::fields::CheckObject;
using model::bo::fields::Member;
using PassRow = data::model::UserAssetKeyvane;

namespace {

constexpr char kMigrationLoggerName[] = "service/KeyvaneMigration";
// An attempt writes this flag true as its last store write, after the passes are in, and a forced
// attempt writes it false first. A failed attempt therefore never leaves it newly set.
constexpr char kMigratedFlag[] = "keyvane-migrated";
// Names the asset configuration whose salt goes into the token hashes. Another kind could bring
// another salt, and stored hashes would no longer match the ones that lookups compute.
constexpr char kMigrationSaltKind[] = "common";

// One pass of the payload: only the members the import stores.
lib::Error ReadImportedPass(const JsonValue& v, kbo::WalletNfc& out) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, FieldRef{"WalletNfcMigrationData", "wallet_nfcs"}, "keyvane_bo.WalletNfc")) return err;
  constexpr std::string_view r = "WalletNfc";
  // The first member of the wrong kind ends the read, leaving the later fields at their defaults.
  // Members not listed here are not looked at, so an unexpected kind in one of those cannot fail
  // the import.
  if (auto e = Member(v, r, "unique_id", out.UniqueId)) return e;
  if (auto e = Member(v, r, "user_id", out.UserId)) return e;
  if (auto e = Member(v, r, "user_email", out.UserEmail)) return e;
  if (auto e = Member(v, r, "status", out.Status)) return e;
  if (auto e = Member(v, r, "card_name", out.CardName)) return e;
  if (auto e = Member(v, r, "card_id", out.CardId)) return e;
  if (auto e = Member(v, r, "card_type", out.CardType)) return e;
  if (auto e = Member(v, r, "card_configuration_id", out.CardConfigurationId)) return e;
  if (auto e = Member(v, r, "card_template_id", out.CardTemplateId)) return e;
  if (auto e = Member(v, r, "sharing_instance_id", out.SharingInstanceId)) return e;
  if (auto e = Member(v, r, "provisioning_credential_id", out.ProvisioningCredentialId)) return e;
  if (auto e = Member(v, r, "environment_id", out.EnvironmentId)) return e;
  if (auto e = Member(v, r, "google_pass_id", out.GooglePassId)) return e;
  if (auto e = Member(v, r, "google_pass_signed_url", out.GooglePassSignedUrl)) return e;
  if (auto e = Member(v, r, "bundles", out.Bundles)) return e;
  return Member(v, r, "access_instance_id", out.AccessInstanceId);
}

// Moves every text out of p, so the caller must be done with it. Columns not named here keep the
// defaults of a fresh PassRow, even when the payload carries values for them.
PassRow ImportedRow(kbo::WalletNfc&& p) {
  PassRow row;
  row.UniqueID = std::move(p.UniqueId);
  row.UserId = std::move(p.UserId);
  row.UserEmail.Data = std::move(p.UserEmail);
  row.Status = data::model::KeyvaneStatus(std::move(p.Status));
  row.CardName.Data = std::move(p.CardName);
  row.CardId = std::move(p.CardId);
  row.CardType = std::move(p.CardType);
  // The seven values are matched by position, so their order must follow the members of
  // CardConfig. Two texts swapped here would still compile and end up in the wrong columns.
  row.CardConfig = data::model::CardConfig{std::move(p.CardConfigurationId), std::move(p.CardTemplateId),
                                           std::move(p.SharingInstanceId),   std::move(p.ProvisioningCredentialId),
                                           std::move(p.EnvironmentId),       std::move(p.GooglePassId),
                                           std::move(p.GooglePassSignedUrl)};
  row.Bundles = data::model::Bundles(std::move(p.Bundles));
  row.AccessInstanceId = std::move(p.AccessInstanceId);
  return row;
}

}  // namespace

// ---- the payload

lib::Error KeyvaneConfigs::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // A null value counts as success and leaves the members as they were. From checks for null
  // before calling, so there it means no configs at all.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "KeyvaneConfigs")) return err;
  constexpr std::string_view r = "KeyvaneConfigs";
  // One member of the wrong kind fails the whole payload: with "support_keyvane":"yes", From
  // returns the error and Migrate stops before it writes a setting or touches the pass table.
  if (auto e = Member(v, r, "console_device_id", ConsoleDeviceId)) return e;
  if (auto e = Member(v, r, "console_country_code", ConsoleCountryCode)) return e;
  if (auto e = Member(v, r, "console_country", ConsoleCountry)) return e;
  if (auto e = Member(v, r, "cloud_endpoint_region", CloudEndpointRegion)) return e;
  if (auto e = Member(v, r, "access_instance_id", AccessInstanceId)) return e;
  if (auto e = Member(v, r, "apple_nfc_tci", AppleNfcTci)) return e;
  if (auto e = Member(v, r, "apple_nfc_terminal_type", AppleNfcTerminalType)) return e;
  if (auto e = Member(v, r, "console_serialno", ConsoleSerialno)) return e;
  if (auto e = Member(v, r, "apple_nfc_secure_key_00", AppleNfcSecureKey00)) return e;
  if (auto e = Member(v, r, "apple_nfc_secure_key_01", AppleNfcSecureKey01)) return e;
  if (auto e = Member(v, r, "apple_nfc_express_key_00", AppleNfcExpressKey00)) return e;
  if (auto e = Member(v, r, "apple_nfc_express_key_01", AppleNfcExpressKey01)) return e;
  if (auto e = Member(v, r, "google_pass_auth_key", GooglePassAuthKey)) return e;
  if (auto e = Member(v, r, "agreed_keyvane_terms", AgreedKeyvaneTerms)) return e;
  if (auto e = Member(v, r, "enable_express_mode", EnableExpressMode)) return e;
  if (auto e = Member(v, r, "support_keyvane", SupportKeyvane)) return e;
  if (auto e = Member(v, r, "google_pass_auth_key_version", GooglePassAuthKeyVersion)) return e;
  return Member(v, r, "agreed_pass_terms_time", AgreedPassTermsTime);
}

// Works from fixed lists, so a member added to the struct stays out of the log until it is entered
// here. Keep key material out of these lists.
std::string KeyvaneConfigs::LogJSON() const {
  lib::records::JsonWriter w;
  w.BeginObject();
  // Only the first entry spells out the pair type, and the braced ones after it are converted to
  // that type. An entry placed in front of it must carry the type itself.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"console_device_id", &ConsoleDeviceId},
                                   {"console_country_code", &ConsoleCountryCode},
                                   {"console_country", &ConsoleCountry},
                                   {"cloud_endpoint_region", &CloudEndpointRegion},
                                   {"access_instance_id", &AccessInstanceId},
                                   {"apple_nfc_tci", &AppleNfcTci},
                                   {"apple_nfc_terminal_type", &AppleNfcTerminalType},
                                   {"console_serialno", &ConsoleSerialno}}) {
    w.Key(key);
    w.String(*value);
  }
  for (const auto& [key, value] :
       {std::pair<const char*, const std::optional<bool>*>{"agreed_keyvane_terms", &AgreedKeyvaneTerms},
        {"enable_express_mode", &EnableExpressMode},
        {"support_keyvane", &SupportKeyvane}}) {
    // An absent flag is left out instead of being written as false, so the log tells "not sent"
    // from "sent as false". Texts differ: an empty one is still written.
    if (!*value) continue;
    w.Key(key);
    w.Bool(**value);
  }
  for (const auto& [key, value] : {std::pair<const char*, const std::optional<int64_t>*>{"google_pass_auth_key_version",
                                                                                         &GooglePassAuthKeyVersion},
                                   {"agreed_pass_terms_time", &AgreedPassTermsTime}}) {
    if (!*value) continue;
    w.Key(key);
    w.Int(**value);
  }
  w.EndObject();
  auto s = w.Finish();
  // A writer failure yields an empty text, so a problem in building the log line cannot fail the
  // import.
  return s ? *s : std::string();
}

// Gives either the complete typed payload or an error, never a part of it, so Migrate can decide
// on the result before it changes passes or settings.
lib::Result<WalletNfcMigrationData> WalletNfcMigrationData::From(
    const model::bo::access_bo::WalletNfcMigrationData& raw) {
  WalletNfcMigrationData out;
  out.WalletNfcs.reserve(raw.WalletNfcs.size());
  for (size_t i = 0; i < raw.WalletNfcs.size(); ++i) {
    // A null entry is no pass: stored, it would be a row without id or
    // status that no later emptying of the table removes.
    if (raw.WalletNfcs[i].is_null()) continue;
    // The entry is appended first and filled in place. On an error the half-read entry goes away
    // with the local payload. The index counts null entries too: for [null, {"unique_id":7}] the
    // error names wallet_nfcs 1.
    if (auto err = ReadImportedPass(raw.WalletNfcs[i], out.WalletNfcs.emplace_back()))
      return lib::Fail(lib::Wrap(err, lib::Sprintf("wallet_nfcs %d", i)));
  }
  // Absent and null configs both leave the optional empty. An empty object does not: it counts as
  // configs, so Migrate goes past its "nothing to import" exit.
  if (raw.Configs && !raw.Configs->is_null()) {
    KeyvaneConfigs c;
    if (auto err = c.ReadJSON(*raw.Configs, FieldRef{"WalletNfcMigrationData", "configs"})) return lib::Fail(err);
    out.Configs = std::move(c);
  }
  return out;
}

// ---- the import

namespace {

// BackoffRetryMigrate repeats Migrate, and Migrate does one attempt: check the flag, fetch, store
// the settings, replace the passes, set the flag, publish the event. The persistent flag links
// separate calls, and migMutex keeps the attempts made through one object apart.
class KeyvaneMigrationImpl final : public KeyvaneMigrationService {
 public:
  KeyvaneMigrationImpl(std::shared_ptr<access_service::AccessService> accessService,
                       std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                       std::shared_ptr<user_asset_config::UserAssetConfigService> configService,
                       std::shared_ptr<event::pub::EventPub> eventPub, std::shared_ptr<KeyvaneServiceImpl> passes,
                       KeyvaneMigrationOptions options)
      : l(lib::log::NewForSubModule(kMigrationLoggerName)),
        configService_(std::move(configService)),
        accessService_(std::move(accessService)),
        localConfigs_(std::move(localConfigs)),
        eventPub_(std::move(eventPub)),
        passes_(std::move(passes)),
        o_(std::move(options)) {
    // The defaults are filled in once here, because later code uses the clock without a null
    // check. An empty random function stays empty and is passed on to the back-off.
    if (!o_.props) o_.props = wrapper::prop::Get();
    if (!o_.clock) o_.clock = lib::SystemClock();
    if (!o_.sleeper) o_.sleeper = lib::RealSleeper();
  }

  // Holds no lock between attempts, so another caller's import may run during a wait. An unforced
  // retry then finds the flag set and ends with success, while a forced one clears the flag and
  // imports again.
  lib::Error BackoffRetryMigrate(const lib::Context& ctx, bool force, const std::string& reason) override {
    l->Infof("Start backoffRetryMigrate keyvane on %s", reason);
    // Taken once before the first attempt, so the total cost that Migrate logs includes failed
    // attempts and the waits between them.
    const auto start = o_.clock->Now();
    lib::retry::ImportBackOff backOff({.testMode = o_.testMode.value_or(pkg::env::IsTesting()),
                                       .clock = o_.clock,
                                       .sleeper = o_.sleeper,
                                       .random = o_.random});
    // The limit counts retries, not attempts. With a limit of 3, the first attempt and three
    // retries make up to four calls of Migrate.
    const int limit = backOff.MaxRetries();
    int attempts = 0;
    lib::Error err = backOff.Run(
        ctx,
        [&](int n) {
          // Run hands back only an error, so the attempt number is kept outside the callback for
          // the closing log lines.
          attempts = n;
          l->Infof("Attempting migration (attempt %d/%d)", n, limit);
          lib::Error e = Migrate(ctx, force, start);
          if (e) l->Warnf("Migration attempt %d failed: %v, will retry...", n, e);
          return e;
        },
        [&](int n, std::chrono::nanoseconds wait, const lib::Error& e) {
          l->Infof("Migration retry %d/%d in %v due to error: %v", n, limit, wait, e);
        });
    if (err) {
      l->Warnf("Migration failed after %d retries: %v", attempts, err);
      return err;
    }
    l->Infof("Migration completed successfully after %d attempt(s)", attempts);
    return {};
  }

  // Takes no lock, because Migrate calls it while holding migMutex, and a std::mutex must not be
  // locked twice by the same thread.
  lib::Result<bool> IsMigrated(const lib::Context& ctx) override {
    auto migrated = localConfigs_->GetBool(ctx, kMigratedFlag);
    if (!migrated) {
      l->Warnf("failed to get keyvane migrated status: %v", migrated.error());
      return lib::Fail(migrated.error());
    }
    // A flag that was never written counts as not migrated, which is what makes the first import
    // happen.
    return migrated->value_or(false);
  }

  lib::Error Migrate(const lib::Context& ctx, bool force, lib::Clock::time_point start) override {
    // Held for the whole attempt, the fetch included. A second caller waits here, reads the flag
    // only afterwards and, unless forced, returns without fetching.
    std::lock_guard<std::mutex> lock(migMutex);
    l->Infof("keyvane data migration started, force: %v", force);
    // Read after the lock is taken, so the "current" duration leaves out the wait for another
    // import, while the total measured from start includes it.
    const auto current = o_.clock->Now();

    // The cleared flag is stored before the fetch. If the forced attempt fails later on, the flag
    // stays false and the next unforced call imports again.
    if (force) {
      if (auto err = localConfigs_->SetBool(ctx, kMigratedFlag, false)) {
        l->Warnf("failed to set migration status: %v", err);
        return err;
      }
    }
    auto migrated = IsMigrated(ctx);
    if (!migrated) {
      l->Warnf("failed to get keyvane migrated status: %v", migrated.error());
      return migrated.error();
    }
    if (*migrated) {
      l->Infof("keyvane data already migrated");
      return {};
    }

    auto raw = accessService_->ListWalletNfcMigrationData(ctx);
    // Three outcomes are folded into one result: a failed fetch keeps its error, an answer without
    // data becomes an empty payload, and data goes through From, which may fail as well.
    lib::Result<WalletNfcMigrationData> data =
        !raw ? lib::Result<WalletNfcMigrationData>(lib::Fail(raw.error()))
             : (*raw ? WalletNfcMigrationData::From(**raw) : WalletNfcMigrationData{});
    if (!data) {
      l->Warnf("Failed to get keyvane migration data: %v", data.error());
      return data.error();
    }

    // With nothing to import the present passes stay, the flag is set and no event goes out.
    // Configs with an empty pass list do not end here: they go on and empty the table.
    if (!data->Configs && data->WalletNfcs.empty()) {
      l->Infof("no keyvane configs or walletNfcs data");
      if (auto err = localConfigs_->SetBool(ctx, kMigratedFlag, true)) {
        l->Warnf("Failed to set migration status: %v", err);
        return err;
      }
      return {};
    }

    l->Debugf("keyvane configs: %s", data->Configs ? data->Configs->LogJSON() : std::string("null"));
    // A failed settings write is only logged. The passes are still imported and the flag is still
    // set, so the attempt counts as complete.
    if (data->Configs) {
      if (auto err = saveKeyvaneConfigsToLocalConfig(ctx, *data->Configs))
        l->Warnf("failed to save keyvane configs to local config: %v", err);
    }
    // An error here leaves the flag unset, so the next attempt starts over with a new fetch. The
    // passes are moved out, and data->WalletNfcs must not be used below this call.
    if (auto err = saveKeyvaneMigrationDataToDatabase(ctx, std::move(data->WalletNfcs))) {
      l->Warnf("Failed to save keyvane migration data to database: %v", err);
      return err;
    }
    // Must follow the stored passes, since a flag set earlier would hide a failed import. If this
    // write fails, the passes are in but the attempt reports an error. A repeat adds no
    // duplicates, because it empties the table first.
    if (auto err = localConfigs_->SetBool(ctx, kMigratedFlag, true)) {
      l->Warnf("Failed to set migration status: %v", err);
      return err;
    }
    const auto now = o_.clock->Now();
    l->Infof("keyvane data migration completed successfully, total cost:%s, current:%s", now - start, now - current);

    model::bo::event_bo::DataChangedEvent ev;
    // The cast cuts off the fraction: 1734480000.9 seconds becomes 1734480000.
    ev.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Comes last, so listeners are told only about an import that is stored and flagged. A failed
    // publish is dropped, as returning it would make the back-off repeat a finished import.
    if (eventPub_) lib::IgnoreError(eventPub_->Pub(ctx, "data_changed", ev), "the import does not report the notice");
    return {};
  }

 private:
  // Texts first, in order, empty ones skipped: the first failing write ends
  // the step, and the flags and integers after it stay unwritten too.
  lib::Error saveKeyvaneConfigsToLocalConfig(const lib::Context& ctx, const KeyvaneConfigs& c) {
    // The region is stored per cloud environment, with the environment's name in front of the key.
    // The table below holds only a view of this text, so the string has to outlive it.
    const std::string regionKey =
        lib::Sprintf("%s-%s", identity_cloud_service::GetCloudEnv(o_.props.get()), "cloud_endpoint_region");
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"console_device_id", &c.ConsoleDeviceId},
        {"console_country_code", &c.ConsoleCountryCode},
        {"console_country", &c.ConsoleCountry},
        {regionKey, &c.CloudEndpointRegion},
        {"access_instance_id", &c.AccessInstanceId},
        {"apple_nfc_tci", &c.AppleNfcTci},
        {"apple_nfc_terminal_type", &c.AppleNfcTerminalType},
        {"console_serialno", &c.ConsoleSerialno},
        {"apple_nfc_secure_key_00", &c.AppleNfcSecureKey00},
        {"apple_nfc_secure_key_01", &c.AppleNfcSecureKey01},
        {"apple_nfc_express_key_00", &c.AppleNfcExpressKey00},
        {"apple_nfc_express_key_01", &c.AppleNfcExpressKey01},
        {"google_pass_auth_key", &c.GooglePassAuthKey},
    };
    for (const auto& [key, value] : texts) {
      // An empty text counts as not sent, so a value already in the settings survives. A stored
      // country "kept" stays when the payload has "console_country":"".
      if (value->empty()) continue;
      // Texts written before the failing one stay stored, as nothing here undoes them.
      if (auto err = localConfigs_->SetString(ctx, key, *value)) return err;
    }
    // These writes are not looked at.
    const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
        {"agreed_keyvane_terms", &c.AgreedKeyvaneTerms},
        {"express_mode", &c.EnableExpressMode},
        {"support-keyvane", &c.SupportKeyvane},
    };
    // The test is for presence, not for the value, so a false that was sent is stored. Two keys
    // differ from the payload: enable_express_mode goes to express_mode, and support_keyvane to
    // support-keyvane.
    for (const auto& [key, value] : flags)
      if (*value) lib::IgnoreError(localConfigs_->SetBool(ctx, key, **value), "a flag write is not looked at");
    const std::pair<std::string_view, const std::optional<int64_t>*> numbers[] = {
        {"google_pass_auth_key_version", &c.GooglePassAuthKeyVersion},
        {"agreed_pass_terms_time", &c.AgreedPassTermsTime},
    };
    // Presence decides here too, so a zero that was sent is written.
    for (const auto& [key, value] : numbers)
      if (*value) lib::IgnoreError(localConfigs_->SetInt64(ctx, key, **value), "an integer write is not looked at");
    return {};
  }

  // The salt and the token hashes first, then the emptying of the table and
  // the inserts in one transaction under the pass run lock.
  lib::Error saveKeyvaneMigrationDataToDatabase(const lib::Context& ctx, kbo::WalletNfcs&& imported) {
    // Read before the transaction, so a failure here ends the attempt with the pass table
    // untouched.
    auto config = configService_->GetUserAssetConfig(ctx, kMigrationSaltKind);
    if (!config) {
      l->Warnf("GetUserAssetConfig failed:%v", config.error());
      return config.error();
    }
    const std::string salt = config->Salt.Data.value_or("");
    std::vector<PassRow> rows;
    rows.reserve(imported.size());
    // Decryption and hashing are finished before RunPassImport is called, which keeps this work
    // out of the time the run lock and the transaction are held.
    for (auto& p : imported) {
      for (Bundle& b : p.Bundles) {
        // A bundle without a token keeps the hash that came with the payload.
        if (b.AccessToken.empty()) continue;
        // The clear token is needed only for the hash. The bundle keeps the token as received, so
        // the row never holds the decrypted text.
        auto token = identity_cloud_service::DecryptByAes(b.AccessToken, o_.props.get());
        if (!token) {
          l->Warnf("failed to decrypt access token: %v", token.error());
          // A token that cannot be decrypted does not fail the import: the bundle is stored with
          // the token and the hash it arrived with.
          continue;
        }
        // Token first, then salt: "tok-clear-1" with salt "SaLtY" is hashed as "tok-clear-1SaLtY".
        // Changing the order changes every hash, and lookups by hash would miss. A hash sent with
        // the payload is overwritten.
        b.AccessTokenHash = pkg::helper::Sha256(*token + salt);
      }
      // Has to follow the bundle loop, because the new hashes are written into p and then moved
      // into the row with it.
      rows.push_back(ImportedRow(std::move(p)));
    }

    // Every statement of the import must go through tx. One sent past it would stay in place when
    // a returned error rolls the rest back.
    return passes_->RunPassImport(ctx, [&](data::query::Query& tx) -> lib::Error {
      // Soft-deleted rows go as well, not only the live ones.
      if (auto err = truncateKeyvaneData(ctx, tx)) {
        l->Warnf("Failed to truncate keyvane data: %v", err);
        return err;
      }
      // Rows go in one by one in payload order. If the second of three fails, the log says "2 of
      // 3" with its id, and the rollback undoes both the first insert and the emptying.
      for (size_t i = 0; i < rows.size(); ++i) {
        if (auto err = tx.UserAssetKeyvane.WithContext(ctx).Create(rows[i])) {
          l->Warnf("insert imported keyvane %d of %d (%s) failed: %v", i + 1, rows.size(), rows[i].UniqueID, err);
          return err;
        }
      }
      return {};
    });
  }

  const lib::log::LoggerPtr l;
  const std::shared_ptr<user_asset_config::UserAssetConfigService> configService_;
  const std::shared_ptr<access_service::AccessService> accessService_;
  const std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
  std::mutex migMutex;  // one import attempt at a time
  const std::shared_ptr<event::pub::EventPub> eventPub_;
  // Held as the concrete class because the import needs its RunPassImport, whose lock also guards
  // the service's own pass runs.
  const std::shared_ptr<KeyvaneServiceImpl> passes_;
  KeyvaneMigrationOptions o_;
};

}  // namespace

KeyvaneMigrationServicePtr NewKeyvaneMigrationService(
    std::shared_ptr<access_service::AccessService> accessService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<user_asset_config::UserAssetConfigService> configService,
    std::shared_ptr<event::pub::EventPub> eventPub, std::shared_ptr<KeyvaneServiceImpl> passes,
    KeyvaneMigrationOptions options) {
  return std::make_shared<KeyvaneMigrationImpl>(std::move(accessService), std::move(localConfigs),
                                                std::move(configService), std::move(eventPub), std::move(passes),
                                                std::move(options));
}

}  // namespace service::keyvane_service
