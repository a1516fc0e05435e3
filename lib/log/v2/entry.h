// The pieces of the structured logger: levels, field values, the entry that
// travels through hooks and formatters, and the interfaces of both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"

namespace lib::log::v2 {

// Most severe first; the numbers are the levels' ranks (panic 0 ... trace 6).
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelWord(Level level);
// A level word of the logger configuration: exactly "debug", "info", "warning"
// or "error"; any other word counts as info.
Level ParseLevelWord(std::string_view word);
// True when an entry of `entry` passes a logger at `threshold`.
inline bool LevelPasses(Level entry, Level threshold) {
  return static_cast<int>(entry) <= static_cast<int>(threshold);
}

using FieldValue = std::variant<std::string, int64_t, double, bool>;
struct Field {
  std::string key;
  FieldValue value;
};
// The plain text of a value: texts unchanged, numbers in decimal, booleans as true/false.
std::string FieldText(const FieldValue& v);

// Fields of an entry, keyed and kept sorted by name.
using Fields = std::map<std::string, FieldValue, std::less<>>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields data;
  // The code that called the logging operation, when the logger reports callers.
  std::optional<std::source_location> caller;
};

// Turns an entry into the bytes of one line. Formatters may change the entry
// (the hooks of one entry share it) and must be safe to call from any thread.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(Entry& entry) const = 0;
};
using FormatterPtr = std::shared_ptr<const Formatter>;

// Receives the entries of its levels before the logger writes its own line.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // An error stops the remaining hooks of the entry.
  virtual Error Fire(Entry& entry) = 0;
};
using HookPtr = std::shared_ptr<Hook>;

// A destination of formatted lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Standard output (descriptor 1 through stdio), one line at a time, flushed.
WriterPtr StdoutWriter();
// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace lib::log::v2
