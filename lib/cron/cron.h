// The shared scheduler: jobs that run at a fixed interval ("@every 1h30m") or
// at the wall-clock times of a six-field schedule ("0 0 2 * * *") on one
// thread of the scheduler's own. Intervals are measured on the monotonic
// clock, so a wall clock set back or forward neither delays nor hurries a run;
// schedules are read in the scheduler's time zone. Time and waiting are
// injectable, so tests move a fake clock and see exactly the runs that are due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/result.h"
#include "lib/timezone/timezone.h"

namespace lib::cron {

// The interval of an "@every" entry: hours, minutes and seconds in that order,
// each optional, at least one given ("@every 1h", "@every 1h30m", "@every 45s").
// A zero interval or any other form is an error.
lib::Result<std::chrono::seconds> ParseEvery(std::string_view spec);

// A six-field schedule: seconds, minutes, hours, day of month, month and day
// of week (0 is Sunday), separated by blanks. Each field is "*", a number, a
// range "a-b", or either with a step ("*/15", "10-40/10", "5/20" = 5 to the
// end by 20), and lists of them joined by ",". When both day fields are
// restricted a day matching either runs; otherwise both must match.
class Schedule {
 public:
  static lib::Result<Schedule> Parse(std::string_view spec);
  // The first wall-clock time after t whose civil reading in zone matches; a
  // civil time that a change forward skips runs at the instant after the
  // change, one that repeats runs once, at its first instant. Nothing within
  // five years (the 31st of February): none.
  std::optional<std::chrono::system_clock::time_point> Next(std::chrono::system_clock::time_point t,
                                                            const lib::timezone::Zone& zone) const;

 private:
  uint64_t sec_ = 0, min_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;  // bit n: value n matches
  bool domStar_ = false, dowStar_ = false;
  bool dayMatches(const lib::timezone::Civil& c) const;
};

struct Options {
  lib::ClockPtr clock;      // null: the system clock
  lib::SleeperPtr sleeper;  // null: real sleeps
  lib::log::LoggerPtr logger;  // null: the sub-module logger "cron"
  lib::timezone::ZonePtr zone;  // of the six-field schedules; null: the process's
};

using EntryID = int;
// A job gets the scheduler's context, which Stop cancels: a job blocked on
// I/O under it ends instead of holding the shutdown.
using Job = std::function<void(const lib::Context&)>;

class Cron {
 public:
  explicit Cron(Options options = {});
  // Stops and joins.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Schedules job every interval of an "@every" spec; the first run is one
  // interval after the scheduler starts (or after this call, once started).
  // A six-field spec runs job at each matching time after the call. Jobs run one
  // after another on the scheduler's thread; a job that throws is logged
  // ("panic: ...") and the schedule goes on.
  lib::Result<EntryID> AddFunc(std::string_view spec, Job job);
  // Starts the scheduler's thread; a second call does nothing.
  void Start();
  // Cancels the jobs' context, ends the thread after the job that is running,
  // if any, and waits for it. Nothing runs afterwards; a stopped scheduler
  // does not start again.
  void Stop();

 private:
  struct entry {
    EntryID id;
    std::chrono::nanoseconds interval;  // zero: a schedule's entry
    std::chrono::steady_clock::time_point next;
    std::shared_ptr<Job> job;
    std::optional<Schedule> schedule;
    std::optional<std::chrono::system_clock::time_point> nextWall;  // none: never again
  };
  void run();
  void wake();

  Options options_;
  std::mutex mu_;
  std::vector<entry> entries_;
  bool started_ = false;
  bool stopped_ = false;
  lib::CancelFunc stop_;
  lib::Context stopCtx_;
  lib::CancelFunc wakeWait_;
  EntryID nextId_ = 1;
  std::thread thread_;
};

}  // namespace lib::cron
