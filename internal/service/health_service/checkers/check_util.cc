/*
 * Small helpers that turn a checker's figures and findings into the JSON and text of its result.
 */
#include "internal/service/health_service/checkers/check_util.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

namespace service::health_service::checkers::detail {

lib::records::JsonValue Float(double v) {
  if (!std::isfinite(v)) return lib::records::JsonValue::Int(0);
  char buf[32];
  // to_chars writes no terminating zero, so the string is cut at r.ptr. The longest shortest-form
  // double takes 24 characters, as in -2.2250738585072014e-308, so 32 bytes suffice.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return lib::records::JsonValue::Number(std::string(buf, r.ptr));
}

lib::records::JsonValue Unsigned(uint64_t v) { return lib::records::JsonValue::Number(std::to_string(v)); }

std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    // No findings give an empty string, which is the message of a healthy result.
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

types::Metrics MetricsOf(std::string key, lib::records::JsonValue record) {
  auto m = lib::records::JsonValue::MakeObject();
  m.Set(std::move(key), std::move(record));
  return std::make_shared<const lib::records::JsonValue>(std::move(m));
}

}  // namespace service::health_service::checkers::detail
