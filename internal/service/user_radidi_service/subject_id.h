// The subject-id rule of every removal by subject id.
#pragma once

#include <string_view>

#include "lib/error.h"

namespace service::user_radidi_service {

// Every removal by subject id checks its id with this first. An empty id (a
// deletion event without a user) or "0" (an unset numeric id) names no
// subject: as a filter it would select every unassigned row instead. Both are
// refused with "CODE_PARAMS_INVALID"; nothing is read or changed.
lib::Error CheckSubjectId(std::string_view subjectId);

}  // namespace service::user_radidi_service
