/*
 * Checks how date-time text is read, kept and written back. One table pairs accepted text with its
 * canonical output, another lists text that must be refused, and the remaining tests compare
 * instants built from text, Unix seconds and clock time points. Output is compared as whole text,
 * so a change to the fraction width, the offset form or the truncation shows up here.
 */
#include "lib/records/datetime.h"

#include "lib/records/codec.h"

#include <gtest/gtest.h>

namespace lib::records {
namespace {

TEST(DateTimeTest, AcceptedForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // RFC 3339: six, three, no or any number of fractional digits; Z, +hh:mm, +hhmm.
      {"2024-05-01T08:30:00.123456Z", "2024-05-01T08:30:00.123Z"},
      {"2024-05-01T08:30:00.123456+02:00", "2024-05-01T08:30:00.123+02:00"},
      {"2024-05-01T08:30:00.123456+0200", "2024-05-01T08:30:00.123+02:00"},
      {"2024-05-01T08:30:00.123Z", "2024-05-01T08:30:00.123Z"},
      {"2024-05-01T08:30:00.123-0130", "2024-05-01T08:30:00.123-01:30"},
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00.000Z"},
      {"2024-05-01T08:30:00+00:00", "2024-05-01T08:30:00.000Z"},
      {"2024-05-01T08:30:00.5Z", "2024-05-01T08:30:00.500Z"},
      {"2024-05-01T08:30:00.123456789123Z", "2024-05-01T08:30:00.123Z"},
      // Without offset: UTC.
      {"2024-05-01T08:30:00", "2024-05-01T08:30:00.000Z"},
      {"2024-05-01T08:30:00.25", "2024-05-01T08:30:00.250Z"},
      // Hours and minutes, with Z or without offset.
      {"2024-05-01T08:30Z", "2024-05-01T08:30:00.000Z"},
      {"2024-05-01T08:30", "2024-05-01T08:30:00.000Z"},
      // Date and time separated by a blank.
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00.000Z"},
      // A date alone.
      {"2024-05-01", "2024-05-01T00:00:00.000Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      // An empty text is the epoch.
      {"", "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    auto t = DateTime::Parse(c.in);
    // Stops the test before the result is dereferenced below; error() is evaluated only when the
    // parse failed.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->String(), c.out) << c.in;
  }
}

TEST(DateTimeTest, RefusedForms) {
  // Among the broken rules: a point without digits, 29 February outside a leap year, hour 24, a
  // blank-separated time without seconds or with an offset, unpadded fields, lowercase letters,
  // trailing text and an offset of 24 hours.
  for (const char* in : {"2024-05-01T08:30:00.Z", "2024-13-01", "2023-02-29", "2024-05-01T24:00:00Z",
                         "2024-05-01T08:60:00Z", "2024-05-01T08:30:61Z", "2024-05-01 08:30",
                         "2024-05-01 08:30:00Z", "2024-05-01T08:30:00+2", "2024-5-1",
                         "2024-05-01t08:30:00z", "yesterday", "2024-05-01T08:30:00Z trailing",
                         "2024-05-01T08:30:00+24:00"}) {
    EXPECT_FALSE(DateTime::Parse(in).has_value()) << in;
  }
}

TEST(DateTimeTest, OffsetKeepsTheInstant) {
  auto a = DateTime::Parse("2024-05-01T10:30:00+02:00");
  auto b = DateTime::Parse("2024-05-01T08:30:00Z");
  ASSERT_TRUE(a && b);
  // The defaulted operator== also compares the offset, so a == b would be false here. The instants
  // agree: 10:30 less 7200 seconds is 08:30 UTC.
  EXPECT_EQ(a->Unix(), b->Unix());
  EXPECT_EQ(a->OffsetSeconds(), 7200);
  EXPECT_EQ(a->ToTimePoint(), b->ToTimePoint());
}

TEST(DateTimeTest, ZeroAndUnix) {
  DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01T00:00:00.000Z");
  EXPECT_FALSE(DateTime::Epoch().IsZero());
  EXPECT_EQ(DateTime::FromUnix(1714552200, 999999999).String(), "2024-05-01T08:30:00.999Z");
  // Negative nanoseconds borrow a second: 0 s and -1 ns become -1 s and 999999999 ns, which keeps
  // the nanoseconds in their range.
  EXPECT_EQ(DateTime::FromUnix(0, -1).String(), "1969-12-31T23:59:59.999Z");
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714552200123));
  EXPECT_EQ(DateTime::FromTimePoint(tp).String(), "2024-05-01T08:30:00.123Z");
  EXPECT_EQ(DateTime::FromTimePoint(tp).ToTimePoint(), tp);
  // Offsets, a year of five digits and the written text through the codec.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"2024-05-01T10:30:00.5+02:00", "2024-05-01T10:30:00.500+02:00"},
               {"2024-05-01T03:00:09.0456-05:30", "2024-05-01T03:00:09.045-05:30"},
               {"0099-01-02T03:04:05Z", "0099-01-02T03:04:05.000Z"}};
  // The second case tells truncation from rounding: .0456 must give .045, not .046.
  for (const auto& c : cases) {
    auto t = DateTime::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->String(), c.want);
    JsonWriter w;
    Write(w, *t);
    EXPECT_EQ(*w.Finish(), std::string("\"") + c.want + "\"");
  }
  // The first second after year 9999: the year grows to five digits.
  EXPECT_EQ(DateTime::FromUnix(253402300800).String(), "10000-01-01T00:00:00.000Z");
  // The zero time lies outside the clock's range: it saturates.
  EXPECT_EQ(zero.ToTimePoint(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace lib::records
