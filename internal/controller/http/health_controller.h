// The health operations: the current health of the service and its recorded
// history. Both stay open without privilege for the platform's probes; a
// caller that is not local gets statuses and times only, since the messages
// and figures describe the process and its database.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/controller/http/controllers.h"
#include "internal/service/health_service/health_service.h"

namespace controller::http {

std::shared_ptr<HealthController> NewHealthController(
    service::health_service::HealthCheckerServicePtr healthService);

// A duration text: an optional sign and one or more decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), as "1h30m" or "1.5h"; "0" alone is zero. Nothing when it does not read.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The history window of the query: 5 minutes when absent, empty or
// unreadable, at most 24 hours; zero and negative windows pass as they read.
std::chrono::nanoseconds HistoryWindow(const std::optional<std::string>& duration);

}  // namespace controller::http
