/*
 * Binds the UserBt table to its record and converts that record to and from JSON. Writing puts out
 * every key, with times as RFC 3339 text in UTC from TimeRFC3339. Reading walks the members that
 * the input holds, so keys may come in any order or be missing, and times pass through ReadTime,
 * which brings them to the microsecond precision the writer uses.
 */
#include "internal/data/model/user_bt.h"

#include <cstdio>

#include "lib/records/codec.h"

namespace data::model {

std::shared_ptr<const query::Schema<UserBt>> UserBt::Schema() {
  using namespace query;
  static const auto s = SchemaBuilder<UserBt>(TableName())
                            .Col("id", &UserBt::ID, kPrimaryKey | kDbDefault)
                            .Col("pub_key", &UserBt::PubKey)
                            .Col("token", &UserBt::Token)
                            .Col("unique_id", &UserBt::UniqueID)
                            .Col("bt_type", &UserBt::BtType)
                            .Col("revision", &UserBt::Revision)
                            .Col("user_bt_key", &UserBt::UserBtKey)
                            .Col("created_at", &UserBt::CreatedAt, kDbDefault | kCreatedAt)
                            .Col("updated_at", &UserBt::UpdatedAt, kDbDefault | kUpdatedAt)
                            .Col("deleted_at", &UserBt::DeletedAt, kDeletedAt)
                            .Build();
  return s;
}

// Splits the instant into a calendar day and a time of day. A quarter second past 07:08:09 on 5
// March 2024 gives "2024-03-05T07:08:09.25Z"; a whole second has no fraction.
std::string TimeRFC3339(query::Timestamp t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the time of day is never negative: one second before the
  // epoch becomes 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  long long us = hms.subseconds().count();
  // Padding to six digits keeps the place value: 2500 microseconds print as ".002500" and are
  // trimmed to ".0025". Since the count is not zero, the trimming stops at a digit before it
  // reaches the dot.
  if (us) {
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

namespace {

lib::Error ReadTime(const lib::records::JsonValue& v, query::Timestamp& out, const lib::records::FieldRef& where) {
  lib::records::DateTime dt;
  if (auto err = lib::records::Read(v, dt, where)) return err;
  // Reached only after a successful read, so a failure leaves the caller's time unchanged.
  out = std::chrono::time_point_cast<std::chrono::microseconds>(dt.ToTimePoint());
  return {};
}

}  // namespace

void UserBt::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Int(static_cast<int64_t>(ID));
  w.Key("pub_key");
  w.String(PubKey);
  w.Key("token");
  w.String(Token);
  w.Key("unique_id");
  w.String(UniqueID);
  w.Key("bt_type");
  w.String(BtType);
  w.Key("revision");
  w.String(Revision);
  w.Key("user_bt_key");
  w.String(UserBtKey);
  w.Key("created_at");
  w.String(TimeRFC3339(CreatedAt));
  w.Key("updated_at");
  w.String(TimeRFC3339(UpdatedAt));
  w.Key("deleted_at");
  // The key is written even for a row that is not deleted, as null, which ReadJSON takes as an
  // order to clear the field.
  if (DeletedAt)
    w.String(TimeRFC3339(*DeletedAt));
  else
    w.Null();
  w.EndObject();
}

lib::Error UserBt::ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
  using lib::records::FieldRef;
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::records::TypeError(v, where, "UserBt");
  // Unknown keys match no branch and are skipped without an error; fields whose keys are missing
  // keep their values.
  for (const auto& [k, e] : v.object()) {
    FieldRef at{"UserBt", k};
    lib::Error err;
    if (k == "id") {
      int64_t id = 0;
      err = lib::records::Read(e, id, at);
      if (!err) ID = static_cast<uint64_t>(id);
    } else if (k == "pub_key") {
      err = lib::records::Read(e, PubKey, at);
    } else if (k == "token") {
      err = lib::records::Read(e, Token, at);
    } else if (k == "unique_id") {
      err = lib::records::Read(e, UniqueID, at);
    } else if (k == "bt_type") {
      err = lib::records::Read(e, BtType, at);
    } else if (k == "revision") {
      err = lib::records::Read(e, Revision, at);
    } else if (k == "user_bt_key") {
      err = lib::records::Read(e, UserBtKey, at);
    } else if (k == "created_at") {
      // Null keeps the present time here and for updated_at, unlike deleted_at below, where null
      // is a value of its own.
      if (!e.is_null()) err = ReadTime(e, CreatedAt, at);
    } else if (k == "updated_at") {
      if (!e.is_null()) err = ReadTime(e, UpdatedAt, at);
    } else if (k == "deleted_at") {
      if (e.is_null()) {
        DeletedAt.reset();
      } else {
        // Read into a local first, so a bad time does not mark the record as deleted.
        query::Timestamp t;
        err = ReadTime(e, t, at);
        if (!err) DeletedAt = t;
      }
    }
    // The first failure ends the read, but members handled before it keep their new values, so
    // after an error the record may be partly updated.
    if (err) return err;
  }
  return {};
}

}  // namespace data::model
