/*
 * Refuses an empty subject id or exactly "0" with the invalid-params code; the match is literal,
 * so "00" passes and yields an empty error.
 */
#include "internal/service/user_radidi_service/subject_id.h"

#include "internal/pkg/error/error.h"

namespace service::user_radidi_service {

lib::Error CheckSubjectId(std::string_view subjectId) {
  if (subjectId.empty()) return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "subject id is required");
  if (subjectId == "0")
    return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "invalid subject id \"0\"");
  return {};
}

}  // namespace service::user_radidi_service
