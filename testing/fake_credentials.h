// Small stateful stand-ins of the card, common credential, face and
// fingerprint services and of their assign and unassign commands, over one
// shared store of credentials and their holders. Every call is recorded as a
// line; a call can be made to fail by its name.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/commands/common/common.h"
#include "internal/commands/face/face.h"
#include "internal/commands/fingerprint/fingerprint.h"
#include "internal/commands/nfc/nfc.h"
#include "internal/pkg/error/error.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/face_service/face_service.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "testing/face_service_stub.h"
#include "testing/fingerprint_service_stub.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "lib/format.h"
#include "testing/nfc_service_stub.h"

namespace testing_support {

using model::bo::asset_bo::AssetData;
using model::bo::face_bo::FaceData;
using model::bo::fingerprint_bo::Fingerprint;
using model::bo::nfc_bo::NfcData;

// Keeps credentials and their holders in plain vectors behind one mutex, so that an assignment
// made through a fake command shows up in what the fake services list next. A test fills the
// vectors, for instance with Card, Common or Face, wires the fakes with FakeAssignmentDeps, runs
// the code under test and reads HolderOf and Calls. The recorded calls lock mu, go through Record
// first and stop there if a failure was planned for their name, leaving the credentials unchanged.
// Record and ForEach expect mu to be held, while the other methods lock it themselves.
struct CredentialStore {
  mutable std::mutex mu;
  std::vector<NfcData> cards;
  std::vector<AssetData> commons;
  std::vector<FaceData> faces;
  std::vector<Fingerprint> fingerprints;
  std::vector<std::string> calls;
  std::map<std::string, lib::Error> failing;  // call name -> its error, every time

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
  }
  // The name is the first word of the call line, such as ListNfc or assign/nfc. A second plan for
  // the same name replaces the first.
  void Fail(const std::string& name, lib::Error err) {
    std::lock_guard<std::mutex> l(mu);
    failing[name] = std::move(err);
  }
  void Heal(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    failing.erase(name);
  }
  // Records the call; its planned failure. Callers hold mu.
  lib::Error Record(const std::string& name, const std::string& args) {
    // The line is added even when the call is about to fail, so a test can count failed attempts.
    // Empty arguments still leave the space, as in "ListAllFaces ".
    calls.push_back(name + " " + args);
    auto it = failing.find(name);
    return it == failing.end() ? lib::Error() : it->second;
  }
  // The holder of the credential, by kind family ("nfc", "common", "face",
  // "fingerprint"); "" when free. Callers hold mu.
  template <class F>
  void ForEach(const std::string& family, F&& f) {
    // Passes id, holder and holder type by reference, so what f writes to them changes the stored
    // record; this is how the commands assign and free. The loops also hide that the kinds spell
    // their id and holder fields differently. An unknown family matches none of the tests, and f
    // is never called.
    if (family == "nfc")
      for (auto& c : cards) f(c.UniqueId, c.UserID, c.UserType);
    if (family == "common")
      for (auto& c : commons) f(c.UniqueId, c.UserID, c.UserType);
    if (family == "face")
      for (auto& c : faces) f(c.FaceId, c.UserId, c.UserType);
    if (family == "fingerprint")
      for (auto& c : fingerprints) f(c.UniqueId, c.UserId, c.UserType);
  }
  // Locks mu itself, so it can't be called from inside a ForEach callback. Lists are searched in
  // turn, cards first, and the first record with the id wins, so a test should keep ids distinct
  // across kinds.
  std::string HolderOf(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& c : cards)
      if (c.UniqueId == id) return c.UserID;
    for (const auto& c : commons)
      if (c.UniqueId == id) return c.UserID;
    for (const auto& c : faces)
      if (c.FaceId == id) return c.UserId;
    for (const auto& c : fingerprints)
      if (c.UniqueId == id) return c.UserId;
    // Sets an unknown or deleted id apart from a free credential, whose holder is the empty
    // string.
    return "?";
  }
};
using CredentialStorePtr = std::shared_ptr<CredentialStore>;

// Records for the store. A card is "assigned" when it has a holder, else
// "pending"; a face's holder type is "USER" unless named.
inline NfcData Card(std::string id, std::string holder = "", std::string type = "") {
  NfcData c;
  c.UniqueId = std::move(id);
  // Has to come before the next line, which moves holder away: Card("c1") gives pending,
  // Card("c1", "u1") gives assigned.
  c.Status = holder.empty() ? "pending" : "assigned";
  c.UserID = std::move(holder);
  c.UserType = std::move(type);
  return c;
}
inline AssetData Common(std::string id, std::string kind, std::string holder = "", std::string type = "") {
  AssetData a;
  a.UniqueId = std::move(id);
  a.Type = std::move(kind);
  a.UserID = std::move(holder);
  a.UserType = std::move(type);
  return a;
}
inline FaceData Face(std::string id, std::string holder = "", std::optional<std::string> type = std::nullopt) {
  FaceData f;
  f.FaceId = std::move(id);
  // Reads holder before the next line moves it out. Face("f1") gets an empty type, Face("f1",
  // "u1") gets USER, and a type that is passed is kept as it is, even an empty one.
  f.UserType = type.value_or(holder.empty() ? "" : "USER");
  f.UserId = std::move(holder);
  return f;
}

inline std::string Ids(const std::vector<std::string>& ids) { return lib::ToText(ids); }

// An empty list contains nothing, so callers for which an empty list means no filter have to test
// for that first.
inline bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class FakeNfcService final : public NfcServiceStub {
 public:
  explicit FakeNfcService(CredentialStorePtr s) : s_(std::move(s)) {}
  lib::Error BatchDeassignNfcByUserIds(const lib::Context&, const std::vector<std::string>&) override {
    return lib::NewError("not used here");
  }
  // Answers from the stored cards, and a card has to pass all the filters. The site is written to
  // the call line, with - for an absent one, but doesn't narrow the result.
  lib::Result<model::bo::nfc_bo::ListNfcResult> ListNfc(const lib::Context&,
                                                        const model::bo::nfc_bo::ListNfcRequest& r) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("ListNfc", lib::Sprintf("type=%s user=%s site=%s ids=%s status=%s", r.UserType, r.UserID,
                                                      r.SiteID.value_or("-"), Ids(r.UniqueIds), r.Status)))
      return lib::Fail(err);
    std::vector<NfcData> out;
    for (const auto& c : s_->cards) {
      // An empty request field lets all cards pass. With u1's card c1 and a free card c2, UserID
      // u1 returns c1 alone, while an empty UserID returns both.
      if (!r.UserID.empty() && c.UserID != r.UserID) continue;
      if (!r.UserType.empty() && c.UserType != r.UserType) continue;
      if (!r.UniqueIds.empty() && !Contains(r.UniqueIds, c.UniqueId)) continue;
      if (!r.Status.empty() && c.Status != r.Status) continue;
      out.push_back(c);
    }
    // Counted before out is moved into the result below. There is no paging: the requested page
    // number is echoed and all matches are returned, so the count goes into both remaining page
    // fields.
    const int64_t n = static_cast<int64_t>(out.size());
    return model::bo::nfc_bo::ListNfcResult{std::move(out), {r.Page, n, n}};
  }

 private:
  CredentialStorePtr s_;
};

class FakeCommonService final : public service::common_asset_service::CommonRadidIervice {
 public:
  explicit FakeCommonService(CredentialStorePtr s) : s_(std::move(s)) {}
  lib::Result<service::common_asset_service::AssetList> ListRadidi(
      const lib::Context&, const model::bo::asset_bo::ListRadidiRequest& r) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("ListRadidi", lib::Sprintf("kind=%s type=%s user=%s users=%s token=%s value=%s site=%s ids=%s",
                                                         r.Type, r.UserType, r.UserID, Ids(r.UserIds), r.Token, r.Value,
                                                         r.SiteID, Ids(r.UniqueIds))))
      return lib::Fail(err);
    std::vector<AssetData> out;
    // Kind, single user, holder type and ids narrow the list; the user list, token, value and site
    // show in the call line alone.
    for (const auto& c : s_->commons) {
      if (!r.Type.empty() && c.Type != r.Type) continue;
      if (!r.UserID.empty() && c.UserID != r.UserID) continue;
      if (!r.UserType.empty() && c.UserType != r.UserType) continue;
      if (!r.UniqueIds.empty() && !Contains(r.UniqueIds, c.UniqueId)) continue;
      out.push_back(c);
    }
    service::common_asset_service::AssetList list;
    list.Page = {r.Page, static_cast<int64_t>(out.size()), static_cast<int64_t>(out.size())};
    list.Items = std::move(out);
    return list;
  }
  lib::Result<spec::models::CommonAssetCheckData> CheckAssetExists(
      const lib::Context&, const model::bo::asset_bo::CheckAssetExistsParams&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<std::string> CreateAsset(const lib::Context&, const spec::models::CreateCommonAssetRequest&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Error UpdateAsset(const lib::Context&, const std::string&,
                         const model::bo::asset_bo::UpdateCommonAssetRequest&) override {
    return lib::NewError("not used here");
  }
  lib::Error UpdateCommonAssetLastActivity(const lib::Context&,
                                           const model::bo::asset_bo::UpdateCredentialLastActivityParams&) override {
    return lib::NewError("not used here");
  }
  lib::Error AssignAsset(const lib::Context&, const std::string&, const spec::models::AssignCommonAssetRequest&) override {
    return lib::NewError("not used here");
  }
  lib::Result<std::optional<service::common_asset_service::AssetHolder>> LockHolder(const lib::Context&,
                                                                                   const std::string&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Error DeassignAsset(const lib::Context&, const std::string&) override { return lib::NewError("not used here"); }
  // A failing fn leaves the common credentials' holders as they were.
  lib::Error Transaction(const lib::Context& ctx,
                         const std::function<lib::Error(const lib::Context& tx)>& fn) override {
    std::vector<AssetData> before;
    {
      // The lock covers just the copy. fn may call back into the fakes, which lock mu themselves,
      // so holding it across fn would deadlock.
      std::lock_guard<std::mutex> l(s_->mu);
      before = s_->commons;
    }
    lib::Error err = fn(ctx);
    if (err) {
      std::lock_guard<std::mutex> l(s_->mu);
      // Puts the whole list back: if fn moves p1 from u1 to u2 and then fails, p1 is held by u1
      // again. Cards, faces, fingerprints and recorded calls keep what fn did to them.
      s_->commons = std::move(before);
    }
    return err;
  }
  lib::Result<bool> ProvisionLicenseData(const lib::Context&, const std::vector<model::bo::asset_bo::CommonAsset>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<bool> ProvisionPinCodeData(const lib::Context&, const std::vector<model::bo::asset_bo::CommonAsset>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<bool> ProvisionQrCodeData(const lib::Context&, const std::vector<model::bo::asset_bo::CommonAsset>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }

 private:
  CredentialStorePtr s_;
};

class FakeFaceService final : public FaceServiceStub {
 public:
  explicit FakeFaceService(CredentialStorePtr s) : s_(std::move(s)) {}
  lib::Result<std::vector<FaceData>> GetUserFaceByUserIDs(const lib::Context&,
                                                          const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("GetUserFaceByUserIDs", Ids(ids))) return lib::Fail(err);
    std::vector<FaceData> out;
    // Free faces are skipped by their empty UserId, so an empty id in the request can't match
    // them.
    for (const auto& f : s_->faces)
      if (!f.UserId.empty() && Contains(ids, f.UserId)) out.push_back(f);
    return out;
  }
  lib::Result<FaceList> ListFaces(const lib::Context&, const spec::models::ListRadidiRequest* req) override {
    std::lock_guard<std::mutex> l(s_->mu);
    // Stands in for a null request. It has to live as long as r, which refers to it instead of
    // copying.
    const spec::models::ListRadidiRequest none;
    const auto& r = req ? *req : none;
    // Absent and empty id lists are treated alike: both return all faces. LastUpdateTime is
    // recorded below but filters nothing.
    const auto ids = r.UniqueIds.value_or(std::vector<std::string>{});
    if (auto err = s_->Record("ListFaces", lib::Sprintf("ids=%s since=%d", Ids(ids), r.LastUpdateTime)))
      return lib::Fail(err);
    FaceList out;
    for (const auto& f : s_->faces)
      if (ids.empty() || Contains(ids, f.FaceId)) out.Faces.push_back(f);
    return out;
  }
  lib::Result<std::vector<FaceData>> ListAllFaces(const lib::Context&) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("ListAllFaces", "")) return lib::Fail(err);
    return s_->faces;
  }
  lib::Result<std::string> DeassignByUserId(const lib::Context&, const std::string& userId) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("DeassignByUserId", userId)) return lib::Fail(err);
    bool any = false;
    for (auto& f : s_->faces)
      if (f.UserId == userId) {
        f.UserId.clear();
        f.UserType.clear();
        any = true;
      }
    // A user with no face gets CODE_NOT_EXIST, not a quiet success, so a caller's handling of that
    // code can be tested.
    if (!any)
      return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "user asset not exist: record not found"));
    return std::string("ok");
  }
  lib::Result<spec::models::AssetMetric> GetAssetMetric(const lib::Context&,
                                                        const model::bo::face_bo::GetAssetMetricParams& p) override {
    const bool count = p.ReturnCount.value_or(false), lastUpdate = p.ReturnLastUpdate.value_or(false);
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("GetAssetMetric", lib::Sprintf("count=%t last=%t", count, lastUpdate)))
      return lib::Fail(err);
    spec::models::AssetMetric m;
    if (count) m.Count = static_cast<int64_t>(s_->faces.size());
    // A fixed time, equal to the second at which FakeClock starts by default, so tests can compare
    // it exactly.
    if (lastUpdate) m.LastUpdateSecond = 1700000000;
    return m;
  }
  bool ShouldEnableFacemeSDK(const lib::Context&) override { return true; }
  bool ShouldEnableInHouseSDK(const lib::Context&) override { return false; }

 private:
  CredentialStorePtr s_;
};

class FakeFingerprintService final : public testing_support::FingerprintServiceStub {
 public:
  explicit FakeFingerprintService(CredentialStorePtr s) : s_(std::move(s)) {}
  lib::Result<std::vector<Fingerprint>> ListFingerprintsByUserIds(const lib::Context&,
                                                                  const std::vector<std::string>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<std::vector<Fingerprint>> ListFingerprint(const lib::Context&, bool includeData) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("ListFingerprint", lib::Sprintf("data=%t", includeData))) return lib::Fail(err);
    // A copy, so clearing Data below for a caller that didn't ask for it leaves the stored data in
    // place.
    auto out = s_->fingerprints;
    if (!includeData)
      for (auto& f : out) f.Data.clear();
    return out;
  }
  lib::Error DeleteFingerprint(const lib::Context&, const std::string& id, bool autoDelete) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto err = s_->Record("DeleteFingerprint", lib::Sprintf("%s auto=%t", id, autoDelete))) return err;
    // Removes the record itself, so HolderOf no longer finds it among the fingerprints. An id that
    // isn't there is no error, and autoDelete affects just the call line.
    std::erase_if(s_->fingerprints, [&](const Fingerprint& f) { return f.UniqueId == id; });
    return {};
  }

 private:
  CredentialStorePtr s_;
};

// The assign and unassign commands of one family over the store: assigning
// refuses a credential held by another subject unless forced, unassigning
// clears the holder whoever holds it.
template <class AssignBase, class AssignParams, class DeassignBase, class DeassignParams>
class FakeCommands {
 public:
  class Assign final : public AssignBase {
   public:
    // The family picks both the list that ForEach walks and the name for planned failures, such as
    // assign/face, so it has to be one of the names ForEach knows.
    Assign(CredentialStorePtr s, std::string family) : s_(std::move(s)), family_(std::move(family)) {}
    lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context&, const AssignParams& p) override {
      std::lock_guard<std::mutex> l(s_->mu);
      std::string site;
      // Decided at compile time: parameter types without a SiteID member compile too, and their
      // call lines simply have no site part.
      if constexpr (requires { p.SiteID; }) site = " site=" + p.SiteID;
      if (auto err = s_->Record("assign/" + family_, lib::Sprintf("%s %s/%s force=%t%s", Ids(p.AssetIds), p.SubjectId,
                                                                  p.SubjectType, p.ForceTransfer, site)))
        return lib::Fail(err);
      size_t found = 0;
      std::string refused;
      // First pass, which changes nothing: it counts the requested credentials that exist and
      // notes the first holder that stands in the way.
      s_->ForEach(family_, [&](const std::string& id, std::string& holder, std::string&) {
        if (!Contains(p.AssetIds, id)) return;
        ++found;
        // A free credential, one the subject holds already and a forced transfer all pass. With c1
        // held by u1, assigning it to u2 unforced sets refused to u1.
        if (!holder.empty() && holder != p.SubjectId && !p.ForceTransfer && refused.empty()) refused = holder;
      });
      // Checked before the refusal, so a request with one missing and one held id reports the
      // missing one, forced or not. Ids have to be distinct: c1 listed twice is found once, and 1
      // < 2 fails.
      if (found < p.AssetIds.size())
        return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "some assets not found"));
      if (!refused.empty())
        return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_ASSET_HAS_BIND_USER,
                                                      "already assigned to " + refused));
      // The refusals are all behind this point, so a request is carried out for all its ids or for
      // none.
      std::vector<spec::models::UserAsset> out;
      // A face replaces the subject's earlier one, as the face command does.
      if (family_ == "face")
        s_->ForEach(family_, [&](const std::string& id, std::string& holder, std::string& type) {
          // Faces named in the request are skipped, since the pass below sets their holder anyway.
          // If u1 holds f1 and gets f2, f1 is freed here and f2 is given to u1 below.
          if (holder == p.SubjectId && !Contains(p.AssetIds, id)) holder.clear(), type.clear();
        });
      // Second pass, which writes through the references into the store. Results come in the
      // store's order, not the order of AssetIds.
      s_->ForEach(family_, [&](const std::string& id, std::string& holder, std::string& type) {
        if (!Contains(p.AssetIds, id)) return;
        holder = p.SubjectId;
        type = p.SubjectType;
        spec::models::UserAsset a;
        a.UniqueID = id;
        a.SubjectID = holder;
        out.push_back(a);
      });
      return out;
    }

   private:
    CredentialStorePtr s_;
    std::string family_;
  };
  class Deassign final : public DeassignBase {
   public:
    Deassign(CredentialStorePtr s, std::string family) : s_(std::move(s)), family_(std::move(family)) {}
    lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context&, const DeassignParams& p) override {
      std::lock_guard<std::mutex> l(s_->mu);
      if (auto err = s_->Record("deassign/" + family_, lib::Sprintf("%s %s/%s", Ids(p.AssetIds), p.SubjectId, p.SubjectType)))
        return lib::Fail(err);
      std::vector<spec::models::UserAsset> out;
      // Ids not in the store are skipped without an error, so the result can be shorter than
      // AssetIds; a credential that was free already is still listed.
      s_->ForEach(family_, [&](const std::string& id, std::string& holder, std::string& type) {
        if (!Contains(p.AssetIds, id)) return;
        holder.clear();
        type.clear();
        spec::models::UserAsset a;
        a.UniqueID = id;
        out.push_back(a);
      });
      return out;
    }

   private:
    CredentialStorePtr s_;
    std::string family_;
  };
};

using FakeNfcCommands = FakeCommands<commands::nfc::AssignNfcCommand, commands::nfc::AssignNfcCommandParams,
                                     commands::nfc::DeassignNfcCommand, commands::nfc::DeassignNfcCommandParams>;
using FakeCommonCommands =
    FakeCommands<commands::common::AssignCommonAssetCommand, commands::common::AssignCommonAssetCommandParams,
                 commands::common::DeassignCommonAssetCommand, commands::common::DeassignCommonAssetCommandParams>;
using FakeFaceCommands = FakeCommands<commands::face::AssignFaceCommand, commands::face::AssignFaceCommandParams,
                                      commands::face::DeassignFaceCommand, commands::face::DeassignFaceCommandParams>;
using FakeFingerprintCommands =
    FakeCommands<commands::fingerprint::AssignFingerprintCommand,
                 commands::fingerprint::AssignFingerprintCommandParams,
                 commands::fingerprint::DeassignFingerprintCommand,
                 commands::fingerprint::DeassignFingerprintCommandParams>;

// The assignment service's services and the eight commands, all over the
// store; the face converter is left to the caller.
inline service::user_radidi_service::UserRadidiServiceDeps FakeAssignmentDeps(const CredentialStorePtr& store) {
  service::user_radidi_service::UserRadidiServiceDeps d;
  d.nfcService = std::make_shared<FakeNfcService>(store);
  d.commonRadidIervice = std::make_shared<FakeCommonService>(store);
  d.faceService = std::make_shared<FakeFaceService>(store);
  d.fingerprintService = std::make_shared<FakeFingerprintService>(store);
  // The family name given to each command has to match one that ForEach knows; with another,
  // assigning any id would fail as not found.
  d.assignNfcCommand = std::make_shared<FakeNfcCommands::Assign>(store, "nfc");
  d.deAssignNfcCommand = std::make_shared<FakeNfcCommands::Deassign>(store, "nfc");
  d.assignCommonCommand = std::make_shared<FakeCommonCommands::Assign>(store, "common");
  d.deAssignCommonCommand = std::make_shared<FakeCommonCommands::Deassign>(store, "common");
  d.assignFaceCommand = std::make_shared<FakeFaceCommands::Assign>(store, "face");
  d.deAssignFaceCommand = std::make_shared<FakeFaceCommands::Deassign>(store, "face");
  d.assignFingerprintCommand = std::make_shared<FakeFingerprintCommands::Assign>(store, "fingerprint");
  d.deAssignFingerprintCommand = std::make_shared<FakeFingerprintCommands::Deassign>(store, "fingerprint");
  return d;
}

}  // namespace testing_support
