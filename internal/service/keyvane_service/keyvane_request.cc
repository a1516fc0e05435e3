/*
 * Fills the holder profile of a pass update request from a directory user and an optional stored
 * pass row, and turns a finished request into loggable text by serialising it, parsing that text
 * and copying the members that may be shown.
 */
#include "internal/service/keyvane_service/keyvane_request.h"

#include <chrono>
#include <utility>

#include "lib/records/json.h"

namespace service::keyvane_service {

namespace icbo = model::bo::identity_cloud_bo;

std::optional<lib::records::DateTime> PassProfileTime(const std::optional<data::query::Timestamp>& t) {
  if (!t) return std::nullopt;
  return lib::records::DateTime::FromTimePoint(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
}

icbo::UserProfile HolderProfile(const model::bo::tovel_bo::User& user, const std::string& orgName,
                                const data::model::UserAssetKeyvane* row) {
  icbo::UserProfile p;
  p.Name = user.Name;
  p.Email = user.UserEmail;
  // Without a row both dates keep their defaults; with one, a null timestamp passes through as an
  // empty date.
  if (row) {
    p.StartDate = PassProfileTime(row->ActivatedAt);
    p.EndDate = PassProfileTime(row->ExpiredAt);
  }
  p.EmployeeId = user.EmployeeNumber;
  p.OrganizationName = orgName;
  return p;
}

std::string UpdateRequestForLog(const icbo::UpdateKeyvaneRequest& req) {
  auto json = req.MarshalJSON();
  if (!json) return "<unwritable>";
  auto v = lib::records::ParseJSON(*json);
  if (!v || !v->is_object()) return "<unwritable>";
  lib::records::JsonValue::Object kept;
  // Only top-level names are compared, so a member of either name nested deeper would stay in the
  // text.
  for (const auto& m : v->object())
    if (m.first != "user_profile" && m.first != "wallet_nfc_key") kept.push_back(m);
  return lib::records::JsonValue::MakeObject(std::move(kept)).Dump();
}

}  // namespace service::keyvane_service
