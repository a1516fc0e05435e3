// Media types: the Content-Type parse and the choice of the answer's type
// from an Accept header.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace lib::records {

inline constexpr std::string_view kJSONMime = "application/json";
inline constexpr std::string_view kTextMime = "text/plain";
inline constexpr std::string_view kMultipartMime = "multipart/form-data";
inline constexpr std::string_view kURLEncodedMime = "application/x-www-form-urlencoded";
inline constexpr std::string_view kOctetStreamMime = "application/octet-stream";

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  // Parameters in order; names lower case, values unquoted.
  std::vector<std::pair<std::string, std::string>> params;

  // "type/subtype".
  std::string Base() const { return type + "/" + subtype; }
  // The value of a parameter, "" when absent.
  std::string Param(std::string_view name) const;
};

// Parses a Content-Type value ("Application/JSON; charset=utf-8").
lib::Result<MediaType> ParseMediaType(std::string_view text);

// True when offered is one of allowed, compared without letter case and
// parameters; an allowed "*/*" or "type/*" takes any type or subtype.
bool MediaTypeAllowed(std::string_view offered, std::span<const std::string> allowed);

// The offer that the Accept header rates highest: entries of weight 0 are
// ignored; on equal weight an exact entry beats "type/*", which beats "*/*";
// on a full tie the earlier offer wins. An empty header takes the first
// offer. "" when nothing matches.
std::string NegotiateContentType(std::string_view accept, std::span<const std::string> offers);

}  // namespace lib::records
