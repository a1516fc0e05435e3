// Time stamps of log lines, in local time.
#pragma once

#include <chrono>
#include <string>

namespace lib::log::v2 {

// "01-02 15:04:05.000": month-day hours:minutes:seconds.milliseconds.
std::string ConsoleStamp(std::chrono::system_clock::time_point t);
// RFC 3339 with up to nine fraction digits (trailing zeros and an empty
// fraction left out) and the local offset, "Z" for UTC.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);
// RFC 3339 with seconds and the local offset.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// The local offset is cached per thread (the time zone is set before the
// process starts); call this after changing TZ and calling tzset.
void TimeZoneChanged();

}  // namespace lib::log::v2
