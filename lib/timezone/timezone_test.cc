#include "lib/timezone/timezone.h"

#include <gtest/gtest.h>

namespace lib::timezone {
namespace {

std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi};
}

TEST(TimezoneTest, CivilTimesAcrossTheDaylightSavingChanges) {
  auto berlin = Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  const Zone& z = **berlin;
  EXPECT_EQ(z.Name(), "Europe/Berlin");
  // Winter +1, summer +2; 2024-01-15 was a Monday.
  EXPECT_EQ(z.ToCivil(Utc(2024, 1, 15, 12, 0)), (Civil{2024, 1, 15, 13, 0, 0, 1}));
  EXPECT_EQ(z.ToCivil(Utc(2024, 7, 14, 22, 30)), (Civil{2024, 7, 15, 0, 30, 0, 1}));
  struct Case {
    const char* name;
    Civil civil;
    std::chrono::system_clock::time_point want;
  } cases[] = {
      {"plain", {2024, 1, 15, 13, 0, 0}, Utc(2024, 1, 15, 12, 0)},
      // Skipped by the change forward: the instant under the winter offset, after the change.
      {"skipped", {2024, 3, 31, 2, 30, 0}, Utc(2024, 3, 31, 1, 30)},
      // Repeated by the change back: the first, summer-time instant.
      {"repeated", {2024, 10, 27, 2, 30, 0}, Utc(2024, 10, 27, 0, 30)},
      {"normalised month", {2023, 13, 15, 13, 0, 0}, Utc(2024, 1, 15, 12, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(z.FromCivil(c.civil), c.want);
  }
  EXPECT_EQ(Normalize(Civil{2024, 2, 30, 24, 0, 60}), (Civil{2024, 3, 2, 0, 1, 0, 6}));
}

TEST(TimezoneTest, UnknownNamesFailAndFallBackToTheProcessZone) {
  for (const char* name : {"", "Nowhere/Atlantis", "/etc/localtime", "../../../../../etc/localtime", "Europe/../UTC", "UTC "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Load(name));
    EXPECT_EQ(LoadOrLocal(name), Local());
  }
  auto utc = Load("UTC");
  ASSERT_TRUE(utc);
  EXPECT_EQ((*utc)->ToCivil(Utc(2024, 2, 29, 23, 59)), (Civil{2024, 2, 29, 23, 59, 0, 4}));
}

}  // namespace
}  // namespace lib::timezone
