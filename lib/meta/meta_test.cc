/*
 * Exercises Meta through its public calls, with a new map in each test: chained text operations,
 * then integers, bytes and booleans. Where a typed read should succeed, the default passed differs
 * from the expected value, so a silent fallback cannot look like a good read.
 */
#include "lib/meta/meta.h"

#include <gtest/gtest.h>

namespace lib::meta {
namespace {

TEST(MetaTest, TextOperationsChain) {
  Meta m;
  EXPECT_EQ(m.Len(), 0u);
  // Two keys remain: the second Set of "a" overwrites the first, and deleting an absent key does
  // nothing.
  m.Set("user_id", "u1").Set("a", "x").Set("a", "y").Delete("missing");
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.Get("a"), "y");
  EXPECT_EQ(m.Get("nope"), "");
  EXPECT_TRUE(m.Has("user_id"));
  EXPECT_FALSE(m.Has("nope"));
  // Get gives "" both for this key and for a missing one; Has tells them apart.
  m.Set("empty", "");
  EXPECT_TRUE(m.Has("empty"));
  m.Delete("a").Delete("empty");
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_FALSE(m.Has("a"));
}

TEST(MetaTest, Integers) {
  Meta m;
  m.SetInt("i", -42).SetInt64("big", 9000000000LL);
  EXPECT_EQ(m.Get("i"), "-42");
  EXPECT_EQ(m.GetInt("i", 7), -42);
  EXPECT_EQ(m.GetInt64("big", 7), 9000000000LL);
  // The integers are 64-bit: a value past 32 bits is read whole.
  EXPECT_EQ(m.GetInt("big", 7), 9000000000LL);

  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"12a", -1},  // a letter after the digits
      {"", -1},
      {" 12", -1},
      {"12 ", -1},
      {"1.5", -1},
      {"0x10", -1},
      {"+-1", -1},
      {"+12", 12},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
  };
  // A want of -1 marks refused text, because no accepted row has that value.
  for (const auto& c : cases) {
    m.Set("k", c.text);
    EXPECT_EQ(m.GetInt64("k", -1), c.want) << c.text;
  }
  EXPECT_EQ(m.GetInt("missing", 3), 3);
  // Both edges again through GetInt with default 0: the minimum is still read, while one past the
  // maximum falls back.
  m.Set("k", "-9223372036854775808");
  EXPECT_EQ(m.GetInt("k", 0), INT64_MIN);
  m.Set("k", "9223372036854775808");
  EXPECT_EQ(m.GetInt("k", 0), 0);
}

TEST(MetaTest, Bytes) {
  Meta m;
  m.SetByte("b", 200);
  EXPECT_EQ(m.Get("b"), "200");
  EXPECT_EQ(m.GetByte("b", 1), 200);
  m.SetInt("b", 300);
  EXPECT_EQ(m.GetByte("b", 1), 44);
  // -1 has all 64 bits set, so its low 8 bits read as 255.
  m.SetInt("b", -1);
  EXPECT_EQ(m.GetByte("b", 1), 255);
  // The low 8 bits of a 64-bit number: 0x2_0000_0107.
  m.SetInt("b", 8589934855LL);
  EXPECT_EQ(m.GetByte("b", 1), 7);
  EXPECT_EQ(m.GetByte("missing", 9), 9);
  m.Set("b", "x");
  EXPECT_EQ(m.GetByte("b", 9), 9);
}

TEST(MetaTest, Bools) {
  Meta m;
  m.SetBool("on", true).SetBool("off", false);
  EXPECT_EQ(m.Get("on"), "true");
  EXPECT_EQ(m.Get("off"), "false");
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    m.Set("k", t);
    EXPECT_TRUE(m.GetBool("k", false)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    m.Set("k", f);
    EXPECT_FALSE(m.GetBool("k", true)) << f;
  }
  // Each text must give back both defaults, which proves it is unrecognised rather than read as
  // one fixed answer. "tRUE" and " true" show that matching neither folds case freely nor trims.
  for (const char* other : {"yes", "tRUE", "", " true", "2"}) {
    m.Set("k", other);
    EXPECT_TRUE(m.GetBool("k", true)) << other;
    EXPECT_FALSE(m.GetBool("k", false)) << other;
  }
  EXPECT_TRUE(m.GetBool("missing", true));
}

}  // namespace
}  // namespace lib::meta
