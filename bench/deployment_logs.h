// Loggers as a deployment runs them: debug off, every other line formatted
// and then dropped, as if written to a file. The benchmarks measure the code,
// not a terminal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/log/logger.h"

namespace bench {

class DeploymentLogger final : public lib::log::Logger {
 public:
  explicit DeploymentLogger(std::string name) : name_(std::move(name)) {}
  lib::log::LoggerPtr WithField(std::string_view, lib::log::FieldValue) const override {
    return std::make_shared<DeploymentLogger>(name_);
  }
  void Log(lib::log::Level, std::string) const override {}
  bool Enabled(lib::log::Level level) const override { return level != lib::log::Level::kDebug; }
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
};

class DeploymentLogs final : public lib::log::LoggerFactory {
 public:
  lib::log::LoggerPtr New(std::string_view name) override {
    return std::make_shared<DeploymentLogger>(std::string(name));
  }
};

}  // namespace bench
