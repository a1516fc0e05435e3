/*
 * Parses and searches lists of "type:id" texts. ParseIdentity is the one place that decides
 * whether an entry is valid, and the lookups by type and Normalize skip what it rejects. The
 * stored entries are never changed: trimming happens on copies, and Normalize returns a new list.
 * Is differs from the lookups in that it compares the raw stored texts.
 */
#include "internal/model/co/scopes_co/scopes_co.h"

#include <algorithm>

namespace model::co::scopes_co {

namespace {

std::string_view TrimIdentityBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlanks);
  // An empty or all-blank text must end here, as the length below needs a first and a last
  // character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

}  // namespace

std::optional<IdentityEntry> ParseIdentity(std::string_view text) {
  const size_t colon = text.find(':');
  // The second search starts after the first colon, so "a:b:c" is rejected and not split.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view type = TrimIdentityBlanks(text.substr(0, colon));
  const std::string_view id = TrimIdentityBlanks(text.substr(colon + 1));
  if (type.empty() || id.empty()) return std::nullopt;
  return IdentityEntry{std::string(type), std::string(id)};
}

std::vector<std::string> Identity::ListIdsByType(std::string_view type) const {
  std::vector<std::string> ids;
  for (const auto& e : entries_) {
    auto parsed = ParseIdentity(e);
    if (parsed && parsed->Type == type) ids.push_back(std::move(parsed->Id));
  }
  return ids;
}

std::optional<std::string> Identity::GetSingleIdByType(std::string_view type) const {
  auto ids = ListIdsByType(type);
  // Several matches give none, so a caller never gets an arbitrary first one.
  if (ids.size() != 1) return std::nullopt;
  return std::move(ids.front());
}

std::optional<std::string> Identity::GetUserId() const { return GetSingleIdByType(kIdentityTypeUser); }
std::optional<std::string> Identity::GetSingleRoleId() const { return GetSingleIdByType(kIdentityTypeRole); }
std::optional<std::string> Identity::GetSingleRoleKey() const {
  return GetSingleIdByType(kIdentityTypeRoleBySystemKey);
}
std::vector<std::string> Identity::GetRoleIds() const { return ListIdsByType(kIdentityTypeRole); }
std::vector<std::string> Identity::GetRoleKeys() const { return ListIdsByType(kIdentityTypeRoleBySystemKey); }

bool Identity::Is(std::string_view subject) const {
  const auto parsed = ParseIdentity(subject);
  if (!parsed) return false;
  if (parsed->Id == kAnyId) {
    // The subject "user:<.*>" gives the prefix "user:", which "user:7" matches and "role:7" does
    // not.
    const std::string prefix = parsed->Type + ":";
    return std::any_of(entries_.begin(), entries_.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  }
  // The untrimmed subject is compared, so "user: 7" does not find a stored "user:7". Normalizing
  // the list does not trim the subject.
  return std::find(entries_.begin(), entries_.end(), subject) != entries_.end();
}

Identity Identity::Normalize() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_)
    if (auto parsed = ParseIdentity(e)) out.push_back(parsed->Type + ":" + parsed->Id);
  // Sorting must come first, as unique removes only neighbouring duplicates. "user: 7" and
  // "user:7" are equal by now and become one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Identity(std::move(out));
}

std::string Identity::String() const {
  std::string s = "[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ' ';
    s += entries_[i];
  }
  return s + "]";
}

}  // namespace model::co::scopes_co
