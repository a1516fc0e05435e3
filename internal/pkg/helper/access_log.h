// The sink the HTTP server's access-log step writes its lines to.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/log/logger.h"

namespace pkg::helper {

class AccessLogWriter {
 public:
  AccessLogWriter(lib::log::LoggerPtr logger, lib::log::Level level) : l(std::move(logger)), level(level) {}

  // Logs the line without its last byte (the line end), as plain text: at info
  // level when the writer's level is debug or info, else at warning level.
  // Gives the full length; an empty write logs nothing.
  size_t Write(std::string_view line) const;

 private:
  lib::log::LoggerPtr l;
  lib::log::Level level;
};

AccessLogWriter NewAccessLogWriter(lib::log::LoggerPtr logger, lib::log::Level level);

}  // namespace pkg::helper
