// The per-kind settings: one live row of `user_asset_config` per credential
// kind with the kind's salt and, for some kinds, an application key.
#pragma once

#include <memory>
#include <string>

#include "internal/data/model/user_asset_config.h"
#include "internal/event/pub/pub.h"
#include "lib/context.h"
#include "lib/result.h"
#include "lib/utils/utils.h"

namespace data::query {
struct Query;
}

namespace service::user_asset_config {

// The topic of the settings change event.
inline constexpr std::string_view kTopicConfigUpdate = "user_radidi_config_update";

// A kind's settings as callers hand them in.
struct UserAssetConfigBO {
  std::string Type;
  std::string Salt;
  data::model::ConfigMetadata Metadata;

  // {"type":…,"salt":…,"metadata":{"app_key":…}}
  lib::Result<std::string> MarshalJSON() const;
};

// The event payload of a stored row: its columns, the encrypted ones as
// {"Data": text} and {"Data": Base64 of the bytes}.
lib::Result<std::string> MarshalConfigRow(const data::model::UserAssetConfig& row);

class UserAssetConfigService {
 public:
  virtual ~UserAssetConfigService() = default;
  // Stores the request as the kind's live row (replacing the salt and
  // metadata of a live row that exists) and publishes the stored row. An
  // empty salt is refused with "empty salt" and nothing is written.
  virtual lib::Result<data::model::UserAssetConfig> CreateUserAssetConfig(const lib::Context& ctx,
                                                                         const UserAssetConfigBO& req) = 0;
  // The kind's live row, or a new one with a fresh salt of 5 letters. A salt
  // stored meanwhile by another caller is kept and its row returned. No event.
  virtual lib::Result<data::model::UserAssetConfig> GetOrCreateUserAssetConfig(const lib::Context& ctx,
                                                                              const std::string& kind) = 0;
  // The kind's live row; the store's record-not-found error when there is none.
  virtual lib::Result<data::model::UserAssetConfig> GetUserAssetConfig(const lib::Context& ctx,
                                                                      const std::string& kind) = 0;
  // Creates the kind's row, or replaces its salt (a non-empty one that differs;
  // then the request is published) and its metadata (when the request names
  // an application key and the JSON differs). True when the row was created
  // or its salt replaced.
  virtual lib::Result<bool> UpdateOrCreateUserAssetConfig(const lib::Context& ctx, const UserAssetConfigBO& req) = 0;
};
using UserAssetConfigServicePtr = std::shared_ptr<UserAssetConfigService>;

// q is the query root the rows are read and written through (its handle must
// outlive the service); random is the salt's byte source (the system's when
// empty).
UserAssetConfigServicePtr NewUserAssetConfigService(event::pub::EventPubPtr pub, const data::query::Query& q,
                                                    lib::utils::RandomSource random = {});

}  // namespace service::user_asset_config
