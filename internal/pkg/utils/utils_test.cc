/*
 * Runs ValidateResourceFileName over a table of names, each with the exact error text it must
 * give.
 */
#include "internal/pkg/utils/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::utils {
namespace {

TEST(ValidateResourceFileNameTest, Rules) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string want;  // "" when accepted
  };
  const std::string sep = "invalid file name: path separators are not allowed";
  // The s suffix keeps the NUL inside a name. A plain literal would end there, turning
  // "face\0.jpg" into "face", which is accepted.
  std::vector<Case> cases = {
      {"", "empty file name"},
      {"a/b.jpg", sep},
      {"/etc/passwd", sep},
      {"..\\x", sep},
      {"../x\0y"s, sep},  // the separator rule is looked at first
      {"face\0.jpg"s, "invalid file name: contains NUL byte"},
      {".", "invalid file name: path traversal is not allowed"},
      {"..", "invalid file name: path traversal is not allowed"},
      {"...", ""},
      {"..jpg", ""},
      {"face 1.jpg", ""},
      {".hidden", ""},
  };
  for (const auto& c : cases) {
    lib::Error err = ValidateResourceFileName(c.name);
    // An accepted name gives an empty error with the text "", so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pkg::utils
