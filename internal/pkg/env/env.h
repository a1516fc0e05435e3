// The test-mode switch.
#pragma once

namespace pkg::env {

// USER_RADIDI_TESTING read as a boolean ("1", "t", "T", "TRUE", "true", "True"),
// afresh at every call; anything else, unset included, is false.
bool IsTesting();

}  // namespace pkg::env
