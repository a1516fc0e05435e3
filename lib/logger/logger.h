// The caller-aware logger: every entry carries the caller's source file
// ("cfunc") and line ("cline") and the logger's name ("lname"); its standard
// form is one compact text line.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/logger.h"
#include "lib/log/v2/entry.h"
#include "lib/log/v2/structured.h"

namespace lib::logger {

// panic 0, fatal 1, error 2, warning 3, info 4, debug 5, trace 6.
using Level = lib::log::v2::Level;
using lib::log::FormatAt;
using lib::log::ValueAt;

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  // A logger of that name at the debug level.
  virtual LoggerPtr Wrap(std::string_view name) const = 0;
  // A logger of that name at the given level.
  virtual LoggerPtr WrapLevel(std::string_view name, Level level) const = 0;
  // Writes one entry made at `where` when the level passes.
  virtual void Write(Level level, std::string message, const std::source_location& where) const = 0;
  // False when calls of the level are dropped.
  virtual bool Passes(Level level) const = 0;

  template <class... A>
  void Debugf(FormatAt f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(FormatAt f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(FormatAt f, const A&... a) const { Logf(Level::kWarning, f, a...); }
  // Ends the process with status 1 after writing, when the call passes.
  template <class... A>
  void Fatalf(FormatAt f, const A&... a) const {
    if (!Passes(Level::kFatal)) return;
    Write(Level::kFatal, Sprintf(f.text, a...), f.where);
    lib::log::Logger::ExitFatal();
  }
  template <class... A>
  void Debug(ValueAt first, const A&... a) const { LogPrint(Level::kDebug, first, a...); }
  template <class... A>
  void Info(ValueAt first, const A&... a) const { LogPrint(Level::kInfo, first, a...); }
  template <class... A>
  void Warn(ValueAt first, const A&... a) const { LogPrint(Level::kWarning, first, a...); }
  template <class... A>
  void Fatal(ValueAt first, const A&... a) const {
    if (!Passes(Level::kFatal)) return;
    Write(Level::kFatal, lib::log::Logger::PrintText(first, a...), first.where);
    lib::log::Logger::ExitFatal();
  }

 private:
  template <class... A>
  void Logf(Level level, const FormatAt& f, const A&... a) const {
    if (Passes(level)) Write(level, Sprintf(f.text, a...), f.where);
  }
  template <class... A>
  void LogPrint(Level level, const ValueAt& first, const A&... a) const {
    if (Passes(level)) Write(level, lib::log::Logger::PrintText(first, a...), first.where);
  }
};

// Gates calls by its level, then logs through a structured-logger entry that
// carries "lname", adding "cfunc" and "cline".
class CallerLogger final : public Logger {
 public:
  CallerLogger(Level level, lib::log::v2::FieldLoggerPtr field_logger)
      : level_(level), field_logger_(std::move(field_logger)) {}

  LoggerPtr Wrap(std::string_view name) const override;
  LoggerPtr WrapLevel(std::string_view name, Level level) const override;
  void Write(Level level, std::string message, const std::source_location& where) const override;
  bool Passes(Level level) const override;

  Level level() const { return level_; }
  const lib::log::v2::FieldLoggerPtr& FieldLogger() const { return field_logger_; }

 private:
  Level level_;
  lib::log::v2::FieldLoggerPtr field_logger_;
};

// Holds one CallerLogger and forwards to it; Wrap keeps this form.
class StructuredLogger final : public Logger {
 public:
  explicit StructuredLogger(std::shared_ptr<const CallerLogger> inner) : inner_(std::move(inner)) {}

  LoggerPtr Wrap(std::string_view name) const override;
  LoggerPtr WrapLevel(std::string_view name, Level level) const override;
  void Write(Level level, std::string message, const std::source_location& where) const override {
    inner_->Write(level, std::move(message), where);
  }
  bool Passes(Level level) const override { return inner_->Passes(level); }

 private:
  std::shared_ptr<const CallerLogger> inner_;
};

// The line: time (RFC 3339, right-aligned in 10), the level word in upper case
// left-aligned in 7, "cfunc" without extension ":" "cline" " [" "lname" "] "
// and the message.
class TextFormatter final : public lib::log::v2::Formatter {
 public:
  Result<std::string> Format(lib::log::v2::Entry& entry) const override;
};

// A structured logger whose own output goes nowhere, at the level, with the
// hooks; over it a CallerLogger at debug carrying "lname" = name.
LoggerPtr NewStructuredLogger(std::string_view name, Level level,
                              std::vector<lib::log::v2::HookPtr> hooks);
// NewStructuredLogger at debug with one hook writing every level to standard
// output through TextFormatter.
LoggerPtr NewStdLogger(std::string_view name);
// The library's default logger, NewStdLogger ("Default").
LoggerPtr DefaultLogger();

}  // namespace lib::logger
