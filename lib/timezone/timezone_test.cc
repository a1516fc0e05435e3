/*
 * Checks zone lookup and conversion to civil time against fixed instants, then how refused names
 * behave. Load is tested directly, while LoadOrLocal shows the fallback to the process zone. The
 * second test changes TZ for the whole process and puts it back at its end.
 */
#include "lib/timezone/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/format.h"

namespace lib::timezone {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(TimeZone, WallClockOfNamedZones) {
  // 2023-07-01T10:30:00Z (a Saturday) and 2023-01-15T10:30:00Z (a Sunday):
  // summer and winter time.
  const system_clock::time_point summer(seconds(1688207400));
  const system_clock::time_point winter(seconds(1673778600));
  struct Case {
    const char* name;
    system_clock::time_point at;
    Civil want;
  };
  // Rows are 10:30 UTC shifted by the zone's offset: Berlin is +2 in July (12:30) and +1 in
  // January (11:30). The last field is the weekday, 0 for Sunday.
  const Case cases[] = {
      {"UTC", summer, {2023, 7, 1, 10, 30, 0, 6}},
      {"Europe/Berlin", summer, {2023, 7, 1, 12, 30, 0, 6}},
      {"Europe/Berlin", winter, {2023, 1, 15, 11, 30, 0, 0}},
      {"Asia/Taipei", winter, {2023, 1, 15, 18, 30, 0, 0}},
      {"America/New_York", summer, {2023, 7, 1, 6, 30, 0, 6}},
      {"Pacific/Kiritimati", summer, {2023, 7, 2, 0, 30, 0, 0}},  // the next day already
  };
  for (const auto& c : cases) {
    auto z = Load(c.name);
    ASSERT_TRUE(z) << c.name << ": " << z.error().Text();
    EXPECT_EQ((*z)->Name(), c.name);
    EXPECT_EQ((*z)->ToCivil(c.at), c.want) << c.name;
  }
}

TEST(TimeZone, UnknownOrPathLikeNamesFailAndFallBackToTheProcessZone) {
  // "Mars/Olympus" passes the spelling check and fails in the zone lookup; the others are stopped
  // earlier by emptiness, dots, a leading slash or the newline.
  for (const char* bad : {"", "Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Europe/Berlin\n"}) {
    auto z = Load(bad);
    ASSERT_FALSE(z) << bad;
    EXPECT_EQ(z.error().Text(), lib::Sprintf("unknown time zone %q", bad));
    EXPECT_EQ(LoadOrLocal(bad)->Name(), "Local");
  }
  EXPECT_EQ(LoadOrLocal("Asia/Taipei")->Name(), "Asia/Taipei");
  EXPECT_EQ(UTC()->ToCivil(system_clock::time_point(seconds(0))), (Civil{1970, 1, 1, 0, 0, 0, 4}));

  // The process zone follows TZ.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv points to.
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Taipei", 1);
  EXPECT_EQ(Local()->ToCivil(system_clock::time_point(seconds(0))).hour, 8);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

}  // namespace
}  // namespace lib::timezone
