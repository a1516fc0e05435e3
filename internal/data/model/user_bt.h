// The Bluetooth key table `user_bt`: one row per Bluetooth key of a person.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/data/query/schema.h"
#include "lib/records/record.h"

namespace data::model {

struct UserBt {
  uint64_t ID = 0;
  std::string PubKey;
  std::string Token;
  std::string UniqueID;  // the asset id of the key's user_asset row
  std::string BtType;    // "user_bt"
  std::string Revision;
  std::string UserBtKey;
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_bt"; }
  static std::shared_ptr<const query::Schema<UserBt>> Schema();

  // The event payload: every key in column order, times in RFC 3339,
  // "deleted_at" null while the key is live.
  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);

  bool operator==(const UserBt&) const = default;
};

// A time in RFC 3339 with the fraction's trailing zeros dropped, "Z" for UTC.
std::string TimeRFC3339(query::Timestamp t);

}  // namespace data::model
