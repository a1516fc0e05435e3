// The face service until face credentials are served: nobody can hold a face
// through this service yet, so reads answer empty (no kit usable, no session,
// no missing feature) and a user's removal does not fail for faces; anything
// that would write a face, a session or the kits' report is refused.
#pragma once

#include "internal/service/face_service/face_service.h"

namespace data::query {
struct Query;
}

namespace service::face_service {

// "face credentials are not served yet", with CODE_SERVICE_UNAVAILABLE.
lib::Error ErrFacesNotServed();

// Logs one warning when built. q's handle must outlive the service.
// DeassignByUserId succeeds when the subject holds no live face (an assignment
// row of the kind whose face row is live) and otherwise refuses with
// ErrFacesNotServed, leaving the rows as they are.
FaceServicePtr NewFaceServiceStandIn(const data::query::Query& q);

}  // namespace service::face_service
