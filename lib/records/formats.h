// The table of named text formats that record validation consults. The API
// document uses one format, "date-time".
#pragma once

#include <string_view>

namespace lib::records {

class Formats {
 public:
  // The standard table.
  static const Formats& Default();

  // True when the table knows the format.
  bool Contains(std::string_view name) const;
  // True when text is of the named format; an unknown format accepts nothing.
  bool Validates(std::string_view name, std::string_view text) const;
};

}  // namespace lib::records
