// The assignment service: the one place where credentials of every kind are
// assigned to a subject and taken from it, and where the credentials of
// several kinds are listed together as UserAsset records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/bo/user_radidi_bo/user_radidi_bo.h"
#include "internal/service/user_radidi_service/subject_id.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace spec::models {
struct UserAsset;
struct AssetActionRequest;
struct AssetQueryParam;
struct AssetMetric;
}  // namespace spec::models

namespace service::user_radidi_service {

using UserAssets = std::vector<spec::models::UserAsset>;

class UserRadidiService {
 public:
  virtual ~UserRadidiService() = default;
  // Unassigns, with forced transfer, every credential of the kind ("license",
  // "face", "pin_code", ...) that the user holds. None held is no error; an id
  // that CheckSubjectId refuses is its error.
  virtual lib::Error OnUserDeleted(const lib::Context& ctx, const std::string& userId, std::string_view assetType) = 0;

  // Runs the kind's assign command for the subject. For "pin_code" and
  // "face" the subject's current credentials of the kind are unassigned
  // first, under one lock across all subjects; when the assignment then
  // fails they are given back and the assignment's error is returned. A PIN
  // replacement is one transaction of the common credential store, so a
  // failure there changes nothing. A face is given back under ctx's values
  // but not its end, with a time-out of its own. Either way a request that
  // ended is no reason to lose both credentials.
  // xSiteid reaches the card and common commands for a "VISITOR" only.
  virtual lib::Result<UserAssets> AssignAsset(const lib::Context& ctx, const spec::models::AssetActionRequest& req,
                                              const std::string& subjectId, const std::string& subjectType,
                                              const std::optional<std::string>& xSiteid) = 0;
  // Runs the kind's unassign command. A named credential held by another
  // subject is refused with "CODE_PARAMS_INVALID" before any command runs.
  virtual lib::Result<UserAssets> DeAssignAsset(const lib::Context& ctx, const std::string& subjectId,
                                                const std::string& subjectType,
                                                const spec::models::AssetActionRequest& req) = 0;
  // "face": every face of the subject id is unassigned; other kinds refused,
  // and an id that CheckSubjectId refuses.
  virtual lib::Error DeAssignByAssetType(const lib::Context& ctx, const std::string& assetType,
                                         const std::string& subjectId, const std::string& subjectType) = 0;
  // The subject's credentials of the kinds named, in the order named.
  virtual lib::Result<UserAssets> GetSubjectRadidi(const lib::Context& ctx,
                                                   const model::bo::user_radidi_bo::GetSubjectRadidiParams& p) = 0;
  // The credentials of the kinds named across subjects.
  virtual lib::Result<UserAssets> ListAssignmentRadidi(const lib::Context& ctx,
                                                       const model::bo::user_radidi_bo::ListRadidiParams& p) = 0;
  // The faces ("face") or the cards ("nfc") or else the common credentials
  // whose unique ids are named. status is not applied.
  virtual lib::Result<UserAssets> ListRadidiByIDs(const lib::Context& ctx, const spec::models::AssetQueryParam& param,
                                                  const std::optional<std::string>& status) = 0;
  // "face" only; other kinds fail with "<kind> not impl".
  virtual lib::Result<spec::models::AssetMetric> GetRadidiMetric(const lib::Context& ctx, const std::string& assetType,
                                                                 const std::optional<bool>& returnCount,
                                                                 const std::optional<bool>& returnLastUpdate) = 0;
  // In one transaction: the user's cards unassigned and pending, the user's
  // other assignment rows soft-deleted. Announces nothing. An id that
  // CheckSubjectId refuses is its error.
  virtual lib::Error RemoveUserAssignmentRadidi(const lib::Context& ctx, const std::string& userId) = 0;
  // Live fingerprint assignment rows per subject; subjects without any are
  // absent. An empty list asks nothing.
  virtual lib::Result<std::map<std::string, int64_t>> CountFingerprintsBySubjectIDs(
      const lib::Context& ctx, const std::vector<std::string>& subjectIds) = 0;
};
using UserRadidiServicePtr = std::shared_ptr<UserRadidiService>;

}  // namespace service::user_radidi_service
