// The Vyrne agent plugin: the hub keeps its own copy of the credentials, so
// each captured change goes to it as rows, with the directory's user ids
// given as the hub's.
#include <map>
#include <string>

#include "internal/model/bo/db_hook_bo/vyrne_sync.h"
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"
#include "internal/service/db_hook_service/plugin_delegate.h"
#include "lib/log/logger.h"

namespace service::db_hook_service {
namespace {

namespace vs = model::bo::db_hook_bo::vyrne_sync;
namespace dm = data::model;

// Only holders of exactly this type have their id translated in asset and common rows; other types
// keep the id they came with.
constexpr std::string_view kUserType = "USER";

// Casts to the system clock's own resolution; if that is coarser than the database's, the
// remainder is dropped.
lib::records::DateTime ToDateTime(lib::pg::Timestamp t) {
  return lib::records::DateTime::FromTimePoint(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// Each upload builds its whole batch before sending it in one call. The first id that cannot be
// translated ends the upload with an error, so no part of that batch reaches the agent. An empty
// batch is still sent, as an empty list.
class HubPavixHookPluginImpl final : public PavixHookPlugin {
 public:
  explicit HubPavixHookPluginImpl(brellin_service::vyrne_agent::VyrneAgentAPIPtr agent)
      : l(lib::log::NewForSubModule("db_hook_service/hub_pavix_plugin")), vyrneAgentAPI(std::move(agent)) {}

  lib::Error UploadUserNfcRadidi(const lib::Context& ctx,
                                 const std::vector<db_hook_bo::UserNfcRadidiData>& data) override {
    Upload<vs::UserNfcSyncPayload> up(*this, ctx);
    for (const auto& item : data) {
      vs::UserNfcSyncPayload p;
      // Returning here drops the records gathered so far, because nothing is sent before the loop
      // ends.
      if (auto err = up.AssetOf(item.Asset.get(), p.Asset)) return err;
      // A row without its NFC part still goes out, with AssetNfc left unset.
      if (const auto* n = item.AssetNfc.get()) {
        vs::UserAssetNfc c;
        c.ID = n->UniqueId;
        c.Token = n->Token.String();
        c.Status = n->Status.Int();
        c.PlainToken = n->PlainToken.String();
        c.NfcID = n->NfcID;
        c.QxCardID = n->QxCardID;
        // The access data stays with the door-access application.
        c.NeedProvision = n->NeedProvision;
        c.LastActivity = n->LastActivity;
        c.Alias = n->Alias;
        c.SysID = n->SysID;
        c.RestoreToken = n->RestoreToken;
        c.QxCardPubKey = n->QxCardPubKey;
        c.DisplayID = n->DisplayID;
        // Soft-deleted rows are sent with this mark instead of being left out, so the receiver can
        // learn of the deletion.
        c.Deleted = n->DeletedAt.has_value();
        p.AssetNfc = std::move(c);
      }
      up.records.push_back(std::move(p));
    }
    return up.Send("nfc", "sync nfc failed: %v");
  }

  lib::Error UploadUserFaceRadidi(const lib::Context& ctx,
                                  const std::vector<db_hook_bo::UserFaceRadidiData>& data) override {
    Upload<vs::UserFaceSyncPayload> up(*this, ctx);
    for (const auto& item : data) {
      vs::UserFaceSyncPayload p;
      if (auto err = up.AssetOf(item.Asset.get(), p.Asset)) return err;
      // As with NFC, a missing face part leaves the field unset and keeps the record.
      if (const auto* f = item.AssetFace.get()) {
        vs::UserAssetFace face;
        face.ID = f->UniqueID;
        face.Token = f->GetToken();
        face.Feature = f->GetFeature();
        face.ResourcePath = f->GetResourcePath();
        face.Deleted = f->DeletedAt.has_value();
        p.AssetFace = std::move(face);
      }
      up.records.push_back(std::move(p));
    }
    return up.Send("face", "sync user_face failed: %v");
  }

  lib::Error UploadUserPinCodeRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>& data) override {
    // PIN codes and licences arrive in the same flat row type, so both go through common and
    // differ only in record type, resource name and log text.
    return common<vs::PinCodeSyncPayload>(ctx, data, "pin_code", "sync pin_code failed: %v");
  }

  lib::Error UploadUserLicenseRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>& data) override {
    return common<vs::LPRSyncPayload>(ctx, data, "license", "sync license failed: %v");
  }

  lib::Error UploadUserKeyvaneRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserKeyvaneData>& data) override {
    Upload<vs::KeyvaneSyncPayload> up(*this, ctx);
    for (const auto& item : data) {
      const auto* k = item.Keyvane.get();
      // Unlike an absent asset, an absent pass drops the whole item; if all are absent, an empty
      // list is sent.
      if (!k) continue;
      vs::KeyvaneSyncPayload p;
      p.ID = k->UniqueID;
      // Copied first, because Translate overwrites the string in place and the source row is
      // const.
      p.UserID = k->UserId;
      // A pass names its holder whatever the holder's type.
      if (!p.UserID.empty())
        if (auto err = up.Translate(p.UserID)) return err;
      p.UserStatus = k->UserStatus;
      // Activation and expiry are optional and stay unset when the row has none; the three times
      // further down are set for every pass.
      if (k->ActivatedAt) p.ActivatedAt = ToDateTime(*k->ActivatedAt);
      if (k->ExpiredAt) p.ExpiredAt = ToDateTime(*k->ExpiredAt);
      p.AccessInstanceID = k->AccessInstanceId;
      p.OrganizationType = k->OrganizationType;
      p.Status = k->Status.String();
      p.CardName = k->CardName.String();
      p.CardID = k->CardId;
      p.CardType = k->CardType;
      p.CardConfig = k->CardConfig;
      p.Bundles = k->Bundles;
      p.UserEmail = k->UserEmail.String();
      p.AssignConsoleID = k->AssignConsoleId;
      p.LastActivity = ToDateTime(k->LastActivity);
      p.CreatedAt = ToDateTime(k->CreatedAt);
      p.UpdatedAt = ToDateTime(k->UpdatedAt);
      p.Deleted = k->DeletedAt.has_value();
      up.records.push_back(std::move(p));
    }
    return up.Send("keyvane", "sync keyvane failed: %v");
  }

  lib::Error UploadUserFingerprintRadidi(const lib::Context& ctx,
                                         const std::vector<db_hook_bo::UserFingerprintRadidiData>& data) override {
    Upload<vs::UserFingerprintSyncPayload> up(*this, ctx);
    for (const auto& item : data) {
      vs::UserFingerprintSyncPayload p;
      if (auto err = up.AssetOf(item.Asset.get(), p.Asset)) return err;
      // The asset and its fingerprint are independent: either may be missing without stopping the
      // other from being sent.
      if (const auto* f = item.AssetFingerprint.get()) {
        vs::UserAssetFingerprint fp;
        fp.ID = f->UniqueId;
        fp.Data = f->Data.String();
        fp.FpID = f->FpId;
        fp.LastActivity = f->LastActivity;
        fp.Deleted = f->DeletedAt.has_value();
        p.AssetFingerprint = std::move(fp);
      }
      up.records.push_back(std::move(p));
    }
    return up.Send("fingerprint", "sync fingerprint failed: %v");
  }

  // The hub reads QR codes from nowhere.
  lib::Error UploadUserQrCodeRadidi(const lib::Context&, const std::vector<db_hook_bo::UserQrCodeRadidiData>&) override {
    return {};
  }

 private:
  // One upload: its records and the translations it made, so that a user
  // with many items costs one question to the agent while the transaction
  // waits.
  template <class Record>
  struct Upload {
    // Holds references to the plugin and the caller's context, so an Upload must stay a local of
    // the call that made it.
    Upload(HubPavixHookPluginImpl& p, const lib::Context& c) : plugin(p), ctx(c) {}

    // Replaces a directory id with the hub's, in place; on an error the string is left as it was.
    // With three rows of user "u1", the first asks the agent and the other two are answered from
    // known.
    lib::Error Translate(std::string& userID) {
      if (auto it = known.find(userID); it != known.end()) {
        userID = it->second;
        return {};
      }
      auto r = plugin.vyrneAgentAPI->GetVyrneUserID(ctx, userID);
      if (!r) {
        plugin.l->Warnf("GetVyrneUserID failed: %v", r.error());
        return r.error();
      }
      // An empty answer counts as a failure, since otherwise the row would go out without a
      // holder.
      if (r->empty()) {
        plugin.l->Warnf("vyrne user id not found: %v", userID);
        return lib::NewError("vyrne user id not found");
      }
      // Must come before the assignment below: the key is the directory id, which that line
      // overwrites.
      known.emplace(userID, *r);
      userID = *r;
      return {};
    }

    // A null asset is no error and leaves out unset.
    lib::Error AssetOf(const dm::UserAsset* a, std::optional<vs::UserAsset>& out) {
      if (!a) return {};
      vs::UserAsset v;
      v.ID = a->UniqueID;
      v.AssetID = a->AssetId;
      v.UserID = a->UserID;
      v.UserType = a->UserType;
      v.Type = a->Type;
      // Metadata that is absent stays unset in the record.
      if (a->Metadata.present()) v.Metadata = a->Metadata.JSON();
      v.Deleted = a->DeletedAt.has_value();
      // An empty id is passed on as it is, without asking the agent.
      if (v.UserType == kUserType && !v.UserID.empty())
        if (auto err = Translate(v.UserID)) return err;
      // Assigned last, so a failed translation leaves out untouched.
      out = std::move(v);
      return {};
    }

    // Writes the records as one JSON array and parses the text back, because the agent call is
    // given a parsed value. Two records become a list of two, none becomes []. The failure text
    // must hold one %v for the error.
    lib::Error Send(const char* resource, const char* failure) {
      lib::records::JsonWriter w;
      w.BeginArray();
      for (const auto& r : records) r.WriteJSON(w);
      w.EndArray();
      auto text = w.Finish();
      // A writer error is carried over into the parse result, so the check below handles both
      // failures.
      auto list = text ? lib::records::ParseJSON(*text) : lib::Result<lib::records::JsonValue>(lib::Fail(text.error()));
      if (!list) {
        plugin.l->Warnf(failure, list.error());
        return list.error();
      }
      if (auto err = plugin.vyrneAgentAPI->SyncUserRadidi(ctx, resource, *list)) {
        plugin.l->Warnf(failure, err);
        // Returned to the caller as well as logged, so a refused sync makes the upload fail.
        return err;
      }
      return {};
    }

    HubPavixHookPluginImpl& plugin;
    const lib::Context& ctx;
    // Directory id to hub id, for this upload only: nothing learned here outlives the call, and
    // separate uploads share no map that would need a lock.
    std::map<std::string, std::string> known;
    std::vector<Record> records;
  };

  // Record must offer the six fields set below and WriteJSON, which Send calls.
  template <class Record>
  lib::Error common(const lib::Context& ctx, const std::vector<db_hook_bo::UserAssetCommonData>& data,
                    const char* resource, const char* failure) {
    Upload<Record> up(*this, ctx);
    for (const auto& item : data) {
      Record p;
      p.UniqueID = item.UserAssetUniqueID;
      p.Token = item.Token.String();
      p.Value = item.Value.String();
      p.UserID = item.UserID;
      p.UserType = item.UserType;
      p.Deleted = item.DeletedAt.has_value();
      // The same condition as in AssetOf, applied to the flat row, which carries its holder
      // itself.
      if (p.UserType == kUserType && !p.UserID.empty())
        if (auto err = up.Translate(p.UserID)) return err;
      up.records.push_back(std::move(p));
    }
    return up.Send(resource, failure);
  }

  lib::log::LoggerPtr l;
  brellin_service::vyrne_agent::VyrneAgentAPIPtr vyrneAgentAPI;
};

}  // namespace

// The plugin shares ownership of the agent, keeping it alive as long as the plugin exists.
PavixHookPluginPtr NewHubPavixHookPluginImpl(std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> agent) {
  return std::make_shared<HubPavixHookPluginImpl>(std::move(agent));
}

}  // namespace service::db_hook_service
