#include "internal/pkg/helper/deb.h"

#include "internal/pkg/helper/command.h"

namespace pkg::helper {
namespace {

constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";

// Debian policy: lower-case letters, digits, "+", "-" and "."; at least two
// characters, starting with a letter or digit.
bool IsPackageName(std::string_view name) {
  if (name.size() < 2 || name.size() > 255) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (i == 0 ? !alnum : !(alnum || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string GetDebPackageVersion(std::string_view name) {
  if (!IsPackageName(name)) return "";
  auto run = RunCommand({kDpkgQuery, "--show", "--showformat=${db:Status-Status} ${Version}\\n", "--", std::string(name)},
                        CommandOptions{.combine_stderr = false});
  if (run.err) return "";
  std::string out = std::move(run.output);
  // "installed 1:2.38.1-5", one line per installed architecture; any other
  // state means the package is not installed.
  out = out.substr(0, out.find('\n'));
  constexpr std::string_view kInstalled = "installed ";
  if (out.compare(0, kInstalled.size(), kInstalled) != 0) return "";
  std::string version;
  for (char c : out.substr(kInstalled.size())) {
    if (c != ' ' && c != '\r' && c != '\t') version += c;
  }
  return version;
}

}  // namespace pkg::helper
