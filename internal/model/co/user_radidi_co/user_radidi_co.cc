/*
 * Copies an endpoint's bound values into the parameter structs of two listings. In both functions
 * the query's subject ids go in first and a list named by the body then overwrites them, so that
 * step has to stay after the first assignment. They differ on absent values: the first hands
 * several optionals through as they are, the second mostly copies a value only when it is given.
 */
#include "internal/model/co/user_radidi_co/user_radidi_co.h"

namespace model::co::user_radidi_co {

bo::user_radidi_bo::GetSubjectRadidiParams FromGetSubjectRadidiParams(
    const std::optional<spec::models::AssetQueryParam>& body, const std::optional<std::string>& status,
    const std::string& subjectId, const std::vector<std::string>& subjectIds, const std::string& subjectType,
    const std::optional<std::string>& token, const std::optional<std::string>& types,
    const std::optional<std::string>& xSiteid) {
  bo::user_radidi_bo::GetSubjectRadidiParams p;
  p.Status = status;
  p.SubjectID = subjectId;
  p.SubjectIds = subjectIds;
  // The match is exact; "Unknown" would pass through unchanged.
  p.SubjectType = subjectType == "unknown" ? std::string() : subjectType;
  if (token) p.Token = *token;
  p.Types = types;
  p.SiteID = xSiteid;
  if (body && body->SubjectIds) p.SubjectIds = *body->SubjectIds;
  return p;
}

bo::user_radidi_bo::ListRadidiParams FromListRadidiParams(
    const std::optional<spec::models::AssetQueryParam>& body, const std::optional<int64_t>& lastUpdateTime,
    const std::optional<std::string>& status, const std::optional<std::string>& subjectId,
    const std::vector<std::string>& subjectIds, const std::optional<std::string>& subjectType,
    const std::optional<std::string>& token, const std::optional<std::string>& types,
    const std::optional<std::string>& value) {
  bo::user_radidi_bo::ListRadidiParams p;
  p.LastUpdateTime = lastUpdateTime;
  // An absent value leaves the default that ListRadidiParams gives the field.
  if (status) p.Status = *status;
  if (subjectId) p.SubjectID = *subjectId;
  p.SubjectIds = subjectIds;
  // An empty type is treated like an absent one, so it cannot overwrite the default.
  if (subjectType && !subjectType->empty()) p.SubjectType = *subjectType;
  if (token) p.Token = *token;
  if (types) p.Types = *types;
  if (value) p.Value = *value;
  if (body && body->SubjectIds) p.SubjectIds = *body->SubjectIds;
  return p;
}

}  // namespace model::co::user_radidi_co
