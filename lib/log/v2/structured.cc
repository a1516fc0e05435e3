/*
 * Takes a log call through a level check, the hooks of that level and, when an output and a
 * formatter are set, a console line. Hooks and formatter receive the same Entry by reference, not
 * copies of it. A FieldLogger adds its fields and hands over to the shared logger. The calls
 * return nothing, so failures are reported on standard error.
 */
#include "lib/log/v2/structured.h"

#include "lib/log/v2/file_hook.h"

#include <cstdio>

namespace lib::log::v2 {

StructuredLogger::StructuredLogger(StructuredOptions options)
    : level_(options.level),
      report_caller_(options.report_caller),
      out_(std::move(options.out)),
      formatter_(std::move(options.formatter)) {
  for (auto& h : options.hooks) {
    if (!h) continue;
    // A hook is listed under each level it names, so Write finds its hooks by the level's number,
    // 0 to 6, without asking them again.
    for (Level l : h->Levels()) hooks_[static_cast<size_t>(l)].push_back(h);
  }
}

void StructuredLogger::Write(Level level, std::string message, EntryFields data,
                             const std::source_location* caller) const {
  if (!Enabled(level)) return;
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.data = std::move(data);
  if (report_caller_ && caller) entry.caller = *caller;

  {
    FiringEntry firing(entry);
    for (const auto& h : hooks_[static_cast<size_t>(level)]) {
      if (Error err = h->Fire(entry)) {
        std::string line = "Failed to fire hook: " + err.Text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        // Skips the remaining hooks but not the console line below.
        break;
      }
    }
  }

  if (!out_ || !formatter_) return;
  auto bytes = formatter_->Format(entry);
  if (!bytes) {
    std::string line = "Failed to obtain reader, " + bytes.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  // Formatting is already done, so the lock is held for the write alone.
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = out_->Write(*bytes)) {
    std::string line = "Failed to write to log, " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

FieldLoggerPtr FieldLogger::WithField(std::string_view key, FieldValue value) const {
  // Copies the whole map, since entries and other loggers may still hold the old one.
  auto data = std::make_shared<Fields>(*data_);
  data->insert_or_assign(std::string(key), std::move(value));
  return std::make_shared<FieldLogger>(logger_, FieldsPtr(std::move(data)));
}

void FieldLogger::Log(Level level, std::string message, const std::source_location* caller) const {
  if (!Enabled(level)) return;
  logger_->Write(level, std::move(message), EntryFields(data_), caller);
}

void FieldLogger::LogWith(Level level, std::string message, std::initializer_list<Field> extra,
                          const std::source_location* caller) const {
  if (!Enabled(level)) return;
  EntryFields data(data_);
  // A name given twice in `extra` keeps its last value.
  for (const Field& f : extra) data.insert_or_assign(f.key, f.value);
  logger_->Write(level, std::move(message), std::move(data), caller);
}

}  // namespace lib::log::v2
