#include "lib/json_text.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(JsonTextTest, EscapesAndRepairs) {
  struct Case {
    std::string in;
    unsigned escape;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a\"b\\c\n\t\x01", 0, "\"a\\\"b\\\\c\\n\\t\\u0001\""},
      {"h\xc3\xa9", 0, "\"h\xc3\xa9\""},
      {"bad\xff\xc3", 0, "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", 0, "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
      {"<a>&", 0, "\"<a>&\""},
      {"<a>&", kJsonEscapeHTML, "\"\\u003ca\\u003e\\u0026\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", 0, "\"x\xe2\x80\xa8y\xe2\x80\xa9\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", kJsonEscapeLineSeparators, "\"x\\u2028y\\u2029\""},
      // Plain runs between the escapes, at either end, and the empty text.
      {"", 0, "\"\""},
      {"abc\"def<g>\x7f", kJsonEscapeHTML, "\"abc\\\"def\\u003cg\\u003e\x7f\""},
      {"\\start end\x1f", 0, "\"\\\\start end\\u001f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in, c.escape), c.want) << c.in;
}

}  // namespace
}  // namespace lib
