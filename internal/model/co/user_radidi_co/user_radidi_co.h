// The listing filters built from an assignment endpoint's bound values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/user_radidi_bo/user_radidi_bo.h"
#include "internal/spec/models/asset_query_param.h"

namespace model::co::user_radidi_co {

// The subject type "unknown" becomes "" (any type); status, types and site
// stay absent when absent; the body's subject_ids, when the body names the
// list (even an empty one), replace the query's.
bo::user_radidi_bo::GetSubjectRadidiParams FromGetSubjectRadidiParams(
    const std::optional<spec::models::AssetQueryParam>& body, const std::optional<std::string>& status,
    const std::string& subjectId, const std::vector<std::string>& subjectIds, const std::string& subjectType,
    const std::optional<std::string>& token, const std::optional<std::string>& types,
    const std::optional<std::string>& xSiteid);

// Each given value is copied (the subject type only when not empty); the
// body's subject_ids replace the query's as above.
bo::user_radidi_bo::ListRadidiParams FromListRadidiParams(
    const std::optional<spec::models::AssetQueryParam>& body, const std::optional<int64_t>& lastUpdateTime,
    const std::optional<std::string>& status, const std::optional<std::string>& subjectId,
    const std::vector<std::string>& subjectIds, const std::optional<std::string>& subjectType,
    const std::optional<std::string>& token, const std::optional<std::string>& types,
    const std::optional<std::string>& value);

}  // namespace model::co::user_radidi_co
