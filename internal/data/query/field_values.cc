// Fields from statement values: the read side of each column's codec, for
// the values a statement carries rather than the rows a result holds.
#include <charconv>
#include <span>

#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"

namespace data::query {

// Allocated once and never freed, so the reference stays valid even for code that runs during
// static destruction.
const lib::Error& ErrValueNotConvertible() {
  static const lib::Error& e = *new lib::Error(lib::NewError("the value's form does not convert to the field"));
  return e;
}

const lib::Error& ErrValueNotTime() {
  static const lib::Error& e = *new lib::Error(lib::NewError("the value is no time stamp"));
  return e;
}

namespace value {
namespace {

std::string_view AsText(const lib::pg::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// "YYYY-MM-DD hh:mm:ss" with an optional fraction, as UTC; false for any other text.
bool ParseLayout(std::string_view t, Timestamp& out) {
  // The fixed part is 19 characters long; this check makes the direct indexing below valid.
  if (t.size() < 19) return false;
  auto num = [&](size_t pos, size_t len, int& v) {
    auto r = std::from_chars(t.data() + pos, t.data() + pos + len, v);
    // The whole width must be consumed: "5x" stops after one character and fails.
    return r.ec == std::errc() && r.ptr == t.data() + pos + len;
  };
  int Y, M, D, h, m, s;
  if (!num(0, 4, Y) || t[4] != '-' || !num(5, 2, M) || t[7] != '-' || !num(8, 2, D) || t[10] != ' ' ||
      !num(11, 2, h) || t[13] != ':' || !num(14, 2, m) || t[16] != ':' || !num(17, 2, s))
    return false;
  int64_t micros = 0;
  if (t.size() > 19) {
    if (t[19] != '.' || t.size() == 20) return false;
    int64_t scale = 100000;
    for (size_t i = 20; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      // The first digit counts 100000 microseconds, so ".25" gives 200000 + 50000 = 250000. After
      // six digits scale is 0: further digits are still checked but add nothing.
      micros += (t[i] - '0') * scale;
      scale /= 10;
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // ok() refuses dates the calendar lacks, such as 30 February. Second 60 is refused too, so a
  // leap second does not parse.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return false;
  out = Timestamp(sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(s) + microseconds(micros));
  return true;
}

}  // namespace

lib::Error String(const Value& v, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out = *s;
    return {};
  }
  if (const auto* b = std::get_if<lib::pg::Bytes>(&v)) {
    out.assign(AsText(*b));
    return {};
  }
  return ErrValueNotConvertible();
}

// A double loses its fraction towards zero: 2.9 gives 2 and -2.9 gives -2. Text is refused, even
// when it spells a number.
lib::Error Int64(const Value& v, int64_t& out) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return {};
  }
  if (const auto* d = std::get_if<double>(&v)) {
    out = static_cast<int64_t>(*d);
    return {};
  }
  return ErrValueNotConvertible();
}

// Integers are refused, 0 and 1 included; only a bool converts.
lib::Error Bool(const Value& v, bool& out) {
  if (const auto* b = std::get_if<bool>(&v)) {
    out = *b;
    return {};
  }
  return ErrValueNotConvertible();
}

lib::Error Double(const Value& v, double& out) {
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
    return {};
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Integers beyond 2^53 may round, since a double holds 53 significant bits.
    out = static_cast<double>(*i);
    return {};
  }
  return ErrValueNotConvertible();
}

lib::Error Bytes(const Value& v, lib::pg::Bytes& out) {
  if (const auto* b = std::get_if<lib::pg::Bytes>(&v)) {
    out = *b;
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Text is copied byte for byte with no hex decoding: the text "\x41" gives four bytes.
    // CipherValue does decode that form.
    out.assign(s->begin(), s->end());
    return {};
  }
  return ErrValueNotConvertible();
}

lib::Error Time(const Value& v, Timestamp& out) {
  if (const auto* t = std::get_if<Timestamp>(&v)) {
    out = *t;
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Text that ParseLayout refuses yields the zero Timestamp and no error, so success here does
    // not prove that the text held a time. Stamp returns an error instead.
    if (!ParseLayout(*s, out)) out = Timestamp{};
    return {};
  }
  return ErrValueNotTime();
}

// Reads text with the PostgreSQL library's parser, not ParseLayout, and leaves out untouched when
// it fails.
lib::Error Stamp(const Value& v, std::optional<Timestamp>& out) {
  if (const auto* t = std::get_if<Timestamp>(&v)) {
    out = *t;
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto t = lib::pg::ParseTimestamp(*s);
    if (!t) return ErrValueNotTime();  // its text would quote the value
    out = *t;
    return {};
  }
  return ErrValueNotTime();
}

}  // namespace value

namespace detail {
namespace {

// T supplies ScanStored, which receives the stored bytes. A bytes value and its "\x" hex text
// reach it in the same form, because the hex is decoded first; text without that prefix is handed
// over as its raw bytes.
template <class T>
lib::Error CipherValue(const Value& v, T& out) {
  if (const auto* b = std::get_if<lib::pg::Bytes>(&v)) return out.ScanStored(*b);
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Text for a bytea column is read by the server as bytea input: "\x" hex.
    if (s->starts_with("\\x")) {
      lib::pg::Bytes stored;
      if (auto err = text::ByteA(*s, stored)) return err;
      return out.ScanStored(stored);
    }
    return out.ScanStored(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()), s->size()));
  }
  return ErrValueNotConvertible();
}

}  // namespace

// The type of out picks the overload, and both take the same path.
lib::Error CipherFromValue(const Value& v, pkg::valuer::CipherText& out) { return CipherValue(v, out); }
lib::Error CipherFromValue(const Value& v, pkg::valuer::CipherTextByte& out) { return CipherValue(v, out); }

}  // namespace detail

}  // namespace data::query
