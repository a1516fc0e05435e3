#include "lib/casefold/casefold.h"

#include <gtest/gtest.h>

namespace lib::casefold {
namespace {

TEST(CaseFoldTest, SimpleFoldingVectors) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'A', U'a'},        {U'z', U'z'},         {U'1', U'1'},
      {0x00C4, 0x00E4},    // Ä
      {0x00DF, 0x00DF},    // ß has only a full folding
      {0x1E9E, 0x00DF},    // capital sharp s: status S
      {0x03A3, 0x03C3},    {0x03C2, 0x03C3},  // both sigmas
      {0x212A, U'k'},      // Kelvin sign
      {0x0130, 0x0130},    // dotted capital I: only full and Turkic foldings
      {0x0410, 0x0430},    // Cyrillic А
      {0x10400, 0x10428},  // Deseret, four bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.want)) << std::hex << static_cast<uint32_t>(c.in);
}

TEST(CaseFoldTest, EqualFoldTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"äb-12", "ÄB-12", true},
      {"ab-12", "AB-12", true},
      {"ab", "abc", false},
      {"", "", true},
      {"Straße", "STRASSE", false},  // full folding is not simple folding
      {"ΣΑΣ", "σας", true},
      {"\xff", "\xff", true},          // invalid bytes compare as bytes
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\x84", false},     // a cut sequence is not the letter
      {"K", "\xe2\x84\xaa", true},     // K and the Kelvin sign
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(CaseFoldTest, FoldCaseKeepsInvalidBytes) {
  EXPECT_EQ(FoldCase("ÄB-12"), "äb-12");
  EXPECT_EQ(FoldCase("A\xffZ"), "a\xffz");
  EXPECT_EQ(FoldCase("\xf0\x90\x90\x80"), "\xf0\x90\x90\xa8");
}

}  // namespace
}  // namespace lib::casefold
