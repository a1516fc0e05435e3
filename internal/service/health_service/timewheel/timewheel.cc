/*
 * Keeps recent points in rings of time buckets. A wheel files a new point in its current bucket; a
 * timer moves on to the next bucket and clears it, which drops the oldest points. The manager
 * files a point in three wheels of different length and answers a range from the one that fits the
 * span. timerMu_ guards the timer and its flags, mu_ the index, and each bucket's mutex its data.
 * A wheel must be owned by a shared_ptr, since the timer callback refers to it weakly.
 */
#include "internal/service/health_service/timewheel/timewheel.h"

#include <algorithm>
#include <utility>

namespace service::health_service::timewheel {

namespace {

constexpr size_t kBucketRoom = 100;
constexpr size_t kRangeRoomPerBucket = 10;

// Rounds down to a multiple of d since the epoch; d must not be zero. 125 s with d of 60 s leaves
// 5 and gives 120 s. Before the epoch the remainder is negative, so at -5 s it becomes 55 and the
// result is -60 s.
types::TimePoint Truncate(types::TimePoint t, std::chrono::nanoseconds d) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto rem = since % d;
  if (rem.count() < 0) rem += d;
  return t - std::chrono::duration_cast<types::TimePoint::duration>(rem);
}

}  // namespace

Timewheel::Timewheel(Config config, Options options)
    : config_(config),
      clock_(options.clock ? std::move(options.clock) : lib::SystemClock()),
      timers_(options.timers ? std::move(options.timers) : lib::utils::NewTimers()),
      buckets_(std::make_unique<Bucket[]>(static_cast<size_t>(std::max(config.BucketCount, 1)))) {
  startTime_ = Truncate(clock_->Now(), config_.BucketDuration);
  for (int i = 0; i < config_.BucketCount; ++i) {
    buckets_[i].StartTime = startTime_;
    buckets_[i].EndTime = startTime_ + std::chrono::duration_cast<types::TimePoint::duration>(config_.BucketDuration);
    buckets_[i].Data.reserve(kBucketRoom);
  }
}

Timewheel::~Timewheel() { Stop(); }

TimewheelPtr NewTimewheel(Config config, Options options) {
  return std::make_shared<Timewheel>(config, std::move(options));
}

void Timewheel::Start() {
  std::lock_guard<std::mutex> lock(timerMu_);
  if (started_ || stopped_) return;
  started_ = true;
  nextTick_ = clock_->Monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.BucketDuration);
  arm();
}

void Timewheel::Stop() {
  lib::utils::TimerPtr timer;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    stopped_ = true;
    // Taken out under the lock but stopped outside it, so that a tick waiting for timerMu_ can go
    // on, see stopped_ and leave without arming a new timer.
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
}

void Timewheel::arm() {
  const auto delay = std::max(nextTick_ - clock_->Monotonic(), std::chrono::steady_clock::duration::zero());
  // The callers hold timerMu_. The weak pointer keeps a pending timer from holding the wheel
  // alive; a callback that comes after the wheel's destruction does nothing.
  std::weak_ptr<Timewheel> weak = weak_from_this();
  timer_ = timers_->AfterFunc("health-wheel", std::chrono::duration_cast<std::chrono::nanoseconds>(delay), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void Timewheel::tick() {
  std::lock_guard<std::mutex> lock(timerMu_);
  if (stopped_) return;
  rotate();
  // One rotation per tick, as a ticker drops the ticks a slow reader missed.
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.BucketDuration);
  const auto now = clock_->Monotonic();
  // Skips the missed ticks but stays on the grid: with d = 10, a tick due at 100 that runs at 135
  // sets the next one to 140.
  do nextTick_ += d;
  while (nextTick_ <= now);
  arm();
}

void Timewheel::rotate() {
  // Both locks are held until the bucket is cleared, so whoever reads the new index does not find
  // the old points. The other methods let go of mu_ before they lock a bucket.
  std::unique_lock<std::shared_mutex> wheel(mu_);
  currentIndex_ = (currentIndex_ + 1) % config_.BucketCount;
  Bucket& b = buckets_[currentIndex_];
  std::unique_lock<std::shared_mutex> bucket(b.mu);
  b.Data.clear();  // keeps its room
  b.StartTime = Truncate(clock_->Now(), config_.BucketDuration);
  b.EndTime = b.StartTime + std::chrono::duration_cast<types::TimePoint::duration>(config_.BucketDuration);
}

int Timewheel::current() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return currentIndex_;
}

void Timewheel::Add(MetricPoint point) {
  // The bucket is chosen by the time of filing, not by the point's timestamp. If the wheel rotates
  // in between, the point goes to the bucket just left.
  Bucket& b = buckets_[current()];
  std::unique_lock<std::shared_mutex> lock(b.mu);
  b.Data.push_back(std::move(point));
}

std::vector<MetricPoint> Timewheel::GetRange(std::chrono::nanoseconds span) const {
  const int idx = current();
  const types::TimePoint cutoff = clock_->Now() - std::chrono::duration_cast<types::TimePoint::duration>(span);
  // The extra bucket is the current, partly filled one: 60 s over 10 s buckets gives 7.
  const int64_t reach = span / config_.BucketDuration + 1;
  const int visit = static_cast<int>(std::min<int64_t>(config_.BucketCount, reach));
  std::vector<MetricPoint> out;
  out.reserve(static_cast<size_t>(config_.BucketCount) * kRangeRoomPerBucket);
  for (int i = 0; i < visit; ++i) {
    // Adding BucketCount keeps the index from going negative: with 6 buckets, idx 1 and i 2 give
    // 5. The newest bucket comes first, so the points are in filing order only within a bucket.
    const Bucket& b = buckets_[(idx + config_.BucketCount - i) % config_.BucketCount];
    std::shared_lock<std::shared_mutex> lock(b.mu);
    for (const auto& p : b.Data)
      if (p.Timestamp > cutoff) out.push_back(p);
  }
  return out;
}

std::map<std::string, MetricPoint> Timewheel::GetLatest() const {
  const int idx = current();
  std::map<std::string, MetricPoint> latest;
  // The current bucket may just have been cleared, so the one before is read too; with a single
  // bucket that would be the same one twice.
  const int look = config_.BucketCount > 1 ? 2 : 1;
  for (int i = 0; i < look; ++i) {
    const Bucket& b = buckets_[(idx + config_.BucketCount - i) % config_.BucketCount];
    std::shared_lock<std::shared_mutex> lock(b.mu);
    for (const auto& p : b.Data) {
      auto it = latest.find(p.CheckName);
      if (it == latest.end())
        latest.emplace(p.CheckName, p);
      else if (p.Timestamp > it->second.Timestamp)
        it->second = p;
    }
  }
  return latest;
}

int64_t Timewheel::CurrentBucketCount() const {
  const Bucket& b = buckets_[current()];
  std::shared_lock<std::shared_mutex> lock(b.mu);
  return static_cast<int64_t>(b.Data.size());
}

int64_t Timewheel::TotalPointCount() const {
  int64_t n = 0;
  for (int i = 0; i < config_.BucketCount; ++i) {
    std::shared_lock<std::shared_mutex> lock(buckets_[i].mu);
    n += static_cast<int64_t>(buckets_[i].Data.size());
  }
  return n;
}

Resolution ResolutionFor(std::chrono::nanoseconds span) {
  // The limits are inclusive: exactly 5 minutes uses the 5m wheel, a second more the 1h one. Spans
  // beyond 24 hours also get the last wheel, which returns what it still holds.
  if (span <= std::chrono::minutes(5)) return Resolution5m;
  if (span <= std::chrono::hours(1)) return Resolution1h;
  return Resolution24h;
}

TimewheelManager::TimewheelManager(Options options) {
  wheels_.emplace(Resolution5m, NewTimewheel(Last5MinutesConfig, options));
  wheels_.emplace(Resolution1h, NewTimewheel(LastHourConfig, options));
  wheels_.emplace(Resolution24h, NewTimewheel(Last24HoursConfig, options));
}

TimewheelManagerPtr NewTimewheelManager(Options options) {
  return std::make_shared<TimewheelManager>(std::move(options));
}

void TimewheelManager::Start() {
  for (auto& [name, w] : wheels_) w->Start();
}

void TimewheelManager::Stop() {
  for (auto& [name, w] : wheels_) w->Stop();
}

void TimewheelManager::Add(const MetricPoint& point) {
  for (auto& [name, w] : wheels_) w->Add(point);
}

std::vector<MetricPoint> TimewheelManager::GetRange(std::chrono::nanoseconds span) const {
  return wheels_.at(ResolutionFor(span))->GetRange(span);
}

std::vector<MetricPoint> TimewheelManager::GetRangeWithResolution(std::chrono::nanoseconds span,
                                                                  const Resolution& resolution) const {
  auto it = wheels_.find(resolution);
  // An unknown resolution falls back to the choice by span.
  return it == wheels_.end() ? GetRange(span) : it->second->GetRange(span);
}

std::map<std::string, MetricPoint> TimewheelManager::GetLatest() const {
  return wheels_.at(Resolution5m)->GetLatest();
}

std::map<Resolution, TimewheelStats> TimewheelManager::GetStats() const {
  std::map<Resolution, TimewheelStats> out;
  for (const auto& [name, w] : wheels_) {
    TimewheelStats s;
    s.BucketCount = w->GetConfig().BucketCount;
    s.BucketDuration = w->GetConfig().BucketDuration;
    s.TotalPoints = w->TotalPointCount();
    s.CurrentPoints = w->CurrentBucketCount();
    out.emplace(name, s);
  }
  return out;
}

}  // namespace service::health_service::timewheel
