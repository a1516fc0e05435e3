// Time wheels: rings of time buckets that keep the health results of the last
// 5 minutes, hour and 24 hours in memory. Each wheel moves to its next bucket
// every bucket duration and empties it, so a point lives until its wheel comes
// round again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/service/health_service/types/types.h"
#include "lib/clock.h"
#include "lib/utils/timer.h"

namespace service::health_service::timewheel {

struct Config {
  std::chrono::nanoseconds BucketDuration{0};
  int BucketCount = 0;
};
inline constexpr Config Last5MinutesConfig{std::chrono::seconds(5), 60};
inline constexpr Config LastHourConfig{std::chrono::seconds(60), 60};
inline constexpr Config Last24HoursConfig{std::chrono::seconds(300), 288};

// The name of a wheel: "5m", "1h" or "24h".
using Resolution = std::string;
inline constexpr const char* Resolution5m = "5m";
inline constexpr const char* Resolution1h = "1h";
inline constexpr const char* Resolution24h = "24h";

struct MetricPoint {
  types::TimePoint Timestamp{};
  std::string CheckName;
  types::Metrics Metrics;  // shared with the result, not copied
  std::string Status;
};

struct TimewheelStats {
  int BucketCount = 0;
  std::chrono::nanoseconds BucketDuration{0};
  int64_t TotalPoints = 0;
  int64_t CurrentPoints = 0;
};

struct Options {
  lib::ClockPtr clock;              // null: the system clock
  lib::utils::TimersPtr timers;     // the rotation timers; null: real ones of the wheel's own
};

class Timewheel : public std::enable_shared_from_this<Timewheel> {
 public:
  Timewheel(Config config, Options options);
  ~Timewheel();
  Timewheel(const Timewheel&) = delete;
  Timewheel& operator=(const Timewheel&) = delete;

  // Starts the rotation, one bucket every bucket duration; a second call does
  // nothing, and a stopped wheel does not start again.
  void Start();
  // Stops the rotation; a rotation under way has ended when this returns.
  void Stop();
  // Files the point in the current bucket.
  void Add(MetricPoint point);
  // The points stamped after now − span, newest bucket first and in the order
  // they were added within a bucket, from the buckets the span reaches.
  std::vector<MetricPoint> GetRange(std::chrono::nanoseconds span) const;
  // The newest point of each check in the current and the previous bucket.
  std::map<std::string, MetricPoint> GetLatest() const;
  Config GetConfig() const { return config_; }
  int64_t CurrentBucketCount() const;
  int64_t TotalPointCount() const;

 private:
  struct Bucket {
    mutable std::shared_mutex mu;
    types::TimePoint StartTime{};
    types::TimePoint EndTime{};
    std::vector<MetricPoint> Data;
  };
  int current() const;
  void rotate();
  void tick();
  void arm();  // under timerMu_

  const Config config_;
  const lib::ClockPtr clock_;
  const lib::utils::TimersPtr timers_;
  const std::unique_ptr<Bucket[]> buckets_;
  mutable std::shared_mutex mu_;  // guards currentIndex_
  int currentIndex_ = 0;
  types::TimePoint startTime_{};
  // The rotation timer. A tick holds timerMu_ from its start to its re-arming,
  // so Stop, which takes it too, waits for a tick under way.
  std::mutex timerMu_;
  bool started_ = false;
  bool stopped_ = false;
  lib::utils::TimerPtr timer_;
  std::chrono::steady_clock::time_point nextTick_{};
};
using TimewheelPtr = std::shared_ptr<Timewheel>;

TimewheelPtr NewTimewheel(Config config, Options options = {});

// The wheel a span reads: "5m" up to 5 minutes, "1h" up to one hour, else "24h".
Resolution ResolutionFor(std::chrono::nanoseconds span);

// Exactly the three wheels "5m", "1h" and "24h"; every point goes to each.
class TimewheelManager {
 public:
  explicit TimewheelManager(Options options = {});
  void Start();
  void Stop();
  void Add(const MetricPoint& point);
  // The range of the wheel ResolutionFor(span) names.
  std::vector<MetricPoint> GetRange(std::chrono::nanoseconds span) const;
  // The named wheel's range; GetRange when no wheel has that name.
  std::vector<MetricPoint> GetRangeWithResolution(std::chrono::nanoseconds span, const Resolution& resolution) const;
  // The "5m" wheel's newest point per check.
  std::map<std::string, MetricPoint> GetLatest() const;
  std::map<Resolution, TimewheelStats> GetStats() const;

 private:
  std::map<Resolution, TimewheelPtr> wheels_;
};
using TimewheelManagerPtr = std::shared_ptr<TimewheelManager>;

TimewheelManagerPtr NewTimewheelManager(Options options = {});

}  // namespace service::health_service::timewheel
