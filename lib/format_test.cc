/*
 * Runs a table of Sprintf and Sprint calls and compares each result with the exact text expected.
 * Point and Named stand for the two ways a caller's type can take part: its own FormatValue
 * overload and a String() member.
 */
#include "lib/format.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

struct Point {
  int x, y;
};
// Found by argument-dependent lookup, also for the elements inside a vector. It ignores spec, so
// neither verb nor width changes how a Point looks.
void FormatValue(std::string& out, const FmtSpec& spec, const Point& p) {
  out += Sprintf("{%v %v}", p.x, p.y);
}
struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  using namespace std::chrono_literals;
  // The calls run while the table is filled, before the first comparison.
  std::vector<Case> cases = {
      {Sprintf("%v|%d|%s", 42, -7, "txt"), "42|-7|txt"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "h\xc3\xa9"), "\"h\xc3\xa9\""},
      {Sprintf("%5d|%-5s|%05d", 12, "ab", -12), "   12|ab   |-0012"},
      {Sprintf("%.2f %v %v %v", 3.14159, 2.5, 1e6, 1e-5), "3.14 2.5 1e+06 1e-05"},
      {Sprintf("%v %v", 100000.0, 3.0), "100000 3"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("100%% %v", 1), "100% 1"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", Point{1, 2}), "{1 2}"},
      {Sprintf("%v", std::vector<Point>{{1, 2}}), "[{1 2}]"},
      {Sprintf("%v %s", Named{}, Named{}), "named named"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%v", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%v", NewError("e")), "e"},
      {Sprintf("%v", 62500ms), "1m2.5s"},
      {Sprintf("%v", 2min), "2m0s"},
      {Sprintf("%v", 3h + 1s), "3h0m1s"},
      {Sprintf("%v", 1500us), "1.5ms"},
      {Sprintf("%v", 1500ns), "1.5\xc2\xb5s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", -90s), "-1m30s"},
      {Sprintf("%v", uint8_t{200}), "200"},
      {Sprint("a", 1, 2, "b", "c"), "a1 2bc"},
  };
  // A mismatch does not stop the loop, so one run shows every failing case.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace lib
