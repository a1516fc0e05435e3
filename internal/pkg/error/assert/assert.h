// Controller assertions: each returns normally or raises (throws
// pkg::error::Raised), which the request chain's recovery step answers.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "lib/error.h"
#include "lib/format.h"

namespace pkg::error::assert {

// Nothing for no error. Raises err unchanged when its chain holds an
// ErrorResponse, else a new ErrorResponse CODE_USER_RADIDI_ERROR with err's text.
void NoError(const lib::Error& err);

// Raises an ErrorResponse with code and msg; msg is never a format.
[[noreturn]] void CodePanic(std::string_view code, std::string msg);

// When cond is false, raises an ErrorResponse with code and the formatted
// text; when true, formats nothing.
template <class... A>
void CodeTruef(bool cond, std::string_view code, std::string_view format, const A&... args) {
  if (cond) return;
  CodePanic(code, lib::Sprintf(format, args...));
}

}  // namespace pkg::error::assert
