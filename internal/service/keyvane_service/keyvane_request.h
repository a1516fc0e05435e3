// Pieces of the pass cloud's update request that several pass operations
// build alike: the holder's profile and the request's form for the log.
#pragma once

#include <optional>
#include <string>

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/records/datetime.h"

namespace service::keyvane_service {

std::optional<lib::records::DateTime> PassProfileTime(const std::optional<data::query::Timestamp>& t);

// Name, the directory's user_email, employee number and organisation; the
// pass's activation and expiry when a row is given.
model::bo::identity_cloud_bo::UserProfile HolderProfile(const model::bo::tovel_bo::User& user,
                                                        const std::string& orgName,
                                                        const data::model::UserAssetKeyvane* row = nullptr);

// The request as compact JSON without the holder's profile and the sealed
// reader keys, which must not reach the log.
std::string UpdateRequestForLog(const model::bo::identity_cloud_bo::UpdateKeyvaneRequest& req);

}  // namespace service::keyvane_service
