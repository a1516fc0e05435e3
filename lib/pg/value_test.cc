/*
 * Checks how arguments are written as text, how time stamps are parsed, and that a ResultSet reads
 * alike whether the server answered in text or in binary. The first two tests call plain
 * functions; the other two need a database and run one SELECT in each form through DB::Exec.
 * Outcomes turns what every value accessor makes of one cell into strings, so the two forms are
 * compared as whole lists, error texts included.
 */
#include "lib/pg/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/pg/db.h"
#include "testing/postgres.h"

namespace lib::pg {
namespace {

// Each case pins a detail the server's parser depends on, such as padding, quoting and escaping.
TEST(ValueTest, TextForms) {
  using namespace std::chrono;
  // Twelve microseconds must come out as .000012: the fraction is padded to six digits, as ".12"
  // would mean 120 milliseconds.
  Timestamp t = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(5) + seconds(7) + microseconds(12);
  EXPECT_EQ(ValueText(t), "2024-02-29 23:05:07.000012+00");
  // Inside an array literal a quote and a backslash each gain a backslash. The empty string is
  // written as "" so that it still counts as an element, unlike the empty array {} below.
  EXPECT_EQ(ValueText(TextArray{"a", "b\"c", "d\\e", ""}), "{\"a\",\"b\\\"c\",\"d\\\\e\",\"\"}");
  EXPECT_EQ(ValueText(IntArray{1, -2}), "{1,-2}");
  EXPECT_EQ(ValueText(TextArray{}), "{}");
  EXPECT_EQ(ValueText(true), "true");
  EXPECT_EQ(ValueText(int64_t{-7}), "-7");
}

TEST(ValueTest, ParseTimestampForms) {
  using namespace std::chrono;
  Timestamp base = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  struct Case {
    std::string text;
    Timestamp want;
  };
  // The offset is taken off to reach UTC: 05:04:05+02 is 03:04:05, and 02:34:05-00:30 gains half
  // an hour to give 03:04:05 too. A fraction counts by its digits, so .5 is 500 milliseconds and
  // not 5 microseconds.
  std::vector<Case> cases = {
      {"2024-01-02 03:04:05", base},
      {"2024-01-02 03:04:05+00", base},
      {"2024-01-02 03:04:05.5+00", base + milliseconds(500)},
      {"2024-01-02 05:04:05.000001+02", base + microseconds(1)},
      {"2024-01-02 02:34:05-00:30", base},
  };
  for (const auto& c : cases) {
    auto r = ParseTimestamp(c.text);
    // Stops here on a failure, since the next line reads the value.
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Empty input, a month out of range, a date without a time and trailing characters must all fail
  // rather than give a partly read time.
  for (std::string bad : {"", "2024-13-02 03:04:05", "2024-01-02", "2024-01-02 03:04:05x"})
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
}

// What each accessor makes of one value: the value or the error, as text.
std::vector<std::string> Outcomes(const ResultSet& rs, int col) {
  // Calls fmt only on success; on failure the error's text takes its place, so two forms that fail
  // differently do not compare equal.
  auto show = [](const auto& r, auto fmt) { return r ? fmt(*r) : "error: " + r.error().Text(); };
  std::vector<std::string> out;
  out.push_back(rs.IsNull(0, col) ? "null" : "not null");
  std::string_view t = rs.Text(0, col);
  // The data pointer, not the length, tells a NULL from an empty text, so both states get their
  // own string.
  out.push_back(t.data() ? "text " + std::string(t) : "text none");
  out.push_back(show(rs.Int64(0, col), [](int64_t v) { return std::to_string(v); }));
  out.push_back(show(rs.Bool(0, col), [](bool v) { return std::string(v ? "true" : "false"); }));
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // equal strings mean equal values. It also lets NaN match NaN, which == on doubles would not.
  out.push_back(show(rs.Double(0, col), [](double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }));
  // Shows the size and at most the first 32 bytes, which keeps a failure message short for the
  // large value.
  out.push_back(show(rs.ByteA(0, col), [](const Bytes& b) {
    return std::to_string(b.size()) + " bytes " + std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 32));
  }));
  out.push_back(show(rs.Time(0, col), [](Timestamp v) { return std::to_string(v.time_since_epoch().count()); }));
  return out;
}

// The binary form gives every accessor the same value, NULL and error as the
// text form of the same row.
TEST(ValueTest, BinaryResultsReadAsTheTextForm) {
  UR_REQUIRE_DATABASE(p);
  DBOptions o;
  o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
  auto db = DB::Open(Context(), o);
  ASSERT_TRUE(db) << db.error().Text();

  // 16 MiB of data. The i >> 12 term shifts the pattern by one for each 4096-byte block, so a
  // block lost or swapped with its neighbour shows up.
  Bytes big(16 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  // One column per expression, chosen for the edges: integer limits, times before 1970, BC and
  // five-digit years, infinities, NULLs and empty values. The lowest integers need their
  // parentheses because :: binds tighter than the minus sign. For 1.1::float4, widening the binary
  // float gives about 1.10000002, while the text reads as 1.1; both forms must agree.
  const std::vector<std::string> exprs = {
      "''::text",
      "'héllo \"x\"'::text",
      "NULL::text",
      "'abc'::varchar(8)",
      "'{\"a\": [1, 2.5], \"b\": null}'::jsonb",
      "'[]'::jsonb",
      "'42'::text",
      "'\\x0aff'::text",
      "'2024-01-02 03:04:05+00'::text",
      "true",
      "false",
      "NULL::boolean",
      "9223372036854775807::bigint",
      "(-9223372036854775808)::bigint",
      "2147483647::integer",
      "(-2147483648)::integer",
      "(-32768)::smallint",
      "0::bigint",
      "NULL::bigint",
      "''::bytea",
      "'\\x00ff7f80'::bytea",
      "NULL::bytea",
      "$1::bytea",
      "'2024-02-29 23:05:07.123456+00'::timestamptz",
      "'2024-02-29 23:05:07+05:30'::timestamptz",
      "'2024-02-29 23:05:07.5'::timestamp",
      "'2024-02-29 23:05:07'::timestamp",
      "'1969-12-31 23:59:59.999999+00'::timestamptz",
      "'1901-12-13 20:45:52.000001'::timestamp",
      "'0001-01-01 00:00:00+00'::timestamptz",
      "'9999-12-31 23:59:59.999999'::timestamp",
      "'0044-03-15 12:00:00 BC'::timestamp",
      "'10000-01-01 00:00:00+00'::timestamptz",
      "'infinity'::timestamptz",
      "'-infinity'::timestamp",
      "NULL::timestamptz",
      "0.1::float8",
      "1.1::float4",
      "'NaN'::float8",
      "'-Infinity'::float8",
  };
  std::string sql = "SELECT ";
  // Keeps column i in step with exprs[i], which the checks below rely on for the index and the
  // failure message.
  for (size_t i = 0; i < exprs.size(); ++i) sql += (i ? ", " : "") + exprs[i];
  const Args args = {big};
  auto text = (*db)->Exec(Context(), sql, args);
  // The same statement and argument as above; only the requested result form differs.
  auto bin = (*db)->Exec(Context(), sql, args, StatementOptions{.binary = true});
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(bin) << bin.error().Text();
  for (int c = 0; c < static_cast<int>(exprs.size()); ++c) {
    EXPECT_FALSE(text->Binary(c));
    EXPECT_TRUE(bin->Binary(c)) << exprs[c];
    EXPECT_TRUE(bin->Readable(c)) << exprs[c];
    EXPECT_EQ(Outcomes(*bin, c), Outcomes(*text, c)) << exprs[c];
  }
  // The large value whole, in both forms.
  const int big_col = static_cast<int>(std::find(exprs.begin(), exprs.end(), "$1::bytea") - exprs.begin());
  // Outcomes shows only the start of a bytea, so here every byte is compared with what was sent.
  EXPECT_EQ(*bin->ByteA(0, big_col), big);
  EXPECT_EQ(*text->ByteA(0, big_col), big);
  EXPECT_EQ(bin->Text(0, big_col), text->Text(0, big_col));

  // A type the binary accessors do not read is not readable in that form.
  auto other = (*db)->Exec(Context(), "SELECT 1.5::numeric", {}, StatementOptions{.binary = true});
  ASSERT_TRUE(other) << other.error().Text();
  // The statement itself succeeds; only the column is marked, so a caller has to ask Readable
  // before using the accessors.
  EXPECT_FALSE(other->Readable(0));
}

// A NULL reads as a text without data, an empty value as an empty text with
// data, and a cell outside the result as a NULL, in both forms: the record
// readers tell NULL from empty by the text alone.
TEST(ValueTest, NullEmptyAndOutsideCellsInBothForms) {
  UR_REQUIRE_DATABASE(p);
  DBOptions o;
  o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
  auto db = DB::Open(Context(), o);
  ASSERT_TRUE(db) << db.error().Text();
  // Columns 0, 2 and 4 are NULL, while 1 and 3 are empty; the loops below use these positions.
  const std::string sql = "SELECT NULL::text, ''::text, NULL::bytea, ''::bytea, NULL::bigint";
  for (bool binary : {false, true}) {
    auto rs = (*db)->Exec(Context(), sql, {}, StatementOptions{.binary = binary});
    ASSERT_TRUE(rs) << rs.error().Text();
    for (int c : {0, 2, 4}) {
      EXPECT_TRUE(rs->IsNull(0, c)) << binary << c;
      EXPECT_EQ(rs->Text(0, c).data(), nullptr) << binary << c;
    }
    for (int c : {1, 3}) {
      EXPECT_FALSE(rs->IsNull(0, c)) << binary << c;
      EXPECT_NE(rs->Text(0, c).data(), nullptr) << binary << c;
    }
    EXPECT_TRUE(rs->Text(0, 1).empty()) << binary;
    // An empty bytea still has the two-character text \x, although ByteA gives no bytes for it.
    EXPECT_EQ(rs->Text(0, 3), "\\x") << binary;
    EXPECT_FALSE(rs->ByteA(0, 2)) << binary;  // NULL is no bytea value
    ASSERT_TRUE(rs->ByteA(0, 3)) << binary;
    EXPECT_TRUE(rs->ByteA(0, 3)->empty()) << binary;
    // A NULL number is an error, not zero.
    EXPECT_FALSE(rs->Int64(0, 4)) << binary;
    // The result has one row and five columns, so row 1 and column 9 both lie outside it.
    EXPECT_EQ(rs->Text(1, 0).data(), nullptr) << binary;
    EXPECT_EQ(rs->Text(0, 9).data(), nullptr) << binary;
    EXPECT_FALSE(rs->Binary(9)) << binary;
  }
}

}  // namespace
}  // namespace lib::pg
