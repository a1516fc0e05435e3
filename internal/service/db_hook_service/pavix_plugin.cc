/*
 * Turns captured changes to users' door-access credentials into the agent's request records, sends
 * them, and reduces the outcome to one lib::Error that is empty on success. A sending upload
 * converts its items, marks empty lists as absent through ListOf, calls the process-wide
 * da::client::Default(), and lets judge and respPrint decide from the transport error or the
 * answer's code. Plates may need the user directory and fingerprints the fingerprint service; an
 * error from either ends the upload before a request is made. QR codes are just logged and keyvane
 * data is accepted without effect.
 */
#include "internal/service/db_hook_service/pavix_plugin.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/records/json.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace {

namespace da = pkg::cloud_api::door_access;
namespace am = pkg::cloud_api::door_access::models;
namespace dm = data::model;
using lib::records::JsonValue;

// Status numbers of the agent's records.
constexpr int64_t kLive = 1;
constexpr int64_t kDeleted = 2;

// A deleted row is not dropped from an upload: it goes out with status 2, which is how the agent
// hears of the deletion. Works for any row type with an optional DeletedAt.
template <class T>
int64_t StatusOf(const T& row) {
  return row.DeletedAt ? kDeleted : kLive;
}

bool PropOn(std::string_view key) {
  // Without process properties a switch reads as off.
  auto p = wrapper::prop::Get();
  return p && p->GetBool(key);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A list the agent reads: absent (JSON null) when it has no element.
template <class T>
std::optional<std::vector<std::optional<T>>> ListOf(std::vector<T> items) {
  // The fingerprint upload also relies on this: an absent list there means that there is nothing
  // to send.
  if (items.empty()) return std::nullopt;
  std::vector<std::optional<T>> out;
  out.reserve(items.size());
  // Each element is wrapped with a value, so the debug loops below can dereference the entries of
  // a present list without a check.
  for (auto& i : items) out.emplace_back(std::move(i));
  return out;
}

// The code as the failure text shows it.
std::string CodeText(const std::optional<JsonValue>& code) {
  // A missing code and an explicit null read the same in the error. Numbers keep the spelling the
  // agent sent, so 0 shows as "0".
  if (!code || code->is_null()) return "<nil>";
  if (code->is_string()) return code->string_value();
  if (code->is_number()) return code->number_text();
  return code->Dump();
}

// Text codes are compared exactly: "Success" and "success " are failures. A missing code, null, a
// boolean, an array or an object is a failure too, so an unexpected answer cannot pass for
// success.
bool IsSuccessCode(const std::optional<JsonValue>& code) {
  if (!code) return false;
  if (code->is_string()) {
    const std::string& s = code->string_value();
    return s == "success" || s == "1" || s == "SUCCESS" || s == "CODE_SUCCESS";
  }
  if (code->is_number()) {
    // The number one in any of its spellings (1, 1.0, 1e0).
    const std::string& t = code->number_text();
    if (t == "1") return true;
    char* end = nullptr;
    // strtod has to consume the whole text for the number to count. "1.0" ends at its last
    // character with value 1 and passes; "0" is consumed as well but has the wrong value.
    double v = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size() && v == 1.0;
  }
  return false;
}

// The unique ids a debug line names in place of a body, which holds secrets.
std::string IdList(const std::vector<std::string>& ids) {
  std::string s = "[";
  // The separator goes before each id except the first, so two ids read "[a b]" and an empty list
  // "[]".
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + ids[i];
  return s + "]";
}

// Judges one agent call: its error, else the answer's code.
lib::Error respPrint(const lib::log::Logger& l, std::string_view kind, const am::StandardAPIResponse* answer,
                     lib::Error err) {
  // A transport error or an unexpected status wins over the answer and is returned unchanged, so
  // callers see the client's own text.
  if (err) {
    l.Warnf("sync %s failed :%v", kind, err);
    return err;
  }
  // A call that brought no payload is judged as an empty answer. Its code is absent, so it ends as
  // a failure with "<nil>" instead of a null dereference.
  static const am::StandardAPIResponse kNone;
  const am::StandardAPIResponse& a = answer ? *answer : kNone;
  if (IsSuccessCode(a.Code)) return {};
  // There is no transport error at this point, so the log line shows "<nil>" in its place. The
  // agent's code and message travel in the returned error.
  l.Warnf("sync %s failed :%v", kind, std::string("<nil>"));
  return lib::Errorf("request cloud failed code: %s ,msg: %s", CodeText(a.Code), a.Msg);
}

// Cards and assignments are converted independently and the two lists may differ in length. The
// pointers are dereferenced unchecked, so the caller has to leave null entries out.
std::pair<std::vector<am::UserAssetNfc>, std::vector<am::UserAsset>> convertUserAssetUploadPaylod(
    const std::vector<const dm::UserAsset*>& assets, const std::vector<const dm::UserAssetNFC*>& cards) {
  std::vector<am::UserAssetNfc> nfcs;
  std::vector<am::UserAsset> radidi;
  radidi.reserve(assets.size());
  for (const auto* a : assets) {
    std::string type;
    // The type is filled in just for an assignment that has a user, and just for these two exact
    // spellings. "USER" becomes "user", while "ROBOT", or "USER" with an empty user id, leaves the
    // type empty.
    if (!a->UserID.empty()) {
      if (a->UserType == "USER") type = "user";
      else if (a->UserType == "VISITOR") type = "visitor";
    }
    radidi.push_back(am::UserAsset{.AssetID = a->AssetId, .Status = StatusOf(*a), .UserID = a->UserID, .UserType = type});
  }
  nfcs.reserve(cards.size());
  for (const auto* c : cards)
    nfcs.push_back(am::UserAssetNfc{.Alias = c->Alias,
                                    .ID = c->UniqueId,
                                    .NeedProvision = c->NeedProvision,
                                    .NfcID = c->NfcID,
                                    .Status = StatusOf(*c),
                                    .SysID = c->SysID,
                                    .Token = c->Token.String(),
                                    .QxCardID = c->QxCardID,
                                    .QxCardPubKey = c->QxCardPubKey});
  return {std::move(nfcs), std::move(radidi)};
}

// The id sent is that of the assignment, UserAssetUniqueID, not the UniqueID of the PIN row. A
// change in this mapping would make the agent see different records.
am::PinCodes convertPinCodeUploadPayload(const std::vector<db_hook_bo::UserAssetCommonData>& items) {
  std::vector<am::PinCodeSyncPayload> list;
  list.reserve(items.size());
  for (const auto& i : items)
    list.push_back(am::PinCodeSyncPayload{.Status = StatusOf(i),
                                          .Token = i.Token.String(),
                                          .UniqueID = i.UserAssetUniqueID,
                                          .UserID = i.UserID,
                                          .UserType = i.GetCloudUserType()});
  am::PinCodes out;
  out.PinCodeList = ListOf(std::move(list));
  return out;
}

am::UsersFaceSyncPayload convertFaceAssetUploadPayload(const lib::log::Logger& l,
                                                       const std::vector<db_hook_bo::UserFaceRadidiData>& items) {
  am::UsersFaceSyncPayload out;
  out.UserIDProxy = true;
  std::vector<am::UserFaceSyncObject> list;
  for (const auto& i : items) {
    // An item needs both halves: the assignment gives the user and the deletion mark, the face row
    // gives the feature, path and token.
    if (!i.Asset || !i.AssetFace) continue;
    dm::FaceFeature f;
    auto doc = lib::records::ParseJSON(i.AssetFace->GetFeature());
    // Parsing the text and reading the record share one error. A feature that fails either step
    // costs just its own item; the rest of the list still goes out.
    lib::Error err = doc ? f.ReadJSON(*doc, lib::records::FieldRef{}) : doc.error();
    if (err) {
      l.Warnf("unmarshal face feature failed: %v", err);
      continue;
    }
    list.push_back(am::UserFaceSyncObject{.Feature = f.FeatureMe,
                                          .IsDelete = i.Asset->DeletedAt.has_value(),
                                          .ResourcePath = i.AssetFace->GetResourcePath(),
                                          .Token = i.AssetFace->GetToken(),
                                          .UserID = i.Asset->UserID});
  }
  out.List = ListOf(std::move(list));
  return out;
}

// A failing directory fails the whole upload: leaving the plate out would
// commit a change the agent never heard of.
lib::Result<am::CredentialsSyncPayload> convertLicenseUploadPayload(
    const lib::log::Logger& l, const lib::Context& ctx, const std::vector<db_hook_bo::UserAssetCommonData>& items,
    tovel_rpc_service::UserRPCInterface* userRPC) {
  std::vector<am::UserCredential> list;
  for (const auto& i : items) {
    // Filled with the assignment's own user id first. That id stays for visitors and is replaced
    // below for users.
    am::UserCredential c{.Credential = i.Value.String(),
                         .CredentialID = i.UserAssetUniqueID,
                         .CredentialStatus = "active",
                         .CredentialToken = i.Token.String(),
                         .CredentialType = "license",
                         .IsDeleted = i.DeletedAt.has_value(),
                         .UserID = i.UserID,
                         .UserType = i.GetCloudUserType()};
    // Just users go through the directory, so an upload of visitors' plates works even when
    // userRPC is null.
    if (c.UserType == "user") {
      if (!userRPC) return lib::Fail(lib::NewError("no user directory client for the licence plate upload"));
      // One directory call per user's plate, made in sequence under the caller's context. Deleted
      // plates are looked up as well, since their removal has to name the same user id.
      auto user = userRPC->GetUserInfoByUserID(ctx, i.UserID);
      if (!user) {
        l.Warnf("data id:%s user lookup failed, %v", i.UserAssetUniqueID, user.error());
        return lib::Fail(lib::Wrap(user.error(), "look up the licence plate's user"));
      }
      // The directory answered but knows no SSO id for this user. Unlike a failed lookup, this
      // skips the one plate and goes on; if it happens to all of them the list goes out as null.
      if (user->UserId.empty() || user->NexilSsoId.empty()) {
        l.Warnf("data id:%s cannot found nexil sso id", i.UserAssetUniqueID);
        continue;
      }
      c.UserID = user->NexilSsoId;
    }
    list.push_back(std::move(c));
  }
  am::CredentialsSyncPayload out;
  out.Credentials = ListOf(std::move(list));
  return out;
}

// Builds the template list for assigned fingerprints. The template comes from the captured row
// when the change holds one, otherwise from the fingerprint service, and one failed lookup gives
// up the whole list so that no partial upload is made.
lib::Result<am::UserFingerprintSyncPayload> convertFingerprintAssetUploadPayload(
    const lib::log::Logger& l, const std::vector<db_hook_bo::UserFingerprintRadidiData>& items,
    fingerprint_service::FingerprintService* fingerprints) {
  am::UserFingerprintSyncPayload out;
  out.UserIDProxy = true;
  std::vector<am::UserFingerprintSyncObject> list;
  for (const auto& i : items) {
    // Without an assignment there is no user to send the template under, so the item is passed
    // over.
    if (!i.Asset) continue;
    std::string data;
    if (i.AssetFingerprint) {
      data = i.AssetFingerprint->Data.String();
    } else {
      // The service is checked here and not at construction: a null one matters just when a change
      // lacks its fingerprint row.
      if (!fingerprints) return lib::Fail(lib::NewError("no fingerprint service for the fingerprint upload"));
      auto fp = fingerprints->GetFingerprint(lib::Context(), i.Asset->AssetId, i.Asset->DeletedAt.has_value());
      if (!fp) {
        l.Warnf("GetFingerprint %v failed, %v", i.Asset->AssetId, fp.error());
        return lib::Fail(fp.error());
      }
      data = std::move(fp->Data);
    }
    // The hash has to be taken before data is moved into the record; the other way round it would
    // be the hash of a moved-from string.
    std::string hash = pkg::helper::Sha256(data);
    list.push_back(am::UserFingerprintSyncObject{.Data = std::move(data),
                                                 .DataHash = std::move(hash),
                                                 .IsDelete = i.Asset->DeletedAt.has_value(),
                                                 .UserID = i.Asset->UserID,
                                                 .UserType = Lower(i.Asset->UserType)});
  }
  out.List = ListOf(std::move(list));
  return out;
}

class PavixHookPluginImpl final : public PavixHookPlugin {
 public:
  // The debug switch is read once, here, so a later change of the property does not reach an
  // existing plugin. The fingerprint switch is read again at each upload.
  PavixHookPluginImpl(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                      std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService)
      : l_(lib::log::NewForSubModule("db_hook_service/pavix_plugin")),
        debug_(PropOn(wrapper::prop::keys::kLogDebug)),
        userRPC_(std::move(userRPC)),
        fingerprintService_(std::move(fingerprintService)) {}

  lib::Error UploadUserNfcRadidi(const lib::Context& ctx,
                                 const std::vector<db_hook_bo::UserNfcRadidiData>& items) override {
    std::vector<const dm::UserAsset*> assets;
    std::vector<const dm::UserAssetNFC*> cards;
    // Either half of an item may be missing. The raw pointers borrow from items, which outlives
    // the conversion.
    for (const auto& i : items) {
      if (i.Asset) assets.push_back(i.Asset.get());
      if (i.AssetNfc) cards.push_back(i.AssetNfc.get());
    }
    auto [nfcs, radidi] = convertUserAssetUploadPaylod(assets, cards);
    auto payload = std::make_shared<am::UserRadidiPayload>();
    // With no items both lists are absent and the request is still sent; the agent's answer
    // decides the result as usual.
    payload->UserAssetNfcs = ListOf(std::move(nfcs));
    payload->UserRadidi = ListOf(std::move(radidi));
    auto p = std::make_shared<da::client::user_radidi_sync::SyncUserRadidiNfcParams>();
    p->WithPayload(std::move(payload)).WithContext(ctx);
    return judge("nfc", da::client::Default().UserRadidiSync->SyncUserRadidiNfc(std::move(p)));
  }

  lib::Error UploadUserPinCodeRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>& items) override {
    auto payload = std::make_shared<am::PinCodes>(convertPinCodeUploadPayload(items));
    // The ids are gathered just for the debug line, and before payload is moved into the
    // parameters below.
    if (debug_) {
      std::vector<std::string> ids;
      if (payload->PinCodeList)
        for (const auto& c : *payload->PinCodeList) ids.push_back(c->UniqueID);
      dump("SyncUserRadidiPincode", ids);
    }
    auto p = std::make_shared<da::client::user_radidi_sync::SyncUserRadidiPincodeParams>();
    p->WithPayload(std::move(payload)).WithContext(ctx);
    return judge("pincode", da::client::Default().UserRadidiSync->SyncUserRadidiPincode(std::move(p)));
  }

  lib::Error UploadUserFaceRadidi(const lib::Context& ctx,
                                  const std::vector<db_hook_bo::UserFaceRadidiData>& items) override {
    l_->Infof("Received face data for upload: %d records", items.size());
    auto payload = std::make_shared<am::UsersFaceSyncPayload>(convertFaceAssetUploadPayload(*l_, items));
    auto p = std::make_shared<da::client::face::SyncUserListFaceParams>();
    p->WithPayload(std::move(payload)).WithContext(ctx);
    return judge("face", da::client::Default().Face->SyncUserListFace(std::move(p)));
  }

  lib::Error UploadUserLicenseRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>& items) override {
    l_->Infof("Received license data for upload: %d records", items.size());
    auto converted = convertLicenseUploadPayload(*l_, ctx, items, userRPC_.get());
    // A failed lookup returns here, before any request is built, so the agent sees none of the
    // plates.
    if (!converted) return converted.error();
    auto payload = std::make_shared<am::CredentialsSyncPayload>(std::move(*converted));
    if (debug_) {
      std::vector<std::string> ids;
      if (payload->Credentials)
        for (const auto& c : *payload->Credentials) ids.push_back(c->CredentialID);
      dump("SyncCredential", ids);
    }
    auto p = std::make_shared<da::client::credentials::SyncCredentialParams>();
    p->WithPayload(std::move(payload)).WithContext(ctx);
    return judge("license", da::client::Default().Credentials->SyncCredential(std::move(p)));
  }

  // Sends nothing to the agent: the ids are logged and success is returned, so a QR code change is
  // not held back by this plugin.
  lib::Error UploadUserQrCodeRadidi(const lib::Context&,
                                    const std::vector<db_hook_bo::UserQrCodeRadidiData>& items) override {
    l_->Infof("Received QR code data for upload: %d records", items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].Asset)
        l_->Infof("QR code asset %d: AssetId=%s, UserId=%s", i, items[i].Asset->AssetId, items[i].Asset->UserID);
      if (items[i].AssetQrCode) l_->Infof("QR code data %d: UniqueID=%s", i, items[i].AssetQrCode->UniqueID);
    }
    return {};
  }

  lib::Error UploadUserKeyvaneRadidi(const lib::Context&, const std::vector<db_hook_bo::UserKeyvaneData>&) override {
    return {};
  }

  lib::Error UploadUserFingerprintRadidi(const lib::Context& ctx,
                                         const std::vector<db_hook_bo::UserFingerprintRadidiData>& items) override {
    // Checked before the conversion, so with the switch off the fingerprint service is not asked
    // either. The upload counts as a success.
    if (!PropOn(wrapper::prop::keys::kNexilFingerprintEnable)) {
      l_->Debugf("nexil fingerprint disabled");
      return {};
    }
    l_->Infof("UploadUserFingerprintRadidi, count: %v", items.size());
    auto converted = convertFingerprintAssetUploadPayload(*l_, items, fingerprintService_.get());
    if (!converted) {
      l_->Warnf("convertFingerprintAssetUploadPayload failed, %v", converted.error());
      return converted.error();
    }
    auto payload = std::make_shared<am::UserFingerprintSyncPayload>(std::move(*converted));
    if (debug_) {
      std::vector<std::string> ids;
      // The ids come from the items because the converted records carry a user and a template but
      // no fingerprint id.
      for (const auto& i : items)
        if (i.Asset) ids.push_back(i.Asset->AssetId);
      dump("SyncUserRadidiFingerprint", ids);
    }
    // Differs from the other sending uploads, which post an absent list: here no assigned
    // fingerprint means no request. Items without an assignment lead to this.
    if (!payload->List) {
      l_->Infof("no assigned fingerprint for upload");
      return {};
    }
    auto p = std::make_shared<da::client::user_radidi_sync::SyncUserRadidiFingerprintParams>();
    p->WithPayload(std::move(payload)).WithContext(ctx);
    return judge("fingerprint", da::client::Default().UserRadidiSync->SyncUserRadidiFingerprint(std::move(p)));
  }

 private:
  // A template because each operation has its own result type; all that is needed is an error and
  // a Payload. The error is looked at first, since the payload can be reached just through a
  // successful result.
  template <class R>
  lib::Error judge(std::string_view kind, const R& result) const {
    if (!result) return respPrint(*l_, kind, nullptr, result.error());
    return respPrint(*l_, kind, (*result)->Payload.get(), {});
  }

  // The bodies hold tokens, plate values and templates: the debug line names
  // what goes out, never the values.
  void dump(std::string_view op, const std::vector<std::string>& ids) const {
    l_->Debugf("%s body: %d items, unique ids %s", op, ids.size(), IdList(ids));
  }

  lib::log::LoggerPtr l_;
  bool debug_;
  // May be null. It is checked at the point of use, and an upload that needs it then fails with an
  // error.
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC_;
  std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService_;
};

}  // namespace

// Takes shared ownership of both services. Either may be null as long as no change needs it: a
// user's plate for the first, a fingerprint change without its row for the second.
PavixHookPluginPtr NewPavixHookPluginImpl(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                                          std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService) {
  return std::make_shared<PavixHookPluginImpl>(std::move(userRPC), std::move(fingerprintService));
}

}  // namespace service::db_hook_service
