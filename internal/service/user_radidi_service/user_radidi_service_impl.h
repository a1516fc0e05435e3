// The construction of the assignment service.
#pragma once

#include <functional>
#include <vector>

#include "internal/commands/common/common.h"
#include "internal/commands/face/face.h"
#include "internal/commands/fingerprint/fingerprint.h"
#include "internal/commands/nfc/nfc.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/face_service/face_service.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_radidi_service/user_radidi_service.h"

namespace data::query {
struct Query;
}

namespace service::user_radidi_service {

// The face converter of the common credentials subsystem: one UserAsset per
// face; face features only when ctx marks the request as the hub's.
using ConvertFaceToUserRadidiFn = std::function<UserAssets(
    const lib::Context& ctx, const std::vector<model::bo::face_bo::FaceData>& faces,
    face_service::FaceSDKStatusProvider& status)>;

struct UserRadidiServiceDeps {
  nfc_service::NfcServicePtr nfcService;
  common_asset_service::CommonRadidIervicePtr commonRadidIervice;
  face_service::FaceServicePtr faceService;
  fingerprint_service::FingerprintServicePtr fingerprintService;
  commands::nfc::AssignNfcCommandPtr assignNfcCommand;
  commands::nfc::DeassignNfcCommandPtr deAssignNfcCommand;
  commands::common::AssignCommonAssetCommandPtr assignCommonCommand;
  commands::common::DeassignCommonAssetCommandPtr deAssignCommonCommand;
  commands::face::AssignFaceCommandPtr assignFaceCommand;
  commands::face::DeassignFaceCommandPtr deAssignFaceCommand;
  commands::fingerprint::AssignFingerprintCommandPtr assignFingerprintCommand;
  commands::fingerprint::DeassignFingerprintCommandPtr deAssignFingerprintCommand;
  ConvertFaceToUserRadidiFn convertFace;
};

// q is the query root of the two operations that touch tables themselves;
// its handle must outlive the service.
UserRadidiServicePtr NewUserRadidiService(const data::query::Query& q, UserRadidiServiceDeps deps);

}  // namespace service::user_radidi_service
