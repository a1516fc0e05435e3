// Named, levelled loggers. Components make theirs with NewForSubModule in their
// constructors; the logger service later installs the configured factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/format.h"

namespace lib::log {

// Most severe first.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
std::string_view LevelWord(Level level);

using FieldValue = std::variant<std::string, int64_t, double, bool>;
struct Field {
  std::string key;
  FieldValue value;
};
std::string FieldText(const FieldValue& v);

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  // A new logger of that name from the default (console) factory; inherits nothing.
  virtual LoggerPtr CreateChildLogger(std::string_view name) const;
  // A logger whose entries also carry the field.
  virtual LoggerPtr WithField(std::string_view key, FieldValue value) const = 0;
  // Writes one entry. Fatal entries end the process with status 1 (see Fatalf).
  virtual void Log(Level level, std::string message) const = 0;
  // False when entries of the level would be dropped, so formatting can be skipped.
  virtual bool Enabled(Level level) const { return true; }
  virtual const std::string& Name() const = 0;

  LoggerPtr WithField(std::string_view key, std::string_view v) const {
    return WithField(key, FieldValue(std::string(v)));
  }
  LoggerPtr WithField(std::string_view key, const char* v) const {
    return WithField(key, FieldValue(std::string(v)));
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LoggerPtr WithField(std::string_view key, T v) const {
    return WithField(key, FieldValue(static_cast<int64_t>(v)));
  }

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { Logf(Level::kWarning, f, a...); }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Log(Level::kFatal, Sprintf(f, a...));
    ExitFatal();
  }
  template <class... A>
  void Debug(const A&... a) const { LogPrint(Level::kDebug, a...); }
  template <class... A>
  void Info(const A&... a) const { LogPrint(Level::kInfo, a...); }
  template <class... A>
  void Warn(const A&... a) const { LogPrint(Level::kWarning, a...); }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    Log(Level::kFatal, Sprint(a...));
    ExitFatal();
  }

 private:
  template <class... A>
  void Logf(Level level, std::string_view f, const A&... a) const {
    if (Enabled(level)) Log(level, Sprintf(f, a...));
  }
  template <class... A>
  void LogPrint(Level level, const A&... a) const {
    if (Enabled(level)) Log(level, Sprint(a...));
  }
  [[noreturn]] static void ExitFatal();
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual LoggerPtr New(std::string_view name) = 0;
};
using LoggerFactoryPtr = std::shared_ptr<LoggerFactory>;

// A console logger from the default factory, which never changes.
LoggerPtr New(std::string_view name);
// A logger from the sub-module factory: console until a configured factory is installed.
LoggerPtr NewForSubModule(std::string_view name);
// Installs the sub-module factory; null restores the default one.
void SetSubModuleFactory(LoggerFactoryPtr factory);
LoggerFactoryPtr DefaultFactory();

}  // namespace lib::log
