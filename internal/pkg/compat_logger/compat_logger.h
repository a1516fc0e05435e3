// Presents a program Logger through the caller-aware logger's interface, for
// the REST client's response steps.
#pragma once

#include <memory>

#include "lib/log/logger.h"
#include "lib/logger/logger.h"

namespace pkg::compat_logger {

// Both interfaces: the program Logger's operations forward to the held logger
// unchanged; Wrap adds the field "name"; WrapLevel is the receiver itself.
// Call it through one of the two interfaces (their helpers share names).
class CompatLogger final : public lib::log::Logger,
                           public lib::logger::Logger,
                           public std::enable_shared_from_this<CompatLogger> {
 public:
  explicit CompatLogger(lib::log::LoggerPtr logger) : logger_(std::move(logger)) {}

  // lib::log::Logger
  lib::log::LoggerPtr CreateChildLogger(std::string_view name) const override {
    return logger_->CreateChildLogger(name);
  }
  lib::log::LoggerPtr WithField(std::string_view key, lib::log::FieldValue value) const override {
    return logger_->WithField(key, std::move(value));
  }
  using lib::log::Logger::WithField;
  void Log(lib::log::Level level, std::string message) const override {
    logger_->Log(level, std::move(message));
  }
  void LogAt(lib::log::Level level, std::string message,
             const std::source_location& where) const override {
    logger_->LogAt(level, std::move(message), where);
  }
  bool Enabled(lib::log::Level level) const override { return logger_->Enabled(level); }
  const std::string& Name() const override { return logger_->Name(); }

  // lib::logger::Logger
  lib::logger::LoggerPtr Wrap(std::string_view name) const override;
  lib::logger::LoggerPtr WrapLevel(std::string_view name, lib::logger::Level level) const override;
  void Write(lib::logger::Level level, std::string message,
             const std::source_location& where) const override {
    logger_->LogAt(level, std::move(message), where);
  }
  bool Passes(lib::logger::Level level) const override { return logger_->Enabled(level); }

  const lib::log::LoggerPtr& Program() const { return logger_; }

 private:
  lib::log::LoggerPtr logger_;
};

std::shared_ptr<CompatLogger> NewCompatLogger(lib::log::LoggerPtr logger);

}  // namespace pkg::compat_logger
