// Logger factories: the default console factory and the factory built from the
// logger configuration, with its log file groups made on demand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/log/v2/config.h"
#include "lib/log/v2/structured.h"

namespace lib::log::v2 {

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual FieldLoggerPtr New(std::string_view name) = 0;
};
using LoggerFactoryPtr = std::shared_ptr<LoggerFactory>;

// Console loggers at debug level: coloured text on standard output with the
// field "logger", no caller, no files.
class DefaultLoggerFactory final : public LoggerFactory {
 public:
  FieldLoggerPtr New(std::string_view name) override;
};

// What tests change; the defaults are those of the running system.
struct FactoryOptions {
  int64_t megabyte = 1 << 20;  // unit of max_size
  ClockPtr clock;              // rotation times and backup ages; masking cache expiry
  SleeperPtr sleeper;          // masking cache sweeps
  WriterPtr console;           // console output; standard output when null
  std::function<bool()> console_is_terminal;  // StdoutIsTerminal when null
};

class ByConfigLoggerFactory final : public LoggerFactory {
 public:
  // cfg must be prepared (Config::Init).
  ByConfigLoggerFactory(Config cfg, FactoryOptions options = {});

  // A configured logger; an area name ("area/component") gets its area's
  // group on first use.
  FieldLoggerPtr New(std::string_view name) override;

  // The configuration with the groups added so far.
  Config Snapshot() const;

 private:
  HookPtr MakeFileHook(const GroupConfig& g);
  // The file line formatter of a group; groups that mask alike share one, so
  // that an entry going to several of their files is formatted once.
  FormatterPtr FileFormatter(const GroupConfig& g);
  bool AreaAllowed(std::string_view area) const;

  FactoryOptions opts_;
  mutable std::mutex lock_;
  Config cfg_;
  std::map<std::string, HookPtr, std::less<>> file_hooks_;
  std::map<std::string, FormatterPtr, std::less<>> file_formatters_;
  std::vector<HookPtr> hooks_by_fields_;
};

std::shared_ptr<ByConfigLoggerFactory> NewByConfigLoggerFactory(Config cfg,
                                                                FactoryOptions options = {});

// New of the default factory (never changes).
FieldLoggerPtr New(std::string_view name);
// New of the sub-module factory: the default one until a configured one is installed.
FieldLoggerPtr NewForSubModule(std::string_view name);
// Installs the sub-module factory; null restores the default one.
void SetLoggerFactoryForSubModule(LoggerFactoryPtr factory);
// Prepares the configuration and installs a factory built from it; on error
// nothing changes.
Error InitFromConfigForSubModule(Config cfg, FactoryOptions options = {});

}  // namespace lib::log::v2
