/*
 * Checks which spellings turn test mode on, changing the process environment between calls and
 * restoring it afterwards.
 */
#include "internal/pkg/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pkg::env {
namespace {

TEST(EnvTest, IsTestingReadsBooleanWordsAfresh) {
  const char* old = std::getenv("USER_RADIDI_TESTING");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  struct Case {
    const char* value;
    bool want;
  };
  for (Case c : {Case{"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true},
                 {"True", true}, {"yes", false}, {"0", false}, {"False", false}, {"", false},
                 {"tRUE", false}}) {
    setenv("USER_RADIDI_TESTING", c.value, 1);
    EXPECT_EQ(IsTesting(), c.want) << c.value;
  }
  unsetenv("USER_RADIDI_TESTING");
  EXPECT_FALSE(IsTesting());
  // Tests old rather than saved, so unset and set-to-empty stay distinct.
  if (old) setenv("USER_RADIDI_TESTING", saved.c_str(), 1);
}

}  // namespace
}  // namespace pkg::env
