// The pieces of the structured logger: levels, field values, the entry that
// travels through hooks and formatters, and the interfaces of both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// Fields keyed and kept sorted by name.
using Fields = std::map<std::string, FieldValue, std::less<>>;
using FieldsPtr = std::shared_ptr<const Fields>;

// The fields of one entry: the logger's fields, shared by pointer and never
// written, under the entry's own (added by the line, formatters and hooks),
// which win over a shared field of the same name. Copies share the logger's
// part and copy the own one.
class EntryFields {
 public:
  EntryFields() = default;
  explicit EntryFields(FieldsPtr shared) : shared_(std::move(shared)) {}
  EntryFields(Fields own) : own_(std::move(own)) {}
  EntryFields(std::initializer_list<Fields::value_type> own) : own_(own) {}

  // The field's value, or null.
  const FieldValue* Find(std::string_view key) const {
    if (auto it = own_.find(key); it != own_.end()) return &it->second;
    if (shared_) {
      if (auto it = shared_->find(key); it != shared_->end()) return &it->second;
    }
    return nullptr;
  }
  bool contains(std::string_view key) const { return Find(key) != nullptr; }
  // The field's value; throws std::out_of_range when there is none.
  const FieldValue& at(std::string_view key) const;
  size_t size() const;
  bool empty() const { return own_.empty() && (!shared_ || shared_->empty()); }

  // Calls fn(key, value) for every field in name order.
  template <class F>
  void ForEach(F&& fn) const {
    auto o = own_.begin();
    if (shared_) {
      for (const auto& [k, v] : *shared_) {
        for (; o != own_.end() && o->first < k; ++o) fn(std::string_view(o->first), o->second);
        if (o != own_.end() && o->first == k) continue;  // the own one comes next
        fn(std::string_view(k), v);
      }
    }
    for (; o != own_.end(); ++o) fn(std::string_view(o->first), o->second);
  }
  // Every field in one map.
  Fields Flat() const;

  void insert_or_assign(std::string key, FieldValue value) {
    own_.insert_or_assign(std::move(key), std::move(value));
  }
  // Removing a shared field makes a copy of the shared part first.
  void erase(std::string_view key);
  void clear() {
    shared_.reset();
    own_.clear();
  }

  // The logger's part (null when there is none); tests see by it that lines share it.
  const FieldsPtr& Shared() const { return shared_; }

 private:
  FieldsPtr shared_;
  Fields own_;
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  EntryFields data;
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
