#include "lib/pg/value.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "lib/format.h"

namespace lib::pg {

namespace {

void AppendArrayItem(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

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
    std::string operator()(const Null&) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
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

Result<Timestamp> ParseTimestamp(std::string_view text) {
  // "YYYY-MM-DD hh:mm:ss[.ffffff][+hh[:mm]]"
  auto bad = [&] { return Fail(Errorf("cannot parse time stamp %q", text)); };
  if (text.size() < 19) return bad();
  auto num = [&](size_t pos, size_t len, int& out) {
    auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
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
      if (digits < 6) {
        micros = micros * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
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
    offset_min = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  }
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(static_cast<unsigned>(M)),
                                  std::chrono::day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return bad();
  Timestamp t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
                std::chrono::seconds(s) + std::chrono::microseconds(micros) - std::chrono::minutes(offset_min);
  return t;
}

ResultSet::ResultSet(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}

int ResultSet::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int ResultSet::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string ResultSet::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}
int ResultSet::Column(std::string_view name) const {
  for (int c = 0; c < Columns(); ++c)
    if (name == PQfname(res_.get(), c)) return c;
  return -1;
}

int64_t ResultSet::RowsAffected() const {
  if (!res_) return 0;
  if (PQresultStatus(res_.get()) == PGRES_TUPLES_OK) return PQntuples(res_.get());
  const char* n = PQcmdTuples(res_.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string ResultSet::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

bool ResultSet::IsNull(int row, int col) const { return !res_ || PQgetisnull(res_.get(), row, col); }

std::string_view ResultSet::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

Result<int64_t> ResultSet::Int64(int row, int col) const {
  auto t = Text(row, col);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return Fail(Errorf("column %s: not an integer: %q", ColumnName(col), t));
  return v;
}

Result<double> ResultSet::Double(int row, int col) const {
  std::string t(Text(row, col));
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (t.empty() || *end) return Fail(Errorf("column %s: not a number: %q", ColumnName(col), t));
  return v;
}

Result<bool> ResultSet::Bool(int row, int col) const {
  auto t = Text(row, col);
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  return Fail(Errorf("column %s: not a boolean: %q", ColumnName(col), t));
}

Result<Bytes> ResultSet::ByteA(int row, int col) const {
  auto t = Text(row, col);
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
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<Timestamp> ResultSet::Time(int row, int col) const { return ParseTimestamp(Text(row, col)); }

}  // namespace lib::pg
