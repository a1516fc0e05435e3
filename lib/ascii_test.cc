#include "lib/ascii.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(AsciiTest, UpperAscii) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"visitor", "VISITOR"},
      {"Get", "GET"},
      {"a-z_09@[`{~", "A-Z_09@[`{~"},
      // Bytes outside ASCII stay as they are, whatever the locale.
      {"stra\xc3\x9f" "e \xe4\xff", "STRA\xc3\x9f" "E \xe4\xff"},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(UpperAscii(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lib
