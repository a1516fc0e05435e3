/*
 * Checks the name patterns with tables of pattern, name and expected result, then the splitting of
 * field patterns. The tables pin down the edge cases that callers depend on: empty patterns and
 * names, characters of several bytes, and how negated patterns combine with plain ones.
 */
#include "lib/log/v2/pattern.h"

#include <gtest/gtest.h>

namespace lib::log::v2 {
namespace {

TEST(PatternTest, MatchGlobsAndNegation) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // The pattern "!" negates the empty pattern; that one matches the empty name, so the result is
  // false.
  const Case cases[] = {
      {"*", "", true},
      {"*", "service/nfc", true},
      {"service/*", "service/nfc", true},
      {"service/*", "service/", true},
      {"service/*", "service", false},
      {"service/*", "http/service/x", false},
      {"s?rvice/*", "service/nfc", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xc3\xa9", true},  // one character of two bytes
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*c", "abcbc", true},
      {"Service/*", "service/nfc", false},  // case matters
      {"service/nfc", "service/nfc", true},
      {"service/nf", "service/nfc", false},  // the whole name
      {"*/*", "face_service", false},
      {"!service/*", "http/x", true},
      {"!service/*", "service/x", false},
      {"!", "", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(PatternTest, MatchArrayNegationWins) {
  struct Case {
    std::vector<std::string> patterns;
    const char* name;
    bool want;
  };
  // The pair "a" and "!a" stands in both orders, because a negation has to win wherever it is in
  // the list.
  const Case cases[] = {
      {{"*/*", "!http/*"}, "service/nfc", true},
      {{"*/*", "!http/*"}, "http/NfcController", false},
      {{"*/*", "!http/*"}, "face_service", false},
      {{"!http/*"}, "service/nfc", false},  // only negations never match
      {{}, "service/nfc", false},
      {{"a", "!a"}, "a", false},
      {{"!a", "a"}, "a", false},
      {{"!b", "a"}, "a", true},
      {{"*"}, "LoggerService", true},
  };
  for (const auto& c : cases) {
    // Joined just to name the failing case in the output.
    std::string list;
    for (const auto& p : c.patterns) list += p + ",";
    EXPECT_EQ(MatchArray(c.patterns, c.name), c.want) << list << " ~ " << c.name;
  }
}

TEST(PatternTest, FieldPatterns) {
  auto ok = ParseFieldPatterns({"request_id:abc*", "user", "a:"});
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].field, "request_id");
  EXPECT_EQ((*ok)[0].value, "abc*");
  EXPECT_EQ((*ok)[1].field, "user");
  EXPECT_EQ((*ok)[1].value, "*");
  // A colon with nothing after it gives an empty value pattern, unlike "user" without a colon,
  // which gets "*".
  EXPECT_EQ((*ok)[2].field, "a");
  EXPECT_EQ((*ok)[2].value, "");

  // The valid first pattern doesn't save the call.
  auto bad = ParseFieldPatterns({"ok", "a:b:c"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid field pattern");
}

}  // namespace
}  // namespace lib::log::v2
