// The logging face of the bus and the router, and WrapperLogger, which writes
// it through a service logger.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/log/logger.h"

namespace event::models {

// Fields of one line, each already in its text form.
using LogFields = std::map<std::string, std::string, std::less<>>;

class LoggerAdapter;
using LoggerAdapterPtr = std::shared_ptr<const LoggerAdapter>;

class LoggerAdapter {
 public:
  virtual ~LoggerAdapter() = default;
  virtual void Error(std::string_view msg, const lib::Error& err, const LogFields& fields) const = 0;
  virtual void Info(std::string_view msg, const LogFields& fields) const = 0;
  virtual void Debug(std::string_view msg, const LogFields& fields) const = 0;
  virtual void Trace(std::string_view msg, const LogFields& fields) const = 0;
  // An adapter whose lines also carry the fields.
  virtual LoggerAdapterPtr With(const LogFields& fields) const = 0;
  // False when debug lines are dropped, so callers can skip building fields.
  virtual bool DebugEnabled() const { return true; }
};

// Error is a warning "<msg> err: <err> fields: <fields>"; Info, Debug and
// Trace are debug lines "<msg> fields: <fields>"; With gives this same
// adapter (the fields are dropped). Fields print as map[k:v k:v].
class WrapperLogger final : public LoggerAdapter {
 public:
  explicit WrapperLogger(lib::log::LoggerPtr l) : l_(std::move(l)) {}

  void Error(std::string_view msg, const lib::Error& err, const LogFields& fields) const override;
  void Info(std::string_view msg, const LogFields& fields) const override;
  void Debug(std::string_view msg, const LogFields& fields) const override;
  void Trace(std::string_view msg, const LogFields& fields) const override;
  LoggerAdapterPtr With(const LogFields& fields) const override;
  bool DebugEnabled() const override;

 private:
  lib::log::LoggerPtr l_;
};

// A WrapperLogger over the named sub-module logger.
LoggerAdapterPtr NewWrapperLogger(std::string_view name);

// The fields as they appear in a line: "map[k1:v1 k2:v2]", keys in order.
std::string FormatFields(const LogFields& fields);

}  // namespace event::models
