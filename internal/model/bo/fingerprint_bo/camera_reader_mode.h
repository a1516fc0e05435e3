// The fingerprint reading-mode request for a camera-attached reader. The
// device service reads only its action; the fingerprint enrolment that builds
// it keeps its other members.
#pragma once

#include <string>

namespace model::bo::fingerprint_bo {

struct CameraFingerprintReaderMode {
  std::string Action;  // "action": "enter" or "quit"
};

}  // namespace model::bo::fingerprint_bo
