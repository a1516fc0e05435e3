/*
 * Answers the current-health and health-history requests by asking the health service, converting
 * its result into API models and wrapping that in a 200 responder, or in a 500 one when the
 * service fails. Both handlers pass on the request's context and checker names, then let
 * HealthDetailsAllowed decide whether the converters copy messages and metrics. For history, the
 * duration text of the query first goes through HistoryWindow and ParseDuration. The converters
 * and the parser keep no state; the controller holds just its logger and the service.
 */
#include "internal/controller/http/health_controller.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "internal/server/http/request.h"
#include "internal/spec/restapi/operations/system/system.h"
#include "lib/log/logger.h"
#include "lib/metadata/metadata.h"

namespace controller::http {

namespace {

namespace ops = ::spec::restapi::operations;
namespace models = ::spec::models;
namespace types = ::service::health_service::types;

// A null request gets the background context, so the service call still has a context to run
// under.
lib::Context HealthRequestCtx(const ::server::http::Request* r) { return r ? r->Ctx() : lib::Context::Background(); }

// Messages and metrics go to local callers only; without a request there is
// no one to trust.
bool HealthDetailsAllowed(const ::server::http::Request* r) { return r && lib::metadata::IsLocalHostRequest(*r); }

models::HealthCheckResult ToHealthCheckResult(const types::HealthCheckResult& r, bool details) {
  models::HealthCheckResult out;
  out.Name = r.Name;
  out.Type = r.Type;
  out.Status = r.Status;
  out.Timestamp = lib::records::DateTime::FromTimePoint(r.Timestamp);
  // duration_cast cuts toward zero, so a check that took 1900us is reported as 1 ms and one under
  // a millisecond as 0.
  out.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count();
  if (details) {
    out.Message = r.Message;
    // Metrics is a pointer that may be null; the value behind it is copied, and a null one leaves
    // the field unset.
    if (r.Metrics) out.Metrics = *r.Metrics;
  }
  return out;
}

models::AggregatedHealthStatus ToAggregatedHealthStatus(const types::AggregatedHealthStatus& s, bool details) {
  models::AggregatedHealthStatus out;
  out.OverallStatus = s.OverallStatus;
  out.Timestamp = lib::records::DateTime::FromTimePoint(s.Timestamp);
  // The summary is created before any count is known, so it is present even when all counts are
  // zero or no check ran.
  auto& sum = out.Summary.emplace();
  sum.TotalChecks = s.Summary.TotalChecks;
  sum.HealthyCount = s.Summary.HealthyCount;
  sum.DegradedCount = s.Summary.DegradedCount;
  sum.UnhealthyCount = s.Summary.UnhealthyCount;
  sum.UnknownCount = s.Summary.UnknownCount;
  for (const auto& [name, r] : s.Checks) out.Checks.emplace(name, ToHealthCheckResult(r, details));
  return out;
}

models::HealthHistory ToHealthHistory(const types::HealthHistory& h, bool details) {
  models::HealthHistory out;
  out.StartTime = lib::records::DateTime::FromTimePoint(h.StartTime);
  out.EndTime = lib::records::DateTime::FromTimePoint(h.EndTime);
  out.IntervalSeconds = std::chrono::duration_cast<std::chrono::seconds>(h.Interval).count();
  for (const auto& [name, points] : h.Series) {
    // The list is created before its points are read, so a checker without points still appears,
    // with an empty list.
    auto& list = out.Series[name].emplace();
    list.reserve(points.size());
    for (const auto& p : points) {
      auto& point = list.emplace_back().emplace();
      point.Timestamp = lib::records::DateTime::FromTimePoint(p.Timestamp);
      point.Status = p.Status;
      if (details && p.Metrics) point.Metrics = *p.Metrics;
    }
  }
  return out;
}

models::ErrorResponse HealthError(const char* code, const lib::Error& err) {
  models::ErrorResponse e;
  e.Code = code;
  e.Msg = err.Text();
  return e;
}

class healthController final : public HealthController {
 public:
  // In the initialiser the inner healthService is the parameter, which hides the member of the
  // same name; after the move the parameter must not be used.
  explicit healthController(service::health_service::HealthCheckerServicePtr healthService)
      : l(lib::log::NewForSubModule("controller/health")), healthService(std::move(healthService)) {}

  ::spec::runtime::ResponderPtr GetDetailedHealth(ops::system::GetDetailedHealthParams params) override {
    auto status = healthService->GetCurrentHealth(HealthRequestCtx(params.HTTPRequest), params.Checkers);
    if (!status) {
      l->Warnf("Failed to get health status: %v", status.error());
      return std::make_unique<ops::system::GetDetailedHealthInternalServerError>(
          ops::system::GetDetailedHealthInternalServerError().WithPayload(
              HealthError("HEALTH_CHECK_ERROR", status.error())));
    }
    ops::system::GetDetailedHealthOKBody body;
    body.Code = "CODE_SUCCESS";
    body.Data = ToAggregatedHealthStatus(*status, HealthDetailsAllowed(params.HTTPRequest));
    return std::make_unique<ops::system::GetDetailedHealthOK>(
        ops::system::GetDetailedHealthOK().WithPayload(std::move(body)));
  }

  ::spec::runtime::ResponderPtr GetHealthHistory(ops::system::GetHealthHistoryParams params) override {
    // HistoryWindow gives a window for whatever text arrives, so an unreadable duration leads to
    // the default window and not to an error answer.
    auto history = healthService->GetHealthHistory(HealthRequestCtx(params.HTTPRequest),
                                                   HistoryWindow(params.Duration), params.Checkers);
    if (!history) {
      l->Warnf("Failed to get health history: %v", history.error());
      return std::make_unique<ops::system::GetHealthHistoryInternalServerError>(
          ops::system::GetHealthHistoryInternalServerError().WithPayload(
              HealthError("HEALTH_HISTORY_ERROR", history.error())));
    }
    ops::system::GetHealthHistoryOKBody body;
    body.Code = "CODE_SUCCESS";
    body.Data = ToHealthHistory(*history, HealthDetailsAllowed(params.HTTPRequest));
    return std::make_unique<ops::system::GetHealthHistoryOK>(
        ops::system::GetHealthHistoryOK().WithPayload(std::move(body)));
  }

 private:
  lib::log::LoggerPtr l;
  service::health_service::HealthCheckerServicePtr healthService;
};

bool IsDurationDigit(char c) { return c >= '0' && c <= '9'; }

// The unit's length in nanoseconds, or 0 for no unit.
uint64_t DurationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign or Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

std::shared_ptr<HealthController> NewHealthController(service::health_service::HealthCheckerServicePtr healthService) {
  return std::make_shared<healthController>(std::move(healthService));
}

// Reads number and unit pairs from the front of the text and adds them up as unsigned nanoseconds,
// applying the sign at the end. "1h30m" gives 3600000000000 + 1800000000000, which is 90 minutes.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // The magnitude is held to the largest int64_t for both signs, so negating it at the end cannot
  // overflow.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "+0" and "-0" read as zero too. Other numbers need a unit:
  // "00" fails further down.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDurationDigit(s[0])) return std::nullopt;
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDurationDigit(s[i]); ++i) {
      // Tests before multiplying that whole * 10 plus the digit stays within kMax; testing
      // afterwards could miss a wrapped value.
      if (whole > (kMax - (s[i] - '0')) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what a 64-bit value holds are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      size_t j = 0;
      for (; j < s.size() && IsDurationDigit(s[j]); ++j) {
        // Once a digit does not fit, full stays set. Otherwise a later, smaller digit might fit
        // again and be added at the wrong decimal place.
        if (full || frac > (kMax - (s[j] - '0')) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point must have a digit: "1.s" and ".5s" read, "." and ".s" do not.
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or point, so a sign or space inside the text lands in the
    // unit and is refused: "1h-5m" gives the unit "h-".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDurationDigit(s[u])) ++u;
    const uint64_t unit = DurationUnit(s.substr(0, u));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(u);
    if (whole > kMax / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * 360000000000 ns, half an hour, is added. The
      // fraction is below one unit, so the sum still fits in 64 unsigned bits before the check.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    // Both terms are at most kMax, so the unsigned sum cannot wrap before it is tested.
    total += v;
    if (total > kMax) return std::nullopt;
  }
  const auto d = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -d : d);
}

std::chrono::nanoseconds HistoryWindow(const std::optional<std::string>& duration) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::minutes(5);
  constexpr std::chrono::nanoseconds kMaxWindow = std::chrono::hours(24);
  if (!duration || duration->empty()) return kDefault;
  auto d = ParseDuration(*duration);
  if (!d) return kDefault;
  return *d > kMaxWindow ? kMaxWindow : *d;
}

}  // namespace controller::http
