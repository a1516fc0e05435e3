// The YAML logger configuration and its preparation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace lib::log::v2 {

// The salt of the masking hash where neither a group nor the default group
// sets one; the logger service can replace it from the properties.
inline constexpr std::string_view kBuiltinMaskSalt = "QWX7M2KT5";
// The name of the entries that give defaults.
inline constexpr std::string_view kNameDefault = "default";

// Settings of the loggers whose names match `name`; a missing value comes
// from the default logger settings.
struct LoggerConfig {
  std::string name;
  std::optional<std::string> level;
  std::optional<bool> std_out;  // "std"
  std::optional<bool> force_color;
};

// A log file group: the file `file`.log in the directory.
struct GroupConfig {
  std::string file;
  std::optional<bool> enable;
  std::optional<std::string> level;
  std::optional<int64_t> max_size;     // megabytes
  std::optional<int64_t> max_backups;  // 0 keeps all
  std::optional<int64_t> max_age;      // days; 0 keeps regardless of age
  std::optional<bool> mask;
  std::optional<std::string> mask_salt;
  std::vector<std::string> loggers;  // name patterns
  std::vector<std::string> fields;   // "field" or "field:value"
};

struct Config {
  std::string directory;
  std::vector<LoggerConfig> loggers;
  std::vector<GroupConfig> groups;
  // When not empty: the only areas that get an on-demand group.
  std::vector<std::string> allow_files;

  // Not read from the file: the salt used where no group sets one.
  std::string builtin_mask_salt = std::string(kBuiltinMaskSalt);

  // Filled by Init: the effective defaults.
  LoggerConfig default_logger;
  GroupConfig default_group;

  // Prepares the configuration: fails with "log directory is empty"; drops
  // unnamed entries, picks the "default" entries and fills missing values.
  Error Init();
  // Fills the group's missing values from the default group (Init must have run).
  void FillGroup(GroupConfig& g) const;
};

// The built-in logger settings: level "info", std false, force_color false.
LoggerConfig BuiltinLoggerDefaults();
// The built-in group: enabled, "info", 7 MB, 7 backups, 7 days, no masking,
// the given salt, every logger ("*").
GroupConfig BuiltinGroupDefaults(std::string salt);

// Reads the file whole and parses it as YAML; keys not listed are ignored.
Result<Config> ReadConfigFromFile(const std::string& filename);
Result<Config> ParseConfig(std::string_view yaml);

}  // namespace lib::log::v2
