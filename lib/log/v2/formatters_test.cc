/*
 * Checks the time stamps, the JSON and text lines, the caller field and the fixed fields by
 * comparing exact output. Tests that print a time and compare it set a time zone first, because
 * the stamps are in local time. Entries start from one fixed moment, kTime, so the expected
 * strings can be written out by hand. The wrapping formatters are tested around a JsonFormatter,
 * which shows that their change to the entry reaches the line.
 */
#include "lib/log/v2/formatters.h"

#include <gtest/gtest.h>

#include "lib/log/v2/test_util.h"
#include "lib/log/v2/time_format.h"

namespace lib::log::v2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Tp = std::chrono::system_clock::time_point;

// 2024-01-02T03:04:05Z
const Tp kTime = Tp(seconds(1704164645));

TEST(TimeFormatTest, Rfc3339NanoTrimsFractionAndWritesOffset) {
  testutil::ScopedTZ tz("UTC0");
  EXPECT_EQ(Rfc3339Nano(kTime), "2024-01-02T03:04:05Z");
  // Trailing zeros of the fraction go, so 120 ms gives .12, whereas the console stamp keeps three
  // digits, as in .007.
  EXPECT_EQ(Rfc3339Nano(kTime + milliseconds(120)), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(Rfc3339Nano(kTime + nanoseconds(123456789)), "2024-01-02T03:04:05.123456789Z");
  EXPECT_EQ(ConsoleStamp(kTime + milliseconds(7)), "01-02 03:04:05.007");
  // POSIX zone strings count westwards, so XST-8 lies eight hours east of UTC and 03:04 becomes
  // 11:04.
  testutil::ScopedTZ east("XST-8");
  EXPECT_EQ(Rfc3339Nano(kTime + milliseconds(500)), "2024-01-02T11:04:05.5+08:00");
  EXPECT_EQ(Rfc3339(kTime + milliseconds(500)), "2024-01-02T11:04:05+08:00");
  // Five and a half hours west of UTC takes 03:04:05 back to 21:34:05 on the day before.
  testutil::ScopedTZ west("YST5:30");
  EXPECT_EQ(Rfc3339(kTime), "2024-01-01T21:34:05-05:30");
}

TEST(JsonFormatterTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  std::string out;
  // F5 cannot start a UTF-8 character and the two 80 bytes have no lead byte, so each of the three
  // gets its own replacement. The literal is split because "b" is a hexadecimal digit and would be
  // read as part of the \x80 escape.
  AppendJsonString(out, "a\xF5\x80\x80" "b\xE2\x80\xA8<");
  EXPECT_EQ(out, "\"a\\ufffd\\ufffd\\ufffdb\\u2028\\u003c\"");
}

// The offset is cached per quarter hour: a daylight-saving change shows on the
// first line after it, also for lines close before and after.
TEST(TimeFormatTest, OffsetFollowsDaylightSavingChange) {
  // Daylight saving starts on the second Sunday of March at 02:00 local time, which is 07:00 UTC
  // in 2024, so the clock jumps from 01:59:59 to 03:00:00.
  testutil::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const Tp change = Tp(seconds(1710054000));  // 2024-03-10T07:00:00Z
  EXPECT_EQ(Rfc3339(change - seconds(1)), "2024-03-10T01:59:59-05:00");
  EXPECT_EQ(Rfc3339(change), "2024-03-10T03:00:00-04:00");
  // Asking for the earlier time again shows that the offset cached for the later one is not reused
  // for it.
  EXPECT_EQ(Rfc3339(change - seconds(1)), "2024-03-10T01:59:59-05:00");
  // One second before the epoch: a negative count must still give a proper date and time.
  EXPECT_EQ(Rfc3339Nano(Tp(seconds(-1))), "1969-12-31T18:59:59-05:00");
}

TEST(JsonFormatterTest, LineShapeSortedKeysClashesAndEscapes) {
  testutil::ScopedTZ tz("UTC0");
  Entry e;
  e.time = kTime + milliseconds(500);
  e.level = Level::kWarning;
  e.message = "a<b>&c \"q\"\n";
  // The keys message, level and @timestamp belong to the line, so these fields move to "fields."
  // names. "type" is only a default, so the field keeps its name and its value. In byte order "@"
  // comes before the lower-case letters.
  e.data = {{"logger", std::string("service/nfc")},
            {"message", std::string("clash")},
            {"level", std::string("x")},
            {"@timestamp", std::string("y")},
            {"type", std::string("custom")},
            {"z", int64_t(1)},
            {"b", true},
            {"d", 1.5},
            {"tiny", 1e-7}};
  auto line = JsonFormatter().Format(e);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"@timestamp":"2024-01-02T03:04:05.5Z","@version":"1","b":true,"d":1.5,)"
            R"("fields.@timestamp":"y","fields.level":"x","fields.message":"clash",)"
            R"("level":"warning","logger":"service/nfc","message":"a\u003cb\u003e\u0026c \"q\"\n",)"
            R"("tiny":1e-7,"type":"custom","z":1})"
            "\n");

  // A field may replace the default "@version", and an empty message is still written, unlike in
  // the text line.
  Entry v;
  v.time = kTime;
  v.level = Level::kInfo;
  v.data = {{"@version", std::string("2")}};
  EXPECT_EQ(*JsonFormatter().Format(v),
            R"({"@timestamp":"2024-01-02T03:04:05Z","@version":"2","level":"info","message":"","type":"log"})"
            "\n");
}

TEST(JsonFormatterTest, StringEscapes) {
  std::string out;
  AppendJsonString(out, "\x01\t\xe2\x80\xa8 \xff ok \xc3\xa9");
  // The tail is an ordinary literal because a raw string would not turn \xc3\xa9 into bytes. That
  // valid character passes through unescaped.
  EXPECT_EQ(out, R"("\u0001\t\u2028 \ufffd ok )" "\xc3\xa9\"");
}

TEST(TextFormatterTest, PlainPairsInOrder) {
  testutil::ScopedTZ tz("UTC0");
  Entry e;
  e.time = kTime + milliseconds(5);
  e.level = Level::kInfo;
  e.message = "hello world";
  e.data = {{"logger", std::string("service/nfc")},
            {"n", int64_t(3)},
            {"empty", std::string()},
            {"q", std::string("a=b")},
            {"ok", std::string("a-b.c_d/e@f^g+h")}};
  TextFormatter f(false, [] { return false; });
  EXPECT_EQ(*f.Format(e),
            "time=\"01-02 03:04:05.005\" level=info msg=\"hello world\" empty= logger=service/nfc "
            "n=3 ok=a-b.c_d/e@f^g+h q=\"a=b\"\n");
  // Without a message the msg pair is left out, yet a field named msg is still renamed.
  e.message.clear();
  e.data = {{"msg", std::string("x")}};
  EXPECT_EQ(*f.Format(e), "time=\"01-02 03:04:05.005\" level=info fields.msg=x\n");
}

TEST(TextFormatterTest, ColouredLine) {
  testutil::ScopedTZ tz("UTC0");
  Entry e;
  e.time = kTime;
  e.level = Level::kWarning;
  e.message = "hi\n";
  e.data = {{"logger", std::string("a b")}, {"k", int64_t(1)}};
  // The message loses its newline and is padded with 42 blanks to 44; one blank follows, and each
  // field brings another of its own.
  std::string want = "\x1b[33mWARN\x1b[0m[01-02 03:04:05.000] hi" + std::string(42, ' ') + " " +
                     " \x1b[33mk\x1b[0m=1 \x1b[33mlogger\x1b[0m=\"a b\"\n";
  EXPECT_EQ(*TextFormatter(true).Format(e), want);
  // A terminal turns colours on as well.
  e.level = Level::kDebug;
  e.data.clear();
  std::string line = *TextFormatter(false, [] { return true; }).Format(e);
  // Thirteen characters cover the colour code (5), the level word (4) and the reset code (4).
  EXPECT_EQ(line.substr(0, 13), "\x1b[37mDEBU\x1b[0m");
}

TEST(CallerFormatterTest, CallerMovesIntoField) {
  Entry e;
  e.time = kTime;
  e.caller = std::source_location::current();
  // Read from the captured location, so the test survives edits that move its lines.
  unsigned line = e.caller->line();
  auto f = std::make_shared<CallerToFieldsFormatter>(std::make_shared<JsonFormatter>());
  std::string out = *f->Format(e);
  EXPECT_FALSE(e.caller.has_value());
  // gtest places the body of a TEST in a method called TestBody, hence the function part of the
  // text.
  EXPECT_EQ(FieldText(e.data.at("caller")),
            "formatters_test.cc:" + std::to_string(line) + "#TestBody");
  EXPECT_NE(out.find("\"caller\":\"formatters_test.cc:"), std::string::npos);

  // The lambda's signature names the enclosing function first, and its "(" ends the search before
  // the lambda part.
  auto lambda_caller = [] { return std::source_location::current(); }();
  EXPECT_EQ(ShortFunctionName(lambda_caller.function_name()), "TestBody")
      << lambda_caller.function_name();
}

TEST(CallerFormatterTest, ShortFunctionNames) {
  struct Case {
    const char* sig;
    const char* want;
  };
  // The cases cover a constructor, template arguments with blanks inside, operators whose names
  // contain brackets, a lambda, and a bare name with no parameters.
  const Case cases[] = {
      {"void ns::Class::Method(int) const", "Method"},
      {"int main(int, char**)", "main"},
      {"ns::{anonymous}::Foo::Foo()", "Foo"},
      {"void ns::F(T) [with T = int]", "F"},
      {"std::vector<int, std::allocator<int> > ns::G(std::map<int, int>)", "G"},
      {"bool ns::X::operator()(int) const", "operator()"},
      {"ns::X& ns::X::operator<<(int)", "operator<<"},
      {"ns::Foo()::<lambda(int)>", "Foo"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFunctionName(c.sig), c.want) << c.sig;
}

TEST(AddFieldsFormatterTest, FixedFieldsReplaceEntryFields) {
  Entry e;
  e.time = kTime;
  e.data = {{"logger", std::string("mine")}, {"x", int64_t(1)}};
  // Both sides set logger, and the formatter's value must win while x stays.
  AddFieldsFormatter f(std::make_shared<JsonFormatter>(), Fields{{"logger", std::string("fixed")}});
  std::string out = *f.Format(e);
  EXPECT_NE(out.find("\"logger\":\"fixed\""), std::string::npos);
  EXPECT_NE(out.find("\"x\":1"), std::string::npos);
}

}  // namespace
}  // namespace lib::log::v2
