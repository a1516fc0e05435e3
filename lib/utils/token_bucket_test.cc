#include "lib/utils/token_bucket.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace lib::utils {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, StartsFullRefillsAtTheRateAndNeverHoldsMoreThanTheBurst) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  TokenBucket one(1, 1, clock);
  EXPECT_TRUE(one.Allow());
  EXPECT_FALSE(one.Allow());
  EXPECT_EQ(one.Wait(), 1s);
  clock->Advance(400ms);
  EXPECT_FALSE(one.Allow());
  EXPECT_EQ(one.Wait(), 600ms);
  clock->Advance(600ms);  // exactly the wait it named
  EXPECT_EQ(one.Wait(), 0ns);
  EXPECT_TRUE(one.Allow());
  // A long quiet spell fills it to the burst only.
  clock->Advance(1h);
  EXPECT_TRUE(one.Allow());
  EXPECT_FALSE(one.Allow());

  TokenBucket three(2, 3, clock);  // 500 ms per token
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(three.Allow()) << i;
  EXPECT_FALSE(three.Allow());
  EXPECT_EQ(three.Wait(), 500ms);
  clock->Advance(1s);
  EXPECT_TRUE(three.Allow());
  EXPECT_TRUE(three.Allow());
  EXPECT_FALSE(three.Allow());
}

}  // namespace
}  // namespace lib::utils
