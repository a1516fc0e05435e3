// The leveled structured logger: a level, hooks per level, an optional console
// output with its formatter; FieldLogger adds the fields that every entry carries.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/v2/entry.h"

namespace lib::log::v2 {

struct StructuredOptions {
  Level level = Level::kInfo;
  // Record the calling code in each entry.
  bool report_caller = false;
  // Console output; null writes no console line.
  WriterPtr out;
  FormatterPtr formatter;
  // Attached for their levels, fired in this order.
  std::vector<HookPtr> hooks;
};

class StructuredLogger {
 public:
  explicit StructuredLogger(StructuredOptions options);

  bool Enabled(Level level) const { return LevelPasses(level, level_); }
  Level level() const { return level_; }

  // Fires the hooks of the entry's level (the first failing one ends the run
  // with "Failed to fire hook: ..." on standard error), then writes the console line.
  void Write(Level level, std::string message, EntryFields data,
             const std::source_location* caller) const;

 private:
  Level level_;
  bool report_caller_;
  WriterPtr out_;
  FormatterPtr formatter_;
  std::array<std::vector<HookPtr>, 7> hooks_;
  // Serialises the console lines of this logger.
  mutable std::mutex mu_;
};
using StructuredLoggerPtr = std::shared_ptr<const StructuredLogger>;

class FieldLogger;
using FieldLoggerPtr = std::shared_ptr<const FieldLogger>;

// A structured logger together with fields; immutable, shared freely. The
// fields are built once and shared by pointer with every entry and every copy.
class FieldLogger {
 public:
  explicit FieldLogger(StructuredLoggerPtr logger, Fields data = {})
      : FieldLogger(std::move(logger), std::make_shared<const Fields>(std::move(data))) {}
  FieldLogger(StructuredLoggerPtr logger, FieldsPtr data)
      : logger_(std::move(logger)), data_(data ? std::move(data) : std::make_shared<const Fields>()) {}

  // The same logger with one more field (a field of the same name is replaced).
  FieldLoggerPtr WithField(std::string_view key, FieldValue value) const;
  void Log(Level level, std::string message, const std::source_location* caller = nullptr) const;
  // One entry that also carries `extra` (winning over the logger's fields of
  // the same names), without making a logger for it.
  void LogWith(Level level, std::string message, std::initializer_list<Field> extra,
               const std::source_location* caller = nullptr) const;
  bool Enabled(Level level) const { return logger_->Enabled(level); }

  const Fields& Data() const { return *data_; }
  const FieldsPtr& SharedData() const { return data_; }
  const StructuredLoggerPtr& Logger() const { return logger_; }

 private:
  StructuredLoggerPtr logger_;
  FieldsPtr data_;
};

}  // namespace lib::log::v2
