// The Logger over a field logger of the structured logger.
#pragma once

#include "lib/log/logger.h"
#include "lib/log/v2/structured.h"

namespace lib::log {

// Forwards entries to logger_ and keeps the name beside it, since Name returns a reference that
// must stay valid as long as this object. WithField builds a new adapter and leaves this one
// unchanged, so loggers can be shared.
class LoggerByV2 final : public Logger {
 public:
  LoggerByV2(v2::FieldLoggerPtr logger, std::string name)
      : logger_(std::move(logger)), name_(std::move(name)) {}

  LoggerPtr WithField(std::string_view key, FieldValue value) const override;
  void Log(Level level, std::string message) const override;
  void LogAt(Level level, std::string message, const std::source_location& where) const override;
  bool Enabled(Level level) const override { return logger_->Enabled(level); }
  const std::string& Name() const override { return name_; }

  const v2::FieldLoggerPtr& FieldLogger() const { return logger_; }

 private:
  // Must not be null: Enabled and both log methods dereference it unchecked.
  v2::FieldLoggerPtr logger_;
  std::string name_;
};

}  // namespace lib::log
