// Identity lists: who a client is, as texts of a type, a colon and an id
// ("user:<id>", "role:<id>", "client:admin-web").
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model::co::scopes_co {

// Entry types.
inline constexpr std::string_view kIdentityTypeUser = "user";
inline constexpr std::string_view kIdentityTypeRole = "role";
inline constexpr std::string_view kIdentityTypeRoleBySystemKey = "role_by_system_key";
inline constexpr std::string_view kIdentityTypeClient = "client";

// Client types, the ids of "client" entries.
inline constexpr std::string_view kClientTypeAdminWeb = "admin-web";
inline constexpr std::string_view kClientTypeAdminMobile = "admin-mobile";
inline constexpr std::string_view kClientTypeIdentityDesktop = "identity-desktop";
inline constexpr std::string_view kClientTypeIdentityMobile = "identity-mobile";

// The id of a subject that stands for any id of its type (see Is).
inline constexpr std::string_view kAnyId = "<.*>";

struct IdentityEntry {
  std::string Type;
  std::string Id;
  friend bool operator==(const IdentityEntry&, const IdentityEntry&) = default;
};

// The type and id of "type:id", both with surrounding white space removed;
// none unless the text has exactly one colon with something on either side.
std::optional<IdentityEntry> ParseIdentity(std::string_view text);

class Identity {
 public:
  Identity() = default;
  Identity(std::vector<std::string> entries) : entries_(std::move(entries)) {}  // NOLINT: a list is an identity
  Identity(std::initializer_list<std::string> entries) : entries_(entries) {}

  const std::vector<std::string>& Entries() const { return entries_; }

  // The ids of the valid entries of exactly that type, in list order.
  std::vector<std::string> ListIdsByType(std::string_view type) const;
  // The id when exactly one valid entry has the type; none for none or several.
  std::optional<std::string> GetSingleIdByType(std::string_view type) const;
  std::optional<std::string> GetUserId() const;
  std::optional<std::string> GetSingleRoleId() const;
  std::optional<std::string> GetSingleRoleKey() const;
  std::vector<std::string> GetRoleIds() const;
  std::vector<std::string> GetRoleKeys() const;
  // Whether the list holds the subject, compared with the entries as stored
  // (untrimmed). A subject whose id is kAnyId matches any entry that begins
  // with its type and a colon. An invalid subject is never held.
  bool Is(std::string_view subject) const;
  // The valid entries as trimmed "type:id", without duplicates, in ascending
  // byte order.
  Identity Normalize() const;

  // "[a b]", as the log lines show it.
  std::string String() const;

  friend bool operator==(const Identity&, const Identity&) = default;

 private:
  std::vector<std::string> entries_;
};

}  // namespace model::co::scopes_co
