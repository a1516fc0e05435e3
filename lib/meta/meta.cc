/*
 * Keeps every value as text and converts at the edges: typed setters print the value and go
 * through Set, typed getters parse the stored text again on each call. Nothing records which
 * setter wrote a key, so text stored with Set can be read as a number, and a number as text. A
 * typed getter reports no error; a missing key or unreadable text gives the caller's default.
 */
#include "lib/meta/meta.h"

#include <charconv>
#include <limits>

namespace lib::meta {

namespace {

// A decimal integer with an optional sign and nothing else around it.
template <class T>
bool ParseDecimal(std::string_view s, T* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // One sign is already off, so "+-1" arrives here as "-1" and is refused, as is a lone sign,
  // which leaves nothing.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // from_chars stops at the first non-digit, so "12a" parses as 12 but ends early; more than 64
  // bits shows up in ec.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (neg) {
    // The negative side reaches one further: for int64_t, 9223372036854775808 is valid only after
    // a minus and maps straight to min(), since T cannot hold it as a positive number to negate.
    if (mag > max + 1) return false;
    *out = mag == max + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(mag);
  } else {
    if (mag > max) return false;
    *out = static_cast<T>(mag);
  }
  return true;
}

}  // namespace

Meta& Meta::Set(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end())
    values_.emplace(std::string(key), std::string(value));
  else
    it->second.assign(value);
  return *this;
}

std::string Meta::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

bool Meta::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

Meta& Meta::Delete(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  return *this;
}

Meta& Meta::SetInt(std::string_view key, int64_t value) { return Set(key, std::to_string(value)); }
Meta& Meta::SetInt64(std::string_view key, int64_t value) { return Set(key, std::to_string(value)); }

int64_t Meta::GetInt(std::string_view key, int64_t def) const { return GetInt64(key, def); }

int64_t Meta::GetInt64(std::string_view key, int64_t def) const {
  auto it = values_.find(key);
  int64_t v;
  if (it == values_.end() || !ParseDecimal(it->second, &v)) return def;
  return v;
}

Meta& Meta::SetByte(std::string_view key, uint8_t value) { return Set(key, std::to_string(value)); }

uint8_t Meta::GetByte(std::string_view key, uint8_t def) const {
  // Out-of-range numbers wrap instead of giving def: 300 is 0x12C, so the mask leaves 0x2C, which
  // is 44.
  return static_cast<uint8_t>(static_cast<uint64_t>(GetInt(key, def)) & 0xFFu);
}

Meta& Meta::SetBool(std::string_view key, bool value) { return Set(key, value ? "true" : "false"); }

bool Meta::GetBool(std::string_view key, bool def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  const std::string& s = it->second;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return def;
}

}  // namespace lib::meta
