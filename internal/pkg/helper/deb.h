// The installed version of a system package.
#pragma once

#include <string>
#include <string_view>

namespace pkg::helper {

// The version of the installed system package, epoch included ("1:2.38-5"),
// or "" when the package is not installed, the query fails or the name is not
// a Debian package name. The query runs dpkg-query with an argument vector.
std::string GetDebPackageVersion(std::string_view name);

}  // namespace pkg::helper
