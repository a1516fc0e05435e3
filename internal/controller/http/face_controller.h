// The face operations of the REST API over the face service and the
// photo-register command. The face import's start keeps answering 501 until
// the import exists.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace commands::face {
class FaceAsyncAssignCommand;
}
namespace data::query {
struct Query;
}
namespace service::face_service {
class FaceService;
class UserFaceMigration;
}  // namespace service::face_service

namespace controller::http {

// The logger is "face_controller". faceMigration may be null; nothing here
// calls it yet. q: the removal's transaction root; null: the process-wide one.
std::shared_ptr<FaceController> NewFaceController(
    std::shared_ptr<service::face_service::FaceService> faceService,
    std::shared_ptr<service::face_service::UserFaceMigration> faceMigration,
    std::shared_ptr<commands::face::FaceAsyncAssignCommand> asyncAssignCommand,
    const data::query::Query* q = nullptr);

}  // namespace controller::http
