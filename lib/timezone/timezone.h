// Time zones by name, over the system's zone files: the civil time of an
// instant in a zone, daylight-saving changes included. The zone library stays
// in the source.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib::timezone {

// A wall-clock reading: month 1-12, day 1-31, weekday 0 (Sunday) to 6.
struct Civil {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;
  friend bool operator==(const Civil&, const Civil&) = default;
};

class Zone {
 public:
  virtual ~Zone() = default;
  virtual const std::string& Name() const = 0;
  // The civil time of t in the zone (seconds; the fraction is dropped).
  virtual Civil ToCivil(std::chrono::system_clock::time_point t) const = 0;
};
using ZonePtr = std::shared_ptr<const Zone>;

// The zone of an IANA name ("Europe/Berlin", "UTC"); an unknown name, an
// empty one, and one that is not a plain name (an absolute path, "..", other
// characters than letters, digits, "/", "_", "-" and "+") fail with
// "unknown time zone %q".
lib::Result<ZonePtr> Load(std::string_view name);
// The zone of the process (TZ, else /etc/localtime); UTC when neither names one.
ZonePtr Local();
ZonePtr UTC();
// The named zone, else the process's.
ZonePtr LoadOrLocal(std::string_view name);

}  // namespace lib::timezone
