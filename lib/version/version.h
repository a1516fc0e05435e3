// Dotted version numbers and the console's firmware version text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::version {

struct SemanticVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  // The fourth number; -1 when the text has none.
  int64_t PreRelease = -1;

  // 1 when this version is greater than other, -1 when smaller, 0 when equal.
  // A version without a fourth number is lower than the same one with it.
  int Compare(const SemanticVersion& other) const;
  // "v1.2.3", or "v1.2.3.4" with a fourth number.
  std::string String() const;
  // "v1.2.3", or "v1.2.3-4" with a fourth number.
  std::string ZelvoString() const;

  // The JSON string text holding String().
  std::string MarshalJSON() const;
  // Reads a JSON string: the first and last byte are dropped and the rest is
  // parsed. On error the value is left unchanged.
  Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Finds the first version number anywhere in text ("v1.2.3", "1.2.3+756",
// "1.2.3-4", "1.2.3.4", ...). Errors record the call stack.
Result<SemanticVersion> NewSemanticVersion(std::string_view text);

// "<product>.<arch>.<version parts...>.<commit>.<day>.<time>"
struct ZelvoFirmwareVersion {
  std::string Product;
  std::string CPUArch;
  SemanticVersion Version;
  std::string CommitHash;
  std::string Day;
  std::string TimeInDay;

  // The six parts joined by ".", the version written by its String().
  std::string String() const;
  std::string MarshalJSON() const;
  // Drops the first and last byte and parses the rest; on error the value is
  // left unchanged.
  Error UnmarshalJSON(std::string_view data);
};

// Errors record the call stack.
Result<ZelvoFirmwareVersion> NewZelvoFirmwareVersion(std::string_view text);

}  // namespace lib::version
