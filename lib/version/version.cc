/*
 * Turns version text into comparable numbers and back. NewSemanticVersion finds a version with one
 * pattern, and NewZelvoFirmwareVersion splits a longer dotted name and passes its middle parts to
 * the same parser. For both types MarshalJSON quotes what String gives, and UnmarshalJSON strips
 * the outer bytes, runs the matching parser and assigns the object only on success.
 */
#include "lib/version/version.h"

#include "lib/json_text.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

namespace lib::version {

namespace {

// Read literally: the dots between the numbers match any character, and the
// optional separator is any character from '.' to '|', or '+', or '-'.
const RE2& VersionPattern() {
  static const RE2 re(R"((v)?([\d]+).([\d]+).([\d]+)([\.-|\+|\-])?(\d+)?)");
  return re;
}

bool ParseInt(const std::string& digits, int64_t* out) {
  const char* end = digits.data() + digits.size();
  // from_chars reports a number too large for int64_t as an error, so a long run of digits is
  // refused and not wrapped.
  auto [p, ec] = std::from_chars(digits.data(), end, *out);
  return ec == std::errc() && p == end && !digits.empty();
}

std::string Num(int64_t v) { return std::to_string(v); }

// The qualified call is needed, since the plain name would find this function and recurse.
std::string JsonQuote(std::string_view s) { return lib::JsonQuote(s); }

// Joins the half-open range from up to, but not including, to.
std::string JoinDots(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

Result<SemanticVersion> NewSemanticVersion(std::string_view text) {
  std::string v, major, minor, patch, sep, pre;
  // The match may begin and end anywhere in the text: "fw v1.2.3-4 x" gives 1, 2, 3 and 4.
  if (!RE2::PartialMatch(text, VersionPattern(), &v, &major, &minor, &patch, &sep, &pre))
    return Fail(NewErrorWithStack("ParseFailed, " + std::string(text)));
  SemanticVersion out;
  if (!ParseInt(major, &out.Major)) return Fail(NewErrorWithStack("ParseMajorFailed," + std::string(text)));
  if (!ParseInt(minor, &out.Minor)) return Fail(NewErrorWithStack("ParseMinorFailed," + std::string(text)));
  if (!ParseInt(patch, &out.Patch)) return Fail(NewErrorWithStack("ParsePatchFailed," + std::string(text)));
  // The last group cannot match empty, so an empty capture means it is absent.
  if (pre.empty()) {
    // Parsed numbers are never negative, so -1 marks an absent part. It also makes Compare put
    // v1.2.3 before v1.2.3.0.
    out.PreRelease = -1;
  } else if (!ParseInt(pre, &out.PreRelease)) {
    return Fail(NewErrorWithStack("ParsePreReleaseFailed," + std::string(text)));
  }
  return out;
}

int SemanticVersion::Compare(const SemanticVersion& other) const {
  const int64_t a[] = {Major, Minor, Patch, PreRelease};
  const int64_t b[] = {other.Major, other.Minor, other.Patch, other.PreRelease};
  // The first field that differs decides: 1.2.3 against 1.3.0 gives -1 at Minor, and Patch is not
  // looked at.
  for (int i = 0; i < 4; ++i) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

std::string SemanticVersion::String() const {
  std::string s = "v" + Num(Major) + "." + Num(Minor) + "." + Num(Patch);
  if (PreRelease >= 0) s += "." + Num(PreRelease);
  return s;
}

std::string SemanticVersion::ZelvoString() const {
  std::string s = "v" + Num(Major) + "." + Num(Minor) + "." + Num(Patch);
  if (PreRelease >= 0) s += "-" + Num(PreRelease);
  return s;
}

std::string SemanticVersion::MarshalJSON() const { return JsonQuote(String()); }

Error SemanticVersion::UnmarshalJSON(std::string_view data) {
  if (data.size() < 2) return NewErrorWithStack("UnmarshalJSON: too short, " + std::string(data));
  // Drops the first and last byte, where a JSON string has its quotes; escapes inside are not
  // decoded.
  auto v = NewSemanticVersion(data.substr(1, data.size() - 2));
  if (!v) return v.error();
  *this = *v;
  return {};
}

Result<ZelvoFirmwareVersion> NewZelvoFirmwareVersion(std::string_view text) {
  const char* blanks = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(blanks);
  text = b == std::string_view::npos ? std::string_view() : text.substr(b);
  size_t e = text.find_last_not_of(blanks);
  // Text of blanks only becomes empty here, then splits into one empty part and fails the count
  // below.
  text = text.substr(0, e == std::string_view::npos ? 0 : e + 1);

  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  size_t n = parts.size();
  // Two parts before the version, at least three in it and three after make 8 the least.
  if (n < 8) return Fail(NewErrorWithStack("WrongFormat: " + JoinDots(parts, 0, n)));

  auto version = NewSemanticVersion(JoinDots(parts, 2, n - 3));
  if (!version) return Fail(version.error());
  ZelvoFirmwareVersion out;
  out.Product = parts[0];
  out.CPUArch = parts[1];
  out.Version = *version;
  out.CommitHash = parts[n - 3];
  out.Day = parts[n - 2];
  out.TimeInDay = parts[n - 1];
  return out;
}

std::string ZelvoFirmwareVersion::String() const {
  return Product + "." + CPUArch + "." + Version.String() + "." + CommitHash + "." + Day + "." + TimeInDay;
}

std::string ZelvoFirmwareVersion::MarshalJSON() const { return JsonQuote(String()); }

Error ZelvoFirmwareVersion::UnmarshalJSON(std::string_view data) {
  if (data.size() < 2) return NewErrorWithStack("UnmarshalJSON: too short, " + std::string(data));
  auto v = NewZelvoFirmwareVersion(data.substr(1, data.size() - 2));
  if (!v) return v.error();
  *this = std::move(*v);
  return {};
}

}  // namespace lib::version
