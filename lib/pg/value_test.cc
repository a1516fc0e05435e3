#include "lib/pg/value.h"

#include <gtest/gtest.h>

namespace lib::pg {
namespace {

TEST(ValueTest, TextForms) {
  using namespace std::chrono;
  Timestamp t = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(5) + seconds(7) + microseconds(12);
  EXPECT_EQ(ValueText(t), "2024-02-29 23:05:07.000012+00");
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
  std::vector<Case> cases = {
      {"2024-01-02 03:04:05", base},
      {"2024-01-02 03:04:05+00", base},
      {"2024-01-02 03:04:05.5+00", base + milliseconds(500)},
      {"2024-01-02 05:04:05.000001+02", base + microseconds(1)},
      {"2024-01-02 02:34:05-00:30", base},
  };
  for (const auto& c : cases) {
    auto r = ParseTimestamp(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (std::string bad : {"", "2024-13-02 03:04:05", "2024-01-02", "2024-01-02 03:04:05x"})
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
}

}  // namespace
}  // namespace lib::pg
