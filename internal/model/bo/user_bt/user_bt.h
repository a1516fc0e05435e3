// The Bluetooth key as the service layer and the key-set reconcile see it: a
// public key and a token, held by one person, keyed by its token.
#pragma once

#include <string>
#include <vector>

#include "lib/records/record.h"

namespace model::bo::user_bt {

struct UserBt {
  std::string PubKey;  // "pub_key", left out when empty
  std::string Token;   // "token", left out when empty
  std::string UserID;  // "user_id", left out when empty

  // The key of the reconcile: the token.
  const std::string& GetID() const { return Token; }

  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const UserBt&, const UserBt&) = default;
};

using UserBts = std::vector<UserBt>;

}  // namespace model::bo::user_bt
