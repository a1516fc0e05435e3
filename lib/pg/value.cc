/*
 * Turns C++ values into PostgreSQL text and reads the cells of a libpq result back as C++ values,
 * whether a column came as text or in binary. The ResultSet constructor notes which columns are
 * binary and their type oids. A typed getter decodes a cell straight from its bytes when type and
 * length fit, and otherwise parses what Text returns. Text gives a view into the result itself or,
 * for binary types that hold no text, into a string that Render makes once and caches under a
 * mutex. Failed conversions come back as Result errors.
 */
#include "lib/pg/value.h"

#include <libpq-fe.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "lib/format.h"

namespace lib::pg {

namespace {

// Items are quoted whatever they hold, so commas, braces, empty strings and the word NULL stay
// plain data in an array literal. The item a"b becomes "a\"b".
void AppendArrayItem(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Type oids of the server's built-in types whose binary form is read here.
constexpr unsigned kBoolType = 16, kByteaType = 17, kNameType = 19, kInt8Type = 20, kInt2Type = 21, kInt4Type = 23,
                   kTextType = 25, kJsonType = 114, kFloat4Type = 700, kFloat8Type = 701, kUnknownType = 705,
                   kBpcharType = 1042, kVarcharType = 1043, kTimestampType = 1114, kTimestamptzType = 1184,
                   kJsonbType = 3802;

// Types whose binary form is their text.
bool TextLike(unsigned oid) {
  switch (oid) {
    case kNameType:
    case kTextType:
    case kJsonType:
    case kUnknownType:
    case kBpcharType:
    case kVarcharType:
    case kJsonbType:  // after a version byte
      return true;
    default:
      return false;
  }
}

// Readable relies on this list. A type added here also needs a case in BinaryText, or its raw
// bytes would pass for text.
bool Covered(unsigned oid) {
  switch (oid) {
    case kBoolType:
    case kByteaType:
    case kInt2Type:
    case kInt4Type:
    case kInt8Type:
    case kFloat4Type:
    case kFloat8Type:
    case kTimestampType:
    case kTimestamptzType:
      return true;
    default:
      return TextLike(oid);
  }
}

// A big-endian signed integer of n bytes (2, 4 or 8).
int64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  // The cast to unsigned char keeps a byte such as 0xFF from widening to a negative number and
  // setting the higher bits of v.
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  // Sign extension for the short widths: the bytes FF FE give 0xFFFE, whose bit 15 is set, so the
  // upper 48 bits are filled and the result is -2. With n = 8 the shift would be by 64 bits, which
  // is undefined, hence the test.
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// The binary time stamp counts microseconds from 2000-01-01 00:00 UTC.
constexpr int64_t kPgEpochMicros = 946684800LL * 1000000;

// The server's ISO text of a binary time stamp in a UTC session.
std::string TimeStampText(int64_t pg_micros, bool zone) {
  // The two extreme values are the server's infinities, not moments in time, so they must be
  // caught before the epoch shift below.
  if (pg_micros == INT64_MAX) return "infinity";
  if (pg_micros == INT64_MIN) return "-infinity";
  using namespace std::chrono;
  Timestamp t{microseconds(pg_micros + kPgEpochMicros)};
  // floor, unlike a truncating cast, rounds down before 1970 too, so the time of day in us is
  // never negative.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  int y = static_cast<int>(ymd.year());
  const bool bc = y <= 0;
  // The calendar has a year 0, which is written 1 BC: year 0 becomes 1 and year -43 becomes 44.
  if (bc) y = 1 - y;
  int64_t us = (t - day).count();
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", y, static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<long long>(us / 3600000000),
                        static_cast<long long>(us / 60000000 % 60), static_cast<long long>(us / 1000000 % 60));
  std::string out(buf, n);
  // Trailing zeros are dropped: 500000 gives ".500000" and then ".5". As frac is not zero, the
  // loop stops at a digit before it reaches the point.
  if (int64_t frac = us % 1000000) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (zone) out += "+00";
  if (bc) out += " BC";
  return out;
}

// to_chars without a precision writes the fewest digits that read back as the same F, so a float
// must not be widened to double first: 0.1f gives "0.1", not "0.10000000149011612".
template <class F>
std::string FloatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, r.ptr);
}

float Float4(const char* p) {
  uint32_t bits = static_cast<uint32_t>(BigEndian(p, 4));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double Float8(const char* p) {
  uint64_t bits = static_cast<uint64_t>(BigEndian(p, 8));
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The text form of a binary value of a covered type that is not text-like.
std::string BinaryText(unsigned oid, const char* v, int n) {
  // A value whose length does not fit its type breaks out of the switch and is returned as its raw
  // bytes.
  switch (oid) {
    case kBoolType:
      if (n == 1) return v[0] ? "t" : "f";
      break;
    case kInt2Type:
    case kInt4Type:
    case kInt8Type:
      if (n == 2 || n == 4 || n == 8) return std::to_string(BigEndian(v, n));
      break;
    case kFloat4Type:
      if (n == 4) return FloatText(Float4(v));
      break;
    case kFloat8Type:
      if (n == 8) return FloatText(Float8(v));
      break;
    case kByteaType: {
      static const char* hex = "0123456789abcdef";
      std::string out;
      out.reserve(2 + 2 * static_cast<size_t>(n));
      out += "\\x";
      for (int i = 0; i < n; ++i) {
        // Unsigned, so that the shift yields an index from 0 to 15. The bytes 0A FF become
        // "\x0aff".
        auto c = static_cast<unsigned char>(v[i]);
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out;
    }
    case kTimestampType:
    case kTimestamptzType:
      if (n == 8) return TimeStampText(BigEndian(v, 8), oid == kTimestamptzType);
      break;
    default:
      break;
  }
  return std::string(v, n);
}

}  // namespace

// Writes UTC with six fraction digits and "+00", a form that ParseTimestamp reads back for
// four-digit years. Rounding the day down keeps the time of day positive before 1970: one
// microsecond before the epoch is 1969-12-31 23:59:59.999999+00.
std::string TimestampText(Timestamp t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  auto tod = t - days;
  auto h = std::chrono::duration_cast<std::chrono::hours>(tod);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(tod - h);
  auto s = std::chrono::duration_cast<std::chrono::seconds>(tod - h - m);
  auto us = (tod - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(h.count()), static_cast<long>(m.count()),
                static_cast<long long>(s.count()), static_cast<long long>(us));
  return buf;
}

std::string ValueText(const Value& v) {
  struct V {
    // A null and an empty string give the same text, so a caller that must tell them apart has to
    // look at the Value itself.
    std::string operator()(const Null&) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
    // The bytes are copied as they are, not in hex, and may include zero bytes.
    std::string operator()(const Bytes& b) const { return std::string(b.begin(), b.end()); }
    std::string operator()(Timestamp t) const { return TimestampText(t); }
    std::string operator()(const TextArray& a) const {
      std::string out = "{";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        AppendArrayItem(out, a[i]);
      }
      return out + "}";
    }
    std::string operator()(const IntArray& a) const {
      std::string out = "{";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(a[i]);
      }
      return out + "}";
    }
  };
  return std::visit(V{}, v);
}

// Accepts a time stamp only if the whole text fits the form. Without an offset it is taken as UTC.
// "infinity" is too short and a trailing " BC" is left over, so both fail.
Result<Timestamp> ParseTimestamp(std::string_view text) {
  // "YYYY-MM-DD hh:mm:ss[.ffffff][+hh[:mm]]"
  auto bad = [&] { return Fail(Errorf("cannot parse time stamp %q", text)); };
  // The fixed positions up to 18 are read without further checks, so the text must have at least
  // 19 characters.
  if (text.size() < 19) return bad();
  auto num = [&](size_t pos, size_t len, int& out) {
    auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    // The number must fill its field: "1-" in a two-character field stops early and is refused.
    return r.ec == std::errc() && r.ptr == text.data() + pos + len;
  };
  int Y, M, D, h, m, s;
  if (!num(0, 4, Y) || text[4] != '-' || !num(5, 2, M) || text[7] != '-' || !num(8, 2, D) ||
      (text[10] != ' ' && text[10] != 'T') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, m) ||
      text[16] != ':' || !num(17, 2, s))
    return bad();
  size_t i = 19;
  int64_t micros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the sixth are skipped, not rounded, since the result holds microseconds.
      if (digits < 6) {
        micros = micros * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Scales a short fraction up to microseconds: ".5" gives 5, then five times ten, 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_min = 0;
  if (i < text.size()) {
    char sign = text[i];
    if (sign != '+' && sign != '-') return bad();
    int oh = 0, om = 0;
    if (i + 3 > text.size() || !num(i + 1, 2, oh)) return bad();
    i += 3;
    if (i < text.size() && text[i] == ':') {
      if (i + 3 > text.size() || !num(i + 1, 2, om)) return bad();
      i += 3;
    }
    if (i != text.size()) return bad();
    // The sign is applied to the sum and not to the hours, so "-00:30" gives -30 minutes.
    offset_min = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  }
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(static_cast<unsigned>(M)),
                                  std::chrono::day(static_cast<unsigned>(D))};
  // Refuses days that the calendar lacks, such as 30 February.
  if (!ymd.ok()) return bad();
  // The offset is subtracted to get UTC: 12:00:00+05:30 has an offset of 330 minutes and becomes
  // 06:30.
  Timestamp t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
                std::chrono::seconds(s) + std::chrono::microseconds(micros) - std::chrono::minutes(offset_min);
  return t;
}

// Exists only for results with at least one binary column. The mutex guards cells; the two vectors
// are filled in the constructor and only read afterwards.
struct ResultSet::Rendered {
  std::mutex mu;
  std::map<std::pair<int, int>, std::string> cells;  // nodes stay put: views into them last
  // Each column's form and type, read once: every cell of a row asks them.
  std::vector<bool> binary;
  std::vector<unsigned> oid;
};

ResultSet::ResultSet(std::shared_ptr<pg_result> res) : res_(std::move(res)) {
  if (!res_) return;
  const int n = PQnfields(res_.get());
  for (int c = 0; c < n; ++c)
    if (PQfformat(res_.get(), c) == 1) {
      rendered_ = std::make_shared<Rendered>();
      break;
    }
  // With text columns only, rendered_ stays null, which Binary takes as "not binary" for any
  // column.
  if (!rendered_) return;
  rendered_->binary.resize(n);
  rendered_->oid.resize(n);
  for (int c = 0; c < n; ++c) {
    rendered_->binary[c] = PQfformat(res_.get(), c) == 1;
    rendered_->oid[c] = PQftype(res_.get(), c);
  }
}

int ResultSet::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int ResultSet::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string ResultSet::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}
// The match is exact, including case. If several columns share the name, the first one wins; -1
// means there is none.
int ResultSet::Column(std::string_view name) const {
  for (int c = 0; c < Columns(); ++c)
    if (name == PQfname(res_.get(), c)) return c;
  return -1;
}

// For a query this is the number of rows returned. For a command libpq gives the count as text,
// which is empty for commands that have none, and that yields 0.
int64_t ResultSet::RowsAffected() const {
  if (!res_) return 0;
  if (PQresultStatus(res_.get()) == PGRES_TUPLES_OK) return PQntuples(res_.get());
  const char* n = PQcmdTuples(res_.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string ResultSet::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

// False for a column out of range, which sends the getters down their text path.
bool ResultSet::Binary(int col) const {
  return rendered_ && col >= 0 && static_cast<size_t>(col) < rendered_->binary.size() && rendered_->binary[col];
}
bool ResultSet::Readable(int col) const { return !Binary(col) || Covered(TypeOid(col)); }
unsigned ResultSet::TypeOid(int col) const {
  if (rendered_ && col >= 0 && static_cast<size_t>(col) < rendered_->oid.size()) return rendered_->oid[col];
  return res_ ? PQftype(res_.get(), col) : 0;
}

bool ResultSet::IsNull(int row, int col) const { return !res_ || PQgetisnull(res_.get(), row, col); }

// The view lives only as long as the result or the cache behind it, so it must not outlive them.
// An empty bytea is not NULL and so goes on to Render, which gives "\x".
std::string_view ResultSet::Text(int row, int col) const {
  if (!res_) return {};
  const char* v = PQgetvalue(res_.get(), row, col);
  const int n = PQgetlength(res_.get(), row, col);
  // A NULL (and a cell out of range) has length 0: only an empty cell needs
  // the look at its null flag.
  if (n == 0 && PQgetisnull(res_.get(), row, col)) return {};
  if (!Binary(col)) return std::string_view(v, n);
  const unsigned oid = TypeOid(col);
  if (oid == kJsonbType && n > 0) return std::string_view(v + 1, n - 1);
  if (TextLike(oid)) return std::string_view(v, n);
  return Render(row, col);
}

// A cell is rendered on first use and its string is never changed again, so the view can be read
// after the lock is released.
std::string_view ResultSet::Render(int row, int col) const {
  std::lock_guard<std::mutex> lock(rendered_->mu);
  auto [it, fresh] = rendered_->cells.try_emplace({row, col});
  if (fresh)
    it->second = BinaryText(TypeOid(col), PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
  return it->second;
}

Result<int64_t> ResultSet::Int64(int row, int col) const {
  // A NULL has length 0, so it never takes the binary form's path.
  if (Binary(col)) {
    const unsigned oid = TypeOid(col);
    const int n = PQgetlength(res_.get(), row, col);
    // Type and length must both agree. Other binary types go through Text, so a text column
    // holding "42" still reads as 42.
    if ((oid == kInt8Type && n == 8) || (oid == kInt4Type && n == 4) || (oid == kInt2Type && n == 2))
      return BigEndian(PQgetvalue(res_.get(), row, col), n);
  }
  auto t = Text(row, col);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number must take up the whole cell: "12a", an empty cell, a NULL and a value beyond 64
  // bits all fail.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return Fail(Errorf("column %s: not an integer: %q", ColumnName(col), t));
  return v;
}

Result<double> ResultSet::Double(int row, int col) const {
  std::string t;
  if (Binary(col) && !IsNull(row, col)) {
    const unsigned oid = TypeOid(col);
    const char* p = PQgetvalue(res_.get(), row, col);
    const int n = PQgetlength(res_.get(), row, col);
    if (oid == kFloat8Type && n == 8) return Float8(p);
    // The text of a float4 is its shortest form, which the text path reads as a double.
    if (oid == kFloat4Type && n == 4) t = FloatText(Float4(p));
  }
  // Still empty unless a float4 was rendered above. The copy is needed because strtod wants a
  // terminating zero, which a view does not promise.
  if (t.empty()) t = std::string(Text(row, col));
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (t.empty() || *end) return Fail(Errorf("column %s: not a number: %q", ColumnName(col), t));
  return v;
}

Result<bool> ResultSet::Bool(int row, int col) const {
  // A NULL has length 0, so it falls through to the text path and fails there.
  if (Binary(col) && TypeOid(col) == kBoolType && PQgetlength(res_.get(), row, col) == 1)
    return PQgetvalue(res_.get(), row, col)[0] != 0;
  auto t = Text(row, col);
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  return Fail(Errorf("column %s: not a boolean: %q", ColumnName(col), t));
}

Result<Bytes> ResultSet::ByteA(int row, int col) const {
  if (Binary(col) && TypeOid(col) == kByteaType) {
    const int n = PQgetlength(res_.get(), row, col);
    // Length 0 may be an empty value or a NULL: the first gives empty Bytes, the second falls
    // through and fails as too short.
    if (n > 0 || !IsNull(row, col)) {
      const auto* p = reinterpret_cast<const uint8_t*>(PQgetvalue(res_.get(), row, col));
      return Bytes(p, p + n);
    }
  }
  auto t = Text(row, col);
  // The even length ensures that t[i + 1] exists for each pair in the loop below. A bare "\x"
  // passes and gives empty Bytes.
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2)
    return Fail(Errorf("column %s: not a hex bytea value", ColumnName(col)));
  Bytes out;
  out.reserve((t.size() - 2) / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 2; i < t.size(); i += 2) {
    int hi = nib(t[i]), lo = nib(t[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Errorf("column %s: not a hex bytea value", ColumnName(col)));
    // The high digit comes first: "0a" gives 0 * 16 + 10 = 10.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Both time stamp types are read as UTC, with or without a zone. A NULL has length 0, not 8, so it
// reaches ParseTimestamp as empty text and fails.
Result<Timestamp> ResultSet::Time(int row, int col) const {
  if (Binary(col)) {
    const unsigned oid = TypeOid(col);
    if ((oid == kTimestampType || oid == kTimestamptzType) && PQgetlength(res_.get(), row, col) == 8) {
      const int64_t v = BigEndian(PQgetvalue(res_.get(), row, col), 8);
      // The text path reads years 1 to 9999; others (and infinity) fail there
      // with their text, so they take that path.
      if (v != INT64_MAX && v != INT64_MIN) {
        Timestamp t{std::chrono::microseconds(v + kPgEpochMicros)};
        int y = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year());
        if (y >= 1 && y <= 9999) return t;
      }
    }
  }
  return ParseTimestamp(Text(row, col));
}

}  // namespace lib::pg
