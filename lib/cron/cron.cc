/*
 * Turns schedule texts into intervals or bit sets and runs the jobs filed under them one after
 * another on a single thread. AddFunc files an entry with its first due time; the loop in run
 * collects what is due under mu_, calls those jobs with the lock released, then sleeps until the
 * nearest due time. Interval entries follow the monotonic clock, six-field entries the wall clock.
 * Adding an entry or stopping cancels the context of the sleep, so the loop reads its state again.
 */
#include "lib/cron/cron.h"

#include <cctype>
#include <exception>
#include <vector>

#include "lib/format.h"

namespace lib::cron {

// Each pass reads one number and its unit letter: for "1h30m" the passes add 1*3600 and 30*60,
// giving 5400.
lib::Result<std::chrono::seconds> ParseEvery(std::string_view spec) {
  auto bad = [&] { return lib::Fail(lib::Errorf("unsupported schedule %q: want \"@every <h>h<m>m<s>s\"", spec)); };
  constexpr std::string_view kPrefix = "@every ";
  if (!spec.starts_with(kPrefix)) return bad();
  std::string_view rest = spec.substr(kPrefix.size());
  if (rest.empty()) return bad();
  int64_t total = 0;
  size_t unit = 0;  // units seen so far, in order h, m, s
  constexpr std::string_view kUnits = "hms";
  constexpr int64_t kFactor[] = {3600, 60, 1};
  while (!rest.empty()) {
    size_t digits = 0;
    int64_t n = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      n = n * 10 + (rest[digits] - '0');
      if (n > 1'000'000'000) return bad();
      ++digits;
    }
    if (digits == 0 || digits == rest.size()) return bad();
    size_t u = kUnits.find(rest[digits]);
    // unit is one past the last unit used, so a repeated or earlier one is refused: in "5m1h", m
    // sets unit to 2 and h has index 0.
    if (u == std::string_view::npos || u < unit) return bad();
    total += n * kFactor[u];
    unit = u + 1;
    rest.remove_prefix(digits + 1);
  }
  if (total <= 0) return bad();
  return std::chrono::seconds(total);
}

namespace {

// One field: its items joined by ",", each "*", "n", "a-b", with "/step".
lib::Result<uint64_t> ParseField(std::string_view field, int lo, int hi, bool& star) {
  auto bad = [&] { return lib::Fail(lib::Errorf("bad schedule field %q: want values %d-%d", field, lo, hi)); };
  auto number = [](std::string_view t, int& out) {
    if (t.empty() || t.size() > 4) return false;
    out = 0;
    for (char ch : t) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
      out = out * 10 + (ch - '0');
    }
    return true;
  };
  star = false;
  uint64_t bits = 0;
  size_t from = 0;
  for (;;) {
    size_t comma = field.find(',', from);
    std::string_view item = field.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (item.empty()) return bad();
    int step = 1;
    size_t slash = item.find('/');
    std::string_view range = item.substr(0, slash);
    // A step of 0 must be refused here, or the loop that sets the bits would never advance.
    if (slash != std::string_view::npos && (!number(item.substr(slash + 1), step) || step < 1)) return bad();
    int a, b;
    if (range == "*") {
      a = lo;
      b = hi;
      if (slash == std::string_view::npos) star = true;
    } else {
      size_t dash = range.find('-');
      if (dash == std::string_view::npos) {
        if (!number(range, a)) return bad();
        // "5/20": from 5 to the end of the field.
        b = slash == std::string_view::npos ? a : hi;
      } else if (!number(range.substr(0, dash), a) || !number(range.substr(dash + 1), b)) {
        return bad();
      }
    }
    // Also keeps the shift below in range: the callers' hi is at most 59, which a 64-bit set
    // holds.
    if (a < lo || b > hi || a > b) return bad();
    for (int v = a; v <= b; v += step) bits |= uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return bits;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

}  // namespace

lib::Result<Schedule> Schedule::Parse(std::string_view spec) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && spec[i] == ' ') ++i;
    size_t j = i;
    while (j < spec.size() && spec[j] != ' ') ++j;
    if (j > i) fields.push_back(spec.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6)
    return lib::Fail(lib::Errorf("unsupported schedule %q: want six fields or \"@every <h>h<m>m<s>s\"", spec));
  Schedule s;
  bool star = false;
  struct F {
    uint64_t* bits;
    int lo, hi;
    bool* star;
  } fs[] = {{&s.sec_, 0, 59, &star},  {&s.min_, 0, 59, &star},   {&s.hour_, 0, 23, &star},
            {&s.dom_, 1, 31, &s.domStar_}, {&s.month_, 1, 12, &star}, {&s.dow_, 0, 6, &s.dowStar_}};
  for (size_t k = 0; k < 6; ++k) {
    auto bits = ParseField(fields[k], fs[k].lo, fs[k].hi, *fs[k].star);
    if (!bits) return lib::Fail(lib::Wrapf(bits.error(), "schedule %q", spec));
    *fs[k].bits = *bits;
  }
  return s;
}

// A plain "*" has all its bits set, so the "and" leaves the other field to decide. With "13 * 5"
// neither is a star, and the 13th or a Friday matches.
bool Schedule::dayMatches(const lib::timezone::Civil& c) const {
  const bool dom = Has(dom_, c.day), dow = Has(dow_, c.weekday);
  if (domStar_ || dowStar_) return dom && dow;
  return dom || dow;
}

std::optional<std::chrono::system_clock::time_point> Schedule::Next(std::chrono::system_clock::time_point t,
                                                                    const lib::timezone::Zone& zone) const {
  using lib::timezone::Civil;
  using lib::timezone::Normalize;
  // The civil reading is walked field by field, coarsest first; a candidate
  // is turned into its instant last, so changes of the offset move no field.
  Civil c = zone.ToCivil(t);
  // Starting one second on makes the search strictly later than t, so asking again from a run's
  // own time does not give that run back.
  c = Normalize(Civil{c.year, c.month, c.day, c.hour, c.minute, c.second + 1});
  const int lastYear = c.year + 5;
  while (c.year <= lastYear) {
    if (!Has(month_, c.month)) {
      c = Normalize(Civil{c.year, c.month + 1, 1, 0, 0, 0});
      continue;
    }
    if (!dayMatches(c)) {
      c = Normalize(Civil{c.year, c.month, c.day + 1, 0, 0, 0});
      continue;
    }
    if (!Has(hour_, c.hour)) {
      c = Normalize(Civil{c.year, c.month, c.day, c.hour + 1, 0, 0});
      continue;
    }
    if (!Has(min_, c.minute)) {
      c = Normalize(Civil{c.year, c.month, c.day, c.hour, c.minute + 1, 0});
      continue;
    }
    if (!Has(sec_, c.second)) {
      c = Normalize(Civil{c.year, c.month, c.day, c.hour, c.minute, c.second + 1});
      continue;
    }
    const auto at = zone.FromCivil(c);
    // In the second pass of a repeated hour the reading's first instant has passed.
    if (at > t) return at;
    // In Berlin on 27 October 2024, with t at 01:00 UTC (the second 02:00), the reading 02:00:01
    // maps to 00:00:01 UTC, already gone. The search moves on second by second until a reading
    // maps to an instant after t.
    c = Normalize(Civil{c.year, c.month, c.day, c.hour, c.minute, c.second + 1});
  }
  return std::nullopt;
}

Cron::Cron(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = lib::SystemClock();
  if (!options_.sleeper) options_.sleeper = lib::RealSleeper();
  if (!options_.logger) options_.logger = lib::log::NewForSubModule("cron");
  if (!options_.zone) options_.zone = lib::timezone::Local();
  std::tie(stopCtx_, stop_) = lib::Context::Background().WithCancel();
}

Cron::~Cron() { Stop(); }

lib::Result<EntryID> Cron::AddFunc(std::string_view spec, Job job) {
  entry e{};
  if (spec.starts_with("@")) {
    auto interval = ParseEvery(spec);
    if (!interval) return lib::Fail(interval.error());
    e.interval = *interval;
    e.next = options_.clock->Monotonic() + *interval;
  } else {
    auto schedule = Schedule::Parse(spec);
    if (!schedule) return lib::Fail(schedule.error());
    e.schedule = *schedule;
    e.nextWall = e.schedule->Next(options_.clock->Now(), *options_.zone);
  }
  if (!job) return lib::Fail(lib::NewError("cron: no job given"));
  // Shared, so run can hold the job after releasing the lock, even if a job calls AddFunc and the
  // vector moves its entries.
  e.job = std::make_shared<Job>(std::move(job));
  lib::CancelFunc wakeUp;
  EntryID id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = e.id = nextId_++;
    entries_.push_back(std::move(e));
    // Copied under the lock and called outside it. It is empty when the loop is not sleeping; the
    // loop then finds the entry when it next takes mu_ to work out its wait.
    wakeUp = wakeWait_;
  }
  // The loop may be waiting for a later entry.
  if (wakeUp) wakeUp();
  return id;
}

void Cron::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // Intervals count from the start.
  const auto now = options_.clock->Monotonic();
  for (auto& e : entries_)
    if (!e.schedule) e.next = now + e.interval;
  thread_ = std::thread([this] { run(); });
}

void Cron::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the cancel, so a loop woken by it finds the flag and returns.
    stopped_ = true;
  }
  stop_();
  // A job may call Stop itself, and a thread cannot join itself; the join is then left to a later
  // call from another thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Cron::run() {
  for (;;) {
    std::vector<std::shared_ptr<Job>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      const auto now = options_.clock->Monotonic();
      const auto wall = options_.clock->Now();
      for (auto& e : entries_) {
        if (e.schedule) {
          if (!e.nextWall || *e.nextWall > wall) continue;
          due.push_back(e.job);
          // Runs missed while the loop was held up are not made up.
          e.nextWall = e.schedule->Next(wall, *options_.zone);
          continue;
        }
        if (e.next > now) continue;
        due.push_back(e.job);
        // Exact steps; runs missed while the loop was held up are not made up.
        e.next += e.interval;
        // With a 15m interval, next at 1:15 and now at 6:00, the step gives 1:30, which is past,
        // so next becomes 6:15. A wake-up at 1:15:02 keeps 1:30, so small delays do not add up.
        if (e.next <= now) e.next = now + e.interval;
      }
    }
    for (const auto& job : due) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Asked again before each job, so a Stop during one job keeps the rest of the batch from
        // running.
        if (stopped_) return;
      }
      try {
        (*job)(stopCtx_);
      } catch (...) {
        std::string what = "unknown panic";
        // The rethrow sorts the exception: one derived from std::exception gives its text, others
        // keep the default.
        try {
          throw;
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        options_.logger->Warnf("panic: %s", what);
      }
    }
    lib::Context waitCtx;
    std::chrono::nanoseconds wait{};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      // Deriving from stopCtx_ lets both Stop and AddFunc end the sleep. Storing the cancel in the
      // same locked section that reads the entries means a new entry is either counted in next or
      // finds wakeWait_ set.
      auto [c, cancel] = stopCtx_.WithCancel();
      waitCtx = c;
      wakeWait_ = cancel;
      const auto now = options_.clock->Monotonic();
      const auto wall = options_.clock->Now();
      auto next = now + std::chrono::hours(24);
      for (const auto& e : entries_) {
        if (!e.schedule) {
          next = std::min(next, e.next);
        } else if (e.nextWall) {
          // A wall time is waited for on the monotonic clock; a clock set
          // meanwhile is seen at the latest after a day's wait.
          next = std::min(next, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::max(std::chrono::system_clock::duration::zero(), *e.nextWall - wall)));
        }
      }
      wait = std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(next - now));
    }
    if (wait > std::chrono::nanoseconds::zero()) options_.sleeper->Sleep(waitCtx, wait);
    {
      std::lock_guard<std::mutex> lock(mu_);
      wakeWait_ = nullptr;
    }
  }
}

}  // namespace lib::cron
