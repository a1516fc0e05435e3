// The API form of the face records.
#pragma once

#include <string>

#include "internal/model/bo/face_bo/face_bo.h"
#include "internal/spec/models/face_register_session.h"
#include "lib/error.h"

namespace model::co::face_co {

// The session as GET .../face/register/sessions/{session_id} answers it: the
// status as its name ("pending" for any unknown value), the error as
// MappingErrorOfFaceRegister gives it.
spec::models::FaceRegisterSession FromFaceRegisterSession(const model::bo::face_bo::FaceRegisterSession& s);

// "" without an error; the text of an uncoded error; the code of a coded one,
// with the kit's init failure answered as "CODE_FACE_LOAD_SDK_OOM".
std::string MappingErrorOfFaceRegister(const lib::Error& err);

}  // namespace model::co::face_co
