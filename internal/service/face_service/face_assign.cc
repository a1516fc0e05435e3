// The writing side of faces: assignment, removal with its clean-up after the
// commit, the face scopes of the user directory, and the last use at a reader.
#include <algorithm>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/asset_bo/asset_bo.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/key_lock.h"
#include "internal/service/face_service/face_service_impl.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/user_radidi_service/subject_id.h"
#include "lib/format.h"
#include "lib/utils/utils.h"

namespace service::face_service {

namespace dq = data::query;
namespace perr = pkg::error;

namespace {

// The first scope is sent alone and at once, both when adding and when removing; the other two
// travel only in the second call, which follows after kSecondScopeCall.
constexpr char kScopeFace[] = "access:face-photo";
constexpr char kScopeFaceme[] = "access:face-photo-faceme";
constexpr char kScopeInHouse[] = "access:face-photo-inhouse";
constexpr std::chrono::seconds kSecondScopeCall{3};

// deleted_at and updated_at of a soft removal: one instant.
std::vector<dq::Assign> softDeleted(const dq::Field& deletedAt, const dq::Field& updatedAt) {
  auto now = dq::build::Now();
  return {deletedAt.ValueOf(now), updatedAt.ValueOf(now)};
}

}  // namespace

// Queues the check and returns without waiting for it. The job holds its own copies of the service
// pointer and the id, and runs on a background context, so it does not depend on the caller's
// request. With a full queue the check is dropped with a warning and is not tried again here.
void FaceServiceImpl::checkFeatureStatusLater(const std::string& userId) {
  if (userId.empty()) return;
  auto migration = featureMigrationService_;
  if (!background_->Submit([migration, userId] {
        lib::IgnoreError(migration->CheckAndUpdateUserFeatureStatus(lib::Context::Background(), userId),
                         "the check never fails");
      }))
    l_->Warnf("feature status check of user %s dropped: queue full", userId);
}

// ---- assignment

lib::Error FaceServiceImpl::AssignFace(const lib::Context& ctx, const std::string& faceId, const std::string& userId) {
  // AssignFace changes rows inside one transaction and gathers there the clean-ups of the faces it
  // replaces. Events, scopes and photos cannot be rolled back, so the clean-ups run only after the
  // commit.
  std::vector<FaceCleanup> cleanups;
  lib::Error err = q_.TransactionWithContext(ctx, [&](dq::Query& tx) -> lib::Error {
    // Two assignments to one user queue here, so each sees the other's row.
    if (auto e = pkg::helper::LockKeyInTx(ctx, *tx.db.get(), "face-user", userId)) {
      l_->Warnf("[AssignFace] lock user failed: %v", e);
      return e;
    }
    auto& f = tx.UserAssetFace;
    // The row lock lasts until the transaction ends, and deassignByFaceId takes the same one, so
    // assignment and removal of one face wait for each other. A face already soft-removed is not
    // found here.
    auto face = f.Where(f.UniqueID.Eq(faceId)).Clauses("FOR UPDATE").Take();
    if (!face) {
      if (lib::Is(face.error(), dq::ErrRecordNotFound()))
        return perr::NewErrorResponse(perr::CODE_NOT_EXIST, lib::Sprintf("face not exist: %v", faceId));
      l_->Warnf("[AssignFace] get face failed: %v", face.error());
      return face.error();
    }
    // A row with an empty user id does not count as a holder, and neither does a row of this same
    // user, which is handled further down.
    auto& ua = tx.UserAsset;
    // Decided under the face row's lock: of two assignments of one face to
    // two users, the second sees the first's row and is refused.
    auto holder = ua.Where(ua.AssetId.Eq(faceId), ua.Type.Eq(kFaceAssetType), ua.UserID.Neq(userId),
                           ua.UserID.Neq(""))
                      .Order(ua.ID.Asc())
                      .First();
    if (holder) {
      l_->Warnf("[AssignFace] face %v already assigned to %v", faceId, holder->UserID);
      return perr::NewErrorResponse(perr::CODE_ASSET_HAS_BIND_USER, "already assigned to " + holder->UserID);
    }
    // Not found is the wanted outcome here: nobody else holds the face. Any other error means the
    // answer is unknown, so the assignment stops.
    if (!lib::Is(holder.error(), dq::ErrRecordNotFound())) {
      l_->Warnf("[AssignFace] get face holder failed: %v", holder.error());
      return holder.error();
    }
    auto held = ua.Where(ua.UserID.Eq(userId), ua.Type.Eq(kFaceAssetType)).Order(ua.ID.Asc()).Find();
    if (!held) {
      l_->Warnf("[AssignFace] get user assets failed: %v", held.error());
      return held.error();
    }
    // The face itself stays when the user already holds it: removing it
    // would leave the user's row pointing at a removed face.
    bool alreadyHeld = false;
    // Each earlier face is listed once. With rows G, G, F and faceId F the list is just G. A
    // second G would fail, since its row is already removed by then, and the not-exist error would
    // roll back the whole assignment.
    std::vector<std::string> earlier;
    for (const auto& a : *held) {
      if (a.AssetId == faceId) {
        alreadyHeld = true;
      } else if (std::find(earlier.begin(), earlier.end(), a.AssetId) == earlier.end()) {
        earlier.push_back(a.AssetId);
      }
    }
    if (!earlier.empty()) {
      l_->Warnf("[AssignFace] user already has %d face(s): %v, deassign old faces", earlier.size(), userId);
      for (const auto& id : earlier) {
        // The flags ask for a soft removal that includes the face record: the earlier face is
        // removed, not merely left without a holder, and its photo goes in the clean-up.
        auto cleanup = deassignByFaceId(ctx, id, tx, true, false);
        if (!cleanup) {
          l_->Warnf("[AssignFace] deassign old face failed: %v", cleanup.error());
          return cleanup.error();
        }
        cleanups.push_back(std::move(*cleanup));
      }
    }
    // Returning without error still commits the removals above; only the new row is left out, as
    // the user has one for this face.
    if (alreadyHeld) return {};
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    data::model::UserAsset row;
    row.UniqueID = std::move(*id);
    row.AssetId = faceId;
    row.UserID = userId;
    row.UserType = "USER";
    row.Type = kFaceAssetType;
    if (auto e = ua.Create(row)) {
      l_->Warnf("[AssignFace] create user asset failed: %v", e);
      return e;
    }
    return {};
  });
  // After a rollback the gathered clean-ups are dropped without being run, so the earlier faces
  // keep their photos, and the user keeps the scopes.
  if (err) return err;
  // These run before the update is published, so listeners hear of the removed faces before the
  // new assignment.
  for (auto& c : cleanups)
    if (c) lib::IgnoreError(c(), "the clean-up logs its failures");
  // Read again after the commit, so the event carries the new holder. If the read fails or there
  // is no publisher, the event is skipped and the assignment still succeeds. This point is also
  // reached when the user already held the face.
  if (auto data = getFaceData(ctx, faceId); data && eventPub_)
    lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicFaceUpdate, *data), "the publisher logs its failures");
  l_->Infof("[AssignFace] assign face: %v to user: %v", faceId, userId);
  checkFeatureStatusLater(userId);
  return {};
}

// ---- removal

lib::Result<FaceCleanup> FaceServiceImpl::deassignByFaceId(const lib::Context& ctx, const std::string& faceId,
                                                           dq::Query& tx, bool soft, bool keepFaceRecord) {
  // Changes the rows in the caller's transaction and returns the rest, namely event, scopes and
  // photo, as a function to call after the commit. soft chooses between marking the face row and
  // deleting it; keepFaceRecord leaves the face row and photo alone and ends only the assignment.
  auto& f = tx.UserAssetFace;
  auto face = f.Where(f.UniqueID.Eq(faceId)).Clauses("FOR UPDATE").Take();
  if (!face) {
    if (lib::Is(face.error(), dq::ErrRecordNotFound())) {
      l_->Warnf("asset not exist: %v", faceId);
      return lib::Fail(perr::NewErrorResponse(perr::CODE_NOT_EXIST, lib::Sprintf("asset not exist: %v", faceId)));
    }
    l_->Warnf("failed to check asset existence: %v", face.error());
    return lib::Fail(face.error());
  }
  // Read through tx before the rows change, while the assignment still names its user. A failed
  // read does not stop the removal, but the clean-up then has no user or event data and goes
  // straight to the photo.
  std::optional<FaceData> record;
  if (auto d = getFaceData(tx, ctx, faceId)) {
    record = std::move(*d);
  } else {
    l_->Warnf("[DeassignByFaceId] get face data failed: %v", d.error());
  }
  // Runs on the caller's thread after the commit; the photo goes last.
  FaceCleanup cleanup = [this, ctx, record = std::move(record), row = *face, keepFaceRecord]() -> lib::Error {
    if (record) {
      if (eventPub_)
        lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicFaceDelete, *record),
                         "the publisher logs its failures");
      // A face without a holder has no scopes to take back. If taking them back fails, that is
      // logged and the photo is still removed.
      if (!record->UserId.empty()) {
        if (auto e = DeleteFaceAssignment(ctx, record->UserId))
          l_->Warnf("[DeassignByFaceId] delete face assignment failed: %v", e);
        checkFeatureStatusLater(record->UserId);
      }
    }
    // In a transfer the face lives on and still needs its photo.
    if (keepFaceRecord) return {};
    return removeFaceImage(ctx, &row);
  };
  // The soft way stamps the row and keeps its data; the other way deletes the row itself, and
  // Unscoped keeps that from turning into a mark. Either failure goes to the caller, whose
  // transaction must then roll back.
  if (!keepFaceRecord) {
    auto gone = soft ? f.Where(f.UniqueID.Eq(faceId)).UpdateColumnSimple(softDeleted(f.DeletedAt, f.UpdatedAt))
                     : f.Unscoped().Where(f.ID.Eq(face->ID)).Delete();
    if (!gone) {
      l_->Warnf("failed to delete face feature: %v", gone.error());
      return lib::Fail(gone.error());
    }
  }
  auto& ua = tx.UserAsset;
  // A missing assignment is no failure: the face may never have had a holder, and its clean-up is
  // still returned for the event and the photo.
  auto assigned = ua.Where(ua.AssetId.Eq(faceId)).Take();
  if (!assigned) {
    if (!lib::Is(assigned.error(), dq::ErrRecordNotFound())) {
      l_->Warnf("failed to get user asset: %v", assigned.error());
      return lib::Fail(assigned.error());
    }
    l_->Warnf("user asset not exist: %v", faceId);
    return cleanup;
  }
  // The match is on the face id alone, so all live rows of the face are marked together. They are
  // marked even when soft is false, which concerns the face row only.
  if (auto n = ua.Where(ua.AssetId.Eq(faceId)).UpdateColumnSimple(softDeleted(ua.DeletedAt, ua.UpdatedAt)); !n) {
    l_->Warnf("failed to deassign asset: %v", n.error());
    return lib::Fail(n.error());
  }
  return cleanup;
}

// The common body of the two removals by face id. logLine is a format with one place, for the face
// id.
lib::Error FaceServiceImpl::runDeassign(const lib::Context& ctx, const std::string& faceId, bool keepFaceRecord,
                                        const char* logLine) {
  FaceCleanup cleanup;
  lib::Error err = q_.TransactionWithContext(ctx, [&](dq::Query& tx) -> lib::Error {
    auto c = deassignByFaceId(ctx, faceId, tx, true, keepFaceRecord);
    if (!c) return c.error();
    cleanup = std::move(*c);
    return {};
  });
  if (err) return err;
  l_->Infof(logLine, faceId);
  // The rows are committed by now, so a failed clean-up cannot undo them; it is logged and the
  // call still reports success.
  if (cleanup) lib::IgnoreError(cleanup(), "the clean-up logs its failures");
  return {};
}

lib::Error FaceServiceImpl::DeassignByFaceId(const lib::Context& ctx, const std::string& faceId) {
  return runDeassign(ctx, faceId, false, "[DeassignByFaceId] cleanup face: %v");
}

// The face loses its holder and the holder's scopes, and the delete event is published, but the
// face record and photo stay for the next holder.
lib::Error FaceServiceImpl::DeassignByFaceIdForTransfer(const lib::Context& ctx, const std::string& faceId) {
  return runDeassign(ctx, faceId, true, "[DeassignByFaceIdForTransfer] cleanup face for transfer: %v");
}

// Removes one face and returns its id. First takes the oldest assignment row, so a user who holds
// A and then B loses only A per call. The id is checked before the database is asked.
lib::Result<std::string> FaceServiceImpl::DeassignByUserId(const lib::Context& ctx, const std::string& userId) {
  if (auto err = user_radidi_service::CheckSubjectId(userId)) return lib::Fail(err);
  auto& ua = q_.UserAsset;
  auto first = ua.WithContext(ctx).Where(ua.UserID.Eq(userId), ua.Type.Eq(kFaceAssetType)).First();
  if (!first) {
    if (lib::Is(first.error(), dq::ErrRecordNotFound())) {
      l_->Warnf("[DeassignByUserId] user asset not exist: %v", userId);
      return lib::Fail(perr::NewErrorResponse(perr::CODE_NOT_EXIST, lib::Sprintf("user asset not exist: %v", userId)));
    }
    l_->Warnf("[DeassignByUserId] get user asset failed: %v", first.error());
    return lib::Fail(first.error());
  }
  if (auto err = DeassignByFaceId(ctx, first->AssetId)) return lib::Fail(err);
  return first->AssetId;
}

// Works inside a transaction the caller owns, so the caller must run the returned clean-up after
// its own commit. An unknown token is no error and gives an empty function, which has to be tested
// before it is called.
lib::Result<FaceCleanup> FaceServiceImpl::DeleteFaceByToken(const lib::Context& ctx, const std::string& token,
                                                            dq::Query& tx, bool soft) {
  auto& f = tx.UserAssetFace;
  auto face = f.WithContext(ctx).Where(f.Token.Eq(pkg::valuer::CipherText{token})).First();
  if (!face) {
    if (lib::Is(face.error(), dq::ErrRecordNotFound())) return FaceCleanup();
    return lib::Fail(face.error());
  }
  return deassignByFaceId(ctx, face->UniqueID, tx, soft, false);
}

// A face without a photo path, or a service without a store, leaves nothing to do and counts as
// success.
lib::Error FaceServiceImpl::removeFaceImage(const lib::Context& ctx, const data::model::UserAssetFace* face) {
  if (!face) return {};
  const std::string path = face->GetResourcePath();
  if (path.empty() || !faceStore_) return {};
  // A compression of this photo that runs now ends first, and one that
  // starts later finds no photo.
  // A stored path never leaves the store.
  auto resolved = faceStore_->ResolveInStore(path);
  lib::Error err = resolved ? lib::Error() : resolved.error();
  if (!err) {
    // The lock is chosen by the resolved path, the same value Remove gets, so two spellings of one
    // stored path share a lock.
    std::lock_guard<std::mutex> lock(photoLock(*resolved));
    err = faceStore_->Remove(ctx, *resolved);
  }
  if (err) l_->Warnf("remove face %s Image %s failed: %v", face->UniqueID, path, err);
  return err;
}

// ---- scopes

lib::Error FaceServiceImpl::AddFaceAssignment(const lib::Context& ctx, const std::string& userId, bool hasFaceme,
                                              bool hasInHouse) {
  // The first call is made at once and its error is the method's error; then no timer is set. The
  // second call runs from the timer, so its failure can only be logged.
  auto api = tovel_rpc_service::TovelAPIInstance();
  if (auto err = api->AddAccessAssignment(ctx, userId, {kScopeFace})) {
    l_->Warnf("failed to add face assignment: %v", err);
    return err;
  }
  // The second call repeats the base scope. With hasInHouse alone it sends kScopeFace and
  // kScopeInHouse; with neither flag the list has one entry, which was already sent, and no timer
  // is set.
  std::vector<std::string> scopes{kScopeFace};
  if (hasFaceme) scopes.push_back(kScopeFaceme);
  if (hasInHouse) scopes.push_back(kScopeInHouse);
  if (scopes.size() == 1) return {};
  // The timer captures copies and not this, and uses a background context, since the caller's
  // request may be over three seconds later.
  timers_->AfterFunc("face_scopes_add", kSecondScopeCall, [api, userId, scopes, l = l_] {
    if (auto err = api->AddAccessAssignment(lib::Context::Background(), userId, scopes))
      l->Warnf("failed to add new face assignment types (faceme/inhouse) for user %s: %v", userId, err);
  });
  return {};
}

lib::Error FaceServiceImpl::DeleteFaceAssignment(const lib::Context& ctx, const std::string& userId) {
  auto api = tovel_rpc_service::TovelAPIInstance();
  if (auto err = api->RemoveAccessAssignment(ctx, userId, {kScopeFace})) {
    l_->Warnf("failed to remove face assignment: %v", err);
    return err;
  }
  // Unlike the adding side, this call has no flags telling which further scopes the user holds, so
  // it names all three each time.
  timers_->AfterFunc("face_scopes_remove", kSecondScopeCall, [api, userId, l = l_] {
    if (auto err = api->RemoveAccessAssignment(lib::Context::Background(), userId,
                                               {kScopeFace, kScopeFaceme, kScopeInHouse}))
      l->Warnf("failed to remove new face assignment types (faceme/inhouse) for user %s: %v", userId, err);
  });
  return {};
}

// ---- last use

lib::Error FaceServiceImpl::UpdateFaceLastActivity(const lib::Context& ctx,
                                                   const model::bo::asset_bo::UpdateCredentialLastActivityParams& p) {
  auto ids = resolveFaceUniqueIds(ctx, p);
  if (!ids) return ids.error();
  // No matching face is a success without a write.
  if (ids->empty()) return {};
  auto& f = q_.UserAssetFace;
  // Only last_activity is written; updated_at keeps its value, so a use at a reader does not look
  // like a change to the face.
  auto n = f.WithContext(ctx).Where(f.UniqueID.In(*ids)).UpdateColumnSimple({f.LastActivity.Value(p.LastActivity)});
  if (!n) {
    l_->Warnf("UpdateFaceLastActivity failed: %v", n.error());
    return n.error();
  }
  return {};
}

lib::Result<std::vector<std::string>> FaceServiceImpl::resolveFaceUniqueIds(
    const lib::Context& ctx, const model::bo::asset_bo::UpdateCredentialLastActivityParams& p) {
  // The keys are tried in a fixed order: unique id, token, token prefix, user id. The first one
  // given decides, and an empty string counts as not given. The user id also narrows a prefix, but
  // is ignored beside a unique id or a token.
  auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  auto& f = q_.UserAssetFace;
  auto& ua = q_.UserAsset;
  // Reads *p.UserId without a check, so it may be called only after given(p.UserId).
  auto userFaces = [&](const char* failed) -> lib::Result<std::vector<std::string>> {
    auto ids = ua.WithContext(ctx).Where(ua.UserID.Eq(*p.UserId), ua.Type.Eq(kFaceAssetType)).Pluck(ua.AssetId);
    if (!ids) l_->Warnf(failed, ids.error());
    return ids;
  };
  // The id is not looked up; an unknown one simply matches no row in the update.
  if (given(p.UniqueId)) return std::vector<std::string>{*p.UniqueId};
  if (given(p.Token)) {
    // An unknown token is an error, whereas a prefix that matches nothing gives an empty list.
    auto face = f.WithContext(ctx).Where(f.Token.Eq(pkg::valuer::CipherText{*p.Token})).Take();
    if (!face) {
      l_->Warnf("resolve face by token failed: %v", face.error());
      return lib::Fail(face.error());
    }
    return std::vector<std::string>{face->UniqueID};
  }
  if (given(p.TokenPrefix)) {
    // The prefix is compared here in memory on the value of GetToken(), not in the query. Without
    // a user id the query has no further condition, so it reads the id and token of every live
    // face.
    auto d = f.WithContext(ctx).Select({f.UniqueID, f.Token});
    if (given(p.UserId)) {
      auto ids = userFaces("resolve face by user_id for token_prefix failed: %v");
      if (!ids) return ids;
      // A user without faces ends the search here, before a query on an empty id list.
      if (ids->empty()) return std::vector<std::string>{};
      d = std::move(d).Where(f.UniqueID.In(*ids));
    }
    auto rows = d.Find();
    if (!rows) {
      l_->Warnf("resolve face by token_prefix failed: %v", rows.error());
      return lib::Fail(rows.error());
    }
    std::vector<std::string> out;
    // For the token token-a1 the prefix token-a matches, while token-a1-and-more is longer than
    // the token and does not.
    for (auto& r : *rows)
      if (r.GetToken().starts_with(*p.TokenPrefix)) out.push_back(std::move(r.UniqueID));
    return out;
  }
  if (given(p.UserId)) return userFaces("resolve face by user_id failed: %v");
  return lib::Fail(lib::NewError("one of unique_id, token, token_prefix, or user_id is required"));
}

}  // namespace service::face_service
