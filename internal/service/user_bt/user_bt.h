// The Bluetooth keys the door-access application keeps here: the key set
// with its holders (one `user_bt` row per key, one `user_asset` row of kind
// "user_bt" naming its holder), the revision of that set and the revision of
// the global Bluetooth configuration. Stored keys are announced as
// "bt_create", deleted ones as "bt_delete".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "internal/data/cfgs/local_configs.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/model/bo/user_bt/user_bt.h"
#include "internal/service/user_service/user_service.h"
#include "internal/service/validation_service/validation_service.h"
#include "internal/spec/models/access_user_bt.h"
#include "internal/spec/models/user_bt_configs.h"
#include "internal/spec/models/user_bt_configs_update.h"
#include "internal/spec/models/user_bt_info.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/result.h"

namespace data::query {
struct Query;
}

namespace service::user_bt {

using model::bo::user_bt::UserBt;
using model::bo::user_bt::UserBts;

inline constexpr std::string_view kAssetType = "user_bt";
inline constexpr std::string_view kUserBtRevision = "user_bt_revision";
inline constexpr std::string_view kBtConfigRevision = "bt_config_revision";

// The ids of the directory users of one request: a holder found here is a
// "USER", any other a "VISITOR". Only whether a user was found is read, so
// the directory's records are not kept.
using UserInfoMap = std::unordered_set<std::string>;
// The request context's user map (AddUserBts and the reconcile put it there).
inline const lib::ContextKey<UserInfoMap> userInfoCacheKey;

class UserBtService {
 public:
  virtual ~UserBtService() = default;
  // Stores each key of the bulk on its own (a bad or failing key is logged
  // and skipped); with force every key is cleared first. The holders are
  // looked up before anything is written: a failed look-up or clear fails the
  // call with nothing changed. A revision above 0 is stored after the keys.
  // Absent or empty users: "userBts is nil or empty".
  virtual lib::Error AddUserBts(const lib::Context& ctx, const std::optional<spec::models::AccessUserBt>& req) = 0;
  // Deletes every key and every key assignment in one transaction; no event.
  virtual lib::Error ClearUserBt(const lib::Context& ctx) = 0;
  // Deletes the key of that token and public key held by that user and then
  // publishes "bt_delete". An unknown key, or one held by another user, is the
  // store's record-not-found error and nothing is deleted.
  virtual lib::Error DeleteUserBt(const lib::Context& ctx, const spec::models::UserBtInfo& key) = 0;
  // The stored revisions, 0 when absent; a failed read is the error.
  virtual lib::Result<int64_t> GetBtConfigRevision(const lib::Context& ctx) = 0;
  virtual lib::Result<int64_t> GetBtRevision(const lib::Context& ctx) = 0;
  virtual lib::Result<spec::models::UserBtConfigs> GetUserBtConfigs(const lib::Context& ctx) = 0;
  // Every live key with a live assignment, with its holder, and the key-set
  // revision; force is false.
  virtual lib::Result<spec::models::AccessUserBt> GetUserBts(const lib::Context& ctx) = 0;
  // Brings the stored keys in line with the pushed full set; true when a key
  // was created, moved or deleted (then "data_changed" is published). Fails
  // when the stored set or the directory cannot be read, before any write.
  // One run at a time in the process.
  virtual lib::Result<bool> ProvisionUserBtData(const lib::Context& ctx, const UserBts& keys) = 0;
  // Stores the revision whatever its value; a failed store is only logged.
  virtual lib::Error SetBtConfigRevision(const lib::Context& ctx, int64_t revision) = 0;
  virtual lib::Error SetBtRevision(const lib::Context& ctx, int64_t revision) = 0;
  // A revision of 0 or below stores nothing (false); otherwise stores it and
  // answers whether it differs from the stored one. Absent: "configs is nil".
  virtual lib::Result<bool> UpdateUserBtConfigs(const lib::Context& ctx,
                                                const std::optional<spec::models::UserBtConfigsUpdate>& req) = 0;
  // Stores one key with its holder in one transaction and publishes
  // "bt_create" with the key row. The holder's type comes from the context's
  // user map, else from the directory (a failed look-up is the error).
  virtual lib::Error InsertUserBt(const lib::Context& ctx, const spec::models::UserBtInfo& key) = 0;
};
using UserBtServicePtr = std::shared_ptr<UserBtService>;

struct UserBtServiceOptions {
  // The query root the keys are read and written through, copied at
  // construction; null: the process-wide one.
  const data::query::Query* Query = nullptr;
  // The time of "data_changed"; null: the system clock.
  lib::ClockPtr Clock;
};

// users, pub and cfg are required; validator may be null (every key kept).
UserBtServicePtr NewUserBtService(user_service::UserServicePtr users, event::pub::EventPubPtr pub,
                                  data::cfgs::LocalConfigsPtr cfg, validation_service::PersonValidatorPtr validator,
                                  UserBtServiceOptions options = {});

// The import of keys from the door-access application, as far as the key
// endpoints ask about it.
class UserBtMigrationService {
 public:
  virtual ~UserBtMigrationService() = default;
  // True while an import runs.
  virtual bool IsRunningMigration(const lib::Context& ctx) = 0;
};
using UserBtMigrationServicePtr = std::shared_ptr<UserBtMigrationService>;

// The stand-in until the import exists: never running.
UserBtMigrationServicePtr NewIdleUserBtMigrationService();

}  // namespace service::user_bt
