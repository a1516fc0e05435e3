// Named, levelled loggers. Components make theirs with NewForSubModule in their
// constructors; the logger service later installs the configured factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/format.h"
#include "lib/log/v2/entry.h"

namespace lib::log {

// Most severe first.
using Level = v2::Level;
using v2::LevelWord;

using FieldValue = v2::FieldValue;
using Field = v2::Field;
using v2::FieldText;

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

// A format text together with the place in the code that logs it.
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& s, std::source_location where = std::source_location::current())
      : text(s), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first value of a print-style call, carrying the place in the code.
struct ValueAt {
  template <class T>
  ValueAt(const T& v, std::source_location where = std::source_location::current())
      : arg{&v, &fmt_detail::Call<T>}, is_text(fmt_detail::IsText<T>), where(where) {}
  fmt_detail::Arg arg;
  bool is_text;
  std::source_location where;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // A new logger of that name from the default (console) factory; inherits nothing.
  virtual LoggerPtr CreateChildLogger(std::string_view name) const;
  // A logger whose entries also carry the field.
  virtual LoggerPtr WithField(std::string_view key, FieldValue value) const = 0;
  // Writes one entry. Fatal entries end the process with status 1 (see Fatalf).
  virtual void Log(Level level, std::string message) const = 0;
  // Writes one entry made at `where`; loggers that report callers use it.
  virtual void LogAt(Level level, std::string message, const std::source_location& where) const {
    Log(level, std::move(message));
  }
  // False when entries of the level would be dropped, so formatting can be skipped.
  virtual bool Enabled(Level level) const { return true; }
  virtual const std::string& Name() const = 0;

  LoggerPtr WithField(std::string_view key, std::string_view v) const {
    return WithField(key, FieldValue(std::string(v)));
  }
  LoggerPtr WithField(std::string_view key, const char* v) const {
    return WithField(key, FieldValue(std::string(v)));
  }
  LoggerPtr WithField(std::string_view key, const std::string& v) const {
    return WithField(key, FieldValue(v));
  }
  // An error field carries the error's text.
  LoggerPtr WithField(std::string_view key, const Error& err) const {
    return WithField(key, FieldValue(err.Text()));
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LoggerPtr WithField(std::string_view key, T v) const {
    return WithField(key, FieldValue(static_cast<int64_t>(v)));
  }

  template <class... A>
  void Debugf(FormatAt f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(FormatAt f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(FormatAt f, const A&... a) const { Logf(Level::kWarning, f, a...); }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt f, const A&... a) const {
    LogAt(Level::kFatal, Sprintf(f.text, a...), f.where);
    ExitFatal();
  }
  template <class... A>
  void Debug(ValueAt first, const A&... a) const { LogPrint(Level::kDebug, first, a...); }
  template <class... A>
  void Info(ValueAt first, const A&... a) const { LogPrint(Level::kInfo, first, a...); }
  template <class... A>
  void Warn(ValueAt first, const A&... a) const { LogPrint(Level::kWarning, first, a...); }
  template <class... A>
  [[noreturn]] void Fatal(ValueAt first, const A&... a) const {
    LogAt(Level::kFatal, PrintText(first, a...), first.where);
    ExitFatal();
  }
  void Debug() const { LogEmpty(Level::kDebug); }
  void Info() const { LogEmpty(Level::kInfo); }
  void Warn() const { LogEmpty(Level::kWarning); }
  [[noreturn]] void Fatal() const {
    Log(Level::kFatal, std::string());
    ExitFatal();
  }

  // Flushes standard output and error and ends the process with status 1.
  [[noreturn]] static void ExitFatal();

  // The message of a print-style call: the values one after the other, a blank
  // between two neighbours when neither is a text.
  template <class... A>
  static std::string PrintText(const ValueAt& first, const A&... a) {
    const fmt_detail::Arg args[] = {first.arg, fmt_detail::Arg{&a, &fmt_detail::Call<A>}...};
    const bool text[] = {first.is_text, fmt_detail::IsText<A>...};
    return fmt_detail::Print(args, text, 1 + sizeof...(A));
  }

 private:
  template <class... A>
  void Logf(Level level, const FormatAt& f, const A&... a) const {
    if (Enabled(level)) LogAt(level, Sprintf(f.text, a...), f.where);
  }
  template <class... A>
  void LogPrint(Level level, const ValueAt& first, const A&... a) const {
    if (Enabled(level)) LogAt(level, PrintText(first, a...), first.where);
  }
  void LogEmpty(Level level) const {
    if (Enabled(level)) Log(level, std::string());
  }
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual LoggerPtr New(std::string_view name) = 0;
};
using LoggerFactoryPtr = std::shared_ptr<LoggerFactory>;

// A console logger from the default factory, which never changes.
LoggerPtr New(std::string_view name);
// A logger from the sub-module factory: console until a configured factory is
// installed (lib::log::v2::InitFromConfigForSubModule) or one is set here.
LoggerPtr NewForSubModule(std::string_view name);
// Installs a sub-module factory that wins over the configured one; null
// restores the default one (and drops an installed configured factory).
void SetSubModuleFactory(LoggerFactoryPtr factory);
LoggerFactoryPtr DefaultFactory();

// DEFAULT_CREATOR: the function CreateLogger and CreateDebugLogger use when set.
using Creator = std::function<LoggerPtr(std::string_view name, Level level)>;
void SetDefaultCreator(Creator creator);
// DEFAULT_CREATOR (name, level) when set, else New (name).
LoggerPtr CreateLogger(std::string_view name, Level level);
// CreateLogger at the debug level.
LoggerPtr CreateDebugLogger(std::string_view name);

}  // namespace lib::log
