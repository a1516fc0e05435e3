/*
 * Maps a face registration session to its API record, turning the status into a name and the error
 * into a single string. A session without an error gets an empty error code.
 */
#include "internal/model/co/face_co/face_co.h"

#include "internal/pkg/error/error.h"

namespace model::co::face_co {

namespace bo = model::bo::face_bo;

namespace {

std::string StatusName(bo::FaceRegisterSessionStatus s) {
  switch (s) {
    case bo::FaceRegisterSessionStatus::kDetectQuality:
      return "detect_quality";
    case bo::FaceRegisterSessionStatus::kAssign:
      return "assign";
    case bo::FaceRegisterSessionStatus::kCompleted:
      return "completed";
    case bo::FaceRegisterSessionStatus::kFailed:
      return "failed";
    default:
      // Also catches numbers cast into the enum that match no enumerator, such as 7.
      return "pending";
  }
}

}  // namespace

std::string MappingErrorOfFaceRegister(const lib::Error& err) {
  if (!err) return "";
  // The search looks through wrapping, so a coded error wrapped with extra text still answers with
  // its code. Only an error with no code inside shows its text.
  auto coded = lib::As<pkg::error::ErrorResponse>(err);
  if (!coded) return err.Text();
  return bo::KitLoadCode(coded->Code, bo::KitLoadCodeUse::kAnswered);
}

spec::models::FaceRegisterSession FromFaceRegisterSession(const bo::FaceRegisterSession& s) {
  spec::models::FaceRegisterSession out;
  out.SessionID = s.SessionId;
  out.UserID = s.UserId;
  out.UserType = s.UserType;
  out.FaceID = s.FaceId;
  out.Status = StatusName(s.Status);
  out.ErrorCode = MappingErrorOfFaceRegister(s.Error);
  return out;
}

}  // namespace model::co::face_co
