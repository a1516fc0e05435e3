/*
 * Decides whether names match wildcard patterns, and splits field patterns into a field and a
 * value part. Both matching functions strip a leading "!" themselves and pass the rest to one
 * shared matcher, which steps over whole characters once a wildcard is present. No state is kept
 * between calls.
 */
#include "lib/log/v2/pattern.h"

#include <algorithm>

namespace lib::log::v2 {
namespace {

// Splits UTF-8 text into code points so "?" takes one character, not one byte.
// A byte that starts no valid sequence counts as a character of its own.
std::vector<std::string_view> Chars(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. The checks
    // below fall back to one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Wildcard match with one backtracking point (the last "*"), linear in practice.
bool Glob(std::string_view pattern, std::string_view name) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return pattern == name;
  auto p = Chars(pattern);
  auto n = Chars(name);
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == "?" || (p[pi] != "*" && p[pi] == n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == "*") {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and retries behind it. For "*c" on "abcbc" the
      // first "c" matches too early, and this step moves on to the last one.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  return pi == p.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.front() == '!') return !Glob(pattern.substr(1), name);
  return Glob(pattern, name);
}

bool MatchArray(const std::vector<std::string>& patterns, std::string_view name) {
  bool any = false;
  for (const auto& p : patterns) {
    if (!p.empty() && p.front() == '!') {
      // Vetoes at once, even after a plain pattern has matched; for the same reason the loop can't
      // stop at the first match.
      if (Glob(std::string_view(p).substr(1), name)) return false;
    } else if (!any && Glob(p, name)) {
      any = true;
    }
  }
  return any;
}

Result<std::vector<FieldPattern>> ParseFieldPatterns(const std::vector<std::string>& patterns) {
  std::vector<FieldPattern> out;
  for (const auto& p : patterns) {
    size_t colons = std::count(p.begin(), p.end(), ':');
    // One bad pattern fails the whole list.
    if (colons > 1) return Fail(NewError("invalid field pattern"));
    if (colons == 0) {
      out.push_back({p, "*"});
    } else {
      size_t c = p.find(':');
      out.push_back({p.substr(0, c), p.substr(c + 1)});
    }
  }
  return out;
}

}  // namespace lib::log::v2
