// The settings the console shares with the wallet-pass cloud, in both
// directions, their reset, and the emptying of the pass table. Log lines
// name settings, never their values.
#include <string>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/records/json.h"

namespace service::keyvane_service {

namespace icbo = model::bo::identity_cloud_bo;

namespace {

// These strings are the names the values are stored under, so a changed spelling makes the console
// read an existing setting as unset.
constexpr char kSetExpressKey00[] = "apple_nfc_express_key_00";
constexpr char kSetExpressKey01[] = "apple_nfc_express_key_01";
constexpr char kSetSecureKey00[] = "apple_nfc_secure_key_00";
constexpr char kSetSecureKey01[] = "apple_nfc_secure_key_01";
constexpr char kSetTci[] = "apple_nfc_tci";
constexpr char kSetTerminalType[] = "apple_nfc_terminal_type";
constexpr char kSetGoogleKey[] = "google_pass_auth_key";
constexpr char kSetGoogleKeyVersion[] = "google_pass_auth_key_version";
constexpr char kSetConsoleCountry[] = "console_country";
constexpr char kSetActiveUserNum[] = "active_user_num";

}  // namespace

// Pushes this console's settings to the cloud in one request. A failed config read, key encryption
// or send is logged and returned; a failed user count only leaves one field out. Nothing is stored
// locally until the cloud has accepted the request.
lib::Error KeyvaneServiceImpl::UpdateBaseSetting(const lib::Context& ctx) {
  called("UpdateBaseSetting");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return instance.err;
  }
  // An empty instance id means the console is not enrolled: the call succeeds without sending, and
  // the remembered user count stays as it was.
  if (instance.value.empty()) return {};

  icbo::WalletNfcKey keys;
  // Each row ties a setting to its log format and to the field of keys it fills, so a key cannot
  // land in another key's field through a mixed-up statement. A key that was never set reads as
  // empty and does not stop the push; only a read error does.
  const struct {
    const char* key;
    const char* failed;
    std::string* into;
  } reads[] = {
      {kSetExpressKey00, "failed to get apple nfc express key 00: %v", &keys.AppleNfcExpressKey00},
      {kSetExpressKey01, "failed to get apple nfc express key 01: %v", &keys.AppleNfcExpressKey01},
      {kSetSecureKey00, "failed to get apple nfc secure key 00: %v", &keys.AppleNfcSecureKey00},
      {kSetSecureKey01, "failed to get apple nfc secure key 01: %v", &keys.AppleNfcSecureKey01},
  };
  for (const auto& r : reads) {
    auto v = d_.localConfigs->GetDefString(ctx, r.key, "");
    if (v.err) {
      l->Warnf(r.failed, v.err);
      return v.err;
    }
    *r.into = std::move(v.value);
  }
  // The four keys leave the console only in this encrypted form, built with the same properties
  // that InitBaseSettingByCloud uses to decrypt what the cloud returns.
  auto walletKey = pkg::crypto::EncryptWalletNfcKey(&keys, o_.props.get());
  if (!walletKey) {
    l->Warnf("encryptWalletNfcKey failed:%v", walletKey.error());
    return walletKey.error();
  }
  const std::string orgName = getOrgName();
  auto country = d_.localConfigs->GetDefString(ctx, kSetConsoleCountry, "");
  if (country.err) {
    l->Warnf("failed to get console country: %v", country.err);
    return country.err;
  }

  icbo::UpdateBillingSettingRequest req;
  req.AccessInstanceId = instance.value;
  req.WalletNfcKey = std::move(*walletKey);
  req.ConsoleCountry = std::move(country.value);
  if (!orgName.empty()) req.ConsoleName = orgName;
  // Stays 0 when the directory cannot be asked. With 7 active users the request carries "7" and 7
  // is remembered; on a failure UserQuantity is left unset rather than sent as "0", while 0 is
  // still remembered below.
  int64_t active = 0;
  if (auto counts = d_.tovelUserRpc->GetDifferentStatusUserNum(ctx)) {
    active = counts->ActiveNumber;
    req.UserQuantity = std::to_string(active);
  } else {
    l->Warnf("GetDifferentStatusUserNum failed: %v", counts.error());
  }
  auto sent = d_.identityCloudService->UpdateBillingSetting(ctx, req);
  if (!sent) {
    l->Warnf("UpdateBillingSetting fail: %v", sent.error());
    return sent.error();
  }
  // Reached only after an accepted send, so a refused push leaves the earlier count in place.
  lib::IgnoreError(d_.localConfigs->SetInt64(ctx, kSetActiveUserNum, active),
                   "a stale count only makes the daily job push once more");
  return {};
}

// Applies settings pushed by the cloud and tells whether any of them differed from the stored
// ones. The settings are compared and written one after another, so an error on a later one
// returns with the earlier writes already done.
lib::Result<bool> KeyvaneServiceImpl::IncrementalBaseSettingUpdate(const icbo::BillingSetting& setting) {
  called("IncrementalBaseSettingUpdate");
  const lib::Context ctx;
  bool changed = false;
  auto tci = d_.localConfigs->GetDefString(ctx, kSetTci, "");
  if (tci.err) {
    l->Warnf("failed to get apple nfc tci: %v", tci.err);
    return lib::Fail(tci.err);
  }
  // An empty pushed value means "not given" and never erases the stored one: with "T1" stored, an
  // empty Tci changes nothing and "T2" replaces it. The terminal type below follows the same rule.
  if (!setting.Tci.empty() && setting.Tci != tci.value) {
    if (auto err = d_.localConfigs->SetString(ctx, kSetTci, setting.Tci)) return lib::Fail(err);
    changed = true;
  }
  auto terminal = d_.localConfigs->GetDefString(ctx, kSetTerminalType, "");
  if (terminal.err) {
    l->Warnf("failed to get apple nfc terminal type: %v", terminal.err);
    return lib::Fail(terminal.err);
  }
  if (!setting.TerminalType.empty() && setting.TerminalType != terminal.value) {
    if (auto err = d_.localConfigs->SetString(ctx, kSetTerminalType, setting.TerminalType)) return lib::Fail(err);
    changed = true;
  }
  auto google = d_.localConfigs->GetDefString(ctx, kSetGoogleKey, "");
  if (google.err) {
    l->Warnf("failed to get google pass auth key: %v", google.err);
    return lib::Fail(google.err);
  }
  // The cloud may withdraw the key: an empty one replaces the stored key.
  if (setting.IsChangeGooglePassAuthKey(google.value)) {
    // After a failed write the old key is still stored, so the same push compares as different
    // again and is retried.
    lib::IgnoreError(d_.localConfigs->SetString(ctx, kSetGoogleKey, setting.GooglePassAuthKey),
                     "the next push brings it again");
    changed = true;
  }
  auto version = d_.localConfigs->GetDefInt64(ctx, kSetGoogleKeyVersion, 0);
  if (version.err) {
    l->Warnf("failed to get google pass auth key version: %v", version.err);
    return lib::Fail(version.err);
  }
  if (setting.IsChangeGooglePassAuthKeyVersion(version.value)) {
    lib::IgnoreError(d_.localConfigs->SetInt64(ctx, kSetGoogleKeyVersion, setting.GooglePassAuthKeyVersion),
                     "the next push brings it again");
    changed = true;
  }
  return changed;
}

// Pulls the settings the cloud holds for this console and stores them. Each write stands alone:
// the first failure returns at once and keeps what was written before it.
lib::Error KeyvaneServiceImpl::InitBaseSettingByCloud(const lib::Context& ctx, bool force) {
  called("InitBaseSettingByCloud");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return instance.err;
  }
  if (instance.value.empty()) return {};
  auto setting = d_.identityCloudService->FetchConsoleBasicSetting(ctx);
  if (!setting) {
    l->Warnf("FetchConsoleBasicSetting fail: %v", setting.error());
    return setting.error();
  }
  // Without force a differing id is left alone, yet the cloud's keys and terminal values are still
  // taken further down. With force even an empty cloud id is stored, and from then on the
  // enrolment check above ends the call before the cloud is asked.
  if (setting->AccessInstanceId != instance.value && force) {
    if (auto err = d_.localConfigs->SetString(ctx, kAccessInstanceIdKey, setting->AccessInstanceId)) {
      l->Warnf("Set access instance id fail: %v", err);
      return err;
    }
    l->Infof("Force replaced access instance id from %s to %s", instance.value, setting->AccessInstanceId);
  }
  {
    // The line is built from two chosen fields because the fetched setting also carries the key
    // material, which must stay out of the log.
    lib::records::JsonWriter w;
    w.BeginObject();
    w.Key("access_instance_id");
    w.String(setting->AccessInstanceId);
    w.Key("organization_type");
    w.String(setting->OrganizationType);
    w.EndObject();
    auto shown = w.Finish();
    l->Infof("BasicSetting exist:%v", shown ? *shown : std::string());
  }
  // Must come after the forced replacement, which also has to store an empty id, and before the
  // keys, which are not taken without one.
  if (setting->AccessInstanceId.empty()) return {};

  // The whole set is decrypted before the first write, so a value that cannot be decrypted leaves
  // the stored keys untouched.
  if (!setting->WalletNfcKey.empty()) {
    auto keys = pkg::crypto::DecryptWalletNfcKey(setting->WalletNfcKey, o_.props.get());
    if (!keys) {
      l->Warnf("DecryptWalletNfcKey fail: %v", keys.error());
      return keys.error();
    }
    const std::pair<const char*, const std::string*> writes[] = {
        {kSetSecureKey00, &keys->AppleNfcSecureKey00},
        {kSetSecureKey01, &keys->AppleNfcSecureKey01},
        {kSetExpressKey00, &keys->AppleNfcExpressKey00},
        {kSetExpressKey01, &keys->AppleNfcExpressKey01},
    };
    for (const auto& [key, value] : writes)
      if (auto err = d_.localConfigs->SetString(ctx, key, *value)) {
        l->Warnf("Set apple nfc key fail: %v", err);
        return err;
      }
  }
  // The two terminal values are taken as a pair: if either is empty, neither is written.
  // IncrementalBaseSettingUpdate judges each on its own instead.
  if (!setting->Tci.empty() && !setting->TerminalType.empty()) {
    if (auto err = d_.localConfigs->SetString(ctx, kSetTci, setting->Tci)) {
      l->Warnf("Set TCI fail: %v", err);
      return err;
    }
    if (auto err = d_.localConfigs->SetString(ctx, kSetTerminalType, setting->TerminalType)) {
      l->Warnf("Set terminal type fail: %v", err);
      return err;
    }
  }
  return {};
}

// Resets by writing empty values, not by removing entries; the readers here default to "" and so
// treat both alike. The console country and the Google key itself are not touched, only the key's
// version goes back to 0.
lib::Error KeyvaneServiceImpl::ClearKeyvaneEnv() {
  called("ClearKeyvaneEnv");
  const lib::Context ctx;
  // Every write is tried, so one failure leaves as little behind as possible.
  lib::Error first;
  for (const char* key :
       {kAccessInstanceIdKey, kSetTci, kSetTerminalType, kSetExpressKey00, kSetSecureKey00, kSetExpressKey01,
        kSetSecureKey01})
    if (auto err = d_.localConfigs->SetString(ctx, key, ""); err && !first) first = err;
  if (auto err = d_.localConfigs->SetInt64(ctx, kSetGoogleKeyVersion, 0); err && !first) first = err;
  return first;
}

lib::Error KeyvaneServiceImpl::ClearAllAppleWallet(const lib::Context& ctx) {
  called("ClearAllAppleWallet");
  // A full-set write: a push or cloud reconcile running now would otherwise
  // recreate passes after the clear.
  std::lock_guard<std::mutex> run(passRunLock);
  const auto& t = o_.q.UserAssetKeyvane;
  // Unscoped makes this a real delete that also reaches rows already marked as deleted. Rows with
  // an empty unique id do not match and stay.
  auto n = passes(ctx).Unscoped().Where(t.UniqueID.Neq("")).Delete();
  if (!n) {
    l->Warnf("ClearAllAppleWallet failed:%v", n.error());
    return n.error();
  }
  return {};
}

// Empties the pass table in two steps: first every row with a unique id, then the remaining rows
// whose status is listed. It opens no transaction itself, so undoing the first step when the
// second fails depends on the caller's tx. A row with neither a unique id nor a listed status
// survives.
lib::Error truncateKeyvaneData(const lib::Context& ctx, data::query::Query& tx) {
  auto& t = tx.UserAssetKeyvane;
  auto byId = t.WithContext(ctx).Unscoped().Where(t.UniqueID.Neq("")).Delete();
  if (!byId) return byId.error();
  const std::vector<std::string> statuses = {"PENDING",  "ACTIVE",    "INACTIVE", "EXPIRED",
                                             "DISABLED", "SUSPENDED", "UNLINK",   "DELETED"};
  auto byStatus = t.WithContext(ctx).Unscoped().Where(t.Status.In(statuses)).Delete();
  if (!byStatus) return byStatus.error();
  return {};
}

}  // namespace service::keyvane_service
