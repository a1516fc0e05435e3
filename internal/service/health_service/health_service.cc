/*
 * Runs the registered checkers in rounds and answers queries from what the rounds stored. A round
 * starts from the cron job or from Start, copies the checker list and gives the executor one task
 * per checker; the task runs the check, files the result and counts itself off, and the last one
 * lets the next round begin. Queries read stored data and run no check. Separate mutexes guard the
 * checker list, the newest results, the running state and the round flag. Stop cancels the context
 * that each round's context derives from, so a stopped service stays stopped.
 */
#include "internal/service/health_service/health_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/cron/cron.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"

namespace service::health_service {

namespace {

using types::HealthCheckResult;

const lib::Error& ErrStopped() {
  static const lib::Error& e = *new lib::Error(lib::NewError("health service stopped"));
  return e;
}

// The worst of healthy, degraded and unhealthy; unknown results change
// nothing, except that results which are all unknown give "unknown".
types::HealthStatus Aggregate(const std::vector<const HealthCheckResult*>& results, types::HealthSummary& summary) {
  types::HealthStatus overall = types::StatusHealthy;
  summary.TotalChecks = static_cast<int64_t>(results.size());
  for (const HealthCheckResult* r : results) {
    if (r->Status == types::StatusHealthy) {
      ++summary.HealthyCount;
    } else if (r->Status == types::StatusDegraded) {
      ++summary.DegradedCount;
      // Degraded only replaces healthy, so the order of the results does not matter: unhealthy
      // followed by degraded stays unhealthy.
      if (overall == types::StatusHealthy) overall = types::StatusDegraded;
    } else if (r->Status == types::StatusUnhealthy) {
      ++summary.UnhealthyCount;
      overall = types::StatusUnhealthy;
    } else {
      ++summary.UnknownCount;
    }
  }
  // Two unknown out of two give unknown, one unknown beside one healthy stays healthy. The test
  // for a total above zero keeps the empty list, where 0 equals 0, out of this rule, so it stays
  // healthy.
  if (summary.TotalChecks > 0 && summary.UnknownCount == summary.TotalChecks) overall = types::StatusUnknown;
  return overall;
}

class healthCheckerServiceImpl final : public HealthCheckerService {
 public:
  explicit healthCheckerServiceImpl(HealthServiceOptions options)
      : l(lib::log::NewForSubModule("health_service")),
        clock_(options.clock ? options.clock : lib::SystemClock()),
        checkTimeout_(options.checkTimeout),
        timewheelMgr(timewheel::NewTimewheelManager(options.wheels)),
        collectionSpec(std::move(options.collectionSpec)),
        executor_(lib::utils::Executor::Options{"health-check", std::max<size_t>(options.workers, 1), 64}),
        cron(std::make_unique<lib::cron::Cron>(lib::cron::Options{clock_, options.sleeper, nullptr, nullptr})) {
    std::tie(stopCtx_, stopAll_) = lib::Context::Background().WithCancel();
  }

  ~healthCheckerServiceImpl() override {
    // No new collection, and the checks under way see their context end
    // before the executor waits for them.
    cron->Stop();
    stopAll_();
  }

  lib::Result<types::AggregatedHealthStatus> GetCurrentHealth(const lib::Context&,
                                                              const std::vector<std::string>& names) override {
    types::AggregatedHealthStatus out;
    // Held to the end because taken points into latestResults, and a result replaced meanwhile
    // would change under the copying below.
    std::shared_lock<std::shared_mutex> lock(latestMu);
    std::vector<const HealthCheckResult*> taken;
    if (names.empty()) {
      for (const auto& [name, r] : latestResults) taken.push_back(&r);
    } else {
      for (const auto& name : names) {
        auto it = latestResults.find(name);
        if (it != latestResults.end()) taken.push_back(&it->second);
      }
    }
    out.OverallStatus = Aggregate(taken, out.Summary);
    out.Timestamp = clock_->Now();
    for (const HealthCheckResult* r : taken) out.Checks.emplace(r->Name, *r);
    return out;
  }

  lib::Result<types::HealthHistory> GetHealthHistory(const lib::Context&, std::chrono::nanoseconds span,
                                                     const std::vector<std::string>& names) override {
    types::HealthHistory out;
    for (auto& p : timewheelMgr->GetRange(span)) {
      if (!names.empty() && std::find(names.begin(), names.end(), p.CheckName) == names.end()) continue;
      out.Series[p.CheckName].push_back(types::TimeSeriesPoint{p.Timestamp, std::move(p.Status), std::move(p.Metrics)});
    }
    out.EndTime = clock_->Now();
    out.StartTime = out.EndTime - std::chrono::duration_cast<types::TimePoint::duration>(span);
    out.Interval = std::chrono::seconds(10);
    return out;
  }

  lib::Error RegisterChecker(types::HealthCheckerPtr checker) override {
    if (!checker) return lib::NewError("health checker is null");
    const std::string name = checker->Name();
    {
      std::unique_lock<std::shared_mutex> lock(checkersMu);
      // emplace leaves the map as it was when the name exists, so the first checker stays. The
      // pointer is copied in, which keeps checker usable for the log line after the lock is
      // released.
      if (!checkers.emplace(name, checker).second) return lib::Errorf("checker %s already registered", name);
    }
    l->Infof("Registered health checker: %s (type: %s)", name, checker->Type());
    return {};
  }

  lib::Error UnregisterChecker(const std::string& name) override {
    {
      std::unique_lock<std::shared_mutex> lock(checkersMu);
      // Only the registration goes: a round that has already copied the list still holds the
      // checker and files its result, and stored results remain readable.
      if (checkers.erase(name) == 0) return lib::Errorf("checker %s not found", name);
    }
    l->Infof("Unregistered health checker: %s", name);
    return {};
  }

  lib::Error Start() override {
    std::lock_guard<std::mutex> lock(runningMu);
    if (stopped) return ErrStopped();
    if (running) return {};
    timewheelMgr->Start();
    auto job = cron->AddFunc(collectionSpec, [this](const lib::Context&) { collectMetrics(); });
    if (!job) return lib::Wrap(job.error(), "failed to schedule health collection");
    cron->Start();
    running = true;
    l->Infof("Health checker service started with schedule: %s", collectionSpec);
    collectMetrics();  // hands the checks to the executor and returns
    return {};
  }

  lib::Error Stop() override {
    std::lock_guard<std::mutex> lock(runningMu);
    if (!running) return {};
    cron->Stop();
    timewheelMgr->Stop();
    running = false;
    stopped = true;
    // Reaches the checks of a round under way through their derived context. Stop does not wait
    // for them; the executor does so when it is destroyed.
    stopAll_();
    l->Infof("Health checker service stopped");
    return {};
  }

  std::map<timewheel::Resolution, timewheel::TimewheelStats> GetTimewheelStats() const override {
    return timewheelMgr->GetStats();
  }

 private:
  // One collection's checks: the last one to end releases the context and
  // lets the next collection run.
  struct Collection {
    lib::Context ctx;
    lib::CancelFunc cancel;
    std::atomic<size_t> pending{0};
  };

  void collectMetrics() {
    // The list is copied so that checkersMu is free while the checks run; the shared pointers keep
    // a checker alive if it is unregistered during the round.
    std::vector<types::HealthCheckerPtr> list;
    {
      std::shared_lock<std::shared_mutex> lock(checkersMu);
      list.reserve(checkers.size());
      for (const auto& [name, c] : checkers) list.push_back(c);
    }
    // Must come before collecting is set: with no task nobody would call finish, and the flag
    // would stay set for good.
    if (list.empty()) return;
    {
      std::lock_guard<std::mutex> lock(collectMu);
      if (collecting) {
        // A checker that has not returned is not started again: a stuck one
        // would otherwise hold one more worker every minute.
        l->Warnf("Health collection skipped: the previous one is still running");
        return;
      }
      collecting = true;
    }
    auto run = std::make_shared<Collection>();
    // One deadline covers the whole round and runs from here, so time spent in the queue counts
    // too. Deriving from stopCtx_ lets Stop end it earlier.
    std::tie(run->ctx, run->cancel) = stopCtx_.WithTimeout(checkTimeout_);
    // The full count is set before the first task is queued. Counting up one by one would let a
    // quick first check bring it to zero and end the round while others are still to be queued.
    run->pending = list.size();
    for (auto& checker : list) {
      bool queued = executor_.Submit([this, run, checker] {
        file(check(run->ctx, *checker));
        finish(*run);
      });
      if (!queued) {
        l->Warnf("Health check %s not started: the check queue is full", checker->Name());
        // A refused check is counted off here, since no task will do it: of 3 checks with 1
        // refused, two tasks and this call bring pending to 0.
        finish(*run);
      }
    }
  }

  HealthCheckResult check(const lib::Context& ctx, types::HealthChecker& checker) {
    lib::Error failure;
    // An exception must not leave the task, or finish would not be called; it becomes an unknown
    // result just like a returned error.
    try {
      auto r = checker.Check(ctx);
      if (r) return std::move(*r);
      failure = r.error();
    } catch (...) {
      failure = lib::NewError("panic: " + lib::utils::CurrentExceptionText());
    }
    l->Warnf("Health check %s failed: %v", checker.Name(), failure);
    HealthCheckResult u;
    u.Name = checker.Name();
    u.Type = checker.Type();
    u.Status = types::StatusUnknown;
    u.Message = failure.Text();
    u.Timestamp = clock_->Now();
    return u;
  }

  void file(HealthCheckResult r) {
    // Built before r is moved into the map, since it needs the same fields. latestMu is released
    // before the wheels take their own locks.
    timewheel::MetricPoint point{r.Timestamp, r.Name, r.Metrics, r.Status};
    {
      std::unique_lock<std::shared_mutex> lock(latestMu);
      latestResults.insert_or_assign(r.Name, std::move(r));
    }
    timewheelMgr->Add(point);
  }

  void finish(Collection& run) {
    // fetch_sub returns the value before the subtraction, so with 3 checks the callers see 3, 2
    // and 1, and only the one that sees 1 goes on.
    if (run.pending.fetch_sub(1) != 1) return;
    run.cancel();
    std::lock_guard<std::mutex> lock(collectMu);
    collecting = false;
  }

  lib::log::LoggerPtr l;
  const lib::ClockPtr clock_;
  const std::chrono::nanoseconds checkTimeout_;
  mutable std::shared_mutex checkersMu;
  std::map<std::string, types::HealthCheckerPtr> checkers;
  timewheel::TimewheelManagerPtr timewheelMgr;
  mutable std::shared_mutex latestMu;
  std::map<std::string, HealthCheckResult> latestResults;
  const std::string collectionSpec;
  std::mutex runningMu;
  bool running = false;
  bool stopped = false;  // stopped is final
  std::mutex collectMu;
  bool collecting = false;
  lib::Context stopCtx_;
  lib::CancelFunc stopAll_;
  // Destroyed first but the scheduler: it waits for the checks under way,
  // which use the members above.
  lib::utils::Executor executor_;
  // Destroyed first, so that no collection starts once the executor is gone.
  std::unique_ptr<lib::cron::Cron> cron;
};

}  // namespace

HealthCheckerServicePtr NewHealthCheckerService(HealthServiceOptions options) {
  return std::make_shared<healthCheckerServiceImpl>(std::move(options));
}

HealthCheckerServicePtr ProvideHealthCheckerService(std::shared_ptr<data::DatabaseService>,
                                                    types::HealthCheckerPtr databaseChecker,
                                                    types::HealthCheckerPtr systemChecker,
                                                    types::HealthCheckerPtr httpChecker) {
  auto service = NewHealthCheckerService();
  for (auto& c : {databaseChecker, systemChecker, httpChecker})
    lib::IgnoreError(service->RegisterChecker(c), "the assembly's checkers have distinct names");
  return service;
}

}  // namespace service::health_service
