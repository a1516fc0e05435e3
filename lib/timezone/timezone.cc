#include "lib/timezone/timezone.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "lib/format.h"

namespace lib::timezone {

namespace {

class abslZone final : public Zone {
 public:
  abslZone(std::string name, absl::TimeZone tz) : name_(std::move(name)), tz_(tz) {}
  const std::string& Name() const override { return name_; }
  Civil ToCivil(std::chrono::system_clock::time_point t) const override {
    const absl::CivilSecond cs = tz_.At(absl::FromChrono(t)).cs;
    Civil c;
    c.year = static_cast<int>(cs.year());
    c.month = cs.month();
    c.day = cs.day();
    c.hour = cs.hour();
    c.minute = cs.minute();
    c.second = cs.second();
    c.weekday = static_cast<int>(absl::GetWeekday(cs));
    // absl counts Monday as 0; Sunday is 0 here.
    c.weekday = (c.weekday + 1) % 7;
    return c;
  }

 private:
  std::string name_;
  absl::TimeZone tz_;
};

// A name that the zone library would read as a path outside the zone files
// is refused before it gets there.
bool PlainZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

lib::Result<ZonePtr> Load(std::string_view name) {
  absl::TimeZone tz;
  if (!PlainZoneName(name) || !absl::LoadTimeZone(std::string(name), &tz))
    return lib::Fail(lib::Errorf("unknown time zone %q", name));
  return ZonePtr(std::make_shared<abslZone>(std::string(name), tz));
}

ZonePtr Local() { return std::make_shared<abslZone>("Local", absl::LocalTimeZone()); }

ZonePtr UTC() { return std::make_shared<abslZone>("UTC", absl::UTCTimeZone()); }

ZonePtr LoadOrLocal(std::string_view name) {
  auto z = Load(name);
  return z ? *z : Local();
}

}  // namespace lib::timezone
