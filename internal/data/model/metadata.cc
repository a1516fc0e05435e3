/*
 * Keeps a JSON object as serialized text and reaches into it by parsing on demand. Column values
 * come in through FromDb or Scan, and FromJSON checks that they are objects before they replace
 * the held text. GetSiteID and SetSiteID parse that text again on each call, so no parsed tree is
 * kept between calls.
 */
#include "internal/data/model/metadata.h"

#include <boost/json.hpp>

#include "lib/format.h"

namespace data::model {

namespace {
// The caller has already ruled out objects, so the default branch is left with the three numeric
// kinds.
const char* KindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}
}  // namespace

lib::Result<Metadata> Metadata::FromJSON(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec) return lib::Fail(lib::Errorf("decode metadata: %s", ec.message()));
  if (!v.is_object()) return lib::Fail(lib::Errorf("decode metadata: a JSON %s is not an object", KindOf(v)));
  // Serializing again drops the input's whitespace, so it cannot affect operator==, which compares
  // text; key order still does.
  return Metadata(boost::json::serialize(v));
}

lib::Error Metadata::Scan(const lib::pg::Value& stored) {
  // After a NULL, present() is true, so ToDb writes the value back as {} and not as NULL.
  if (std::holds_alternative<lib::pg::Null>(stored)) {
    *this = Empty();
    return {};
  }
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&stored)) {
    text = *s;
  } else if (const auto* b = std::get_if<lib::pg::Bytes>(&stored)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return lib::NewError("failed to unmarshal JSONB value");
  }
  auto m = FromJSON(text);
  // Returning before the assignment leaves the old value in place when decoding fails.
  if (!m) return m.error();
  *this = std::move(*m);
  return {};
}

const std::string& Metadata::JSON() const {
  // Static because the method returns a reference, which must outlive the call.
  static const std::string none;
  return json_ ? *json_ : none;
}

std::string Metadata::GetSiteID() const {
  if (!json_) return "";
  boost::system::error_code ec;
  auto v = boost::json::parse(*json_, ec);
  if (ec || !v.is_object()) return "";
  auto* s = v.as_object().if_contains("site_id");
  if (!s || !s->is_string()) return "";
  return std::string(s->as_string());
}

void Metadata::SetSiteID(const std::string& site_id) {
  boost::json::object o;
  if (json_) {
    boost::system::error_code ec;
    auto v = boost::json::parse(*json_, ec);
    // Other keys survive: {"a":1} becomes {"a":1,"site_id":"x"}. Text that does not parse to an
    // object is replaced by a new object.
    if (!ec && v.is_object()) o = std::move(v.as_object());
  }
  o["site_id"] = site_id;
  json_ = boost::json::serialize(o);
}

}  // namespace data::model

namespace data::query {
lib::Error Codec<model::Metadata>::FromDb(const lib::pg::ResultSet& rs, int row, int col, model::Metadata& out) {
  return out.Scan(lib::pg::Value(std::string(rs.Text(row, col))));
}
}  // namespace data::query
