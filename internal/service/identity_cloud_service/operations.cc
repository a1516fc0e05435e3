// The cloud operations over the client of identity_cloud_service.cc.
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/identity_cloud_service/identity_cloud_service_impl.h"
#include "lib/format.h"
#include "lib/records/codec.h"
#include "lib/restclient/client.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_cloud_service {

namespace rc = lib::restclient;
namespace keys = wrapper::prop::keys;

namespace {

// The HTTP method tells apart operations that share a path. This one takes GET in FetchAllCards,
// PUT in UpdateWalletCards and POST in CreateWalletCards.
constexpr char kWalletCardsPath[] = "/access/api/v1/apple_pass/wallet_cards";
constexpr char kProvisioningPath[] = "/access/api/v1/apple_pass/wallet_cards/provisioning";
// GET reads the settings; PUT serves both UpdateBillingSetting and RegisterBillingSetting.
constexpr char kBaseSettingsPath[] = "/access/api/v1/console/base_settings";
constexpr char kTimezonePath[] = "/access/api/v1/utils/timezone";
constexpr char kConsoleTransferPath[] = "/access/api/v1/console/transfer";
// POST serves TransferConsolePasses, GET serves FetchAllConsoles.
constexpr char kPassTransferPath[] = "/access/api/v1/console/pass/transfer";
constexpr char kActivationPath[] = "/access/api/v1/google_pass/activation";
constexpr char kActivitiesPath[] = "/access/api/v1/console/keyvane/activities";

// Local configuration key read before a status change is sent; an empty value counts as not
// enrolled and stops the change.
constexpr char kAccessInstanceId[] = "access_instance_id";
// Local flag, false when nothing is stored. While it is true, the three base-settings operations
// return an empty setting without sending a request.
constexpr char kVyrneSetup[] = "vyrne-setup";

// A small body of text members in a fixed order.
struct TextObject {
  // A vector rather than a map: members are written in the order given, and a repeated key would
  // be written twice.
  std::vector<std::pair<std::string, std::string>> members;
  // Reading does nothing and reports success, as the operations here use the object only as a
  // request body.
  lib::Error ReadJSON(const lib::records::JsonValue&, const lib::records::FieldRef&) { return {}; }
  // Each value is written as a JSON string, so a member console_id with the value 7 becomes
  // {"console_id":"7"}, not a number.
  void WriteJSON(lib::records::JsonWriter& w) const {
    w.BeginObject();
    for (const auto& [k, v] : members) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
};

// Marshals the value at once, so a later change to v does not reach the request. The operations
// here use it for lists; single records go through SetBody.
template <class T>
rc::Body JsonBody(const T& v) {
  auto text = lib::records::MarshalValue(v);
  return rc::Body::Bytes(text ? std::move(*text) : std::string("null"));
}

// A target for any value the codec reads (lists of records); `seen` tells
// whether the answer's data was there and not null.
template <class T>
struct Holder {
  T value{};
  // An empty list [] sets this too, which is how a caller tells "no records" from "no data".
  bool seen = false;
};
// Parses the raw data and fills the holder. The closure keeps only a raw pointer, so the shared
// pointer is handed to Holding beside it: the holder must live until the answer has been read.
// Null data is no error at this level; it leaves value empty and seen false, and the caller
// decides what that means.
template <class T>
rc::Target HolderTarget(const std::shared_ptr<Holder<T>>& h) {
  return rc::Target::Holding(h, [p = h.get()](std::string_view raw) -> lib::Error {
    auto doc = lib::records::ParseJSON(raw);
    if (!doc) return doc.error();
    if (doc->is_null()) return {};
    // Set before the records are read, so it speaks of presence only; a failed read is reported
    // through the returned error.
    p->seen = true;
    return lib::records::Read(*doc, p->value, lib::records::FieldRef{});
  });
}

// What the log may show of a list of status changes: ids and the count.
std::string IdsForLog(const std::vector<bo::UpdateKeyvaneRequest>& reqs) {
  std::vector<std::string> ids;
  ids.reserve(reqs.size());
  for (const auto& r : reqs) ids.push_back(r.WalletNfcId);
  return lib::Sprintf(R"({"count":%d,"wallet_nfc_ids":%s})", reqs.size(), *lib::records::MarshalValue(ids));
}

// Renders the fields a request offers for logging; the billing operations log this text instead of
// the request itself.
std::string SafeJson(const bo::SafeFields& f) { return *lib::records::MarshalValue(f); }

}  // namespace

// ---- sending

// One request: a failure of the exchange is logged with warn (when given) and
// returned (wrapped when asked); a success envelope with a status other than
// 200 is "call cloud api failed".
static lib::Error Send(const lib::log::Logger& l, rc::Request& req, const char* method, const char* path,
                       const char* warn, bool wrap, const char* statusWarn = nullptr) {
  rc::Outcome out = req.Execute(method, path);
  if (out.err) {
    // A null warn leaves the failure unlogged here, whereas a wrong status below is logged in
    // either case. Both warning texts are format strings with one placeholder for the error.
    if (warn) l.Warnf(warn, out.err);
    return wrap ? wrapCloudErr(out.err) : out.err;
  }
  // Having neither an error nor a response counts as a wrong status as well. Only 200 passes: a
  // 201 that arrives without an error still ends in "call cloud api failed".
  if (!out.resp || out.resp->StatusCode() != 200) {
    lib::Error err = lib::Errorf("call cloud api failed");
    if (statusWarn)
      l.Warnf(statusWarn, err);
    else
      l.Warnf("failed to call cloud api");
    // This error is returned as it is even when wrap is set; wrapping applies to failures of the
    // exchange alone.
    return err;
  }
  return {};
}

// ---- pass list

lib::Result<std::vector<bo::CloudKeyvane>> IdentityCloudServiceImpl::FetchAllCards(const lib::Context& ctx) {
  // An answer of [] gives a list that was seen and is empty, and the call succeeds; null or absent
  // data leaves seen false and becomes an error below.
  auto list = std::make_shared<Holder<std::vector<bo::CloudKeyvane>>>();
  rc::Request req = R(ctx);
  req.SetResult(HolderTarget(list));
  if (auto err = Send(*l, req, "GET", kWalletCardsPath, "FetchAllCards failed:%v", true)) return lib::Fail(err);
  // A missing list is not an empty one: reconciling it would delete every pass.
  if (!list->seen) {
    lib::Error err = lib::Errorf("pass list missing in the cloud answer");
    l->Warnf("FetchAllCards failed:%v", err);
    return lib::Fail(err);
  }
  // Moved explicitly, because the list is a member of the shared holder and a plain return would
  // copy it.
  return std::move(list->value);
}

// Sends the whole list in one PUT and returns the passes from the answer. Unlike FetchAllCards it
// does not test seen, so an answer without data comes back as an empty vector and no error.
lib::Result<std::vector<bo::CloudKeyvane>> IdentityCloudServiceImpl::UpdateWalletCards(
    const lib::Context& ctx, const std::vector<bo::UpdateKeyvaneParams>& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.UniqueId);
  // The log gets the count and the ids, not the full parameters.
  l->Infof("UpdateWalletCards:%v", lib::Sprintf(R"({"count":%d,"unique_ids":%s})", list.size(),
                                                *lib::records::MarshalValue(ids)));
  auto out = std::make_shared<Holder<std::vector<bo::CloudKeyvane>>>();
  rc::Request req = R(ctx);
  req.body = JsonBody(list);
  req.SetResult(HolderTarget(out));
  // With a null warn and no wrapping, an exchange error reaches the caller unlogged and unchanged.
  if (auto err = Send(*l, req, "PUT", kWalletCardsPath, nullptr, false)) return lib::Fail(err);
  return std::move(out->value);
}

// Posts one create request and returns the records from the answer. Seen is not tested, so an
// answer without data yields an empty vector: success alone does not show how many passes were
// created.
lib::Result<std::vector<bo::CreatedKeyvane>> IdentityCloudServiceImpl::CreateWalletCards(
    const lib::Context& ctx, const bo::CreateKeyvaneRequest& create) {
  l->Infof("CreateWalletCards:%v", *create.MarshalJSON());
  auto out = std::make_shared<Holder<std::vector<bo::CreatedKeyvane>>>();
  rc::Request req = R(ctx);
  req.SetBody(create);
  req.SetResult(HolderTarget(out));
  if (auto err = Send(*l, req, "POST", kWalletCardsPath, "CreateWalletCards failed:%v", false)) return lib::Fail(err);
  return std::move(out->value);
}

// ---- status changes

lib::Error IdentityCloudServiceImpl::ActivateWalletNfc(const lib::Context& ctx,
                                                       const std::vector<bo::UpdateKeyvaneRequest>& reqs) {
  // Read on each call, so an enrolment that appears in the local configuration takes effect with
  // the next request. A read failure is kept apart from a missing value, which arrives as the
  // empty default.
  auto id = localConfigs->GetDefString(ctx, kAccessInstanceId, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return id.err;
  }
  // Without an enrolment nothing about the holders leaves the console.
  if (id.value.empty()) {
    l->Warnf("ActivateWalletNfc skipped: accessInstanceId not exist");
    return lib::Errorf("accessInstanceId not exist");
  }
  // The caller's records are const, so the id and the defaults go into a copy.
  std::vector<bo::UpdateKeyvaneRequest> copy = reqs;
  for (auto& r : copy) {
    // The id always comes from the local configuration and replaces what the caller set; the two
    // fields after it are only filled when empty. A record with an empty OpStatus and the Reason
    // "X" goes out as "provision" with "X".
    r.AccessInstanceId = id.value;
    if (r.OpStatus.empty()) r.OpStatus = "provision";
    if (r.Reason.empty()) r.Reason = "ASSIGN_USER";
  }
  // The id is still plain text at this point; the called method encrypts it.
  return UpdateWalletNfcToAccessCloud(ctx, copy);
}

// Sends one change, always as an "update", whatever OpStatus the caller set. It needs the same
// enrolment as ActivateWalletNfc, and the duplicate check applies only when the request asks for
// it through EnableDedupe.
lib::Error IdentityCloudServiceImpl::UpdateWalletNfc(const lib::Context& ctx, const bo::UpdateKeyvaneRequest& req) {
  auto id = localConfigs->GetDefString(ctx, kAccessInstanceId, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return id.err;
  }
  if (id.value.empty()) {
    l->Warnf("UpdateWalletNfc skipped: accessInstanceId not exist");
    return lib::Errorf("accessInstanceId not exist");
  }
  bo::UpdateKeyvaneRequest copy = req;
  copy.AccessInstanceId = id.value;
  copy.OpStatus = "update";
  // Checked after the id and the status are filled in, so the hash covers the record in its final
  // form before encryption.
  if (copy.EnableDedupe && shouldDropDuplicateWalletNfcUpdate(copy)) {
    l->Infof("drop duplicate UpdateWalletNfc request in 30s window, wallet_nfc_id=%s, reason=%s", copy.WalletNfcId,
             copy.Reason);
    // A dropped duplicate reports success, so the caller cannot tell it from a request that was
    // sent.
    return {};
  }
  return UpdateWalletNfcToAccessCloud(ctx, {copy});
}

// True means the request is to be dropped. The key is made from the whole marshalled request, so
// two updates of one pass that differ anywhere in their JSON are both sent, while an exact repeat
// is found in updateWalletNfcSeen. When no key can be made, because the pass id is empty or
// marshalling fails, the result is false and the request goes out.
bool IdentityCloudServiceImpl::shouldDropDuplicateWalletNfcUpdate(const bo::UpdateKeyvaneRequest& req) {
  if (req.WalletNfcId.empty()) return false;
  auto json = req.MarshalJSON();
  if (!json) {
    l->Warnf("marshal UpdateWalletNfc request for dedupe failed: %v", json.error());
    return false;
  }
  // For the pass id "w1" the key is "w1:" followed by the hash of the JSON.
  const std::string key = req.WalletNfcId + ":" + pkg::helper::Sha256(*json);
  // Looked up and stored in one step: of two identical requests at once, one goes.
  return !updateWalletNfcSeen->Add(key, true);
}

// The last step shared by ActivateWalletNfc and UpdateWalletNfc: it encrypts the access instance
// id of each record and posts the list as one request. All records are encrypted before the
// request is built, so a single failure means that none of them is sent.
lib::Error IdentityCloudServiceImpl::UpdateWalletNfcToAccessCloud(const lib::Context& ctx,
                                                                  const std::vector<bo::UpdateKeyvaneRequest>& reqs) {
  // Encrypted in a copy: a caller that sends its records again sends them once encrypted.
  std::vector<bo::UpdateKeyvaneRequest> copy = reqs;
  for (auto& r : copy) {
    // A record without an id would be sent as it is; ActivateWalletNfc and UpdateWalletNfc both
    // fill the id first.
    if (r.AccessInstanceId.empty()) continue;
    auto enc = EncryptByAes(r.AccessInstanceId, props_.get());
    if (!enc) {
      // IdsForLog names the passes concerned and keeps the instance id out of the log.
      l->Warnf("EncryptByAes failed:%v", lib::Sprintf("%v %s", enc.error(), IdsForLog(reqs)));
      return enc.error();
    }
    r.AccessInstanceId = std::move(*enc);
  }
  rc::Request req = R(ctx);
  req.body = JsonBody(copy);
  return Send(*l, req, "POST", kProvisioningPath, "UpdateWalletNfcToAccessCloud failed:%v", true);
}

// ---- base settings

bool IdentityCloudServiceImpl::skipAccessCloudBillingWhenVyrneSetup(const lib::Context& ctx) {
  auto setup = localConfigs->GetDefBool(ctx, kVyrneSetup, false);
  if (setup.err) {
    l->Warnf("failed to get vyrne setup: %v", setup.err);
    // An unreadable flag counts as not set, so the settings operations go on to the cloud instead
    // of failing.
    return false;
  }
  if (setup.value) l->Warnf("skip access cloud billing when vyrne setup");
  return setup.value;
}

// Copies the cloud's settings into the local configuration in sequence: the text settings, the
// pass keys, then the Google key and its version. A failed read ends the sync with that error, and
// what was stored before it stays stored, as there is no rollback.
lib::Error IdentityCloudServiceImpl::syncBaseSettings(const lib::Context& ctx, const bo::BillingSetting& s) {
  data::cfgs::LocalConfigs& cfg = *localConfigs;
  // Each text setting: stored when the cloud's value is not empty and differs.
  struct Text {
    std::string_view key;
    // A reference into s, so the table is valid only as long as the argument is.
    const std::string& value;
    const char* readWarn;
  };
  const Text texts[] = {
      {"apple_nfc_tci", s.Tci, "failed to get apple nfc tci: %v"},
      {"apple_nfc_terminal_type", s.TerminalType, "failed to get apple nfc terminal type: %v"},
      {configRegionKey, s.StripeRegion, "failed to get region: %v"},
  };
  for (const auto& t : texts) {
    // An empty cloud value does not clear a stored one. With "A" stored, a cloud value of ""
    // leaves "A", another "A" causes no write, and "B" is written.
    if (t.value.empty()) continue;
    auto stored = cfg.GetDefString(ctx, t.key, "");
    if (stored.err) {
      l->Warnf(t.readWarn, stored.err);
      return stored.err;
    }
    if (stored.value != t.value) lib::IgnoreError(cfg.SetString(ctx, t.key, t.value), "the next fetch stores it again");
  }
  if (!s.WalletNfcKey.empty()) {
    auto stored = cfg.GetDefString(ctx, "apple_nfc_secure_key_00", "");
    if (stored.err) {
      l->Warnf("failed to get apple nfc secure key 00: %v", stored.err);
      return stored.err;
    }
    // An unreadable key set changes nothing; the keys are replaced only as a set.
    auto set = pkg::crypto::DecryptWalletNfcKey(s.WalletNfcKey, props_.get());
    if (set && set->AppleNfcSecureKey00 != stored.value) {
      const std::pair<std::string_view, const std::string*> four[] = {
          {"apple_nfc_secure_key_00", &set->AppleNfcSecureKey00},
          {"apple_nfc_secure_key_01", &set->AppleNfcSecureKey01},
          {"apple_nfc_express_key_00", &set->AppleNfcExpressKey00},
          {"apple_nfc_express_key_01", &set->AppleNfcExpressKey01},
      };
      for (const auto& [key, value] : four)
        if (auto err = cfg.SetString(ctx, key, *value)) l->Warnf("Set apple nfc key fail: %v", err);
    }
  }
  auto google = cfg.GetDefString(ctx, "google_pass_auth_key", "");
  if (google.err) {
    l->Warnf("failed to get google pass auth key: %v", google.err);
    return google.err;
  }
  // The setting itself decides whether its key differs from the stored one. Key and version are
  // judged and stored separately, so one can change without the other.
  if (s.IsChangeGooglePassAuthKey(google.value))
    lib::IgnoreError(cfg.SetString(ctx, "google_pass_auth_key", s.GooglePassAuthKey), "the next fetch stores it again");
  auto version = cfg.GetDefInt64(ctx, "google_pass_auth_key_version", 0);
  if (version.err) {
    l->Warnf("failed to get google pass auth key version: %v", version.err);
    return version.err;
  }
  if (s.IsChangeGooglePassAuthKeyVersion(version.value))
    lib::IgnoreError(cfg.SetInt64(ctx, "google_pass_auth_key_version", s.GooglePassAuthKeyVersion),
                     "the next fetch stores it again");
  return {};
}

// The steps build on each other: the setup flag is checked, the setting fetched, its id decrypted,
// and only then is the local configuration synced. An answer without an instance id is returned to
// the caller with nothing stored.
lib::Result<bo::BillingSetting> IdentityCloudServiceImpl::FetchConsoleBasicSetting(const lib::Context& ctx) {
  // This is a success with an empty setting, so the caller sees an empty AccessInstanceId rather
  // than an error.
  if (skipAccessCloudBillingWhenVyrneSetup(ctx)) return bo::BillingSetting{};
  bo::BillingSetting s;
  rc::Request req = R(ctx);
  req.SetResult(&s);
  if (auto err = Send(*l, req, "GET", kBaseSettingsPath, "FetchConsoleBasicSetting failed: %v", true))
    return lib::Fail(err);
  if (!s.AccessInstanceId.empty()) {
    auto plain = DecryptByAes(s.AccessInstanceId, props_.get());
    if (!plain) {
      l->Warnf("DecryptByAes failed:%v", plain.error());
      return lib::Fail(plain.error());
    }
    s.AccessInstanceId = std::move(*plain);
  }
  // This test sees the decrypted id. A failed sync fails the whole fetch, although the cloud did
  // answer.
  if (!s.AccessInstanceId.empty())
    if (auto err = syncBaseSettings(ctx, s)) return lib::Fail(err);
  return s;
}

// Encrypts the instance id and, when present, the user quantity, sends them, and returns the
// answer with its id decrypted. Unlike FetchConsoleBasicSetting it stores nothing in the local
// configuration.
lib::Result<bo::BillingSetting> IdentityCloudServiceImpl::UpdateBillingSetting(
    const lib::Context& ctx, const bo::UpdateBillingSettingRequest& in) {
  if (skipAccessCloudBillingWhenVyrneSetup(ctx)) return bo::BillingSetting{};
  if (in.AccessInstanceId.empty()) return lib::Fail(lib::Errorf("accessInstanceId nil"));
  // The input stays as it was: the caller keeps its plain values, and only the copy carries the
  // encrypted ones.
  bo::UpdateBillingSettingRequest copy = in;
  auto enc = EncryptByAes(copy.AccessInstanceId, props_.get());
  if (!enc) {
    l->Warnf("EncryptByAes failed:%v", lib::Sprintf("%v %s", enc.error(), SafeJson(in.SafeLogFields())));
    return lib::Fail(enc.error());
  }
  copy.AccessInstanceId = std::move(*enc);
  // An unset quantity stays unset in the request instead of being sent as an encrypted empty text.
  if (copy.UserQuantity) {
    auto q = EncryptByAes(*copy.UserQuantity, props_.get());
    if (!q) {
      l->Warnf("EncryptByAes failed:%v", lib::Sprintf("%v %s", q.error(), SafeJson(in.SafeLogFields())));
      return lib::Fail(q.error());
    }
    copy.UserQuantity = std::move(*q);
  }
  l->Infof("UpdateBillingSetting:%v", SafeJson(copy.SafeLogFields()));
  bo::BillingSetting s;
  rc::Request req = R(ctx);
  req.SetBody(copy);
  req.SetResult(&s);
  if (auto err = Send(*l, req, "PUT", kBaseSettingsPath, nullptr, false)) return lib::Fail(err);
  // The id in the answer is encrypted, as in the request; an answer without one skips decryption,
  // which would have nothing to work on.
  if (!s.AccessInstanceId.empty()) {
    auto plain = DecryptByAes(s.AccessInstanceId, props_.get());
    if (!plain) {
      l->Warnf("DecryptByAes failed:%v", plain.error());
      return lib::Fail(plain.error());
    }
    s.AccessInstanceId = std::move(*plain);
  }
  return s;
}

// Uses the same path and method as UpdateBillingSetting, but adds a Source that names the kind of
// installation.
lib::Result<bo::BillingSetting> IdentityCloudServiceImpl::RegisterBillingSetting(
    const lib::Context& ctx, const bo::UpdateBillingSettingRequest& in) {
  if (skipAccessCloudBillingWhenVyrneSetup(ctx)) return bo::BillingSetting{};
  bo::UpdateBillingSettingRequest copy = in;
  auto enc = EncryptByAes(copy.AccessInstanceId, props_.get());
  if (!enc) {
    l->Warnf("EncryptByAes failed:%v", lib::Sprintf("%v %s", enc.error(), SafeJson(in.SafeLogFields())));
    return lib::Fail(enc.error());
  }
  copy.AccessInstanceId = std::move(*enc);
  // Set after the copy, so it replaces any Source the caller filled in.
  copy.Source = brellin() ? "brellin" : "user-assets";
  bo::BillingSetting s;
  rc::Request req = R(ctx);
  req.SetBody(copy);
  req.SetResult(&s);
  if (auto err = Send(*l, req, "PUT", kBaseSettingsPath, "failed to call cloud api:%v", false)) return lib::Fail(err);
  return s;
}

// ---- other operations

lib::Result<bo::PublicTimezone> IdentityCloudServiceImpl::GetTimezoneByIp(const lib::Context& ctx,
                                                                          const std::string& ip) {
  bo::PublicTimezone tz;
  rc::Request req = R(ctx);
  req.SetBody(TextObject{{{"ip", ip}}});
  req.SetResult(&tz);
  // Any answer but 200 is an error here too: its caller would read an empty
  // answer as "passes not offered" and drop the console's enrolment.
  if (auto err = Send(*l, req, "POST", kTimezonePath, "GetTimezoneByIp failed:%v", false)) return lib::Fail(err);
  return tz;
}

// Posts the old console's id and serial number together with an instance id. The instance id and
// the serial number travel encrypted, the console id in plain text. Both encryptions must succeed
// before the request is made.
lib::Result<bo::RestoreConsoleResponse> IdentityCloudServiceImpl::ConsoleTransfer(const lib::Context& ctx,
                                                                                  const std::string& accessInstanceId,
                                                                                  const std::string& oldConsoleId,
                                                                                  const std::string& oldSerialNo) {
  auto id = EncryptByAes(accessInstanceId, props_.get());
  if (!id) {
    l->Warnf("EncryptByAes failed:%v", id.error());
    return lib::Fail(id.error());
  }
  auto serial = EncryptByAes(oldSerialNo, props_.get());
  if (!serial) {
    l->Warnf("EncryptByAes failed:%v", serial.error());
    return lib::Fail(serial.error());
  }
  // Logs only the console id, the one member that is also sent in plain text; the two others stay
  // out of the log.
  l->Infof("ConsoleTransfer:%v", lib::Sprintf(R"({"console_id":%q})", oldConsoleId));
  bo::RestoreConsoleResponse out;
  rc::Request req = R(ctx);
  req.SetBody(TextObject{{{"access_instance_id", *id}, {"console_id", oldConsoleId}, {"serialno", *serial}}});
  req.SetResult(&out);
  if (auto err = Send(*l, req, "POST", kConsoleTransferPath, "failed to call cloud api:%v", false))
    return lib::Fail(err);
  return out;
}

// Needs only the console id, which is sent unencrypted, and reads the same kind of response as
// ConsoleTransfer.
lib::Result<bo::RestoreConsoleResponse> IdentityCloudServiceImpl::TransferConsolePasses(const lib::Context& ctx,
                                                                                        const std::string& consoleId) {
  bo::RestoreConsoleResponse out;
  rc::Request req = r(ctx);
  req.SetBody(TextObject{{{"console_id", consoleId}}});
  req.SetResult(&out);
  if (auto err = Send(*l, req, "POST", kPassTransferPath, "failed to call cloud api:%v", false)) return lib::Fail(err);
  return out;
}

// Seen is not tested here, so an answer without data gives an empty list and no error; an empty
// result is therefore no proof that the cloud knows no consoles.
lib::Result<std::vector<bo::ConsoleSetting>> IdentityCloudServiceImpl::FetchAllConsoles(const lib::Context& ctx) {
  auto out = std::make_shared<Holder<std::vector<bo::ConsoleSetting>>>();
  rc::Request req = r(ctx);
  req.SetResult(HolderTarget(out));
  if (auto err = Send(*l, req, "GET", kPassTransferPath, "FetchAllConsoles failed: %v", true)) return lib::Fail(err);
  return std::move(out->value);
}

// Passes its own text for a wrong status, so that failure is logged under this operation's name
// instead of Send's general line. The returned error is the same either way.
lib::Result<bo::PassActivationResult> IdentityCloudServiceImpl::ReportPassActivationToCloud(
    const lib::Context& ctx, const bo::PassActivationParams& p) {
  bo::PassActivationResult out;
  rc::Request req = r(ctx);
  req.SetBody(p);
  req.SetResult(&out);
  if (auto err = Send(*l, req, "POST", kActivationPath, "failed to call cloud api:%v", false,
                      "ReportPassActivationToCloud failed err=%v"))
    return lib::Fail(err);
  return out;
}

// Sets no result target: the caller learns only whether the cloud answered the report with 200.
lib::Error IdentityCloudServiceImpl::ReportKeyvaneActiveDays(const lib::Context& ctx, const bo::PassActiveDays& report) {
  rc::Request req = R(ctx);
  req.SetBody(report);
  return Send(*l, req, "POST", kActivitiesPath, "failed to call cloud api:%v", false);
}


}  // namespace service::identity_cloud_service
