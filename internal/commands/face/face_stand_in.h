// The face assign and unassign commands until face credentials are served:
// a run that names no face does nothing; one that names a face is refused
// with CODE_SERVICE_UNAVAILABLE "face credentials are not served yet".
#pragma once

#include "internal/commands/face/face.h"

namespace commands::face {

// Each logs one warning when built.
AssignFaceCommandPtr NewAssignFaceCommandStandIn();
DeassignFaceCommandPtr NewDeassignFaceCommandStandIn();

}  // namespace commands::face
