// The date-time of the API records: a point in time with the offset it was
// given in. Written as RFC 3339 with exactly three fractional digits; read in
// every form the API accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib::records {

class DateTime {
 public:
  // The zero time, 0001-01-01T00:00:00Z: a date-time that was never set.
  DateTime() = default;

  // The Unix epoch, 1970-01-01T00:00:00Z (what an empty text reads as).
  static DateTime Epoch() { return FromUnix(0); }
  // A time in UTC from Unix seconds and nanoseconds.
  static DateTime FromUnix(int64_t seconds, int64_t nanos = 0);
  static DateTime FromTimePoint(std::chrono::system_clock::time_point t);

  // Reads, in this order of forms: RFC 3339 with any number of fractional
  // digits and the offset as Z, +hh:mm or +hhmm; a date and time without
  // offset; a date with hours and minutes, with Z or without offset; a date
  // and time separated by a blank; a date alone. A form without offset is UTC.
  // An empty text reads as the epoch.
  static lib::Result<DateTime> Parse(std::string_view text);

  // True for the zero time (whatever the offset).
  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int32_t Nanosecond() const { return nanos_; }
  // Seconds east of UTC of the offset the time is written with.
  int32_t OffsetSeconds() const { return offset_; }
  // The same instant; times outside the clock's range saturate.
  std::chrono::system_clock::time_point ToTimePoint() const;

  // RFC 3339 with three fractional digits (truncated), Z for a zero offset:
  // 2024-05-01T08:30:00.000Z.
  std::string String() const;
  // The same text written into buf; its length.
  static constexpr size_t kMaxText = 48;
  size_t Format(char (&buf)[kMaxText]) const;

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds_ = kZeroSeconds;  // Unix seconds of the instant
  int32_t nanos_ = 0;               // 0 to 999999999
  int32_t offset_ = 0;
};

}  // namespace lib::records
