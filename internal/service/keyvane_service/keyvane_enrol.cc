// The console's enrolment with the wallet-pass cloud (adopting the instance
// the cloud holds, or registering a new one with fresh reader keys) and the
// console's pass settings. Key values never reach a log line: the lines name
// settings and show only the instance id, organisation type and region.
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/records/codec.h"

namespace service::keyvane_service {

namespace icbo = model::bo::identity_cloud_bo;
namespace kbo = model::bo::keyvane_bo;

namespace {

constexpr char kEnrolVyrneSetup[] = "vyrne-setup";
constexpr char kEnrolSecureKey00[] = "apple_nfc_secure_key_00";
constexpr char kEnrolSecureKey01[] = "apple_nfc_secure_key_01";
constexpr char kEnrolExpressKey00[] = "apple_nfc_express_key_00";
constexpr char kEnrolExpressKey01[] = "apple_nfc_express_key_01";
constexpr char kEnrolTci[] = "apple_nfc_tci";
constexpr char kEnrolTerminalType[] = "apple_nfc_terminal_type";
constexpr char kEnrolConsoleCountry[] = "console_country";
constexpr char kEnrolAgreedTerms[] = "agreed_keyvane_terms";
constexpr char kEnrolAgreedTermsTime[] = "agreed_pass_terms_time";
constexpr char kEnrolExpressMode[] = "express_mode";
constexpr size_t kEnrolKeyBytes = 16;

// A value that cannot be marshalled gives an empty string, so building a log line never fails an
// enrolment. Taking SafeFields rather than the request or setting itself keeps the callers to the
// fields chosen for logging.
std::string EnrolSafeJson(const icbo::SafeFields& f) {
  auto json = lib::records::MarshalValue(f);
  return json ? *json : std::string();
}

// The four keys as the enrolment and the settings change send them, read in
// the order express 00, express 01, secure 00, secure 01.
lib::Result<icbo::WalletNfcKey> ReadWalletNfcKey(const lib::Context& ctx, data::cfgs::LocalConfigs& cfg,
                                                 const lib::log::LoggerPtr& l) {
  icbo::WalletNfcKey keys;
  // Each row ties a setting to its own failure text and to the member that receives it, so the
  // loop below cannot put a value under the wrong key as long as the row is right.
  const struct {
    const char* key;
    const char* failed;
    std::string icbo::WalletNfcKey::*into;
  } reads[] = {
      {kEnrolExpressKey00, "failed to get apple nfc express key 00: %v", &icbo::WalletNfcKey::AppleNfcExpressKey00},
      {kEnrolExpressKey01, "failed to get apple nfc express key 01: %v", &icbo::WalletNfcKey::AppleNfcExpressKey01},
      {kEnrolSecureKey00, "failed to get apple nfc secure key 00: %v", &icbo::WalletNfcKey::AppleNfcSecureKey00},
      {kEnrolSecureKey01, "failed to get apple nfc secure key 01: %v", &icbo::WalletNfcKey::AppleNfcSecureKey01},
  };
  for (const auto& r : reads) {
    // A key that was never stored reads as an empty string and is not an error here. Only a
    // failing read ends the loop, and then no partly filled set is returned.
    auto v = cfg.GetDefString(ctx, r.key, "");
    if (v.err) {
      l->Warnf(r.failed, v.err);
      return lib::Fail(v.err);
    }
    keys.*(r.into) = std::move(v.value);
  }
  return keys;
}

}  // namespace

// Replaces all four reader keys in the local settings and sends nothing to the cloud. It works on
// its own Context, so the caller's does not reach these writes.
lib::Error KeyvaneServiceImpl::initAppleNfcKey() {
  const lib::Context ctx;
  const char* order[] = {kEnrolSecureKey00, kEnrolSecureKey01, kEnrolExpressKey00, kEnrolExpressKey01};
  // All four are made before any is stored: a failing random source leaves
  // the stored keys as they were instead of storing empty ones.
  std::array<std::string, 4> made;
  for (auto& key : made) {
    auto hex = generateRandomHexString(kEnrolKeyBytes);
    if (!hex) return hex.error();
    key = std::move(*hex);
  }
  // made and order are matched by index, so both must keep the same length. A failing write stops
  // the loop with the earlier keys already replaced.
  for (size_t i = 0; i < made.size(); ++i)
    if (auto err = d_.localConfigs->SetString(ctx, order[i], made[i])) {
      l->Warnf("Set apple nfc key fail: %v", err);
      return err;
    }
  return {};
}

// Returns the stored instance id, or obtains one by adoption or registration. An empty string
// without an error means the console was not enrolled: the feature is unsupported, one of the two
// setups is on, or the region is empty. Callers have to tell that apart from a failure.
lib::Result<std::string> KeyvaneServiceImpl::RegisterBillingSetting(const lib::Context& ctx) {
  called("RegisterBillingSetting");
  // Held through the cloud calls as well, so two first requests cannot register two instances: the
  // second waits, then finds the stored id. The mutex is not recursive, so nothing called from
  // here may come back into this method.
  std::lock_guard<std::mutex> lock(registerLock);
  auto pavix = d_.localConfigs->GetDefBool(ctx, kPavixSetupKey, false);
  if (pavix.err) {
    l->Warnf("failed to get pavix setup: %v", pavix.err);
    return lib::Fail(pavix.err);
  }
  // The cloud client skips the base-settings calls under the Vyrne setup, so
  // an id made here would never reach the cloud.
  auto vyrne = d_.localConfigs->GetDefBool(ctx, kEnrolVyrneSetup, false);
  if (vyrne.err) {
    l->Warnf("failed to get vyrne setup: %v", vyrne.err);
    return lib::Fail(vyrne.err);
  }
  if (!SupportKeyvane() || pavix.value || vyrne.value) return std::string();

  auto stored = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (stored.err) {
    l->Warnf("failed to get access instance id: %v", stored.err);
    return lib::Fail(stored.err);
  }
  // The usual way out once enrolled. The cloud is not asked again, and the keys stay as they are.
  if (!stored.value.empty()) return stored.value;

  // The cloud's answer decides the branch: an instance id in it means adoption, an empty one means
  // registration. A failed fetch must end the call, since going on could register a second
  // instance for a console that already has one.
  auto setting = d_.identityCloudService->FetchConsoleBasicSetting(ctx);
  if (!setting) {
    l->Warnf("FetchConsoleBasicSetting fail: %v", setting.error());
    return lib::Fail(setting.error());
  }

  if (!setting->AccessInstanceId.empty()) {
    // Adoption. The id goes in last: a console counts as enrolled once it is
    // stored, and nothing later repairs missing keys or terminal values.
    l->Infof("BasicSetting exist:%v", EnrolSafeJson(setting->SafeLogFields()));
    // Without keys in the answer the local ones are left alone. Decryption comes before the first
    // write, so a value that cannot be decrypted changes no setting.
    if (!setting->WalletNfcKey.empty()) {
      auto keys = pkg::crypto::DecryptWalletNfcKey(setting->WalletNfcKey, o_.props.get());
      if (!keys) {
        l->Warnf("DecryptWalletNfcKey fail: %v", keys.error());
        return lib::Fail(keys.error());
      }
      const std::pair<const char*, const std::string*> writes[] = {
          {kEnrolSecureKey00, &keys->AppleNfcSecureKey00},
          {kEnrolSecureKey01, &keys->AppleNfcSecureKey01},
          {kEnrolExpressKey00, &keys->AppleNfcExpressKey00},
          {kEnrolExpressKey01, &keys->AppleNfcExpressKey01},
      };
      for (const auto& [key, value] : writes)
        if (auto err = d_.localConfigs->SetString(ctx, key, *value)) {
          l->Warnf("Set apple nfc key fail: %v", err);
          return lib::Fail(err);
        }
    }
    // The two values are taken as a pair. If the cloud sends just one of them, neither is stored.
    if (!setting->Tci.empty() && !setting->TerminalType.empty()) {
      if (auto err = d_.localConfigs->SetString(ctx, kEnrolTci, setting->Tci)) {
        l->Warnf("Set TCI fail: %v", err);
        return lib::Fail(err);
      }
      if (auto err = d_.localConfigs->SetString(ctx, kEnrolTerminalType, setting->TerminalType)) {
        l->Warnf("Set terminal type fail: %v", err);
        return lib::Fail(err);
      }
    }
    // A failure up to and including this write leaves the id unset, so the next call fetches the
    // setting and goes through the adoption again, writing the same settings over.
    if (auto err = d_.localConfigs->SetString(ctx, kAccessInstanceIdKey, setting->AccessInstanceId)) {
      l->Warnf("Set access instance id fail: %v", err);
      return lib::Fail(err);
    }
    // This call reports the error, but the id is already stored: the next one returns it early and
    // does not reach this step again.
    if (auto err = InitCardByCloud(ctx)) {
      // The console stays enrolled; the new-day run brings the rows later.
      l->Warnf("initCardByCloud fail: %v", err);
      return lib::Fail(err);
    }
    // Runs on a fresh Context instead of the caller's, and the id is returned whatever it finds.
    CheckPassStatus(lib::Context());
    return setting->AccessInstanceId;
  }

  // Registration. The id is made first, so a failing random source stores
  // nothing at all.
  auto instance = lib::utils::NewUUID();
  if (!instance) {
    l->Warnf("new access instance id failed: %v", instance.error());
    return lib::Fail(instance.error());
  }
  // Each attempt at registration makes new keys, and a new id above. If a later step fails, the id
  // stays unset and the next attempt replaces these keys, provided the cloud still reports no
  // instance.
  if (auto err = initAppleNfcKey()) {
    l->Warnf("initAppleNfcKey fail: %v", err);
    return lib::Fail(err);
  }
  // Read back from the settings instead of being handed over, so the cloud gets exactly what the
  // console has stored.
  auto keys = ReadWalletNfcKey(ctx, *d_.localConfigs, l);
  if (!keys) return lib::Fail(keys.error());
  auto walletKey = pkg::crypto::EncryptWalletNfcKey(&*keys, o_.props.get());
  if (!walletKey) {
    l->Warnf("encryptWalletNfcKey failed:%v", walletKey.error());
    return lib::Fail(walletKey.error());
  }
  auto region = d_.localConfigs->GetDefString(ctx, configRegionKey, "");
  if (region.err) {
    l->Warnf("failed to get region: %v", region.err);
    return lib::Fail(region.err);
  }
  // Ends without an error and before anything is sent. No id is stored, so a later call tries
  // again once a region is set.
  if (region.value.empty()) {
    l->Warnf("Register Billing failed region is empty");
    return std::string();
  }
  auto country = d_.localConfigs->GetDefString(ctx, kEnrolConsoleCountry, "");
  if (country.err) {
    l->Warnf("failed to get console country: %v", country.err);
    return lib::Fail(country.err);
  }
  icbo::UpdateBillingSettingRequest req;
  req.AccessInstanceId = *instance;
  req.WalletNfcKey = std::move(*walletKey);
  req.StripeRegion = std::move(region.value);
  req.ConsoleName = getOrgName();
  req.ConsoleCountry = std::move(country.value);
  l->Infof("RegisterBillingSetting: %v", EnrolSafeJson(req.SafeLogFields()));
  // The cloud is asked before the id is stored. The other order would leave a console that counts
  // as enrolled under an id the cloud had refused, and the early return above would keep it so.
  auto answer = d_.identityCloudService->RegisterBillingSetting(ctx, req);
  if (!answer) {
    l->Warnf("RegisterBillingSetting fail: %v", answer.error());
    return lib::Fail(answer.error());
  }
  // If this write fails, the cloud has already accepted the id. The next call fetches the setting
  // first and can adopt the instance from there.
  if (auto err = d_.localConfigs->SetString(ctx, kAccessInstanceIdKey, *instance)) {
    l->Warnf("Set accessInstanceId fail: %v", err);
    return lib::Fail(err);
  }
  l->Infof("RegisterBillingSetting:%v", EnrolSafeJson(answer->SafeLogFields()));
  return *instance;
}

// Reading the settings enrols a console that has no id yet. This check takes no lock;
// RegisterBillingSetting reads the id again under its own, so simultaneous readers still end up
// with one instance.
lib::Result<kbo::WalletNfcSetting> KeyvaneServiceImpl::GetWalletNfcSettings(const lib::Context& ctx) {
  called("GetWalletNfcSettings");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return lib::Fail(instance.err);
  }
  if (instance.value.empty()) {
    auto id = RegisterBillingSetting(ctx);
    if (!id) {
      l->Warnf("RegisterBillingSetting fail: %v", id.error());
      return lib::Fail(id.error());
    }
    l->Infof("RegisterBillingSetting:%v", lib::records::MarshalValue(*id).value_or(""));
  }
  // Also reached when the enrolment gave an empty id without an error, so the caller still gets
  // the cloud's setting merged with the local values.
  auto setting = d_.identityCloudService->FetchConsoleBasicSetting(ctx);
  if (!setting) {
    l->Warnf("FetchConsoleBasicSetting fail: %v", setting.error());
    return lib::Fail(setting.error());
  }
  return ToBo(true, *setting);
}

// Unlike GetWalletNfcSettings, this does not enrol: without a stored id it fails. Terms and
// express mode are stored locally before the cloud is called, so they stay changed even if a later
// step returns an error.
lib::Result<kbo::WalletNfcSetting> KeyvaneServiceImpl::UpdateWalletNfcSettings(
    const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams& params) {
  called("UpdateWalletNfcSettings");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return lib::Fail(instance.err);
  }
  if (instance.value.empty()) return lib::Fail(lib::NewError("accessInstanceId not exist"));

  // A missing body counts as one with no fields set: no local setting changes, and the request
  // carries the stored values.
  const spec::models::UpdateKeyvaneSetting body = params.Body.value_or(spec::models::UpdateKeyvaneSetting{});
  if (body.AgreedTerms) {
    auto agreed = d_.localConfigs->GetDefBool(ctx, kEnrolAgreedTerms, false);
    if (agreed.err) {
      l->Warnf("failed to get agreed keyvane terms: %v", agreed.err);
      return lib::Fail(agreed.err);
    }
    // The time is stamped only when the answer turns from no to yes, which is why the old value is
    // read before it is overwritten. Sending true twice keeps the first time; sending false and
    // then true stamps a new one. Withdrawing leaves the time in place.
    if (*body.AgreedTerms && !agreed.value) {
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->Now().time_since_epoch()).count();
      lib::IgnoreError(d_.localConfigs->SetInt64(ctx, kEnrolAgreedTermsTime, now), "the cloud keeps the older date");
    }
    lib::IgnoreError(d_.localConfigs->SetBool(ctx, kEnrolAgreedTerms, *body.AgreedTerms), "asked again next time");
  }
  if (body.ExpressMode)
    lib::IgnoreError(d_.localConfigs->SetBool(ctx, kEnrolExpressMode, *body.ExpressMode), "asked again next time");

  const std::string orgName = getOrgName();
  auto region = d_.localConfigs->GetDefString(ctx, configRegionKey, "");
  if (region.err) {
    l->Warnf("failed to get stripe region: %v", region.err);
    return lib::Fail(region.err);
  }
  // Read after the block above, so an agreement given in this very call is already in the request.
  // A console that never agreed sends 0.
  auto termsTime = d_.localConfigs->GetDefInt64(ctx, kEnrolAgreedTermsTime, 0);
  if (termsTime.err) {
    l->Warnf("failed to get agreed pass terms time: %v", termsTime.err);
    return lib::Fail(termsTime.err);
  }
  auto country = d_.localConfigs->GetDefString(ctx, kEnrolConsoleCountry, "");
  if (country.err) {
    l->Warnf("failed to get console country: %v", country.err);
    return lib::Fail(country.err);
  }
  icbo::UpdateBillingSettingRequest req;
  req.AccessInstanceId = std::move(instance.value);
  req.ConsoleName = orgName;
  req.ConsoleCountry = std::move(country.value);
  req.StripeRegion = std::move(region.value);
  req.EnablePassDate = termsTime.value;
  if (body.OrganizationType) req.OrganizationType = *body.OrganizationType;
  if (body.ServiceOwner) req.ServiceOwner = *body.ServiceOwner;

  auto keys = ReadWalletNfcKey(ctx, *d_.localConfigs, l);
  if (!keys) return lib::Fail(keys.error());
  // An absent flag counts as false, and the request then leaves WalletNfcKey unset. The keys are
  // read in either case, so a failing read ends the update even when they are not sent.
  if (body.UpdateWalletNfcKey.value_or(false)) {
    auto walletKey = pkg::crypto::EncryptWalletNfcKey(&*keys, o_.props.get());
    if (!walletKey) {
      l->Warnf("encryptWalletNfcKey failed:%v", walletKey.error());
      return lib::Fail(walletKey.error());
    }
    req.WalletNfcKey = std::move(*walletKey);
  }
  auto answer = d_.identityCloudService->UpdateBillingSetting(ctx, req);
  if (!answer) {
    l->Warnf("UpdateBillingSetting fail: %v", answer.error());
    return lib::Fail(answer.error());
  }
  return ToBo(false, *answer);
}

// Changes the local setting alone and hands a failed write back to the caller, where
// UpdateWalletNfcSettings ignores it.
lib::Error KeyvaneServiceImpl::UpdateExpressMode(const lib::Context& ctx, bool on) {
  called("UpdateExpressMode");
  return d_.localConfigs->SetBool(ctx, kEnrolExpressMode, on);
}

// Merges the cloud's setting with local values. A failing read of the terms or express mode fails
// the whole conversion, whereas a failing count just leaves its field at the default.
lib::Result<kbo::WalletNfcSetting> KeyvaneServiceImpl::ToBo(bool withExpiry, const icbo::BillingSetting& setting) {
  const lib::Context ctx;
  auto agreed = d_.localConfigs->GetDefBool(ctx, kEnrolAgreedTerms, false);
  if (agreed.err) {
    l->Warnf("failed to get agreed keyvane terms: %v", agreed.err);
    return lib::Fail(agreed.err);
  }
  // Express mode counts as on until a value is stored, while the terms above count as not agreed.
  auto express = d_.localConfigs->GetDefBool(ctx, kEnrolExpressMode, true);
  if (express.err) {
    l->Warnf("failed to get express mode: %v", express.err);
    return lib::Fail(express.err);
  }
  kbo::WalletNfcSetting out;
  out.AccessInstanceId = setting.AccessInstanceId;
  out.OrganizationType = setting.OrganizationType;
  out.ServiceOwner = setting.ServiceOwner;
  out.AgreedTerms = agreed.value;
  out.ExpressMode = express.value;
  if (auto n = CountAssignableKeyvane(ctx)) out.AssignableCards = *n;
  // GetWalletNfcSettings asks for these figures; the answer to an update goes without them and
  // saves their queries.
  if (withExpiry) {
    if (auto info = GetExpiringPassInfo(ctx)) {
      out.ExpiringSoonTime = info->ExpiringSoonTime;
      out.ExpiringPassCount = info->ExpiringPassCount;
    }
    if (auto n = CountExpiredPasses(ctx)) out.ExpiredPassCount = *n;
  }
  return out;
}

}  // namespace service::keyvane_service
