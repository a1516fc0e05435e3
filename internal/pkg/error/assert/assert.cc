/*
 * Turns failed checks into thrown Raised values.
 */
#include "internal/pkg/error/assert/assert.h"

namespace pkg::error::assert {

void NoError(const lib::Error& err) {
  if (!err) return;
  // Throws err itself, not the envelope found, so its wrapping survives.
  if (lib::As<ErrorResponse>(err)) throw Raised(err);
  throw Raised(NewErrorResponse(CODE_USER_RADIDI_ERROR, err.Text()));
}

void CodePanic(std::string_view code, std::string msg) {
  throw Raised(NewErrorResponse(std::string(code), std::move(msg)));
}

}  // namespace pkg::error::assert
