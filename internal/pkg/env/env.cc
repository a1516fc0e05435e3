/*
 * Decides test mode by an exact, case-sensitive match on an environment variable.
 */
#include "internal/pkg/env/env.h"

#include <cstdlib>
#include <string_view>

namespace pkg::env {

bool IsTesting() {
  const char* v = std::getenv("USER_RADIDI_TESTING");
  // A string_view must not be built from null.
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace pkg::env
