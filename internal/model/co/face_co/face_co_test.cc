/*
 * Pins down the strings API callers see for a registration session: the name of each status number
 * and the code or text of each kind of error. Both tests are tables, with the failing row named by
 * a trace.
 */
#include "internal/model/co/face_co/face_co.h"

#include <gtest/gtest.h>

#include "internal/pkg/error/error.h"

namespace model::co::face_co {
namespace {

namespace bo = model::bo::face_bo;

TEST(FaceCoTest, SessionInApiForm) {
  struct Case {
    // Kept as a number so the table can hold values outside the enum: 7 and -1 must both read as
    // "pending".
    int64_t status;
    std::string name;
  } cases[] = {{0, "pending"}, {1, "detect_quality"}, {2, "assign"}, {3, "completed"},
               {4, "failed"},  {7, "pending"},        {-1, "pending"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The error is left empty, which is why the error code must be "" in each row.
    bo::FaceRegisterSession s{"s", "u", "USER", "f", static_cast<bo::FaceRegisterSessionStatus>(c.status), {}, false};
    auto api = FromFaceRegisterSession(s);
    EXPECT_EQ(api.Status, c.name);
    EXPECT_EQ(api.SessionID, "s");
    EXPECT_EQ(api.UserID, "u");
    EXPECT_EQ(api.UserType, "USER");
    EXPECT_EQ(api.FaceID, "f");
    EXPECT_EQ(api.ErrorCode, "");
  }
}

TEST(FaceCoTest, ErrorCodes) {
  using pkg::error::NewErrorResponse;
  struct Case {
    const char* name;
    // The wrapped row expects the bare code, without the "check" text added around it, and the two
    // kit rows expect the same answer from different codes.
    lib::Error err;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"uncoded", lib::NewError("disk full"), "disk full"},
      {"coded", NewErrorResponse("CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND", "no face"),
       "CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND"},
      {"wrapped coded", lib::Wrap(NewErrorResponse("CODE_PARAMS_INVALID", "bad"), "check"), "CODE_PARAMS_INVALID"},
      {"kit init failure", NewErrorResponse(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, "init"),
       pkg::error::CODE_FACE_LOAD_SDK_OOM},
      {"kit out of memory", NewErrorResponse(pkg::error::CODE_FACE_LOAD_SDK_OOM, "oom"), pkg::error::CODE_FACE_LOAD_SDK_OOM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MappingErrorOfFaceRegister(c.err), c.want);
  }
}

}  // namespace
}  // namespace model::co::face_co
