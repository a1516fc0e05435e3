/*
 * Finds credentials whose holder the user directory no longer reports and has the owning services
 * release them. A run builds one handle per credential kind, each pairing a listing call with a
 * removal call. The listings are merged, grouped by subject type and checked against the
 * directory; what fails the check goes back to the handle that listed it. Errors while listing or
 * checking end the run with nothing removed, whereas a failed removal of a single credential is
 * logged and passed over. An atomic flag shared by all calls on one service object keeps runs from
 * overlapping.
 */
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>

#include "internal/service/face_service/face_service.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_radidi_service/user_radidi_service.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/models/asset_action_request.h"
#include "internal/spec/models/user_asset.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"

namespace service::user_resource_cleanup_service {
namespace {

// One credential as the cleanup sees it.
struct resource {
  // May be empty: the common kinds store an absent subject id as an empty string.
  std::string userId;
  std::string userType;  // as stored
  // The id the listing service gave: a card's or fingerprint's UniqueId, a FaceId, or the UniqueID
  // of a common kind.
  std::string assetId;
};

// Keeps the origin of a credential, so that after grouping by user type it can still be returned
// to the handle that listed it.
struct resourceWithHandle {
  std::string handleName;
  resource res;
};

struct resourceHandle {
  // Also the key under which removals are collected, so it must be unique within a list of
  // handles; two handles sharing a name would each be given the combined removals of both.
  std::string name;
  // An error here aborts the whole run, so a kind that cannot be read also blocks the cleanup of
  // the others.
  std::function<lib::Result<std::vector<resource>>(const lib::Context&)> list;
  // Receives just the resources to release, and is not called when there are none for this handle.
  std::function<lib::Error(const lib::Context&, const std::vector<resource>&)> remove;
};

using UserListChooser = std::function<std::optional<UserListFn>(const std::string& userType)>;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An ordered list of handles.
struct resouceHandles {
  std::vector<resourceHandle> handles;

  // The chooser maps a stored user type to the directory query for it, or to nothing when that
  // type cannot be checked. Types without a query keep their credentials.
  lib::Error handle(const lib::Context& ctx, const lib::log::LoggerPtr& l, const UserListChooser& chooser) const {
    // 1. Listing: nothing is removed before every kind is listed.
    std::vector<resourceWithHandle> listed;
    for (const auto& h : handles) {
      auto rs = h.list(ctx);
      if (!rs) return lib::Wrapf(rs.error(), "failed to list resources for %s", h.name);
      l->Debugf("list resources for %s, len: %d", h.name, rs->size());
      for (auto& r : *rs) {
        l->Debugf("resource.assetId: %s, resource.userId: %s, resource.userType: %s", r.assetId, r.userId, r.userType);
        // Moving from r is fine here because the log line above has already read it.
        listed.push_back({h.name, std::move(r)});
      }
    }

    // 2. Grouping by the subject type as stored.
    std::map<std::string, std::vector<const resourceWithHandle*>> groups;
    // The groups hold pointers into listed, so listed must not grow or be reordered from here on;
    // a reallocation would leave them dangling.
    for (const auto& r : listed) groups[r.res.userType].push_back(&r);

    // 3. Checking, group by group.
    std::map<std::string, std::vector<resource>> removals;
    // Across the groups too: "USER" and "user" are asked about separately.
    std::set<std::string> checkedAll, knownAll;
    // Removals are merely collected in this loop and carried out after it. The map visits "USER"
    // before "user", so a directory error for "user" also discards what was found for "USER".
    for (const auto& [userType, members] : groups) {
      l->Debugf("process userType: %s", userType);
      auto fn = chooser(userType);
      if (!fn) {
        l->Warnf("unknown user type: %s", userType);
        continue;
      }
      // A user holding several credentials is asked about once, and the guard below counts users
      // rather than credentials.
      std::set<std::string> distinct;
      for (const auto* r : members)
        if (!r->res.userId.empty()) distinct.insert(r->res.userId);
      std::set<std::string> known;
      if (distinct.empty()) {
        l->Infof("skip cleanup for userType: %s, no assigned subject ids found", userType);
        // With no id to ask about, there is no basis for calling any holder departed, so the
        // group's credentials stay.
        continue;
      }
      auto answered = (*fn)(ctx, std::vector<std::string>(distinct.begin(), distinct.end()));
      if (!answered) return lib::Wrapf(answered.error(), "failed to get user list for type %s", userType);
      // Ids that were not asked about are dropped, so a stray answer cannot make known non-empty
      // and thereby defeat the guard below.
      for (const auto& id : *answered)
        if (distinct.contains(id)) known.insert(id);
      // An empty answer during a directory restart must not read as everyone
      // having left: that would release every credential for good.
      if (distinct.size() >= kNoneKnownGuard && known.empty())
        return lib::Errorf("failed to get user list for type %s: the directory knows none of %d users", userType,
                           distinct.size());
      // Groups skipped above do not get this far, so their ids do not count towards the overall
      // check.
      checkedAll.insert(distinct.begin(), distinct.end());
      knownAll.insert(known.begin(), known.end());
      // Example: u1 holds a card and a face, u2 a QR code, and the directory knows u2 alone. The
      // card is filed under "nfc", the face under "face", and "qr_code" gets no entry.
      for (const auto* r : members)
        if (!known.contains(r->res.userId)) removals[r->handleName].push_back(r->res);
    }
    // Catches what the check per group lets through. With 12 ids under "USER" and 12 different
    // ones under "user", none known, each group is below 20, but the union of 24 stops the run.
    // The same 12 ids in both groups would count as 12 and pass.
    if (checkedAll.size() >= kNoneKnownGuard && knownAll.empty())
      return lib::Errorf("failed to get user list: the directory knows none of %d users", checkedAll.size());

    // 4. Removal, in handle order.
    for (const auto& h : handles) {
      auto it = removals.find(h.name);
      if (it == removals.end() || it->second.empty()) continue;
      l->Infof("remove resources for %s, len: %d", h.name, it->second.size());
      // An error returned here would leave the later handles unprocessed. The handles built in
      // this file return success even when single removals failed, so those failures show up in
      // the log alone.
      if (auto err = h.remove(ctx, it->second)) return lib::Wrapf(err, "failed to remove resources for %s", h.name);
      l->Infof("remove resources for %s done, len: %d", h.name, it->second.size());
    }
    return {};
  }
};

// Builds a request naming exactly one asset, so that each credential succeeds or fails on its own
// and can be logged as such.
spec::models::AssetActionRequest one(const std::string& kind, const std::string& id) {
  spec::models::AssetActionRequest r;
  r.AssetType = spec::models::UserAssetType(kind);
  r.AssetIds = std::vector<std::string>{id};
  return r;
}

// The handles capture this, so the object must outlive a running cleanup; they are local to
// CleanUserResources and do not outlast the call.
class userResourceCleanupServiceImpl final : public UserResourceCleanupService {
 public:
  userResourceCleanupServiceImpl(std::shared_ptr<nfc_service::NfcService> nfc,
                                 std::shared_ptr<face_service::FaceService> face,
                                 std::shared_ptr<fingerprint_service::FingerprintService> fingerprint,
                                 std::shared_ptr<user_radidi_service::UserRadidiService> radidi,
                                 std::shared_ptr<user_service::UserService> users)
      : l_(lib::log::NewForSubModule("service/UserResourceCleanupService")),
        nfc_(std::move(nfc)),
        face_(std::move(face)),
        fingerprint_(std::move(fingerprint)),
        radidi_(std::move(radidi)),
        users_(std::move(users)) {}

  lib::Error CleanUserResources(const lib::Context& ctx) override {
    // One run at a time: the restore event may schedule runs that overlap.
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two simultaneous calls just one
    // proceeds. The loser returns before the release guard below exists and therefore cannot clear
    // the winner's flag.
    if (!running_.compare_exchange_strong(idle, true)) return lib::NewError("CleanUserResources already running");
    // Clears the flag on every way out, early returns and exceptions included; otherwise one
    // failed run would block all later ones.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{running_};

    l_->Info("CleanUserResources started");
    // This order is both the listing order and the removal order.
    resouceHandles hs{{nfcHandle(), faceHandle(), fingerprintHandle(), commonHandle("license"),
                       commonHandle("pin_code"), commonHandle("qr_code")}};
    auto users = users_;
    auto err = hs.handle(ctx, l_, [users](const std::string& t) { return getUserListFn(users, t); });
    if (err) {
      l_->Warnf("failed to CleanUserResouces: %v", err);
      return err;
    }
    l_->Info("CleanUserResources done");
    return {};
  }

 private:
  // Runs one removal per resource, logging each; failures are logged and
  // skipped, never returned.
  template <class F>
  void each(const std::vector<resource>& rs, const std::string& before, const std::string& ok,
            const std::string& failed, F&& op) const {
    // The first two formats take asset id, user id and user type in that order; the failure format
    // takes the error as a fourth argument. Changing a format means keeping to this order.
    for (const auto& r : rs) {
      l_->Infof(before, r.assetId, r.userId, r.userType);
      if (auto err = op(r))
        l_->Warnf(failed, r.assetId, r.userId, r.userType, err);
      else
        l_->Infof(ok, r.assetId, r.userId, r.userType);
    }
  }

  resourceHandle nfcHandle() {
    resourceHandle h;
    h.name = "nfc";
    h.list = [this](const lib::Context& ctx) -> lib::Result<std::vector<resource>> {
      model::bo::nfc_bo::ListNfcRequest req;
      // Restricts the listing to cards with this status, so other cards never become candidates
      // for removal.
      req.Status = "assigned";
      auto cards = nfc_->ListNfc(ctx, req);
      if (!cards) return lib::Fail(cards.error());
      std::vector<resource> out;
      for (const auto& c : cards->Nfcs) out.push_back({c.UserID, c.UserType, c.UniqueId});
      return out;
    };
    h.remove = [this](const lib::Context& ctx, const std::vector<resource>& rs) -> lib::Error {
      each(rs, "deassign NFC asset started, assetId: %s, userId: %s, userType: %s",
           "deassign NFC asset succeeded, assetId: %s, userId: %s, userType: %s",
           "Deassign NFC Asset failed, assetId: %s, userId: %s, userType: %s, err: %v", [&](const resource& r) {
             auto got = radidi_->DeAssignAsset(ctx, r.userId, r.userType, one("nfc", r.assetId));
             return got ? lib::Error() : got.error();
           });
      return {};
    };
    return h;
  }

  resourceHandle faceHandle() {
    resourceHandle h;
    h.name = "face";
    h.list = [this](const lib::Context& ctx) -> lib::Result<std::vector<resource>> {
      auto faces = face_->ListAllFaces(ctx);
      if (!faces) return lib::Fail(faces.error());
      std::vector<resource> out;
      for (const auto& f : *faces) out.push_back({f.UserId, f.UserType, f.FaceId});
      return out;
    };
    // Faces are released by user and type; the face id serves the log alone. A user listed with
    // two faces therefore gets the same call twice.
    h.remove = [this](const lib::Context& ctx, const std::vector<resource>& rs) -> lib::Error {
      each(rs, "deassign Face asset started, assetId: %s, userId: %s, userType: %s",
           "deassign Face asset succeeded, assetId: %s, userId: %s, userType: %s",
           "Deassign Face Asset failed, assetId: %s, userId: %s, userType: %s, err: %v", [&](const resource& r) {
             return radidi_->DeAssignByAssetType(ctx, "face", r.userId, r.userType);
           });
      return {};
    };
    return h;
  }

  resourceHandle fingerprintHandle() {
    resourceHandle h;
    h.name = "fingerprint";
    h.list = [this](const lib::Context& ctx) -> lib::Result<std::vector<resource>> {
      auto fps = fingerprint_->ListFingerprint(ctx, false);
      if (!fps) return lib::Fail(fps.error());
      std::vector<resource> out;
      for (const auto& f : *fps) out.push_back({f.UserId, f.UserType, f.UniqueId});
      return out;
    };
    // Unlike the other kinds, this deletes by the fingerprint's own id and does not pass the user
    // on.
    h.remove = [this](const lib::Context& ctx, const std::vector<resource>& rs) -> lib::Error {
      each(rs, "delete Fingerprint asset started, assetId: %s, userId: %s, userType: %s",
           "delete Fingerprint asset succeeded, assetId: %s, userId: %s, userType: %s",
           "Delete Fingerprint Asset failed, assetId: %s, userId: %s, userType: %s, err: %v",
           [&](const resource& r) { return fingerprint_->DeleteFingerprint(ctx, r.assetId, false); });
      return {};
    };
    return h;
  }

  // The handles of the common kinds differ by the kind alone.
  resourceHandle commonHandle(const std::string& kind) {
    resourceHandle h;
    h.name = kind;
    // Captures kind by value, because the lambda outlives the reference parameter.
    h.list = [this, kind](const lib::Context& ctx) -> lib::Result<std::vector<resource>> {
      model::bo::user_radidi_bo::ListRadidiParams p;
      p.Types = kind;
      auto assets = radidi_->ListAssignmentRadidi(ctx, p);
      if (!assets) return lib::Fail(assets.error());
      std::vector<resource> out;
      // A row without a subject type lands in the group "", for which getUserListFn offers no
      // query, so it is left alone.
      for (const auto& a : *assets)
        out.push_back({a.SubjectID.value_or(""), a.SubjectType.value_or(""), a.UniqueID.value_or("")});
      return out;
    };
    // The kind is one of the fixed names above, so it can stand in the formats.
    h.remove = [this, kind](const lib::Context& ctx, const std::vector<resource>& rs) -> lib::Error {
      each(rs, "deassign " + kind + " asset started, assetId: %s, userId: %s, userType: %s",
           "deassign " + kind + " asset succeeded, assetId: %s, userId: %s, userType: %s",
           "Deassign " + kind + " Asset failed, assetId: %s, userId: %s, userType: %s, err: %v", [&](const resource& r) {
             auto got = radidi_->DeAssignAsset(ctx, r.userId, r.userType, one(kind, r.assetId));
             return got ? lib::Error() : got.error();
           });
      return {};
    };
    return h;
  }

  lib::log::LoggerPtr l_;
  std::shared_ptr<nfc_service::NfcService> nfc_;
  std::shared_ptr<face_service::FaceService> face_;
  std::shared_ptr<fingerprint_service::FingerprintService> fingerprint_;
  std::shared_ptr<user_radidi_service::UserRadidiService> radidi_;
  std::shared_ptr<user_service::UserService> users_;
  std::atomic<bool> running_{false};
};

}  // namespace

std::optional<UserListFn> getUserListFn(std::shared_ptr<user_service::UserService> userService,
                                        const std::string& userType) {
  // Lowercasing is for this comparison only; the removal calls still get the type as stored.
  if (lower(userType) != "user") return std::nullopt;
  return UserListFn([userService](const lib::Context& ctx,
                                  const std::vector<std::string>& ids) -> lib::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // For 450 ids the batches start at 0, 200 and 400, and std::min cuts the last one to 50. An
    // empty list makes no call.
    for (size_t i = 0; i < ids.size(); i += kUserListBatchSize) {
      std::vector<std::string> batch(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kUserListBatchSize));
      auto users = userService->ListUserInfos(ctx, batch);
      // One failed batch fails the whole query. Returning the partial list would make the users of
      // the missing batch look departed.
      if (!users) return lib::Fail(users.error());
      for (const auto& u : *users)
        if (u) out.push_back(u->UserId);
    }
    return out;
  });
}

// Null properties from both sources also give the 30 minutes, which convert to 1800 seconds
// without loss.
std::chrono::seconds CleanupDelay(const wrapper::prop::PropsPtr& props) {
  const auto p = props ? props : wrapper::prop::Get();
  if (p && p->GetBool(wrapper::prop::keys::kLogDebug)) return std::chrono::seconds(60);
  return std::chrono::minutes(30);
}

// Creating the service starts no cleanup; that takes a call to CleanUserResources.
UserResourceCleanupServicePtr NewUserResourceCleanupService(
    std::shared_ptr<nfc_service::NfcService> nfcService, std::shared_ptr<face_service::FaceService> faceService,
    std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<user_radidi_service::UserRadidiService> userRadidiService,
    std::shared_ptr<user_service::UserService> userService) {
  return std::make_shared<userResourceCleanupServiceImpl>(std::move(nfcService), std::move(faceService),
                                                          std::move(fingerprintService), std::move(userRadidiService),
                                                          std::move(userService));
}

}  // namespace service::user_resource_cleanup_service
