/*
 * Converts between date-time text and an instant. Parse has ReadFields take the text apart with a
 * Scanner, checks the ranges, and turns the date into days since 1970. seconds_ counts in UTC and
 * nanos_ is a non-negative part on top of it, also before 1970; offset_ only shifts what Format
 * writes. Format goes the opposite way, from shifted seconds to days to a calendar date.
 */
#include "lib/records/datetime.h"

#include <limits>
#include <optional>

#include "lib/format.h"

namespace lib::records {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4, yoe
  // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years; the last line moves January and
// February back into the next calendar year.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 0 has doe 135080: 135080 - 92 + 3 - 0 is
  // 134991, and that gives year 369 of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds down where plain division rounds towards zero: FloorDiv(-1, 86400) is -1, so one second
// before the epoch falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A small cursor over the text being read.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool End() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> Digits(size_t n) {
    // The cursor moves only after all n digits were seen, so a failed call leaves it in place.
    if (i_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  // One or more digits of a fraction, as nanoseconds (digits past the ninth are dropped).
  std::optional<int32_t> Fraction() {
    size_t start = i_;
    int32_t nanos = 0;
    int scale = 100000000;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      nanos += (s_[i_] - '0') * scale;
      // After the ninth digit scale is 0, so further digits are consumed but add nothing, and the
      // sum stays below one second.
      scale /= 10;
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    return nanos;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The defaults make a date alone mean midnight UTC. The values are as read; Parse checks their
// ranges.
struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

// The offset after the time: Z, +hh:mm, +hhmm (or with -).
bool ReadOffset(Scanner& sc, int32_t& offset) {
  if (sc.Take('Z')) return true;
  int sign;
  if (sc.Take('+'))
    sign = 1;
  else if (sc.Take('-'))
    sign = -1;
  else
    return false;
  auto hh = sc.Digits(2);
  if (!hh) return false;
  // The colon is optional, so the result is ignored.
  sc.Take(':');
  auto mm = sc.Digits(2);
  if (!mm || *hh > 23 || *mm > 59) return false;
  offset = sign * (*hh * 3600 + *mm * 60);
  return true;
}

std::optional<Fields> ReadFields(std::string_view text) {
  Scanner sc(text);
  Fields f;
  auto y = sc.Digits(4);
  if (!y || !sc.Take('-')) return std::nullopt;
  auto mo = sc.Digits(2);
  if (!mo || !sc.Take('-')) return std::nullopt;
  auto d = sc.Digits(2);
  if (!d) return std::nullopt;
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  if (sc.End()) return f;  // a date alone

  bool blank = false;
  if (sc.Take(' '))
    blank = true;
  else if (!sc.Take('T'))
    return std::nullopt;
  auto h = sc.Digits(2);
  if (!h || !sc.Take(':')) return std::nullopt;
  auto mi = sc.Digits(2);
  if (!mi) return std::nullopt;
  f.hour = *h;
  f.minute = *mi;
  // This short form needs the 'T'. A numeric offset is accepted only after seconds, so 10:30+02:00
  // fails at the next step.
  if (!blank && (sc.End() || (sc.Take('Z') && sc.End()))) return f;  // hours and minutes
  if (!sc.Take(':')) return std::nullopt;
  auto s = sc.Digits(2);
  if (!s) return std::nullopt;
  f.second = *s;
  if (sc.Take('.')) {
    auto frac = sc.Fraction();
    if (!frac) return std::nullopt;
    f.nanos = *frac;
  }
  if (sc.End()) return f;  // without offset
  // The form with a blank takes no offset, not even 'Z'.
  if (blank || !ReadOffset(sc, f.offset) || !sc.End()) return std::nullopt;
  return f;
}

}  // namespace

DateTime DateTime::FromUnix(int64_t seconds, int64_t nanos) {
  DateTime t;
  // Carries whole seconds out of nanos by rounding down, which leaves nanos within 0 to 999999999:
  // FromUnix(0, -1) becomes second -1 and 999999999 nanoseconds.
  seconds += FloorDiv(nanos, 1000000000);
  nanos -= FloorDiv(nanos, 1000000000) * 1000000000;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

lib::Result<DateTime> DateTime::Parse(std::string_view text) {
  if (text.empty()) return Epoch();
  auto f = ReadFields(text);
  // The order matters: the month is checked before DaysInMonth uses it as an index. A leap second,
  // written as 60, is rejected.
  if (!f || f->month < 1 || f->month > 12 || f->day < 1 ||
      static_cast<unsigned>(f->day) > DaysInMonth(f->year, f->month) || f->hour > 23 ||
      f->minute > 59 || f->second > 59)
    return lib::Fail(lib::Errorf("parsing time %q: not a date-time", text));
  DateTime t;
  int64_t days = DaysFromCivil(f->year, f->month, f->day);
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600, so 0.
  t.seconds_ = days * kSecondsPerDay + f->hour * 3600 + f->minute * 60 + f->second - f->offset;
  t.nanos_ = f->nanos;
  t.offset_ = f->offset;
  return t;
}

std::chrono::system_clock::time_point DateTime::ToTimePoint() const {
  using std::chrono::system_clock;
  using Dur = system_clock::duration;
  constexpr int64_t kPerSecond = Dur::period::den / Dur::period::num;
  // One second below the limit, leaving room to add nanos_ without overflow; instants beyond it
  // become the clock's largest or smallest time point.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kPerSecond - 1;
  if (seconds_ > kMax) return system_clock::time_point::max();
  if (seconds_ < -kMax) return system_clock::time_point::min();
  return system_clock::time_point(Dur(seconds_ * kPerSecond + nanos_ / (1000000000 / kPerSecond)));
}

namespace {
// v's decimal digits, at least width of them (zeros in front), written at o;
// past the last. No temporary text: a listing writes several dates a row.
char* PutPadded(char* o, int64_t v, int width) {
  // v must not be negative. An int64_t has at most 19 digits; they are stored last digit first and
  // written out in reverse.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) *o++ = '0';
  while (n > 0) *o++ = digits[--n];
  return o;
}
}  // namespace

// Returns the length written and adds no terminating zero, so callers must use the length.
size_t DateTime::Format(char (&buf)[kMaxText]) const {
  int64_t local = seconds_ + offset_;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  // Rounding down above keeps this within 0 to 86399 for times before 1970 too.
  int64_t tod = local - days * kSecondsPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char* o = buf;
  if (y < 0) {
    *o++ = '-';
    y = -y;
  }
  o = PutPadded(o, y, 4);
  *o++ = '-';
  o = PutPadded(o, m, 2);
  *o++ = '-';
  o = PutPadded(o, d, 2);
  *o++ = 'T';
  o = PutPadded(o, tod / 3600, 2);
  *o++ = ':';
  o = PutPadded(o, tod / 60 % 60, 2);
  *o++ = ':';
  o = PutPadded(o, tod % 60, 2);
  *o++ = '.';
  // Milliseconds are cut, not rounded, so 999999999 gives .999 and never carries into the next
  // second.
  o = PutPadded(o, nanos_ / 1000000, 3);
  if (offset_ == 0) {
    *o++ = 'Z';
  } else {
    // Split as a positive number with the sign written apart: -19800 becomes -05:30.
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    *o++ = offset_ < 0 ? '-' : '+';
    o = PutPadded(o, off / 3600, 2);
    *o++ = ':';
    o = PutPadded(o, off / 60 % 60, 2);
  }
  return static_cast<size_t>(o - buf);
}

std::string DateTime::String() const {
  char buf[kMaxText];
  return std::string(buf, Format(buf));
}

}  // namespace lib::records
