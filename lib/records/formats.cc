/*
 * Answers which text formats are known and checks text against them through DateTime::Parse.
 */
#include "lib/records/formats.h"

#include "lib/records/datetime.h"

namespace lib::records {

const Formats& Formats::Default() {
  static const Formats formats;
  return formats;
}

bool Formats::Contains(std::string_view name) const { return name == "date-time"; }

bool Formats::Validates(std::string_view name, std::string_view text) const {
  // Parse reads an empty text as the epoch, so it is refused here.
  if (name == "date-time") return !text.empty() && DateTime::Parse(text).has_value();
  return false;
}

}  // namespace lib::records
