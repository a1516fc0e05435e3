#include "lib/cron/cron.h"

#include <cctype>
#include <exception>

#include "lib/format.h"

namespace lib::cron {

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
    if (u == std::string_view::npos || u < unit) return bad();
    total += n * kFactor[u];
    unit = u + 1;
    rest.remove_prefix(digits + 1);
  }
  if (total <= 0) return bad();
  return std::chrono::seconds(total);
}

Cron::Cron(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = lib::SystemClock();
  if (!options_.sleeper) options_.sleeper = lib::RealSleeper();
  if (!options_.logger) options_.logger = lib::log::NewForSubModule("cron");
  std::tie(stopCtx_, stop_) = lib::Context::Background().WithCancel();
}

Cron::~Cron() { Stop(); }

lib::Result<EntryID> Cron::AddFunc(std::string_view spec, Job job) {
  auto interval = ParseEvery(spec);
  if (!interval) return lib::Fail(interval.error());
  if (!job) return lib::Fail(lib::NewError("cron: no job given"));
  lib::CancelFunc wakeUp;
  EntryID id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextId_++;
    entries_.push_back({id, *interval, options_.clock->Monotonic() + *interval, std::make_shared<Job>(std::move(job))});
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
  for (auto& e : entries_) e.next = now + e.interval;
  thread_ = std::thread([this] { run(); });
}

void Cron::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  stop_();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Cron::run() {
  for (;;) {
    std::vector<std::shared_ptr<Job>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      const auto now = options_.clock->Monotonic();
      for (auto& e : entries_) {
        if (e.next > now) continue;
        due.push_back(e.job);
        // Exact steps; runs missed while the loop was held up are not made up.
        e.next += e.interval;
        if (e.next <= now) e.next = now + e.interval;
      }
    }
    for (const auto& job : due) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
      }
      try {
        (*job)(stopCtx_);
      } catch (...) {
        std::string what = "unknown panic";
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
      auto [c, cancel] = stopCtx_.WithCancel();
      waitCtx = c;
      wakeWait_ = cancel;
      const auto now = options_.clock->Monotonic();
      auto next = now + std::chrono::hours(24);
      for (const auto& e : entries_) next = std::min(next, e.next);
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
