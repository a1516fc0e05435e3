#include "lib/version/version.h"

#include <gtest/gtest.h>

namespace lib::version {
namespace {

struct ParseCase {
  std::string text;
  SemanticVersion want;
};

TEST(SemanticVersionTest, ParsesTheAcceptedForms) {
  const ParseCase cases[] = {
      {"v1.2.3", {1, 2, 3, -1}},
      {"1.2.3", {1, 2, 3, -1}},
      {"1.2.3+756", {1, 2, 3, 756}},
      {"1.2.3-4", {1, 2, 3, 4}},
      {"1.2.3.4", {1, 2, 3, 4}},
      // Any character may stand between the numbers.
      {"1x2y3", {1, 2, 3, -1}},
      // Not anchored: the leftmost match wins.
      {"release v10.20.30 build", {10, 20, 30, -1}},
      {"app-0.6.6+756", {0, 6, 6, 756}},
      // The separator range runs from '.' to '|', letters included.
      {"1.2.3x9", {1, 2, 3, 9}},
      // Digit runs are greedy: no fourth number hides in the patch.
      {"1.2.345", {1, 2, 345, -1}},
  };
  for (const auto& c : cases) {
    auto v = NewSemanticVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(SemanticVersionTest, ParseErrorsNameTheFailingPart) {
  auto none = NewSemanticVersion("1.2");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "ParseFailed, 1.2");
  // The stack is recorded but only shown in the detailed text.
  EXPECT_GT(none.error().Detailed().size(), none.error().Text().size());

  EXPECT_EQ(NewSemanticVersion("99999999999999999999.1.2").error().Text(),
            "ParseMajorFailed,99999999999999999999.1.2");
  EXPECT_EQ(NewSemanticVersion("1.99999999999999999999.2").error().Text(),
            "ParseMinorFailed,1.99999999999999999999.2");
  EXPECT_EQ(NewSemanticVersion("1.2.99999999999999999999").error().Text(),
            "ParsePatchFailed,1.2.99999999999999999999");
  EXPECT_EQ(NewSemanticVersion("1.2.3-99999999999999999999").error().Text(),
            "ParsePreReleaseFailed,1.2.3-99999999999999999999");
}

TEST(SemanticVersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.9.2", "1.9.2-1", -1},
      {"1.9.2-1", "1.9.2", 1},
      {"1.9.2", "1.9.2.0", -1},  // no fourth number is lower than 0
      {"1.10.0", "1.9.9", 1},    // numbers, not texts
      {"2.0.0", "10.0.0", -1},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+7", "1.2.3-7", 0},
      {"1.2.4", "1.2.3-99", 1},
  };
  for (const auto& c : cases) {
    auto a = NewSemanticVersion(c.a);
    auto b = NewSemanticVersion(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(SemanticVersionTest, TextForms) {
  SemanticVersion three{1, 2, 3, -1};
  SemanticVersion four{1, 2, 3, 4};
  EXPECT_EQ(three.String(), "v1.2.3");
  EXPECT_EQ(four.String(), "v1.2.3.4");
  EXPECT_EQ(three.ZelvoString(), "v1.2.3");
  EXPECT_EQ(four.ZelvoString(), "v1.2.3-4");
  EXPECT_EQ(four.MarshalJSON(), "\"v1.2.3.4\"");
}

TEST(SemanticVersionTest, UnmarshalJSON) {
  SemanticVersion v;
  ASSERT_FALSE(v.UnmarshalJSON("\"v1.2.3-4\""));
  EXPECT_EQ(v, (SemanticVersion{1, 2, 3, 4}));
  // Round trip through the JSON text.
  SemanticVersion back;
  ASSERT_FALSE(back.UnmarshalJSON(v.MarshalJSON()));
  EXPECT_EQ(back, v);

  // A failed parse leaves the value as it was.
  Error err = v.UnmarshalJSON("\"nope\"");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ParseFailed, nope");
  EXPECT_EQ(v, (SemanticVersion{1, 2, 3, 4}));
  EXPECT_TRUE(v.UnmarshalJSON("\""));
  EXPECT_TRUE(v.UnmarshalJSON(""));
  EXPECT_EQ(v, (SemanticVersion{1, 2, 3, 4}));
}

TEST(FirmwareVersionTest, PartsAroundTheVersion) {
  // Eight parts: exactly three for the version.
  auto eight = NewZelvoFirmwareVersion("  cons.arm64.v4.0.21.ab12cd.20240105.101530\n");
  ASSERT_TRUE(eight.has_value()) << eight.error().Text();
  EXPECT_EQ(eight->Product, "cons");
  EXPECT_EQ(eight->CPUArch, "arm64");
  EXPECT_EQ(eight->Version, (SemanticVersion{4, 0, 21, -1}));
  EXPECT_EQ(eight->CommitHash, "ab12cd");
  EXPECT_EQ(eight->Day, "20240105");
  EXPECT_EQ(eight->TimeInDay, "101530");
  EXPECT_EQ(eight->String(), "cons.arm64.v4.0.21.ab12cd.20240105.101530");

  // Nine parts: four for the version, so it gets a fourth number; the text
  // without "v" is printed with one.
  auto nine = NewZelvoFirmwareVersion("cons.arm64.4.0.21.3.ab12cd.20240105.101530");
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->Version, (SemanticVersion{4, 0, 21, 3}));
  EXPECT_EQ(nine->String(), "cons.arm64.v4.0.21.3.ab12cd.20240105.101530");
}

TEST(FirmwareVersionTest, Errors) {
  auto seven = NewZelvoFirmwareVersion(" a.b.1.2.c.d.e ");
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().Text(), "WrongFormat: a.b.1.2.c.d.e");
  auto bad = NewZelvoFirmwareVersion("a.b.x.y.z.c.d.e");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ParseFailed, x.y.z");
  EXPECT_FALSE(NewZelvoFirmwareVersion("").has_value());
}

TEST(FirmwareVersionTest, JSON) {
  ZelvoFirmwareVersion v;
  ASSERT_FALSE(v.UnmarshalJSON("\"cons.arm64.v4.0.21.ab12cd.20240105.101530\""));
  EXPECT_EQ(v.Version, (SemanticVersion{4, 0, 21, -1}));
  EXPECT_EQ(v.MarshalJSON(), "\"cons.arm64.v4.0.21.ab12cd.20240105.101530\"");
  EXPECT_TRUE(v.UnmarshalJSON("x"));
  EXPECT_TRUE(v.UnmarshalJSON("\"a.b.c\""));
  EXPECT_EQ(v.Product, "cons");
  // The JSON text stays valid whatever the parts hold.
  v.Product = "a\"b\\";
  EXPECT_EQ(v.MarshalJSON(), "\"a\\\"b\\\\.arm64.v4.0.21.ab12cd.20240105.101530\"");
}

}  // namespace
}  // namespace lib::version
