/*
 * Puts a caller-aware logger on top of the v2 structured logger. A call is first checked against
 * the CallerLogger's level, then gains the file and line of its source, and then meets the v2
 * logger's own level before hooks see it. Output comes from hooks alone; the standard form
 * attaches one that turns the entry into a text line.
 */
#include "lib/logger/logger.h"

#include "lib/ascii.h"
#include "lib/format.h"
#include "lib/log/v2/time_format.h"

namespace lib::logger {

namespace v2 = lib::log::v2;

// A lower number is more severe, so a call passes when the logger's number is at least its own: at
// info (4), warning (3) passes and debug (5) does not.
bool CallerLogger::Passes(Level level) const {
  const int l = static_cast<int>(level_);
  switch (level) {
    case Level::kDebug: return l >= static_cast<int>(Level::kDebug);
    case Level::kInfo: return l >= static_cast<int>(Level::kInfo);
    case Level::kWarning: return l >= static_cast<int>(Level::kWarning);
    // Fatal calls pass at all levels but panic.
    case Level::kFatal: return level_ != Level::kPanic;
    default: return v2::LevelPasses(level, level_);
  }
}

void CallerLogger::Write(Level level, std::string message, const std::source_location& where) const {
  if (!Passes(level)) return;
  std::string_view file = where.file_name();
  // Keeps what follows the last slash: "lib/logger/a.cc" becomes "a.cc", and a name without a
  // slash stays whole.
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  field_logger_->LogWith(level, std::move(message),
                         {{"cfunc", std::string(file)}, {"cline", static_cast<int64_t>(where.line())}});
}

LoggerPtr CallerLogger::Wrap(std::string_view name) const { return WrapLevel(name, Level::kDebug); }

LoggerPtr CallerLogger::WrapLevel(std::string_view name, Level level) const {
  // WithField replaces "lname", so names do not nest: wrapping "Root" as "Client" gives "Client".
  // The v2 logger underneath is shared, so a more verbose level here cannot bring back entries
  // which that logger drops.
  return std::make_shared<CallerLogger>(level, field_logger_->WithField("lname", std::string(name)));
}

LoggerPtr StructuredLogger::Wrap(std::string_view name) const {
  // The unchecked cast relies on CallerLogger::Wrap making a CallerLogger, through WrapLevel; it
  // must change if that ever returns another type.
  auto inner = std::static_pointer_cast<const CallerLogger>(inner_->Wrap(name));
  return std::make_shared<StructuredLogger>(std::move(inner));
}

LoggerPtr StructuredLogger::WrapLevel(std::string_view name, Level level) const {
  return inner_->WrapLevel(name, level);
}

Result<std::string> TextFormatter::Format(v2::Entry& entry) const {
  std::string out;
  std::string stamp = v2::Rfc3339(entry.time);
  // Pads short stamps only; one such as "2024-01-02T03:04:05Z" has 20 characters and gets no
  // spaces.
  for (size_t n = stamp.size(); n < 10; ++n) out += ' ';
  out += stamp;
  out += ' ';
  std::string word(v2::LevelWord(entry.level));
  if (word == "unknown") word = "UNKNOWN";
  word = lib::UpperAscii(word);
  out += word;
  // "INFO" gets three spaces here and one more as separator, so the file name starts in the same
  // column as after "WARNING".
  for (size_t n = word.size(); n < 7; ++n) out += ' ';
  out += ' ';
  std::string file = "?";
  if (const auto* v = entry.data.Find("cfunc")) {
    file = v2::FieldText(*v);
    // Cuts the last extension, "client.cc" to "client"; a name whose only dot comes first is kept
    // whole.
    if (size_t dot = file.rfind('.'); dot != std::string::npos && dot > 0) file.resize(dot);
  }
  out += file;
  out += ':';
  if (const auto* v = entry.data.Find("cline")) out += v2::FieldText(*v);
  else out += '0';
  out += " [";
  if (const auto* v = entry.data.Find("lname")) out += v2::FieldText(*v);
  out += "] ";
  out += entry.message;
  out += '\n';
  return out;
}

namespace {

// Writes every level to standard output through TextFormatter.
class StdoutHook final : public v2::Hook {
 public:
  std::vector<Level> Levels() const override {
    return {std::begin(v2::kAllLevels), std::end(v2::kAllLevels)};
  }
  Error Fire(v2::Entry& entry) override {
    auto line = formatter_.Format(entry);
    if (!line) return line.error();
    return v2::StdoutWriter()->Write(*line);
  }

 private:
  TextFormatter formatter_;
};

}  // namespace

LoggerPtr NewStructuredLogger(std::string_view name, Level level, std::vector<v2::HookPtr> hooks) {
  v2::StructuredOptions o;
  o.level = level;
  o.hooks = std::move(hooks);
  // `out` and `formatter` stay null, so without hooks an entry leaves no output.
  auto base = std::make_shared<v2::FieldLogger>(std::make_shared<v2::StructuredLogger>(std::move(o)));
  auto caller = std::make_shared<CallerLogger>(Level::kDebug, base->WithField("lname", std::string(name)));
  return std::make_shared<StructuredLogger>(std::move(caller));
}

LoggerPtr NewStdLogger(std::string_view name) {
  return NewStructuredLogger(name, Level::kDebug, {std::make_shared<StdoutHook>()});
}

LoggerPtr DefaultLogger() {
  // Built on the first call, which C++ makes thread-safe for a local static, and then shared by
  // later callers.
  static const LoggerPtr l = NewStdLogger("Default");
  return l;
}

}  // namespace lib::logger
