// Reads, writes and clears one text setting of the settings store, for the
// test operations of the HTTP front. Those operations are to be reachable only
// from local callers in test mode; the HTTP front enforces that.
#pragma once

#include <memory>
#include <string>

#include "internal/data/cfgs/local_configs.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::config_service {

// A key that names a key, secret, token or password: such settings are not
// read, written or cleared through this service.
const lib::Error& ErrSecretKey();

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // Stores the empty text in place of a non-empty value (the entry stays);
  // does nothing when the setting is empty or missing. Read errors are returned.
  virtual lib::Error DeleteConfigValue(const lib::Context& ctx, const std::string& key) = 0;
  // The stored text, "" when none is stored, or the store's error.
  virtual lib::Result<std::string> GetConfigValue(const lib::Context& ctx, const std::string& key) = 0;
  // Stores the value as the text setting of the key.
  virtual lib::Error SetConfigValue(const lib::Context& ctx, const std::string& key, const std::string& value) = 0;
};
using ConfigServicePtr = std::shared_ptr<ConfigService>;

ConfigServicePtr NewConfigService(data::cfgs::LocalConfigsPtr localConfigs);

}  // namespace service::config_service
