/*
 * Turns user identities into sorted subject strings and moves the user search parameters to and
 * from JSON.
 */
#include "internal/model/co/user_co/user_co.h"

#include <algorithm>
#include <functional>

#include "internal/model/bo/tovel_bo/record_fields.h"

namespace model::co::user_co {
namespace {

// Reading and writing both walk this one list, so a field added here takes part in both; r is
// generic because WriteJSON passes a const record.
constexpr auto kSearchParamsFields = [](auto& r, auto& f) {
  f("keyword", r.Keyword);
  f("user_ids", r.UserIds);
  f("user_names", r.UserNames);
  f("statuses", r.Statuses);
  f("only_admin", r.OnlyAdmin);
  f("page_num", r.PageNum);
  f("page_size", r.PageSize);
};

}  // namespace

std::vector<std::string> GetStrings(const UserIdentities& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (id) out.push_back(String(*id));
  // Equal strings all stay, since sorting removes nothing.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

lib::Error UserSearchParams::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return model::bo::tovel_bo::detail::ReadFields(*this, v, where, "user_co.UserSearchParams", kSearchParamsFields);
}

void UserSearchParams::WriteJSON(JsonWriter& w) const {
  model::bo::tovel_bo::detail::WriteFields(*this, w, kSearchParamsFields);
}

}  // namespace model::co::user_co
