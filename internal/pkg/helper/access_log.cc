/*
 * Passes HTTP access-log lines on to a logger and reports them as fully written.
 */
#include "internal/pkg/helper/access_log.h"

namespace pkg::helper {

size_t AccessLogWriter::Write(std::string_view line) const {
  // Stops the empty line here, because size() - 1 below would wrap around.
  if (line.empty() || !l) return line.size();
  bool info = level == lib::log::Level::kDebug || level == lib::log::Level::kInfo;
  l->Log(info ? lib::log::Level::kInfo : lib::log::Level::kWarning, std::string(line.substr(0, line.size() - 1)));
  return line.size();
}

AccessLogWriter NewAccessLogWriter(lib::log::LoggerPtr logger, lib::log::Level level) {
  return AccessLogWriter(std::move(logger), level);
}

}  // namespace pkg::helper
