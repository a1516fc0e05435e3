// The rule for paths the platform hands over: they reach scripts run as root.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/service/system_service/system_service.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::system_service {
namespace {

lib::Error ErrInvalidPath() { return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "invalid path"); }

// The lexical clean form of an absolute path: repeated separators collapsed,
// "." dropped, ".." resolved, no trailing separator (but "/").
std::string CleanAbs(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

bool LexicallySafe(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/') return false;
  const std::string clean = CleanAbs(path);
  std::string_view trimmed = path;
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (clean != trimmed) return false;
  constexpr std::string_view kRefused = ";|&$<>`\"'\\(){}[]*?!\n\r\t ";
  return path.find_first_of(kRefused) == std::string_view::npos;
}

// realpath of the longest part of path that exists, with the rest appended
// (the path is clean, so the rest holds no "..").
bool ResolveExisting(const std::string& path, std::string& out) {
  std::string head = path, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      out = buf;
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return true;
    }
    if (errno != ENOENT || head == "/") return false;
    const size_t slash = head.find_last_of('/');
    const std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

lib::Error ValidateSafePath(std::string_view path, std::string_view baseDir) {
  if (!LexicallySafe(path)) return ErrInvalidPath();
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // The path itself must not be a link: a script would follow it anywhere.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ErrInvalidPath();
  } else if (errno != ENOENT) {
    return ErrInvalidPath();
  }
  if (baseDir.empty()) return {};
  if (baseDir.front() != '/') return ErrInvalidPath();
  std::string base, resolved;
  if (!ResolveExisting(CleanAbs(baseDir), base) || !ResolveExisting(p, resolved)) return ErrInvalidPath();
  if (resolved == base) return {};
  const std::string prefix = base == "/" ? base : base + "/";
  if (resolved.compare(0, prefix.size(), prefix) != 0) return ErrInvalidPath();
  return {};
}

lib::Error ValidateSafePath(std::string_view path) {
  return ValidateSafePath(path, wrapper::prop::Get()->GetString(wrapper::prop::keys::kSystemBackupBaseDir));
}

}  // namespace service::system_service
