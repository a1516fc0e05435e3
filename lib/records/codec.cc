/*
 * Reads and checks the plain values that records are built from. Each kind has two reads: one from
 * a JsonValue, which reports a mismatch as an error naming the field, and one from a TapeReader,
 * which only answers false so that the caller can fall back to the first. Both must accept the
 * same input and give the same value, so a change to one belongs in the other as well. The Check
 * functions then test values already read, returning an empty error on success.
 */
#include "lib/records/codec.h"

#include <charconv>
#include <limits>

#include "lib/format.h"
#include "lib/records/bytes.h"

namespace lib::records {

namespace {
std::string Where(const FieldRef& where) {
  if (where.record.empty() && where.key.empty()) return "value";
  std::string out = "field ";
  out += where.record;
  if (!where.key.empty()) {
    out += '.';
    out += where.key;
  }
  return out;
}

// A number is shown with its literal text, since a number can fail by its value as well as by its
// kind: 1.5 for an int64 gives "number 1.5". Other kinds show only their name.
std::string Got(const JsonValue& v) {
  if (v.is_number()) return "number " + v.number_text();
  return std::string(v.KindName());
}

// An integer literal (no fraction, no exponent) that fits T.
template <class T>
bool ParseInteger(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // fractions and exponents: for "1.5" it parses 1 and stops at the dot. A value outside T's range
  // gives an error code instead.
  auto res = std::from_chars(text.data(), end, out);
  return res.ec == std::errc() && res.ptr == end;
}

template <class T>
bool ParseFloat(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto res = std::from_chars(text.data(), end, out);
  return res.ec == std::errc() && res.ptr == end;
}
}  // namespace

lib::Error TypeError(const JsonValue& got, const FieldRef& where, std::string_view type) {
  return lib::Errorf("json: cannot unmarshal %s into %s of type %s", Got(got), Where(where), type);
}

lib::Error Read(const JsonValue& v, std::string& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.string_value();
  return {};
}

lib::Error Read(const JsonValue& v, int64_t& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_number() || !ParseInteger(v.number_text(), out)) return TypeError(v, where, "int64");
  return {};
}

// The range comes from the type of out: 2147483647 reads, 2147483648 fails here but fits the
// int64_t overload.
lib::Error Read(const JsonValue& v, int32_t& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_number() || !ParseInteger(v.number_text(), out)) return TypeError(v, where, "int32");
  return {};
}

lib::Error Read(const JsonValue& v, double& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_number() || !ParseFloat(v.number_text(), out)) return TypeError(v, where, "float64");
  return {};
}

// Parsed as a float directly, so a literal such as 1e39 fails here although it reads as a double.
lib::Error Read(const JsonValue& v, float& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_number() || !ParseFloat(v.number_text(), out)) return TypeError(v, where, "float32");
  return {};
}

lib::Error Read(const JsonValue& v, bool& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, where, "bool");
  out = v.bool_value();
  return {};
}

lib::Error Read(const JsonValue& v, DateTime& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, where, "date-time");
  // Empty text is not an error: DateTime::Parse turns it into the epoch.
  auto t = DateTime::Parse(v.string_value());
  if (!t)
    return lib::Errorf("json: cannot unmarshal %q into %s of type date-time", v.string_value(),
                       Where(where));
  out = *t;
  return {};
}

namespace {
// '=' counts as no digit, so padding anywhere but the end of the last group is reported as an
// illegal byte at its own offset.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The offset of the first byte that is not standard padded Base64, or -1.
ptrdiff_t DecodeBase64(std::string_view text, Bytes& out) {
  // A length that is no multiple of 4 fails before any character is looked at, with the offset
  // where the incomplete group starts: 10 characters give 8.
  if (text.size() % 4 != 0) return static_cast<ptrdiff_t>(text.size() - text.size() % 4);
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    // Only the last group may be padded. In "QQ=Q" the final character is not '=', so pad stays 0
    // and the loop fails on the '=' at offset 2.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      int d = Base64Digit(text[i + j]);
      if (d < 0) return static_cast<ptrdiff_t>(i + j);
      n = n << 6 | static_cast<uint32_t>(d);
    }
    // Shifts a short group up as if it had four digits, so the bytes sit at the same places in the
    // 24 bits. "QQ==" has digits 16 and 16: n is 1040, shifted by 12 it is 4259840, and its top
    // byte is 65.
    n <<= 6 * pad;
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return -1;
}
}  // namespace

lib::Error Read(const JsonValue& v, Bytes& out, const FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, where, "[]byte");
  // Decoded into a fresh value, because a bad byte late in the text would otherwise leave out
  // partly filled.
  Bytes bytes;
  // Offset 0 is a real failure position, hence the comparison with 0 rather than a test for
  // non-zero.
  if (ptrdiff_t at = DecodeBase64(v.string_value(), bytes); at >= 0)
    return lib::Errorf("json: illegal base64 data at input byte %d in %s", at, Where(where));
  out = std::move(bytes);
  return {};
}

// Null is copied like any other value here instead of leaving out as it was, and nothing can fail,
// so the field reference goes unused.
lib::Error Read(const JsonValue& v, JsonValue& out, const FieldRef&) {
  out = v;
  return {};
}

namespace {
using TK = Tape::Kind;

// As ParseInteger and ParseFloat: the whole text, and a value that fits.
template <class T>
bool ReadNumber(TapeReader& r, T& out) {
  if (r.TakeNull()) return true;
  if (!r.At(TK::kNumber)) return false;
  std::string_view text = r.TakeText();
  // Parsed into a local so that out keeps its value when the literal has characters left over or
  // does not fit.
  T v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  out = v;
  return true;
}
}  // namespace

bool Read(TapeReader& r, std::string& out) {
  if (r.TakeNull()) return true;
  if (!r.At(TK::kString)) return false;
  out.assign(r.TakeText());
  return true;
}
bool Read(TapeReader& r, int64_t& out) { return ReadNumber(r, out); }
bool Read(TapeReader& r, int32_t& out) { return ReadNumber(r, out); }
bool Read(TapeReader& r, double& out) { return ReadNumber(r, out); }
bool Read(TapeReader& r, float& out) { return ReadNumber(r, out); }

bool Read(TapeReader& r, bool& out) {
  if (r.TakeNull()) return true;
  if (r.At(TK::kTrue) || r.At(TK::kFalse)) {
    // The kind is tested before Skip, while the reader still stands on the value.
    out = r.At(TK::kTrue);
    r.Skip();
    return true;
  }
  return false;
}

// Text that does not parse gives false, and the message about it comes from the tree read above.
bool Read(TapeReader& r, DateTime& out) {
  if (r.TakeNull()) return true;
  if (!r.At(TK::kString)) return false;
  auto t = DateTime::Parse(r.TakeText());
  if (!t) return false;
  out = *t;
  return true;
}

bool Read(TapeReader& r, JsonValue& out) {
  out = r.TakeValue();
  return true;
}

// The comparison is exact, case included, and an empty allowed list rejects every value.
lib::Error CheckEnum(std::string_view name, std::string_view value,
                     std::span<const std::string_view> allowed) {
  for (auto a : allowed)
    if (a == value) return {};
  return EnumFail(name, "body", value, allowed);
}

lib::Error CheckEnum(std::string_view name, int64_t value, std::span<const int64_t> allowed) {
  for (auto a : allowed)
    if (a == value) return {};
  std::vector<std::string> texts;
  texts.reserve(allowed.size());
  for (auto a : allowed) texts.push_back(std::to_string(a));
  // The views point into texts, so they are taken only once it is complete: growing the vector
  // afterwards could move the strings and leave the views dangling.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return EnumFail(name, "body", std::to_string(value), views);
}

// The bound is inclusive, as in CheckMaximum: a value equal to it passes.
lib::Error CheckMinimum(std::string_view name, int64_t value, int64_t min) {
  if (value >= min) return {};
  return ExceedsMinimum(name, "body", min, value);
}

lib::Error CheckMaximum(std::string_view name, int64_t value, int64_t max) {
  if (value <= max) return {};
  return ExceedsMaximum(name, "body", max, value);
}

// The check runs on the text String produces, not on the text the value was read from, so the
// registered format has to accept that form.
lib::Error CheckDateTime(std::string_view name, const DateTime& v, const Formats& formats) {
  std::string text = v.String();
  if (formats.Validates("date-time", text)) return {};
  return InvalidType(name, "body", "date-time", text);
}

std::string ElementName(std::string_view name, size_t index) {
  if (name.empty()) return std::to_string(index);
  return std::string(name) + "." + std::to_string(index);
}

// Stops at the first element not allowed: with "a" allowed, the list a, x under the name tags
// fails as tags.1.
lib::Error CheckEnumElements(std::string_view name, const std::vector<std::string>& list,
                             std::span<const std::string_view> allowed) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto err = CheckEnum(ElementName(name, i), list[i], allowed)) return err;
  }
  return {};
}

}  // namespace lib::records
