// The reconcile of the full face set a peer pushes with the stored faces.
#include <mutex>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/service/face_service/face_service_impl.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/validation_service/validation_service.h"
#include "lib/format.h"
#include "lib/records/json.h"
#include "lib/utils/utils.h"

namespace service::face_service {

namespace bo = model::bo::face_bo;
namespace dq = data::query;
using pkg::db_hook_helper::WriteOutcome;

// Named, not anonymous: the service's sources share a unity batch.
namespace face_provision {

// Brings the stored faces in line with a full pushed set, one run at a time. The push is first
// filtered by the person validator, then handed to the provisioning framework with callbacks that
// list, compare, create, update and delete. Creates and updates share one path: checks, then a
// transaction over the face row and its assignment row, then scope calls after the commit. What a
// run committed is announced in one event at its end, even when the run itself ended in an error.
bool notFound(const lib::Error& err) { return lib::Is(err, dq::ErrRecordNotFound()); }

// Parses through a temporary row, so a pushed feature meets the same decoder as a stored one.
// Empty text is refused before the decoder sees it, which keeps a held face from being written
// without any feature text.
lib::Result<data::model::FaceFeature> decodePushedFeature(const std::string& text) {
  if (text.empty()) return lib::Fail(lib::NewError("unexpected end of JSON input"));
  data::model::UserAssetFace holder;
  holder.SetFeature(text);
  return holder.DecodeFeture();
}

// Writes decoded features back as JSON, the form in which a push carries them. The braces fill the
// model by position, so the order of the four members matters. The result may differ in layout
// from the column's text; that is harmless because features are compared by CompareFaceFeatures,
// not as strings. A failed write gives an empty string.
std::string storedFeatureText(const bo::FaceFeature& f) {
  data::model::FaceFeature m{f.FeatureMe, f.FeatureArc, f.FeatureInHouse, f.FeatureError};
  lib::records::JsonWriter w;
  m.WriteJSON(w);
  auto text = w.Finish();
  return text ? *text : std::string();
}

}  // namespace face_provision
using namespace face_provision;

lib::Result<bool> FaceServiceImpl::ProvisionFaceData(const lib::Context& ctx, const bo::ProvisionFaces& faces) {
  // Two pushes would otherwise decide one face's holder against each other.
  std::lock_guard<std::mutex> lock(provisionMu_);
  // A face filtered out here is missing from the set the framework sees, so its stored counterpart
  // is deleted like any face the peer left out.
  const bo::ProvisionFaces pushed = validatePersonsForProvision(ctx, faces);

  pkg::db_hook_helper::ProvisionFrameWork<bo::ProvisionFace> fw;
  fw.Type = kFaceAssetType;
  fw.Log = l_;
  fw.LogKey = [](const bo::ProvisionFace& p) { return p.FaceId.empty() ? std::string() : "face_id " + p.FaceId; };
  fw.List = [this](const lib::Context& c) { return provisionList(c); };
  fw.Equal = [](const bo::ProvisionFace& stored, const bo::ProvisionFace& p) { return stored.Equal(p); };
  // The null stored face marks a create: no columns are compared. A failed item reports its error
  // in the outcome and the run goes on with the others.
  fw.Create = [this](const lib::Context& c, const bo::ProvisionFace& p) {
    auto r = CreateOrUpdateFace(c, nullptr, p);
    return r ? WriteOutcome{*r, {}} : WriteOutcome{false, r.error()};
  };
  fw.Update = [this](const lib::Context& c, const bo::ProvisionFace& old, const bo::ProvisionFace& p) {
    // Ids and field names only: tokens and features stay out of the log.
    std::vector<std::string> fields;
    // These comparisons only feed the log line; CreateOrUpdateFace decides again which columns to
    // write.
    if (!bo::CompareFaceFeatures(old.Feature, p.Feature)) fields.push_back("feature");
    if (old.ResourcePath != p.ResourcePath) fields.push_back("resource_path");
    if (old.UserId != p.UserId) fields.push_back("user_id");
    if (old.UserType != p.UserType) fields.push_back("user_type");
    l_->Infof("update face %v %v", old.FaceId, fields);
    auto r = CreateOrUpdateFace(c, &old, p);
    return r ? WriteOutcome{*r, {}} : WriteOutcome{false, r.error()};
  };
  fw.Delete = [this](const lib::Context& c, const bo::ProvisionFace& stored) { return provisionDelete(c, stored); };
  pkg::db_hook_helper::Result took;
  auto result = fw.Provision(ctx, pushed, &took);
  if (!result) l_->Warnf("execute provision failed %v", result.error());
  // Also when the run was cut off: what it committed stays, and a later
  // equal push would find nothing left to announce.
  const bool changed = took.Changed();
  // Without a publisher the run still counts as changed, and a failed publish does not alter the
  // answer.
  if (changed && eventPub_) {
    model::bo::event_bo::DataChangedEvent e;
    e.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicDataChanged, e), "the publisher logs its failures");
  }
  if (!result) return lib::Fail(result.error());
  return changed;
}

// Lets the push through unchanged when there is no validator, no holder to check, a validator
// error or no failure. Dropping faces on a validator outage would make the run delete them from
// the store.
bo::ProvisionFaces FaceServiceImpl::validatePersonsForProvision(const lib::Context& ctx,
                                                                const bo::ProvisionFaces& faces) {
  if (!personValidator_) return faces;
  std::vector<validation_service::PersonValidationRequest> requests;
  for (const auto& f : faces) {
    if (f.UserId.empty()) continue;
    validation_service::PersonValidationRequest r;
    r.UserID = f.UserId;
    r.UserType = f.UserType;
    r.CredentialType = kFaceAssetType;
    r.CredentialID = f.FaceId;
    requests.push_back(std::move(r));
  }
  if (requests.empty()) return faces;
  auto checked = personValidator_->ValidatePersonsForProvision(ctx, requests);
  if (!checked) {
    l_->Warnf("[Face Provision] Person validation service error, skipping validation and continuing: %v",
              checked.error());
    return faces;
  }
  // Found is consulted only once a failure is reported; with none, every face stays.
  if (checked->Failures.empty()) return faces;
  l_->Warnf("[Face Provision] Person validation failed for %d persons, filtering invalid items and continuing",
            checked->Failures.size());
  bo::ProvisionFaces kept;
  kept.reserve(faces.size());
  // A held face stays only if its user is in Found as true. With u1 and u9 pushed and u9 unknown,
  // Found is {u1: true}, so u9's face is dropped while u1's faces and all faces without a holder
  // keep their order.
  for (const auto& f : faces) {
    if (!f.UserId.empty()) {
      auto it = checked->Found.find(f.UserId);
      if (it == checked->Found.end() || !it->second) continue;
    }
    kept.push_back(f);
  }
  return kept;
}

// A single stored feature that cannot be decoded fails the whole list, as ListAllFaces does not
// skip rows.
lib::Result<bo::ProvisionFaces> FaceServiceImpl::provisionList(const lib::Context& ctx) {
  auto listed = ListAllFaces(ctx);
  if (!listed) return lib::Fail(listed.error());
  bo::ProvisionFaces out;
  out.reserve(listed->size());
  for (auto& f : *listed) {
    bo::ProvisionFace p;
    // Copied before the next line moves the id away. Both fields hold the same id: provisionDelete
    // finds the assignment by UniqueID and the face by FaceId.
    p.FaceId = f.FaceId;
    p.UniqueID = std::move(f.FaceId);
    p.UserId = std::move(f.UserId);
    p.UserType = std::move(f.UserType);
    // ListAllFaces fills FacePath and leaves ResourcePath unset.
    p.ResourcePath = std::move(f.FacePath);
    p.Token = std::move(f.FaceToken);
    p.Feature = storedFeatureText(f.Feature);
    out.push_back(std::move(p));
  }
  return out;
}

// Returns whether a column or the assignment changed; a new face counts through the assignment row
// added for it. An error means that neither row was changed.
lib::Result<bool> FaceServiceImpl::CreateOrUpdateFace(const lib::Context& ctx, const bo::ProvisionFace* stored,
                                                      const bo::ProvisionFace& pushed) {
  // Decided before anything is written: a face with a holder needs features
  // the scopes can be read from.
  std::optional<data::model::FaceFeature> feature;
  // Without a holder the text is stored as it comes, even if it is not JSON. A set feature later
  // also tells that there is a user to grant scopes to.
  if (!pushed.UserId.empty()) {
    auto decoded = decodePushedFeature(pushed.Feature);
    if (!decoded) {
      l_->Warnf("failed to unmarshal face feature: %v", decoded.error());
      return lib::Fail(lib::Errorf("failed to unmarshal face feature: %v", decoded.error()));
    }
    feature = std::move(*decoded);
  }
  // A path such as ../x ends the item before the transaction, so a stored face keeps its old path.
  // An empty path needs no check.
  if (!pushed.ResourcePath.empty() && faceStore_) {
    if (auto in = faceStore_->ResolveInStore(pushed.ResourcePath); !in) {
      l_->Warnf("[CreateOrUpdateFace] face %s: resource_path refused, item skipped: %v", pushed.FaceId, in.error());
      return lib::Fail(in.error());
    }
  }

  bool changed = false;
  std::string formerHolder;
  // Returning an empty error commits, any other rolls back. The captured changed and formerHolder
  // may already be set when a later step fails, so they are read only after the error check.
  lib::Error err = q_.TransactionWithContext(ctx, [&](dq::Query& tx) -> lib::Error {
    auto face = createOrGetFace(tx, pushed);
    if (!face) return face.error();
    if (stored) {
      auto& f = tx.UserAssetFace;
      std::vector<dq::Assign> sets;
      if (!bo::CompareFaceFeatures(stored->Feature, pushed.Feature))
        sets.push_back(f.Feature.Value(pkg::valuer::CipherText{pushed.Feature}));
      if (stored->ResourcePath != pushed.ResourcePath)
        sets.push_back(f.ResourcePath.Value(pkg::valuer::CipherText{pushed.ResourcePath}));
      // updated_at moves only with a real difference, so an equal face does not turn up in reads
      // that ask for changes since a time.
      if (!sets.empty()) {
        sets.push_back(f.UpdatedAt.ValueOf(dq::build::Now()));
        if (auto n = f.Where(f.UniqueID.Eq(face->UniqueID)).UpdateColumnSimple(std::move(sets)); !n)
          return n.error();
        changed = true;
      }
    }
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    // Uses the id of the row found or created, not pushed.FaceId: that one may be empty, or the
    // token may belong to a row with another id.
    auto assigned = assignAsset(tx, *id, pushed.UserId, pushed.UserType, face->UniqueID, kFaceAssetType, &formerHolder);
    if (!assigned) return assigned.error();
    changed = changed || *assigned;
    return {};
  });
  // Nothing of a rolled-back write stays, so nothing counts.
  if (err) return lib::Fail(err);

  // Runs after the commit, also when no row changed. A feature with only feature_in_house set
  // passes false, true.
  if (feature) {
    lib::IgnoreError(AddFaceAssignment(ctx, pushed.UserId, !feature->FeatureMe.empty(), !feature->FeatureInHouse.empty()),
                     "it logs its failures");
  }
  // When a face moves from u3 to u4, formerHolder is u3 and u3's scopes are checked. This has to
  // follow the commit, because the count runs outside the transaction and would still see the old
  // holder.
  if (!formerHolder.empty() && formerHolder != pushed.UserId) withdrawScopesIfNoFace(ctx, formerHolder);
  // Covers a holder seen in the listing that assignAsset did not report. If u2's face is released
  // and formerHolder is u2, the line above has already handled it.
  if (stored && !stored->UserId.empty() && pushed.UserId.empty() && stored->UserId != formerHolder)
    withdrawScopesIfNoFace(ctx, stored->UserId);
  return changed;
}

// Must run inside the caller's transaction, which holds the row lock until it ends. The lookup
// goes by token, so a push without an id still finds its face; among several matches the lowest ID
// wins.
lib::Result<data::model::UserAssetFace> FaceServiceImpl::createOrGetFace(dq::Query& tx, const bo::ProvisionFace& pushed) {
  auto& f = tx.UserAssetFace;
  // The lock an assignment of the face takes too: the two decide its holder
  // one after the other.
  auto row = f.Where(f.Token.Eq(pkg::valuer::CipherText{pushed.Token})).Order(f.ID.Asc()).Clauses("FOR UPDATE").First();
  if (row) return row;
  // Only a confirmed absence leads to an insert; after any other error the face might exist
  // already.
  if (!notFound(row.error())) return lib::Fail(row.error());
  data::model::UserAssetFace created;
  created.UniqueID = pushed.FaceId;
  if (created.UniqueID.empty()) {
    auto id = lib::utils::NewUUID();
    if (!id) return lib::Fail(id.error());
    created.UniqueID = std::move(*id);
  }
  created.SetToken(pushed.Token);
  created.SetFeature(pushed.Feature);
  created.SetResourcePath(pushed.ResourcePath);
  if (auto e = f.Create(created)) return lib::Fail(e);
  return created;
}

// Returns true when a row was written; id is used only for an insert. An empty userId is a valid
// holder: the row stays, with no user. formerHolder is set only when an existing row changes
// hands.
lib::Result<bool> FaceServiceImpl::assignAsset(dq::Query& tx, const std::string& id, const std::string& userId,
                                               const std::string& userType, const std::string& assetId,
                                               const std::string& kind, std::string* formerHolder) {
  auto& ua = tx.UserAsset;
  auto row = ua.Where(ua.AssetId.Eq(assetId)).Order(ua.ID.Asc()).First();
  if (!row) {
    if (!notFound(row.error())) return lib::Fail(row.error());
    data::model::UserAsset a;
    a.UniqueID = id;
    a.AssetId = assetId;
    a.UserID = userId;
    a.UserType = userType;
    a.Type = kind;
    if (auto e = ua.Create(a)) return lib::Fail(e);
    return true;
  }
  if (row->UserID == userId) return false;
  *formerHolder = row->UserID;
  auto n = ua.Where(ua.ID.Eq(row->ID))
               .UpdateColumnSimple({ua.UserID.Value(userId), ua.UserType.Value(userType),
                                    ua.UpdatedAt.ValueOf(dq::build::Now())});
  if (!n) return lib::Fail(n.error());
  return true;
}

// Call it after the assignment change is committed. A user with another face keeps the scopes, and
// a failed count leaves them as they are.
void FaceServiceImpl::withdrawScopesIfNoFace(const lib::Context& ctx, const std::string& userId) {
  auto& ua = q_.UserAsset;
  auto held = ua.WithContext(ctx).Where(ua.UserID.Eq(userId), ua.Type.Eq(kFaceAssetType)).Count();
  if (!held) {
    l_->Warnf("[Face Provision] count faces of user %s failed: %v", userId, held.error());
    return;
  }
  if (*held > 0) return;
  lib::IgnoreError(DeleteFaceAssignment(ctx, userId), "it logs its failures");
}

// The assignment goes first: if the face update then fails, the face is still live and the next
// run lists it again. updated_at is set with deleted_at so that readers asking for recent changes
// learn of the deletion.
WriteOutcome FaceServiceImpl::provisionDelete(const lib::Context& ctx, const bo::ProvisionFace& stored) {
  const auto now = dq::build::Now();
  auto& ua = q_.UserAsset;
  if (auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(stored.UniqueID)).UpdateColumnSimple(
          {ua.DeletedAt.ValueOf(now), ua.UpdatedAt.ValueOf(now)});
      !n) {
    l_->Warnf("delete user asset failed %v", n.error());
    return WriteOutcome{false, n.error()};
  }
  auto& f = q_.UserAssetFace;
  auto n = f.WithContext(ctx).Where(f.UniqueID.Eq(stored.FaceId)).UpdateColumnSimple(
      {f.DeletedAt.ValueOf(now), f.UpdatedAt.ValueOf(now)});
  if (!n) {
    l_->Warnf("delete user asset failed %v", n.error());
    return WriteOutcome{false, n.error()};
  }
  // Only now is the assignment out of the count; earlier, this very face would have kept the
  // scopes alive.
  if (!stored.UserId.empty()) withdrawScopesIfNoFace(ctx, stored.UserId);
  // The photo goes with its face, after the row is gone.
  if (*n > 0 && !stored.ResourcePath.empty()) {
    // removeFaceImage takes a row, so one is built with just the id and path.
    data::model::UserAssetFace row;
    row.UniqueID = stored.FaceId;
    row.SetResourcePath(stored.ResourcePath);
    lib::IgnoreError(removeFaceImage(ctx, &row), "it logs its failures");
  }
  // No matching live row means nothing was deleted here, which is no change and no error.
  return WriteOutcome{*n > 0, {}};
}

}  // namespace service::face_service
