/*
 * Turns the stored bytes of an entry into typed values by viewing them as text and parsing that
 * strictly, without trimming spaces. The getters that return a Result report the entry's own error
 * before looking at the value. The variants with a default build on them, so the default covers
 * both a failed read and a value that does not parse.
 */
#include "lib/ldb/ldb.h"

#include <charconv>
#include <limits>

#include "lib/format.h"

namespace lib::ldb {

// Allocated once and never freed, so the reference stays valid even while other statics are being
// destroyed.
const Error& ErrNotFound() {
  static const Error& e = *new Error(NewError("leveldb: not found"));
  return e;
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return Fail(NewError("parsing " + Quote(text) + ": invalid syntax"));
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so "+7" is parsed as "7".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A sign must be followed by digits: "+-1" and "-+1" are not numbers.
  if (digits.empty() || (digits != text && digits.front() == '-'))
    return Fail(NewError("parsing " + Quote(text) + ": invalid syntax"));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(NewError("parsing " + Quote(text) + ": value out of range"));
  // Parsing stops at the first character that is not a digit: "12a" yields 12 with end at the 'a',
  // which is rejected here.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Fail(NewError("parsing " + Quote(text) + ": invalid syntax"));
  return v;
}

Result<int> ParseInt(std::string_view text) {
  auto v = ParseInt64(text);
  if (!v) return Fail(v.error());
  // Compared as 64-bit before narrowing; 3000000000 parses but does not fit a 32-bit int.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return Fail(NewError("parsing " + Quote(text) + ": value out of range"));
  return static_cast<int>(*v);
}

namespace {
// Borrows the bytes, so the view must not outlive b.
std::string_view View(const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }
}  // namespace

Result<Bytes> Data::Get() const {
  if (err_) return Fail(err_);
  return value_;
}

Result<std::string> Data::GetString() const {
  if (err_) return Fail(err_);
  return std::string(View(value_));
}

Result<int> Data::GetInt() const {
  if (err_) return Fail(err_);
  return ParseInt(View(value_));
}

Result<int64_t> Data::GetInt64() const {
  if (err_) return Fail(err_);
  return ParseInt64(View(value_));
}

Result<bool> Data::GetBool() const {
  if (err_) return Fail(err_);
  return ParseBool(View(value_));
}

std::string Data::GetStringD(std::string def) const {
  auto v = GetString();
  return v ? std::move(*v) : std::move(def);
}

int Data::GetIntD(int def) const { return GetInt().value_or(def); }
int64_t Data::GetInt64D(int64_t def) const { return GetInt64().value_or(def); }
bool Data::GetBoolD(bool def) const { return GetBool().value_or(def); }

Data NewDataInt(std::string key, int64_t value) { return Data(std::move(key), std::string_view(std::to_string(value))); }

}  // namespace lib::ldb
