// One visitor to look up in the hub's visitor service: the visitor's id and
// the site it visits.
#pragma once

#include <string>

namespace service::brellin_service::api {

// JSON: {"unique_id", "site_id"}, in this order.
struct VisitorQuery {
  std::string UniqueId;  // "unique_id"
  std::string SiteId;    // "site_id"

  friend bool operator==(const VisitorQuery&, const VisitorQuery&) = default;
};

}  // namespace service::brellin_service::api
