/*
 * Assigns and unassigns faces and registers an uploaded photo as a user's face, each as a chain of
 * named steps. A constructor adds the steps in running order, and Run copies the caller's params
 * into a record that the steps read and fill, so results travel through that record and not
 * through the command object. A failing step's error becomes the answer. Assign and unassign check
 * the listed faces, change them through the face service and list them again. The photo
 * registration answers with its session while registerPhoto works on another thread and reports
 * through session updates.
 */
#include "internal/commands/face/face.h"

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/model/co/asset_co/asset_co.h"
#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_service.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/models/list_radidi_request.h"
#include "internal/spec/runtime/form.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"

namespace commands::face {
namespace {

namespace bo = model::bo::face_bo;
namespace perr = pkg::error;
using service::face_service::FaceServicePtr;
using spec::models::UserAsset;
using UserServicePtr = std::shared_ptr<service::user_service::UserService>;

// Shared by the checks before a change and by the answer after it. The ids are the request's only
// filter, which is why both Run methods that use it return early on an empty list.
lib::Result<std::vector<bo::FaceData>> listFaces(const lib::log::LoggerPtr& l, const FaceServicePtr& faces,
                                                 const lib::Context& ctx, const std::vector<std::string>& ids) {
  spec::models::ListRadidiRequest req;
  req.UniqueIds = ids;
  auto found = faces->ListFaces(ctx, &req);
  if (!found) {
    l->Warnf("failed to get assets, %v", found.error());
    return lib::Fail(found.error());
  }
  return std::move(found->Faces);
}

// Tells two failures apart: a lookup that failed passes its own error on, while a lookup that
// worked but found nobody becomes CODE_NOT_EXIST. Both stop the run, so later steps can count on
// the user existing.
lib::Error validateUser(const lib::log::LoggerPtr& l, const UserServicePtr& users, const lib::Context& ctx,
                        const std::string& userId) {
  auto user = users->GetUserInfo(ctx, userId);
  if (!user) {
    l->Warnf("failed to get user, %v", user.error());
    return user.error();
  }
  if (!*user) {
    l->Warnf("user not found, %v", userId);
    return perr::NewErrorResponse(perr::CODE_NOT_EXIST, "user not found");
  }
  return {};
}

// The faces of the ids after the change, as the command's answer.
lib::Error buildResponse(const lib::log::LoggerPtr& l, const FaceServicePtr& faces, const lib::Context& ctx,
                         const std::vector<std::string>& ids, std::vector<UserAsset>& out) {
  // The faces are read again because records listed by an earlier step still carry the owners from
  // before the change.
  auto found = listFaces(l, faces, ctx, ids);
  if (!found) return found.error();
  out = model::co::asset_co::ConvertFaceToUserRadidi(ctx, *found, faces.get());
  return {};
}

class assignFaceCommand final : public AssignFaceCommand {
 public:
  // The steps capture this, so they are tied to this very object, which must not be copied or
  // moved while they are in use. The logger is declared ahead of cmd because cmd is built from it.
  assignFaceCommand(FaceServicePtr faces, UserServicePtr users)
      : l(lib::log::NewForSubModule("commands/common_asset_assign")),
        faceService(std::move(faces)),
        userService(std::move(users)),
        cmd(l) {
    // The two checks come before handleAssigned, so a missing face or an unknown user ends the run
    // before an assignment is touched.
    cmd.AddStep("getFaces", [this](const lib::Context& ctx, AssignFaceCommandParams& p) { return getFaces(ctx, p); });
    cmd.AddStep("validateUser", [this](const lib::Context& ctx, AssignFaceCommandParams& p) {
      return validateUser(l, userService, ctx, p.SubjectId);
    });
    cmd.AddStep("handleAssigned",
                [this](const lib::Context& ctx, AssignFaceCommandParams& p) { return handleAssigned(ctx, p); });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, AssignFaceCommandParams& p) {
      return buildResponse(l, faceService, ctx, p.AssetIds, p.results);
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx, const AssignFaceCommandParams& params) override {
    // No ids would list every face.
    if (params.AssetIds.empty()) return std::vector<UserAsset>{};
    // The caller's params are const while the steps write faces and results, so the run works on a
    // copy. Clearing results keeps records the caller left there out of the answer.
    AssignFaceCommandParams p = params;
    p.results.clear();
    if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
    return std::move(p.results);
  }

 private:
  lib::Error getFaces(const lib::Context& ctx, AssignFaceCommandParams& p) {
    auto found = listFaces(l, faceService, ctx, p.AssetIds);
    if (!found) return found.error();
    // Compares counts only: three ids with two faces found is refused as a whole, and nothing is
    // assigned. The log line names all requested ids, not the one that is missing.
    if (found->size() != p.AssetIds.size()) {
      l->Warnf("some assets not found, %v", p.AssetIds);
      return perr::NewErrorResponse(perr::CODE_NOT_EXIST, "some assets not found");
    }
    p.faces = std::move(*found);
    return {};
  }

  // Works on the faces getFaces stored, so ownership is judged as it was at that listing. For
  // subject u1, a face of u1 is passed over, a free face is assigned directly, and a face of u2
  // needs ForceTransfer or ends the run with CODE_ASSET_HAS_BIND_USER.
  lib::Error handleAssigned(const lib::Context& ctx, AssignFaceCommandParams& p) {
    for (const auto& f : p.faces) {
      l->Infof("assigned assetId: %v", f.FaceId);
      if (f.UserId == p.SubjectId) {
        l->Infof("assetId card is already assigned this user: %v", f.FaceId);
        continue;
      }
      if (!f.UserId.empty()) {
        if (!p.ForceTransfer) {
          l->Warnf("already assigned to %v", f.UserId);
          return perr::NewErrorResponse(perr::CODE_ASSET_HAS_BIND_USER, "already assigned to " + f.UserId);
        }
        // The earlier owner is released first, and the assignment below is reached only when that
        // worked. A failure here leaves the run with the service's error.
        if (auto err = faceService->DeassignByFaceIdForTransfer(ctx, f.FaceId)) {
          l->Warnf("DeassignAsset: %v", err);
          return err;
        }
      }
      if (auto err = faceService->AssignFace(ctx, f.FaceId, p.SubjectId)) {
        l->Warnf("AssignAsset: %v", err);
        return err;
      }
      return {};
    }
    return {};
  }

  lib::log::LoggerPtr l;
  FaceServicePtr faceService;
  UserServicePtr userService;
  pkg::cmd::Command<AssignFaceCommandParams> cmd;
};

class deassignFaceCommand final : public DeassignFaceCommand {
 public:
  explicit deassignFaceCommand(FaceServicePtr faces)
      : l(lib::log::NewForSubModule("commands/common_asset_deassign")), faceService(std::move(faces)), cmd(l) {
    // Ownership is checked for the whole list first, so one face of another user stops the run
    // before the first face is released.
    cmd.AddStep("validateRadidi",
                [this](const lib::Context& ctx, DeassignFaceCommandParams& p) { return validateRadidi(ctx, p); });
    cmd.AddStep("DeassignFaces", [this](const lib::Context& ctx, DeassignFaceCommandParams& p) {
      // The ids are released one at a time in the caller's order, and the first failure ends the
      // step. With a, b, c and a failure at b, a has already been released and c is never tried.
      for (const auto& id : p.AssetIds) {
        if (auto err = faceService->DeassignByFaceId(ctx, id)) {
          l->Warnf("failed to batch deassign asset: %v", err);
          return err;
        }
      }
      return lib::Error();
    });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, DeassignFaceCommandParams& p) {
      return buildResponse(l, faceService, ctx, p.AssetIds, p.results);
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx, const DeassignFaceCommandParams& params) override {
    if (params.AssetIds.empty()) return std::vector<UserAsset>{};
    // As in the assign command, the steps fill a copy and start from an empty result list.
    DeassignFaceCommandParams p = params;
    p.results.clear();
    if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
    return std::move(p.results);
  }

 private:
  // Each listed face must belong to SubjectId. A face without an owner has an empty UserId, so it
  // also fails for a subject that is not empty. The error is a plain one without a response code,
  // unlike those of validateUser.
  lib::Error validateRadidi(const lib::Context& ctx, DeassignFaceCommandParams& p) {
    auto found = listFaces(l, faceService, ctx, p.AssetIds);
    if (!found) return found.error();
    for (const auto& f : *found)
      if (f.UserId != p.SubjectId)
        return lib::NewError("asset " + f.FaceId + " is not belong to user " + p.SubjectId);
    return {};
  }

  lib::log::LoggerPtr l;
  FaceServicePtr faceService;
  pkg::cmd::Command<DeassignFaceCommandParams> cmd;
};

class faceAsyncAssignCommand final : public FaceAsyncAssignCommand {
 public:
  // The order of the steps matters: the session is created only for a user that exists, and the
  // thread starts only once there is a session to report to.
  faceAsyncAssignCommand(FaceServicePtr faces, UserServicePtr users)
      : l(lib::log::NewForSubModule("commands/face_async_assign")),
        faceService(std::move(faces)),
        userService(std::move(users)),
        cmd(l) {
    cmd.AddStep("validateUser", [this](const lib::Context& ctx, FaceAsyncAssignCommandParams& p) {
      return validateUser(l, userService, ctx, p.UserId);
    });
    cmd.AddStep("initFaceRegisterSession", [this](const lib::Context& ctx, FaceAsyncAssignCommandParams& p) {
      auto s = faceService->CreateFaceRegisterSession(ctx, p.UserId, p.UserType);
      if (!s) {
        l->Warnf("failed to create face register session, %v", s.error());
        return s.error();
      }
      // The next step hands this id to the thread and Run returns it, so it has to be stored
      // before either happens.
      p.Result.SessionId = s->SessionId;
      return lib::Error();
    });
    cmd.AddStep("asyncFaceRegister", [this](const lib::Context&, FaceAsyncAssignCommandParams& p) {
      // The thread captures copies and shared pointers and neither this nor p, because p is gone
      // as soon as Run returns and the command may be gone too. The shared photo pointer keeps the
      // upload alive until the thread has finished with it.
      lib::utils::SafeThread("commands/face_async_assign",
                             [faces = faceService, photo = p.Reader, userId = p.UserId, sessionId = p.Result.SessionId] {
                               registerPhoto(faces, photo, userId, sessionId);
                             });
      return lib::Error();
    });
    // Nothing is left to fill in, as the session id was stored when the session was created.
    cmd.AddStep("buildResponse", [](const lib::Context&, FaceAsyncAssignCommandParams&) { return lib::Error(); });
  }

  lib::Result<FaceAsyncAssignCommandResult> Run(const lib::Context& ctx,
                                                const FaceAsyncAssignCommandParams& params) override {
    FaceAsyncAssignCommandParams p = params;
    // Starts empty, so a run that is skipped before the session exists cannot return a session id
    // the caller left in the params.
    p.Result = {};
    if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
    return std::move(p.Result);
  }

 private:
  // The registration's thread: its context is its own, not the request's.
  static void registerPhoto(const FaceServicePtr& faces, const std::shared_ptr<const spec::runtime::FormFile>& photo,
                            const std::string& userId, const std::string& sessionId) {
    // The request may be over before the photo is processed, so work under its context could be
    // cut short with it.
    const lib::Context ctx = lib::Context::Background();
    // Sends one session update built from just the parts given. The captures by reference are fine
    // because the lambda is used only inside this function, on this thread.
    auto update = [&](std::optional<std::string> faceId, bo::FaceRegisterSessionStatus status,
                      std::optional<lib::Error> err) {
      bo::FaceRegisterUpdate u;
      u.FaceId = std::move(faceId);
      u.Status = status;
      u.Error = std::move(err);
      lib::IgnoreError(faces->UpdateFaceRegisterSession(ctx, sessionId, u), "an expired session takes no update");
    };
    // A missing photo is passed on as a null reader, so this call decides the outcome. When it
    // fails, the session gets a single kFailed update with the error and no face id.
    auto captured = faces->CheckFaceImageQuality(ctx, false, std::nullopt, photo ? photo->Open() : nullptr);
    if (!captured) {
      update(std::nullopt, bo::FaceRegisterSessionStatus::kFailed, captured.error());
      return;
    }
    // The only update that carries the face id. A run without errors sends kDetectQuality, kAssign
    // and kCompleted in that order.
    update(captured->FaceID, bo::FaceRegisterSessionStatus::kDetectQuality, std::nullopt);
    // The assignment replaces the user's earlier face in its own transaction.
    update(std::nullopt, bo::FaceRegisterSessionStatus::kAssign, std::nullopt);
    // Nobody waits for this thread's result, so the error goes into the session, which is the only
    // place a caller can learn of it.
    if (auto err = faces->AssignFace(ctx, captured->FaceID, userId)) {
      update(std::nullopt, bo::FaceRegisterSessionStatus::kFailed, err);
      return;
    }
    // A capture can succeed and still carry this error. It is looked at after the assignment, so
    // the face is already the user's when it is reported.
    if (const lib::Error& deferred = captured->GenerateFeatureError) {
      // The two load codes leave the session at kAssign with the error attached, while any other
      // feature error closes it as kFailed. Either way the function returns here, so kCompleted is
      // never sent together with a feature error.
      const bool kitLoad = perr::CodeIs(perr::CODE_FACE_LOAD_SDK_OOM, deferred) ||
                           perr::CodeIs(perr::CODE_FACE_LOAD_SDK_INIT_FAILED, deferred);
      update(std::nullopt, kitLoad ? bo::FaceRegisterSessionStatus::kAssign : bo::FaceRegisterSessionStatus::kFailed,
             deferred);
      return;
    }
    update(std::nullopt, bo::FaceRegisterSessionStatus::kCompleted, std::nullopt);
  }

  lib::log::LoggerPtr l;
  FaceServicePtr faceService;
  UserServicePtr userService;
  pkg::cmd::Command<FaceAsyncAssignCommandParams> cmd;
};

}  // namespace

// The command classes are local to this file, so callers hold just the interface. The returned
// command shares ownership of the services and keeps them alive as long as it lives.
AssignFaceCommandPtr NewAssignFaceCommand(FaceServicePtr faceService, UserServicePtr userService) {
  return std::make_shared<assignFaceCommand>(std::move(faceService), std::move(userService));
}

FaceAsyncAssignCommandPtr NewFaceAsyncAssignCommand(FaceServicePtr faceService, UserServicePtr userService) {
  return std::make_shared<faceAsyncAssignCommand>(std::move(faceService), std::move(userService));
}

DeassignFaceCommandPtr NewDeassignFaceCommand(FaceServicePtr faceService) {
  return std::make_shared<deassignFaceCommand>(std::move(faceService));
}

}  // namespace commands::face
