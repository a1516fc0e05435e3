/*
 * Knows a single format name, "date-time", and leaves its check to the datetime parser; empty text
 * and other names do not validate.
 */
#include "internal/spec/runtime/formats.h"

#include "internal/spec/runtime/datetime.h"

namespace spec::runtime {

const Formats& Formats::Default() {
  static const Formats formats;
  return formats;
}

bool Formats::Contains(std::string_view name) const { return name == "date-time"; }

bool Formats::Validates(std::string_view name, std::string_view text) const {
  if (name == "date-time") return !text.empty() && DateTime::Parse(text).has_value();
  return false;
}

}  // namespace spec::runtime
