// The face commands: assign and unassign, reached through their run
// operation by the assignment core, and the photo registration that the face
// controller runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/face_bo/face_bo.h"
#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace spec::runtime {
class FormFile;
}
namespace service::face_service {
class FaceService;
}
namespace service::user_service {
class UserService;
}

namespace commands::face {

struct AssignFaceCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;

  // Filled by the steps.
  std::vector<model::bo::face_bo::FaceData> faces;
  std::vector<spec::models::UserAsset> results;
};

struct FaceAsyncAssignCommandResult {
  std::string SessionId;  // "session_id"
};

struct FaceAsyncAssignCommandParams {
  // The uploaded photo; the command holds it until the registration's thread
  // has copied it into the face image store.
  std::shared_ptr<const spec::runtime::FormFile> Reader;
  std::string UserId;
  std::string UserType;
  FaceAsyncAssignCommandResult Result;  // filled by the steps
};

struct DeassignFaceCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;

  // Filled by the steps.
  std::vector<spec::models::UserAsset> results;
};

class AssignFaceCommand {
 public:
  virtual ~AssignFaceCommand() = default;
  // The named credentials as UserAsset records, or the failing step's error;
  // a skipped run gives no records and no error.
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const AssignFaceCommandParams& params) = 0;
};
using AssignFaceCommandPtr = std::shared_ptr<AssignFaceCommand>;

class DeassignFaceCommand {
 public:
  virtual ~DeassignFaceCommand() = default;
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const DeassignFaceCommandParams& params) = 0;
};
using DeassignFaceCommandPtr = std::shared_ptr<DeassignFaceCommand>;

class FaceAsyncAssignCommand {
 public:
  virtual ~FaceAsyncAssignCommand() = default;
  // The new session at once; the capture and the assignment go on on a
  // thread of their own and are announced through the session. Fails only
  // in the user lookup and the session creation; a skipped run answers an
  // empty result.
  virtual lib::Result<FaceAsyncAssignCommandResult> Run(const lib::Context& ctx,
                                                        const FaceAsyncAssignCommandParams& params) = 0;
};
using FaceAsyncAssignCommandPtr = std::shared_ptr<FaceAsyncAssignCommand>;

// Steps "getFaces", "validateUser", "handleAssigned", "buildResponse". At
// most one face is assigned per run: the first one the subject does not hold.
AssignFaceCommandPtr NewAssignFaceCommand(std::shared_ptr<service::face_service::FaceService> faceService,
                                          std::shared_ptr<service::user_service::UserService> userService);
// Steps "validateUser", "initFaceRegisterSession", "asyncFaceRegister", "buildResponse".
FaceAsyncAssignCommandPtr NewFaceAsyncAssignCommand(std::shared_ptr<service::face_service::FaceService> faceService,
                                                    std::shared_ptr<service::user_service::UserService> userService);
// Steps "validateRadidi", "DeassignFaces", "buildResponse".
DeassignFaceCommandPtr NewDeassignFaceCommand(std::shared_ptr<service::face_service::FaceService> faceService);

}  // namespace commands::face
