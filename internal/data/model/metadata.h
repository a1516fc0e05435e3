// The JSON object kept in the assignment table's `metadata` column.
#pragma once

#include <optional>
#include <string>

#include "internal/data/query/schema.h"

namespace data::model {

// A JSON object held as its text, or no map at all (NULL in the column).
class Metadata {
 public:
  Metadata() = default;
  // The object's JSON text; the decoder's error when it is not JSON, or not a
  // JSON object.
  static lib::Result<Metadata> FromJSON(std::string_view json);
  // Reads a stored value: NULL gives an empty map; text or bytes are decoded
  // as a JSON object (FromJSON's error); any other stored form gives "failed
  // to unmarshal JSONB value".
  lib::Error Scan(const lib::pg::Value& stored);
  static Metadata Empty() { return Metadata(std::string("{}")); }

  bool present() const { return json_.has_value(); }
  // The JSON text ("{}" for an empty map); empty when there is no map.
  const std::string& JSON() const;

  // The text under "site_id"; empty when there is no map, no key, or a non-text value.
  std::string GetSiteID() const;
  // Stores the text under "site_id", making the map first when there is none.
  void SetSiteID(const std::string& site_id);

  bool operator==(const Metadata&) const = default;

 private:
  explicit Metadata(std::string json) : json_(std::move(json)) {}
  std::optional<std::string> json_;
};

}  // namespace data::model

namespace data::query {
template <>
struct Codec<model::Metadata> {
  static Value ToDb(const model::Metadata& m) {
    if (!m.present()) return lib::pg::Null{};
    return m.JSON();
  }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, model::Metadata& out);
  static lib::Error FromValue(const Value& v, model::Metadata& out) { return out.Scan(v); }
  static bool IsZero(const model::Metadata& m) { return !m.present(); }
};
}  // namespace data::query
