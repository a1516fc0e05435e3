/*
 * Binds the directory's records to their JSON form and evaluates the role, site privilege, e-mail
 * and look-up rules on them. A record's keys stand in one field list, a generic lambda that hands
 * key and member pairs to whatever visitor it is given. ReadFields and WriteFields take the same
 * list, so the two directions cannot disagree about a key. A macro near the end turns the lists
 * into ReadJSON and WriteJSON members, while the identity type, which lives in another namespace,
 * gets free Read and Write functions. The rules work on the records' current members and keep no
 * state between calls.
 */
#include "internal/model/bo/tovel_bo/tovel_bo.h"

#include <algorithm>

#include "internal/model/bo/tovel_bo/record_fields.h"

namespace model::bo::tovel_bo {
namespace {

using detail::kOmitEmpty;
using detail::ReadFields;
using detail::WriteFields;

// In this and the lists below, r is deduced as a const record when WriteJSON passes *this and as a
// mutable one when ReadJSON does. A list may therefore only name members; a statement that changes
// r would not compile for writing.
constexpr auto kRoleFields = [](auto& r, auto& f) {
  f("unique_id", r.UniqueId);
  f("name", r.Name);
  f("system_role", r.SystemRole);
  f("system_key", r.SystemKey);
  f("level", r.Level);
  f("is_private", r.IsPrivate);
};

constexpr auto kNexilPrivilegeFields = [](auto& r, auto& f) {
  f("privilege_const_key", r.Key);
  f("privilege_condition_const_key", r.ConditionKey);
  f("privilege_condition_params", r.ConditionParams);
  f("resource_ids", r.ResourceIds);
};

// Several keys differ from their members here: "unique_id" fills UserId, "full_name" fills Name,
// "status" fills UserStatus and "create_time" fills JoinTime. The order of the calls is the order
// of the keys in the written text, which the round-trip test compares exactly.
constexpr auto kUserFields = [](auto& r, auto& f) {
  f("unique_id", r.UserId);
  f("username", r.UserName);
  f("first_name", r.FirstName);
  f("last_name", r.LastName);
  f("alias", r.Alias);
  f("full_name", r.Name);
  f("email", r.Email);
  f("email_status", r.EmailStatus);
  f("phone", r.Phone);
  f("avatar_relative_path", r.AvatarRelativePath);
  f("status", r.UserStatus);
  f("sso_account", r.SsoAccount);
  f("sso_uuid", r.SsoUuid);
  f("sso_username", r.SsoUsername);
  f("sso_picture", r.SsoPicture);
  f("create_time", r.JoinTime);
  f("local_account_exist", r.LocalAccountExist);
  f("nexil_sso_id", r.NexilSsoId);
  f("nexil_sso_account", r.NexilSSOAccount);
  f("nexil_account_status", r.NexilAccountStatus);
  f("nexil_site_id", r.NexilSiteId);
  f("nexil_site_name", r.NexilSiteName);
  f("nexil_privileges", r.NexilPrivileges);
  f("only_local_account", r.OnlyLocalAccount);
  f("password_revision", r.PasswordRevision);
  f("extras", r.Extras);
  f("employee_number", r.EmployeeNumber);
  // kOmitEmpty affects writing: a time of 0 leaves no key behind, so a reader gets the zero value
  // back either way. JoinTime above has no such mark and is written even as 0.
  f("onboard_time", r.OnboardTime, kOmitEmpty);
  f("deactivated_time", r.DeactivatedTime, kOmitEmpty);
  f("login_time", r.LoginTime, kOmitEmpty);
  f("user_email", r.UserEmail);
  f("org_user_id", r.OrgUserId);
};

// The id travels as "user_id" here, not as "unique_id" as in the user record. No entry is marked
// kOmitEmpty, so an absent optional appears as null and a present 0 or empty text is written as
// such.
constexpr auto kUserParamsFields = [](auto& r, auto& f) {
  f("user_id", r.UserId);
  f("username", r.UserName);
  f("password", r.Password);
  f("first_name", r.FirstName);
  f("last_name", r.LastName);
  f("email", r.Email);
  f("user_email", r.UserEmail);
  f("phone", r.Phone);
  f("avatar", r.Avatar);
  f("avatar_format", r.AvatarFormat);
  f("avatar_url", r.AvatarUrl);
  f("employee_number", r.EmployeeNumber);
  f("onboard_time", r.OnboardTime);
  f("role_id", r.RoleId);
  f("role_system_key", r.RoleSystemKey);
  f("group_ids", r.GroupIds);
  f("nfc_id", r.NfcId);
  f("nfc_token", r.NfcToken);
  f("force_add_nfc", r.ForceAddNfc);
  f("status", r.Status);
  f("pin_code", r.PinCode);
  f("nexil_sso_id", r.NexilSsoId);
  f("nexil_sso_account", r.NexilSSOAccount);
  f("extras", r.Extras);
};

constexpr auto kActorDataFields = [](auto& r, auto& f) {
  f("type", r.Type);
  f("meta", r.Meta);
};

constexpr auto kAvatarFields = [](auto& r, auto& f) {
  f("avatar", r.Avatar);
  f("avatar_relative_path", r.AvatarRelativePath);
};

constexpr auto kRestoreInfoFields = [](auto& r, auto& f) { f("timestamp", r.Timestamp); };

constexpr auto kStatusNumFields = [](auto& r, auto& f) {
  f("assigned", r.AssignedNumber);
  f("unassigned", r.UnassignedNumber);
  f("active", r.ActiveNumber);
  f("deactivated", r.DeactivatedNumber);
  f("pending", r.PendingNumber);
};

constexpr auto kAdminFields = [](auto& r, auto& f) {
  f("id", r.Id);
  f("email", r.Email);
  f("username", r.Username);
  f("avatar", r.Avatar);
  f("firstName", r.FirstName);
  f("lastName", r.LastName);
  f("role", r.Role);
  f("status", r.Status);
  f("displayName", r.DisplayName);
};

constexpr auto kInvitationLinkInfoFields = [](auto& r, auto& f) {
  f("id", r.ID);
  f("link", r.Link);
  f("code", r.Code);
  f("shared_token", r.SharedToken);
  f("standard_id_hash", r.StandardIDHash);
  f("console_ip", r.ConsoleIP);
  f("expire_at", r.ExpireAt);
};

// A present Data is written through its own record's list, shared_token included, so the text of
// the whole envelope falls under the no-logging rule too.
constexpr auto kInvitationLinkResponseFields = [](auto& r, auto& f) {
  f("code", r.Code);
  f("codeS", r.CodeS);
  f("msg", r.Msg);
  f("data", r.Data);
};

// Flags are treated in two ways: a false isRunning is written, a false skipLoader is left out.
constexpr auto kAppFields = [](auto& r, auto& f) {
  f("name", r.Name);
  f("port", r.Port);
  f("uiDir", r.UIDir, kOmitEmpty);
  f("uiIndex", r.UIIndex, kOmitEmpty);
  f("uiVersion", r.UIVersion, kOmitEmpty);
  f("version", r.Version);
  f("type", r.Type);
  f("requireAuth", r.RequireAuth);
  f("isConfigured", r.IsConfigured);
  f("isInstalled", r.IsInstalled);
  f("isRunning", r.IsRunning);
  f("skipLoader", r.SkipLoader, kOmitEmpty);
  f("skipConnectionBlocker", r.SkipConnectionBlocker, kOmitEmpty);
  f("uiIcon", r.UIIcon, kOmitEmpty);
  f("swaiVersion", r.SwaiVersion, kOmitEmpty);
  f("uiCdn", r.UICDN, kOmitEmpty);
  f("prefetch", r.Prefetch, kOmitEmpty);
  f("flags", r.Flags, kOmitEmpty);
  f("features", r.Features, kOmitEmpty);
};

constexpr auto kManifestFields = [](auto& r, auto& f) { f("apps", r.Apps); };

constexpr auto kIdentityFields = [](auto& r, auto& f) {
  f("subject_type", r.SubjectType);
  f("subject_id", r.SubjectId);
};

}  // namespace

std::string String(const UserIdentity& id) { return id.SubjectType + ":" + id.SubjectId; }

// Equal levels give false in both directions, so two roles of level 2 do not outrank each other.
bool Role::HigherRankThan(const std::optional<Role>& other) const { return !other || Level < other->Level; }

bool IsOwner(const std::optional<Role>& r) { return r && r->IsOwner(); }
bool IsSuperAdmin(const std::optional<Role>& r) { return r && r->IsSuperAdmin(); }
bool IsAdmin(const std::optional<Role>& r) { return r && r->IsAdmin(); }
bool IsViewer(const std::optional<Role>& r) { return r && r->IsViewer(); }
// The left side is tested first, so an absent r gives false even when other is absent as well.
bool HigherRankThan(const std::optional<Role>& r, const std::optional<Role>& other) {
  return r && r->HigherRankThan(other);
}

// Testing r before the key keeps an empty optional from being dereferenced and means a null entry
// never matches, not even an empty key. The result is a copy, so changing it leaves the list as it
// was.
std::optional<Role> GetByKey(const Roles& roles, std::string_view key) {
  for (const auto& r : roles)
    if (r && r->SystemKey == key) return r;
  return std::nullopt;
}

// The free overloads accept null entries, so no separate check is needed here; an empty list gives
// false.
bool IsOwnerOrSuperAdmin(const Roles& roles) {
  return std::any_of(roles.begin(), roles.end(), [](const auto& r) { return IsOwner(r) || IsSuperAdmin(r); });
}

// The condition is searched as a substring, so "x,only_if_current_user_is_admin_of_site,y" limits
// the privilege as well. When limited, an empty ResourceIds allows no site; when not, ResourceIds
// is ignored.
bool NexilPrivilege::IsAllowedInSite(std::string_view siteId) const {
  if (ConditionKey.find("only_if_current_user_is_admin_of_site") == std::string::npos) return true;
  return std::find(ResourceIds.begin(), ResourceIds.end(), siteId) != ResourceIds.end();
}

// Returns a reference to a member, so it must not outlive the user, and a later change to that
// member shows through it.
const std::string& User::GetEmail() const { return Email.empty() ? UserEmail : Email; }

std::string User::GetExtraString(std::string_view key) const {
  // The map compares std::string keys only, so the view has to be copied for the search.
  auto it = Extras.find(std::string(key));
  if (it == Extras.end()) return {};
  const JsonValue& v = it->second;
  switch (v.kind()) {
    case JsonValue::Kind::kNull: return {};
    case JsonValue::Kind::kString: return v.string_value();
    case JsonValue::Kind::kBool: return v.bool_value() ? "true" : "false";
    // The number's own text is returned, not a reformatted value: 12.50 stays "12.50".
    case JsonValue::Kind::kNumber: return v.number_text();
    default: return v.Dump();
  }
}

// The flag must be a JSON boolean; the text "true" counts as false, although GetExtraString gives
// the same "true" for both.
bool User::IsNexilUserImportedFromCurrentConsole() const {
  if (NexilSsoId.empty()) return false;
  auto it = Extras.find("nexil_from_current_console");
  return it != Extras.end() && it->second.is_bool() && it->second.bool_value();
}

// With duplicate ids the earliest entry wins, and the caller gets a copy of it.
std::optional<User> GetByUserId(const Users& users, std::string_view userId) {
  for (const auto& u : users)
    if (u && u->UserId == userId) return u;
  return std::nullopt;
}

// #Type turns the record's name into text, so Role is read under the name "tovel_bo.Role". A new
// record needs its struct, a field list and one line below; a new member needs an entry in its
// list, or it is neither read nor written.
#define UR_TOVEL_RECORD_JSON(Type, list)                                        \
  lib::Error Type::ReadJSON(const JsonValue& v, const FieldRef& where) {        \
    return ReadFields(*this, v, where, "tovel_bo." #Type, list);                \
  }                                                                             \
  void Type::WriteJSON(JsonWriter& w) const { WriteFields(*this, w, list); }

UR_TOVEL_RECORD_JSON(Role, kRoleFields)
UR_TOVEL_RECORD_JSON(NexilPrivilege, kNexilPrivilegeFields)
UR_TOVEL_RECORD_JSON(User, kUserFields)
UR_TOVEL_RECORD_JSON(UserParams, kUserParamsFields)
UR_TOVEL_RECORD_JSON(ActorData, kActorDataFields)
UR_TOVEL_RECORD_JSON(GetAvatarByUniqueIdResult, kAvatarFields)
UR_TOVEL_RECORD_JSON(TovelRestoreInfo, kRestoreInfoFields)
UR_TOVEL_RECORD_JSON(DifferentStatusUserNum, kStatusNumFields)
UR_TOVEL_RECORD_JSON(AdminBO, kAdminFields)
UR_TOVEL_RECORD_JSON(InvitationLinkInfo, kInvitationLinkInfoFields)
UR_TOVEL_RECORD_JSON(InvitationLinkResponse, kInvitationLinkResponseFields)
UR_TOVEL_RECORD_JSON(App, kAppFields)
UR_TOVEL_RECORD_JSON(DorvikManifest, kManifestFields)

#undef UR_TOVEL_RECORD_JSON

}  // namespace model::bo::tovel_bo

namespace lib::records {

// UserIdentity is an alias of a type from lib::metadata, so the macro cannot define members for
// it. This overload sits in lib::records, where argument-dependent look-up finds it through
// JsonValue, also for identities inside lists.
lib::Error Read(const JsonValue& v, lib::metadata::UserIdentity& out, const FieldRef& where) {
  return model::bo::tovel_bo::detail::ReadFields(out, v, where, "tovel_bo.UserIdentity",
                                                 model::bo::tovel_bo::kIdentityFields);
}

void Write(JsonWriter& w, const lib::metadata::UserIdentity& v) {
  model::bo::tovel_bo::detail::WriteFields(v, w, model::bo::tovel_bo::kIdentityFields);
}

}  // namespace lib::records
