// The user directory's records as the service reads and writes them, with the
// few rules the service evaluates on them (role rank, owner test, site
// privilege, e-mail choice, identity text).
//
// JSON: keys exactly as noted; a std::optional is written as null when absent;
// "left out when empty" members are not written when zero or empty; every
// other member is always written. Unknown keys are ignored and missing keys
// leave the zero value. Lists of records hold std::optional entries so that a
// null entry of the directory's answer is kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/record.h"
#include "lib/metadata/metadata.h"

namespace lib::records {
class JsonWriter;
}

namespace model::bo::tovel_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// One subject under which the directory evaluates scopes ("user", "42").
// The same record names a request's actor, so it is one type; its JSON form
// ("subject_type", "subject_id") is declared below.
using UserIdentity = lib::metadata::UserIdentity;

// "type:id", for example "user:42".
std::string String(const UserIdentity& id);

// A role defined in the directory.
struct Role {
  std::string UniqueId;    // "unique_id"
  std::string Name;        // "name"
  bool SystemRole = false; // "system_role"
  std::string SystemKey;   // "system_key": "owner", "super_administrator", "administrator", "viewer", ...
  int64_t Level = 0;       // "level": a lower number ranks higher
  bool IsPrivate = false;  // "is_private"

  bool IsOwner() const { return SystemKey == "owner"; }
  bool IsSuperAdmin() const { return SystemKey == "super_administrator"; }
  bool IsAdmin() const { return SystemKey == "administrator"; }
  bool IsViewer() const { return SystemKey == "viewer"; }
  // True when other is absent or this level is strictly lower.
  bool HigherRankThan(const std::optional<Role>& other) const;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Role&, const Role&) = default;
};

// The same tests on a role that may be absent: an absent role gives false.
bool IsOwner(const std::optional<Role>& r);
bool IsSuperAdmin(const std::optional<Role>& r);
bool IsAdmin(const std::optional<Role>& r);
bool IsViewer(const std::optional<Role>& r);
bool HigherRankThan(const std::optional<Role>& r, const std::optional<Role>& other);

using Roles = std::vector<std::optional<Role>>;

// The first role whose system key equals key, null entries skipped.
std::optional<Role> GetByKey(const Roles& roles, std::string_view key);
// True when any role is an owner or a super administrator.
bool IsOwnerOrSuperAdmin(const Roles& roles);

// One privilege of a user in the Nexil product.
struct NexilPrivilege {
  std::string Key;                       // "privilege_const_key"
  std::string ConditionKey;              // "privilege_condition_const_key"
  std::string ConditionParams;           // "privilege_condition_params"
  std::vector<std::string> ResourceIds;  // "resource_ids": site ids the condition refers to

  // True unless the condition limits the privilege to sites the user
  // administers; then true exactly when siteId is one of ResourceIds.
  bool IsAllowedInSite(std::string_view siteId) const;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const NexilPrivilege&, const NexilPrivilege&) = default;
};

// One person of the directory.
struct User {
  std::string UserId;              // "unique_id"
  std::string UserName;            // "username"
  std::string FirstName;           // "first_name"
  std::string LastName;            // "last_name"
  std::string Alias;               // "alias"
  std::string Name;                // "full_name"
  std::string Email;               // "email"
  std::string EmailStatus;         // "email_status": "VERIFIED" when verified
  std::string Phone;               // "phone"
  std::string AvatarRelativePath;  // "avatar_relative_path"
  std::string UserStatus;          // "status": "ACTIVE", "DEACTIVATED", ...
  std::string SsoAccount;          // "sso_account"
  std::string SsoUuid;             // "sso_uuid"
  std::string SsoUsername;         // "sso_username"
  std::string SsoPicture;          // "sso_picture"
  int64_t JoinTime = 0;            // "create_time"
  bool LocalAccountExist = false;  // "local_account_exist"
  std::string NexilSsoId;          // "nexil_sso_id": empty when not linked to Nexil
  std::string NexilSSOAccount;     // "nexil_sso_account"
  std::string NexilAccountStatus;  // "nexil_account_status"
  std::string NexilSiteId;         // "nexil_site_id"
  std::string NexilSiteName;       // "nexil_site_name"
  std::vector<std::optional<NexilPrivilege>> NexilPrivileges;  // "nexil_privileges"
  bool OnlyLocalAccount = false;                                // "only_local_account"
  int64_t PasswordRevision = 0;                                 // "password_revision"
  std::map<std::string, JsonValue> Extras;                      // "extras"
  std::string EmployeeNumber;                                   // "employee_number"
  int64_t OnboardTime = 0;      // "onboard_time", left out when 0
  int64_t DeactivatedTime = 0;  // "deactivated_time", left out when 0
  int64_t LoginTime = 0;        // "login_time", left out when 0
  std::string UserEmail;        // "user_email": used when "email" is empty
  std::string OrgUserId;        // "org_user_id"

  // Email when set, else UserEmail.
  const std::string& GetEmail() const;
  // The extra under key as text: a text unchanged, a flag "true"/"false",
  // another value in its JSON text; empty when there is none (or null).
  std::string GetExtraString(std::string_view key) const;
  bool IsEmailVerified() const { return EmailStatus == "VERIFIED"; }
  // False without a Nexil id; else the flag extra "nexil_from_current_console"
  // (false when missing or not a flag).
  bool IsNexilUserImportedFromCurrentConsole() const;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const User&, const User&) = default;
};

using Users = std::vector<std::optional<User>>;

// The first user whose id equals userId, null entries skipped.
std::optional<User> GetByUserId(const Users& users, std::string_view userId);

// A user to create or update in the directory (first param of "user_addUser").
struct UserParams {
  std::string UserId;                      // "user_id"
  std::optional<std::string> UserName;     // "username"
  std::optional<std::string> Password;     // "password"
  std::string FirstName;                   // "first_name"
  std::string LastName;                    // "last_name"
  std::string Email;                       // "email"
  std::string UserEmail;                   // "user_email"
  std::string Phone;                       // "phone"
  std::optional<std::string> Avatar;       // "avatar"
  std::optional<std::string> AvatarFormat; // "avatar_format"
  std::optional<std::string> AvatarUrl;    // "avatar_url"
  std::string EmployeeNumber;              // "employee_number"
  std::optional<int64_t> OnboardTime;      // "onboard_time"
  std::string RoleId;                      // "role_id"
  std::string RoleSystemKey;               // "role_system_key"
  std::vector<std::string> GroupIds;       // "group_ids"
  std::optional<std::string> NfcId;        // "nfc_id"
  std::optional<std::string> NfcToken;     // "nfc_token"
  bool ForceAddNfc = false;                // "force_add_nfc"
  std::optional<std::string> Status;       // "status"
  std::optional<std::string> PinCode;      // "pin_code"
  std::optional<std::string> NexilSsoId;   // "nexil_sso_id"
  std::optional<std::string> NexilSSOAccount;  // "nexil_sso_account"
  std::map<std::string, JsonValue> Extras;     // "extras"

  // True unless both NfcId and NfcToken are present.
  bool NeedToUpdateNfc() const { return !NfcId || !NfcToken; }

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const UserParams&, const UserParams&) = default;
};

// Second param of "user_addUser": {"type": "user", "meta": {"user_id": actor}}.
struct ActorData {
  std::string Type;                         // "type"
  std::map<std::string, std::string> Meta;  // "meta"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const ActorData&, const ActorData&) = default;
};

// Result of "user_getAccessibleAvatar".
struct GetAvatarByUniqueIdResult {
  std::string Avatar;              // "avatar"
  std::string AvatarRelativePath;  // "avatar_relative_path"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const GetAvatarByUniqueIdResult&, const GetAvatarByUniqueIdResult&) = default;
};

// Result of "user_getRestoreTimestamp": when the directory was last restored.
struct TovelRestoreInfo {
  int64_t Timestamp = 0;  // "timestamp"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const TovelRestoreInfo&, const TovelRestoreInfo&) = default;
};

// Result of "user_getDifferentStatusUserNum".
struct DifferentStatusUserNum {
  int64_t AssignedNumber = 0;     // "assigned"
  int64_t UnassignedNumber = 0;   // "unassigned"
  int64_t ActiveNumber = 0;       // "active"
  int64_t DeactivatedNumber = 0;  // "deactivated"
  int64_t PendingNumber = 0;      // "pending"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const DifferentStatusUserNum&, const DifferentStatusUserNum&) = default;
};

// An administrator as the cloud service's admin calls return it.
struct AdminBO {
  std::string Id;           // "id"
  std::string Email;        // "email"
  std::string Username;     // "username"
  std::string Avatar;       // "avatar"
  std::string FirstName;    // "firstName"
  std::string LastName;     // "lastName"
  std::string Role;         // "role"
  std::string Status;       // "status"
  std::string DisplayName;  // "displayName"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const AdminBO&, const AdminBO&) = default;
};

// An invitation link of the directory's HTTP API. Holds a shared token: never
// logged.
struct InvitationLinkInfo {
  std::string ID;              // "id"
  std::string Link;            // "link"
  std::string Code;            // "code"
  std::string SharedToken;     // "shared_token"
  std::string StandardIDHash;  // "standard_id_hash"
  std::string ConsoleIP;       // "console_ip"
  int64_t ExpireAt = 0;        // "expire_at"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const InvitationLinkInfo&, const InvitationLinkInfo&) = default;
};

// The envelope of the invitation-link answer.
struct InvitationLinkResponse {
  int64_t Code = 0;                         // "code"
  std::string CodeS;                        // "codeS"
  std::string Msg;                          // "msg"
  std::optional<InvitationLinkInfo> Data;   // "data"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const InvitationLinkResponse&, const InvitationLinkResponse&) = default;
};

// One application of the directory's manifest (camel-case keys).
struct App {
  std::string Name;                   // "name"
  int64_t Port = 0;                   // "port"
  std::string UIDir;                  // "uiDir", left out when empty
  std::string UIIndex;                // "uiIndex", left out when empty
  std::string UIVersion;              // "uiVersion", left out when empty
  std::string Version;                // "version"
  std::string Type;                   // "type"
  bool RequireAuth = false;           // "requireAuth"
  bool IsConfigured = false;          // "isConfigured"
  bool IsInstalled = false;           // "isInstalled"
  bool IsRunning = false;             // "isRunning"
  bool SkipLoader = false;            // "skipLoader", left out when false
  bool SkipConnectionBlocker = false; // "skipConnectionBlocker", left out when false
  std::string UIIcon;                 // "uiIcon", left out when empty
  int64_t SwaiVersion = 0;            // "swaiVersion", left out when 0
  std::string UICDN;                  // "uiCdn", left out when empty
  std::vector<std::string> Prefetch;  // "prefetch", left out when empty
  std::vector<std::string> Flags;     // "flags", left out when empty
  std::vector<std::string> Features;  // "features", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const App&, const App&) = default;
};

// The directory's application manifest.
struct DorvikManifest {
  std::vector<App> Apps;  // "apps"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const DorvikManifest&, const DorvikManifest&) = default;
};

}  // namespace model::bo::tovel_bo

// The JSON form of the identity record ({"subject_type", "subject_id"}), found
// by the record runtime's Read and Write through the JSON value's namespace.
namespace lib::records {
lib::Error Read(const JsonValue& v, lib::metadata::UserIdentity& out, const FieldRef& where);
void Write(JsonWriter& w, const lib::metadata::UserIdentity& v);
}  // namespace lib::records
