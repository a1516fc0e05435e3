// The reader keys of the passes: creating missing Apple NFC keys, reading and
// overwriting the key set, express mode, and decrypting the cloud's texts.
// Key values never reach a log line; the lines name the keys.
#include <string>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"

namespace service::keyvane_service {

namespace {

// Keeps the reader keys as separate entries of the local settings, with one KeyText for each text
// key that ties its setting and log lines to its field in the key record. Creating and overwriting
// first read what they compare with and only then write, so a failed read changes nothing. The
// writes are single steps and are not undone: a failure midway leaves the earlier ones stored.
// Overwriting ends by reading the whole set again, so its answer shows the stored state and not
// the request.
constexpr char kKeysExpress00[] = "apple_nfc_express_key_00";
constexpr char kKeysExpress01[] = "apple_nfc_express_key_01";
constexpr char kKeysSecure00[] = "apple_nfc_secure_key_00";
constexpr char kKeysSecure01[] = "apple_nfc_secure_key_01";
constexpr char kKeysTci[] = "apple_nfc_tci";
constexpr char kKeysTerminalType[] = "apple_nfc_terminal_type";
constexpr char kKeysGoogle[] = "google_pass_auth_key";
constexpr char kKeysGoogleVersion[] = "google_pass_auth_key_version";
constexpr char kKeysExpressMode[] = "express_mode";
// Counted in bytes; as hex text a key is twice as long, 32 characters.
constexpr size_t kKeysRandomBytes = 16;

// One text key of the set: its setting, the read failure, the write failure
// and the line of a created key.
struct KeyText {
  const char* key;
  const char* readFailed;
  const char* setFailed;
  // Used only by InitKeyvaneKeys, whose list leaves out kKeysTciText and kKeysTerminalText.
  const char* generated;
  // A pointer to the member, so that one loop can read or fill the matching field for every text
  // key.
  std::string spec::models::KeyvaneKeys::*field;
};

const KeyText kKeysExp00{kKeysExpress00, "failed to get apple nfc express key 00: %v",
                         "Set AppleNfcExpressKey00 fail: %v", "generate AppleNfcExpressKey00...",
                         &spec::models::KeyvaneKeys::AppleNfcExpressKey00};
const KeyText kKeysExp01{kKeysExpress01, "failed to get apple nfc express key 01: %v",
                         "Set AppleNfcExpressKey01 fail: %v", "generate AppleNfcExpressKey01...",
                         &spec::models::KeyvaneKeys::AppleNfcExpressKey01};
const KeyText kKeysSec00{kKeysSecure00, "failed to get apple nfc secure key 00: %v",
                         "Set AppleNfcSecureKey00 fail: %v", "generate AppleNfcSecureKey00...",
                         &spec::models::KeyvaneKeys::AppleNfcSecureKey00};
const KeyText kKeysSec01{kKeysSecure01, "failed to get apple nfc secure key 01: %v",
                         "Set AppleNfcSecureKey01 fail: %v", "generate AppleNfcSecureKey01...",
                         &spec::models::KeyvaneKeys::AppleNfcSecureKey01};
const KeyText kKeysTciText{kKeysTci, "failed to get apple nfc tci: %v", "Set AppleNfcTci fail: %v", "",
                           &spec::models::KeyvaneKeys::AppleNfcTci};
const KeyText kKeysTerminalText{kKeysTerminalType, "failed to get apple nfc terminal type: %v",
                                "Set AppleNfcTerminalType fail: %v", "",
                                &spec::models::KeyvaneKeys::AppleNfcTerminalType};

}  // namespace

lib::Result<std::string> KeyvaneServiceImpl::generateRandomHexString(size_t n) {
  // A source set in o_ takes precedence over the library's own.
  auto bytes = o_.random ? o_.random(n) : lib::utils::RandomBytes(n);
  if (!bytes) return lib::Fail(bytes.error());
  // A short read would give a shorter key that still looks valid as hex, so it counts as a
  // failure.
  if (bytes->size() != n) return lib::Fail(lib::NewError("short random read"));
  return lib::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Gives the whole set or nothing: one failed read returns none, so a caller never takes a
// half-filled record for the stored keys. A setting that was never written is no failure and
// yields its default.
std::optional<spec::models::KeyvaneKeys> KeyvaneServiceImpl::GetKeyvaneKeys() {
  called("GetKeyvaneKeys");
  const lib::Context ctx;
  spec::models::KeyvaneKeys out;
  for (const KeyText* k : {&kKeysExp00, &kKeysExp01, &kKeysSec00, &kKeysSec01, &kKeysTciText, &kKeysTerminalText}) {
    auto v = d_.localConfigs->GetDefString(ctx, k->key, "");
    if (v.err) {
      l->Warnf(k->readFailed, v.err);
      return std::nullopt;
    }
    out.*(k->field) = std::move(v.value);
  }
  auto version = d_.localConfigs->GetDefInt64(ctx, kKeysGoogleVersion, 0);
  if (version.err) {
    l->Warnf("failed to get google pass auth key version: %v", version.err);
    return std::nullopt;
  }
  out.GooglePassAuthKeyVersion = version.value;
  auto google = d_.localConfigs->GetDefString(ctx, kKeysGoogle, "");
  if (google.err) {
    l->Warnf("failed to get google pass auth key: %v", google.err);
    return std::nullopt;
  }
  out.GooglePassAuthKey = std::move(google.value);
  // Express mode counts as on until a value is stored. IsExpressMode uses the same default, but
  // answers false when the read fails, where this method gives no set at all.
  auto express = d_.localConfigs->GetDefBool(ctx, kKeysExpressMode, true);
  if (express.err) {
    l->Warnf("failed to get express mode: %v", express.err);
    return std::nullopt;
  }
  out.ExpressMode = express.value;
  return out;
}

lib::Error KeyvaneServiceImpl::InitKeyvaneKeys(const lib::Context& ctx) {
  called("InitKeyvaneKeys");
  // The arrays order, created and missing share one index through the three loops, so entry i is
  // the same key in each.
  const KeyText* order[] = {&kKeysExp00, &kKeysSec00, &kKeysExp01, &kKeysSec01};
  std::string created[4];
  bool missing[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    auto v = d_.localConfigs->GetDefString(ctx, order[i]->key, "");
    if (v.err) {
      l->Warnf(order[i]->readFailed, v.err);
      return v.err;
    }
    // Only empty keys are created. A key that has a value is never replaced, so the method can be
    // called again without changing it.
    missing[i] = v.value.empty();
  }
  // All keys first: a failing random source stores none, rather than an
  // empty key that the next settings push would send to the cloud.
  for (size_t i = 0; i < 4; ++i) {
    if (!missing[i]) continue;
    auto key = generateRandomHexString(kKeysRandomBytes);
    if (!key) {
      l->Warnf("generate random key failed: %v", key.error());
      return key.error();
    }
    created[i] = std::move(*key);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!missing[i]) continue;
    // If the third write fails, the express and secure keys 00 are already stored. The next call
    // finds them and creates only the two keys 01.
    if (auto err = d_.localConfigs->SetString(ctx, order[i]->key, created[i])) {
      l->Warnf(order[i]->setFailed, err);
      return err;
    }
    l->Infof(order[i]->generated);
  }
  return {};
}

lib::Result<std::optional<spec::models::KeyvaneKeys>> KeyvaneServiceImpl::UpdateKeyvaneKeys(
    const lib::Context& ctx, const spec::models::KeyvaneKeys& given) {
  called("UpdateKeyvaneKeys");
  const KeyText* texts[] = {&kKeysExp00, &kKeysSec00, &kKeysExp01, &kKeysSec01, &kKeysTciText, &kKeysTerminalText};
  // The same index as in texts: stored[i] is the present value of texts[i].
  std::string stored[6];
  for (size_t i = 0; i < 6; ++i) {
    auto v = d_.localConfigs->GetDefString(ctx, texts[i]->key, "");
    if (v.err) {
      l->Warnf(texts[i]->readFailed, v.err);
      return lib::Fail(v.err);
    }
    stored[i] = std::move(v.value);
  }
  auto version = d_.localConfigs->GetDefInt64(ctx, kKeysGoogleVersion, 0);
  if (version.err) {
    l->Warnf("failed to get google pass auth key version: %v", version.err);
    return lib::Fail(version.err);
  }
  auto google = d_.localConfigs->GetDefString(ctx, kKeysGoogle, "");
  if (google.err) {
    l->Warnf("failed to get google pass auth key: %v", google.err);
    return lib::Fail(google.err);
  }
  for (size_t i = 0; i < 6; ++i) {
    const std::string& want = given.*(texts[i]->field);
    // Empty means "not given", so a key cannot be cleared this way. An equal value is skipped to
    // save the write.
    if (want.empty() || want == stored[i]) continue;
    if (auto err = d_.localConfigs->SetString(ctx, texts[i]->key, want)) {
      l->Warnf(texts[i]->setFailed, err);
      return lib::Fail(err);
    }
  }
  // Zero stands for "not given". With version 3 stored, a given 0 or 3 writes nothing and a given
  // 4 is stored.
  if (given.GooglePassAuthKeyVersion != 0 && given.GooglePassAuthKeyVersion != version.value)
    lib::IgnoreError(d_.localConfigs->SetInt64(ctx, kKeysGoogleVersion, given.GooglePassAuthKeyVersion),
                     "the answer shows the version that is stored");
  if (!given.GooglePassAuthKey.empty() && given.GooglePassAuthKey != google.value) {
    if (auto err = d_.localConfigs->SetString(ctx, kKeysGoogle, given.GooglePassAuthKey)) {
      l->Warnf("Set GooglePassAuthKey fail: %v", err);
      return lib::Fail(err);
    }
  }
  l->Infof("Keyvane keys update completed");
  // If this reading fails, the result is still a success but holds no key set, so callers must
  // check both the result and the optional.
  return GetKeyvaneKeys();
}

bool KeyvaneServiceImpl::IsExpressMode() {
  called("IsExpressMode");
  auto on = d_.localConfigs->GetDefBool(lib::Context(), kKeysExpressMode, true);
  if (on.err) {
    l->Warnf("failed to get express mode: %v", on.err);
    // A failed read turns express mode off, although an unset value means on.
    return false;
  }
  return on.value;
}

lib::Result<std::string> KeyvaneServiceImpl::DecryptByAes(const std::string& text) {
  called("DecryptByAes");
  // The properties stay owned by o_; the call is only lent the pointer.
  return identity_cloud_service::DecryptByAes(text, o_.props.get());
}

}  // namespace service::keyvane_service
