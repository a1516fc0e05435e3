/*
 * Checks expiry, conditional adds, sweeping and concurrent adds of the cache. Time comes from a
 * fake clock that the tests advance by hand, so lives end at exact moments without real waiting.
 * Three of the tests turn the sweeper off; the sweep test steps it through a manual sleeper on the
 * same clock.
 */
#include "lib/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/manual_sleeper.h"
#include "testing/watchdog.h"

namespace lib::cache {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;

Options NoSweep(std::shared_ptr<FakeClock> clock, Duration life = 30s) {
  Options o;
  o.defaultLife = life;
  // Zero keeps the cache from creating a Sweeper, so expired entries stay counted until the test
  // calls DeleteExpired.
  o.sweepEvery = Duration::zero();
  o.clock = std::move(clock);
  return o;
}

TEST(Cache, EntriesExpireOnTheirOwnLifeAndReadAsMissingBeforeTheSweep) {
  auto clock = std::make_shared<FakeClock>();
  Cache<std::string, int> c(NoSweep(clock));
  c.Set("default", 1);
  c.Set("short", 2, 5s);
  c.Set("forever", 3, Duration::zero());

  clock->Advance(5s);
  EXPECT_EQ(c.Get("default"), 1);
  EXPECT_EQ(c.Get("short"), std::nullopt);  // its life ends at exactly 5 s
  // The clock now stands at 30 s, exactly where the default life ends; an entry is live only while
  // now is before its end.
  clock->Advance(25s);
  EXPECT_EQ(c.Get("default"), std::nullopt);
  EXPECT_EQ(c.Get("forever"), 3);
  EXPECT_EQ(c.ItemCount(), 3u);  // nothing swept yet
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 1u);
}

TEST(Cache, AddStoresOnlyWithoutALiveEntryAndKeepsTheFirstExpiry) {
  auto clock = std::make_shared<FakeClock>();
  Cache<std::string, std::string> c(NoSweep(clock));
  EXPECT_TRUE(c.Add("k", "first"));
  // The first Add ends at 30 s. Had the refused one at 20 s renewed the life, the entry would last
  // until 50 s and the read at 30 s would still find it.
  clock->Advance(20s);
  EXPECT_FALSE(c.Add("k", "second"));  // does not extend the life either
  EXPECT_EQ(c.Get("k"), "first");
  clock->Advance(10s);
  EXPECT_EQ(c.Get("k"), std::nullopt);
  EXPECT_TRUE(c.Add("k", "third"));  // an expired, unswept entry is replaced
  EXPECT_EQ(c.Get("k"), "third");
  EXPECT_TRUE(c.Delete("k"));
  EXPECT_FALSE(c.Delete("k"));
}

TEST(Cache, TheSweeperRemovesExpiredEntriesOnItsInterval) {
  auto clock = std::make_shared<FakeClock>();
  auto sleeper = std::make_shared<testing_support::ManualSleeper>(clock);
  Options o = NoSweep(clock);
  o.sweepEvery = 60s;
  o.sleeper = sleeper;
  Cache<std::string, int> c(o);
  ASSERT_TRUE(sleeper->WaitIdle());
  c.Set("a", 1);
  c.Set("b", 2, 90s);
  // At 59 s "a" has been expired for 29 s, yet it still counts because the first sweep is due at
  // 60 s.
  ASSERT_TRUE(sleeper->Step(59s));
  EXPECT_EQ(c.ItemCount(), 2u);
  ASSERT_TRUE(sleeper->Step(1s));  // first sweep: "a" is gone
  EXPECT_EQ(c.ItemCount(), 1u);
  // The second sweep runs at 120 s and takes "b", whose life ended at 90 s.
  ASSERT_TRUE(sleeper->Step(60s));
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST(Cache, ConcurrentAddsOfOneKeyStoreExactlyOnce) {
  testing_support::Watchdog dog("ConcurrentAddsOfOneKeyStoreExactlyOnce", 10s);
  Cache<std::string, int> c(NoSweep(std::make_shared<FakeClock>()));
  constexpr int kThreads = 8, kKeys = 200;
  // Holds the threads until all eight have arrived, so that they compete for the same keys.
  std::latch start(kThreads);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kKeys; ++k)
        if (c.Add("key" + std::to_string(k), t)) stored.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  // Of 8 x 200 = 1600 attempts, one per key may succeed.
  EXPECT_EQ(stored.load(), kKeys);
  EXPECT_EQ(c.ItemCount(), static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace lib::cache
