/*
 * Accepts or refuses a single file name by testing rules in a fixed order and returning at the
 * first that fails.
 */
#include "internal/pkg/utils/utils.h"

namespace pkg::utils {

lib::Error ValidateResourceFileName(std::string_view name) {
  if (name.empty()) return lib::NewError("empty file name");
  if (name.find_first_of("/\\") != std::string_view::npos)
    return lib::NewError("invalid file name: path separators are not allowed");
  if (name.find('\0') != std::string_view::npos) return lib::NewError("invalid file name: contains NUL byte");
  // Only these whole names are refused; "..." and "..jpg" pass.
  if (name == "." || name == "..") return lib::NewError("invalid file name: path traversal is not allowed");
  return {};
}

}  // namespace pkg::utils
