// The shared scheduler: jobs that run at a fixed interval ("@every 1h30m") on
// one thread of the scheduler's own. Intervals are measured on the monotonic
// clock, so a wall clock set back or forward neither delays nor hurries a run.
// Time and waiting are injectable, so tests move a fake clock and see exactly
// the runs that are due.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace lib::cron {

// The interval of an "@every" entry: hours, minutes and seconds in that order,
// each optional, at least one given ("@every 1h", "@every 1h30m", "@every 45s").
// A zero interval or any other form is an error.
lib::Result<std::chrono::seconds> ParseEvery(std::string_view spec);

struct Options {
  lib::ClockPtr clock;      // null: the system clock
  lib::SleeperPtr sleeper;  // null: real sleeps
  lib::log::LoggerPtr logger;  // null: the sub-module logger "cron"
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

  // Schedules job every interval of spec; the first run is one interval after
  // the scheduler starts (or after this call, once started). Jobs run one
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
    std::chrono::nanoseconds interval;
    std::chrono::steady_clock::time_point next;
    std::shared_ptr<Job> job;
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
