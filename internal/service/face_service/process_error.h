// The engine's error reports and their translation into the system's codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/error.h"

namespace service::face_service {

// The engine's error report, carried as JSON in a call's error text.
struct ProcessError {
  int64_t Code = 0;
  std::string Message;
};

// The report in err's text: a JSON object whose "Code" (keys in any case) is
// a non-zero integer; nothing otherwise.
std::optional<ProcessError> ExtraProcessError(const lib::Error& err);
// The report as an ErrorResponse: the table's code for Code, or
// CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED when the table has none, with
// Message unchanged.
lib::Error MappErr(const ProcessError& pe);

}  // namespace service::face_service
