// The hub's visitor client: visitors by id and site, read over JSON-RPC from
// the Vyrne service. Used only through the Brellin facade.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/service/brellin_service/api/visitor_query.h"
#include "internal/service/brellin_service/api/vyrne_rpc_options.h"
#include "internal/spec/models/visitor_info.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::brellin_service::api {

using VisitorInfo = spec::models::VisitorInfo;
// A list answer keeps the hub's null entries.
using VisitorInfos = std::vector<std::optional<VisitorInfo>>;

// Connection, limits and errors as for VyrneUserAPI.
class VyrneVisitorAPI {
 public:
  virtual ~VyrneVisitorAPI() = default;

  // "visitor_listByQueries" [[{unique_id, site_id}, ...]]. A hub error
  // answer whose data is an envelope with the code "CODE_NOT_EXISTS" is no
  // visitors and no error.
  virtual lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) = 0;
  // "visitor_getByUniqueIdAndSite" [id, site id]; none when the hub answers null.
  virtual lib::Result<std::optional<VisitorInfo>> GetVisitor(const lib::Context& ctx, const std::string& visitorId,
                                                             const std::string& siteId) = 0;
};
using VyrneVisitorAPIPtr = std::shared_ptr<VyrneVisitorAPI>;

// As NewVyrneUserAPI.
VyrneVisitorAPIPtr NewVyrneVisitorAPI(VyrneRpcOptions options);
VyrneVisitorAPIPtr NewVyrneVisitorAPI();

}  // namespace service::brellin_service::api
