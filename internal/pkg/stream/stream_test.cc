/*
 * Runs both OptionVal overloads, pointer and optional, with and without a value.
 */
#include "internal/pkg/stream/stream.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::stream {
namespace {

TEST(OptionValTest, ValueOrZero) {
  const std::string* none = nullptr;
  std::string text = "x";
  EXPECT_EQ(OptionVal(none), "");
  EXPECT_EQ(OptionVal(&text), "x");
  EXPECT_EQ(OptionVal(std::optional<std::string>()), "");
  EXPECT_EQ(OptionVal(std::optional<int>(5)), 5);
  EXPECT_EQ(OptionVal(std::optional<int>()), 0);
  // The explicit bool is needed because nullptr offers no type to deduce T from.
  EXPECT_FALSE(OptionVal<bool>(nullptr));
}

}  // namespace
}  // namespace pkg::stream
