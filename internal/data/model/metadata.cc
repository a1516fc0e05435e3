#include "internal/data/model/metadata.h"

#include <boost/json.hpp>

namespace data::model {

lib::Result<Metadata> Metadata::FromJSON(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return lib::Fail(lib::NewError("failed to unmarshal JSONB value"));
  return Metadata(boost::json::serialize(v));
}

const std::string& Metadata::JSON() const {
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
    if (!ec && v.is_object()) o = std::move(v.as_object());
  }
  o["site_id"] = site_id;
  json_ = boost::json::serialize(o);
}

}  // namespace data::model

namespace data::query {
lib::Error Codec<model::Metadata>::FromDb(const lib::pg::ResultSet& rs, int row, int col, model::Metadata& out) {
  auto m = model::Metadata::FromJSON(rs.Text(row, col));
  if (!m) return m.error();
  out = std::move(*m);
  return {};
}
}  // namespace data::query
