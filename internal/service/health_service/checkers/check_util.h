// What the checkers share: the JSON numbers of their metrics and the joining
// of their findings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/health_service/types/types.h"

namespace service::health_service::checkers::detail {

// The shortest text that reads back as v; 0 for a NaN or an infinity, which
// JSON cannot hold.
lib::records::JsonValue Float(double v);
lib::records::JsonValue Unsigned(uint64_t v);
// The findings joined by "; ".
std::string JoinMessages(const std::vector<std::string>& messages);
// {key: record}, the one record a checker puts in its metrics.
types::Metrics MetricsOf(std::string key, lib::records::JsonValue record);

}  // namespace service::health_service::checkers::detail
