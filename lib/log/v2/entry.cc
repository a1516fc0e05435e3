/*
 * Turns the parts of a log entry into text: level words, field values and local time stamps, and
 * writes finished lines to standard output. EntryFields lays an entry's own fields over a map that
 * may be shared, and merges the two when a shared key has to go. The stamps all go through Local,
 * which gets the zone offset from a per-thread cache in UtcOffset. TimeZoneChanged makes those
 * caches stale by raising one atomic counter.
 */
#include "lib/log/v2/entry.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "lib/format.h"
#include "lib/log/v2/time_format.h"

namespace lib::log::v2 {

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached for a value with no case above, such as an arbitrary integer cast to Level.
  return "unknown";
}

// Not the full inverse of LevelWord: "panic", "fatal", "trace", unknown words and other spellings
// such as "DEBUG" all give kInfo.
Level ParseLevelWord(std::string_view word) {
  if (word == "debug") return Level::kDebug;
  if (word == "warning") return Level::kWarning;
  if (word == "error") return Level::kError;
  return Level::kInfo;
}

std::string FieldText(const FieldValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return ToText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, v);
}

// For keys that must be there: a missing one throws, where Find returns null.
const FieldValue& EntryFields::at(std::string_view key) const {
  if (const FieldValue* v = Find(key)) return *v;
  throw std::out_of_range("no log field " + std::string(key));
}

// Adding the sizes of the two maps would count a key held in both twice, so the fields are counted
// as ForEach visits them.
size_t EntryFields::size() const {
  size_t n = 0;
  ForEach([&](std::string_view, const FieldValue&) { ++n; });
  return n;
}

Fields EntryFields::Flat() const {
  if (!shared_) return own_;
  Fields out = *shared_;
  // Own fields go in last, so they win over a shared field of the same key.
  for (const auto& [k, v] : own_) out.insert_or_assign(k, v);
  return out;
}

void EntryFields::erase(std::string_view key) {
  // The shared map may serve other entries and must not change. The fields are merged into own_
  // first, and the key is then removed from that private copy.
  if (shared_ && shared_->contains(key)) {
    own_ = Flat();
    shared_.reset();
  }
  if (auto it = own_.find(key); it != own_.end()) own_.erase(it);
}

namespace {

// Never destroyed: threads still running at exit may still write.
std::mutex& StdoutMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

class StdoutWriterImpl final : public Writer {
 public:
  Error Write(std::string_view data) override {
    // Held over both the write and the flush, so lines from different threads do not mix.
    std::lock_guard<std::mutex> lock(StdoutMutex());
    size_t n = std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
    if (n != data.size()) return NewError("write /dev/stdout: short write");
    return {};
  }
};

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

// Raised by TimeZoneChanged; a cached offset from an older generation is looked up again.
std::atomic<uint64_t> tz_generation{0};

// The local offset from UTC at tt. localtime_r takes a process-wide lock on
// every call, which would serialise the log lines of all threads; offsets only
// change at quarter-hour instants, so each thread keeps the offset of the
// quarter hour it last asked about.
long UtcOffset(std::time_t tt) {
  struct Slot {
    // No real time falls in this quarter, so a thread's first call always misses the cache.
    int64_t quarter = INT64_MIN;
    uint64_t generation = 0;
    long offset = 0;
  };
  thread_local Slot cache;
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1 gives
  // (-1 - 899) / 900 = -1, not 0, and so does -900.
  int64_t quarter = tt >= 0 ? tt / 900 : (tt - 899) / 900;
  uint64_t gen = tz_generation.load(std::memory_order_acquire);
  if (cache.quarter != quarter || cache.generation != gen) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    cache = Slot{quarter, gen, tm.tm_gmtoff};
  }
  return cache.offset;
}

// Fills just the date, the time of day and the offset; the weekday and day of the year stay 0, so
// the result does not suit formats that print them.
LocalParts Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounding down keeps nanos from going negative: 0.25 s before the epoch becomes second -1 with
  // 750000000 ns.
  auto secs = floor<seconds>(since);
  LocalParts p;
  p.nanos = static_cast<long>(duration_cast<nanoseconds>(since - secs).count());
  long off = UtcOffset(static_cast<std::time_t>(secs.count()));
  // Shifted by the offset, the time can be split with plain UTC calendar arithmetic, which needs
  // no time zone lookup.
  sys_seconds local{secs + seconds(off)};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  p.tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  p.tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  p.tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.tm.tm_hour = static_cast<int>(hms.hours().count());
  p.tm.tm_min = static_cast<int>(hms.minutes().count());
  p.tm.tm_sec = static_cast<int>(hms.seconds().count());
  p.tm.tm_gmtoff = off;
  return p;
}

void AppendOffset(std::string& out, const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the division works on a positive number: -12600 gives 12600 /
  // 3600 = 3 and 1800 / 60 = 30, printed as -03:30.
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
}

std::string DateTime(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

void TimeZoneChanged() { tz_generation.fetch_add(1, std::memory_order_acq_rel); }

WriterPtr StdoutWriter() {
  static const WriterPtr w = std::make_shared<StdoutWriterImpl>();
  return w;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string ConsoleStamp(std::chrono::system_clock::time_point t) {
  LocalParts p = Local(t);
  char buf[64];
  // Milliseconds are cut off, not rounded: 1999999 ns prints as .001.
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d.%03ld", p.tm.tm_mon + 1, p.tm.tm_mday,
                p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos / 1000000);
  return buf;
}

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  LocalParts p = Local(t);
  std::string out = DateTime(p.tm);
  // A whole second gets no fraction at all. Otherwise the nine digits lose their trailing zeros,
  // so 120000000 ns becomes .12, and the leading zeros keep 5000000 ns at .005.
  if (p.nanos != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%09ld", p.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  AppendOffset(out, p.tm);
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  LocalParts p = Local(t);
  std::string out = DateTime(p.tm);
  AppendOffset(out, p.tm);
  return out;
}

}  // namespace lib::log::v2
