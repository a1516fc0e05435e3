// Small routines many components share: hashes, JSON conversions, masking of
// values for log lines, list, text, time and paging helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/model/bo/http_bo/http_bo.h"
#include "lib/records/codec.h"
#include "lib/records/datetime.h"
#include "lib/result.h"
#include "lib/utils/json.h"

namespace pkg::helper {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string Sha256(std::string_view text);

// Argon2id of the text (1024 KiB, 1 pass, 1 lane, a fresh random 16-byte salt,
// a 16-byte hash) in its standard encoded form, base64-encoded again with
// padding. A failing random source or hash is an error.
lib::Result<std::string> Argon2(std::string_view text);

// The compact JSON of the value; a value that cannot be written is a fault
// (std::runtime_error with the writing error).
template <lib::utils::JsonWritable T>
std::string MustMarshalJSONStr(const T& v) {
  auto text = lib::utils::MarshalJSON(v);
  if (!text) throw std::runtime_error(text.error().Text());
  return *text;
}
template <lib::utils::JsonWritable T>
std::vector<uint8_t> MustMarshalJSON(const T& v) {
  std::string s = MustMarshalJSONStr(v);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Converts a value into another record type through its JSON form. The
// target changes only on success; the first error is returned.
template <lib::utils::JsonWritable V, class T>
lib::Error UnmarshalAs(const V& value, T& target) {
  auto text = lib::utils::MarshalJSON(value);
  if (!text) return text.error();
  auto doc = lib::records::ParseJSON(*text);
  if (!doc) return doc.error();
  T fresh{};
  if (auto err = lib::records::Read(*doc, fresh, lib::records::FieldRef{})) return err;
  target = std::move(fresh);
  return {};
}

// "" stays ""; the first 4 characters, "***" and the last 4. A text of fewer
// than 4 characters gives "***".
std::string MaskUUID(std::string_view s);
// "" stays ""; under 5 characters "***"; 5 to 8 the first 4 and "***"; 9 or
// more also the last 4. Characters are UTF-8 code points.
std::string MaskPii(std::string_view s);

std::unordered_set<std::string> StringsToHashset(const std::vector<std::string>& list);
std::vector<std::string> StringsFromHashset(const std::unordered_set<std::string>& set);
// Each distinct text once, in no fixed order.
std::vector<std::string> StringsDistinct(const std::vector<std::string>& list);

// The application name with its build number or three-part version found in a
// user agent; the whole text when there is none.
std::string ExtractAppNameAndVersion(std::string_view user_agent);

// The date-time of the Unix seconds in UTC; the zero date-time for 0 or less.
lib::records::DateTime UnixToDateTime(int64_t seconds);

// "@every <hours>h<m>m" with m drawn uniformly from [least, greatest). When
// greatest does not exceed least, m is least.
std::string GetRandomCronEveryTime(int hours, int least_minutes, int greatest_minutes);

struct PageResult {
  int64_t offset = 0;
  int64_t rows = 0;
  model::bo::http_bo::PageParams page;
};
// The rows of page (from 1) of size rows out of total: offset
// max(0, size*(page-1)), rows min(size, max(0, total-offset)). A page at or
// before the first starts at 0; a page wholly past the end, a negative page
// and a negative size have no rows.
PageResult GetPageParams(int64_t page, int64_t size, int64_t total);

struct PageWindow {
  int64_t offset = 0;  // may be negative for a page below 1: the first rows
  int64_t limit = 0;   // rows of the window; 0: none
  model::bo::http_bo::PageParams page;  // {page, limit, total}
};
// The window of the credential lists: with offset (page-1)*size, (offset,
// size) while total reaches page*size; else for page 2 or later the partial
// last page (offset, total-offset), or no rows when the page starts at or
// after the last one; else (0, total). A negative size counts as 0. Whether a
// window of no rows fetches nothing or everything is the caller's rule.
PageWindow GetPageWindow(int64_t page, int64_t size, int64_t total);

}  // namespace pkg::helper
