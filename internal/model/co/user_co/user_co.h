// The user shapes of the directory's HTTP API and of the user-updated event.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"

namespace model::co::user_co {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// The directory's user: the same record and JSON form as tovel_bo's.
using User = model::bo::tovel_bo::User;

// One subject under which the directory evaluates scopes.
using UserIdentity = model::bo::tovel_bo::UserIdentity;
using model::bo::tovel_bo::String;
using UserIdentities = std::vector<std::optional<UserIdentity>>;

// The String of every identity (null entries skipped), in descending byte-wise
// order: user:b before user:a, user:a before role:z.
std::vector<std::string> GetStrings(const UserIdentities& ids);

// A page of the directory's user search; numbers and the flag travel as text.
struct UserSearchParams {
  std::string Keyword;                 // "keyword"
  std::vector<std::string> UserIds;    // "user_ids"
  std::vector<std::string> UserNames;  // "user_names"
  std::vector<std::string> Statuses;   // "statuses"
  std::string OnlyAdmin;               // "only_admin": only "true" counts
  std::string PageNum;                 // "page_num"
  std::string PageSize;                // "page_size"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const UserSearchParams&, const UserSearchParams&) = default;
};

}  // namespace model::co::user_co
