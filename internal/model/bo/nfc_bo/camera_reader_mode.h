// The card reading-mode request for a camera. The device service takes it and
// reads nothing of it; the card enrolment that builds it keeps its members.
#pragma once

namespace model::bo::nfc_bo {

struct CameraNfaReaderMode {};

}  // namespace model::bo::nfc_bo
