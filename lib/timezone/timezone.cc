#include "lib/timezone/timezone.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cctype>

#include "lib/format.h"

namespace lib::timezone {
namespace {

int Weekday(absl::Weekday w) {
  switch (w) {
    case absl::Weekday::monday:
      return 1;
    case absl::Weekday::tuesday:
      return 2;
    case absl::Weekday::wednesday:
      return 3;
    case absl::Weekday::thursday:
      return 4;
    case absl::Weekday::friday:
      return 5;
    case absl::Weekday::saturday:
      return 6;
    case absl::Weekday::sunday:
      return 0;
  }
  return 0;
}

Civil FromAbsl(const absl::CivilSecond& cs);

class absZone final : public Zone {
 public:
  absZone(std::string name, absl::TimeZone tz) : name_(std::move(name)), tz_(tz) {}
  const std::string& Name() const override { return name_; }

  Civil ToCivil(std::chrono::system_clock::time_point t) const override {
    return FromAbsl(absl::ToCivilSecond(absl::FromChrono(t), tz_));
  }

  std::chrono::system_clock::time_point FromCivil(const Civil& c) const override {
    const absl::CivilSecond cs(c.year, c.month, c.day, c.hour, c.minute, c.second);
    const absl::TimeZone::TimeInfo ti = tz_.At(cs);
    // pre: the skipped time under the earlier offset, the first of a repeated one.
    return absl::ToChronoTime(ti.pre);
  }

 private:
  std::string name_;
  absl::TimeZone tz_;
};

Civil FromAbsl(const absl::CivilSecond& cs) {
  return Civil{static_cast<int>(cs.year()), cs.month(),  cs.day(), cs.hour(), cs.minute(), cs.second(),
               Weekday(absl::GetWeekday(cs))};
}

}  // namespace

Civil Normalize(const Civil& c) {
  return FromAbsl(absl::CivilSecond(c.year, c.month, c.day, c.hour, c.minute, c.second));
}

// A zone name is a path under the system's zone directory: only the name
// forms of the zone database, no absolute path and no way up out of it.
bool PlainName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '/' && ch != '_' && ch != '-' && ch != '+') return false;
  return name.find("//") == std::string_view::npos;
}

lib::Result<ZonePtr> Load(std::string_view name) {
  absl::TimeZone tz;
  if (!PlainName(name) || !absl::LoadTimeZone(std::string(name), &tz))
    return lib::Fail(lib::Errorf("unknown time zone %q", name));
  return ZonePtr(std::make_shared<absZone>(std::string(name), tz));
}

ZonePtr Local() {
  static const ZonePtr z = [] {
    // Named "Local", as callers report the host's zone whatever file it comes from.
    return ZonePtr(std::make_shared<absZone>("Local", absl::LocalTimeZone()));
  }();
  return z;
}

ZonePtr UTC() {
  static const ZonePtr z = std::make_shared<absZone>("UTC", absl::UTCTimeZone());
  return z;
}

ZonePtr LoadOrLocal(std::string_view name) {
  auto z = Load(name);
  return z ? *z : Local();
}

}  // namespace lib::timezone
