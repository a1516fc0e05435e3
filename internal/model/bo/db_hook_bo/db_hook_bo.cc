/*
 * Folds the stored holder type, "USER" by default, to lower-case "user"; an empty or unknown type
 * becomes "visitor".
 */
#include "internal/model/bo/db_hook_bo/db_hook_bo.h"

#include <strings.h>

namespace model::bo::db_hook_bo {

bool UserAssetCommonData::OwnerByUser() const { return strcasecmp(UserType.c_str(), "user") == 0; }

std::string UserAssetCommonData::GetCloudUserType() const { return OwnerByUser() ? "user" : "visitor"; }

}  // namespace model::bo::db_hook_bo
