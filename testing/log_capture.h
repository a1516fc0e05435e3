// Captures what loggers made through the sub-module factory write, for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/logger.h"

namespace testing_support {

struct LogLine {
  std::string logger;
  lib::log::Level level;
  std::string message;
  std::vector<lib::log::Field> fields;
};

// While it lives, log::NewForSubModule makes capturing loggers (lines are also
// kept when the logger outlives the capture). Restores the previous factory.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Messages only, in order.
  std::vector<std::string> Messages() const;
  // Number of lines whose message contains the text.
  size_t Count(std::string_view text) const;
  bool Has(std::string_view text) const { return Count(text) > 0; }
  void Clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
