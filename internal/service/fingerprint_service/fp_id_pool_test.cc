#include "internal/service/fingerprint_service/fp_id_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "testing/watchdog.h"

namespace service::fingerprint_service {
namespace fp_id_pool_test {

using namespace std::chrono_literals;

std::shared_ptr<FpIdPool> Pool(int limit = 300) {
  auto p = NewFpIdPool(limit);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

FpId Take(FpIdPool& p) {
  auto id = p.Acquire();
  EXPECT_TRUE(id) << id.error().Text();
  return id ? *id : 0xffff;
}

TEST(FpIdPoolTest, Limits) {
  struct Case {
    int limit;
    std::string error;  // empty: accepted
  } cases[] = {
      {1023, ""},
      {1024, "limit 1024 exceeds maximum 1023"},
      {0, "limit must be at least 1"},
      {-5, "limit must be at least 1"},
      {1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto p = NewFpIdPool(c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(p);
      EXPECT_EQ((*p)->Available(), c.limit);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
    }
  }
  // The largest pool never hands out index 1023.
  auto big = Pool(1023);
  std::set<int> indices;
  for (int i = 0; i < 1023; ++i) indices.insert(FpIdIndex(Take(*big)));
  EXPECT_FALSE(indices.contains(1023));
  EXPECT_EQ(big->Acquire().error().Text(), "ID pool is full (limit: 1023)");
}

TEST(FpIdPoolTest, LowestFreeIndexAndTheVersionStep) {
  auto p = Pool();
  EXPECT_EQ(Take(*p), 0);
  EXPECT_EQ(Take(*p), 1);
  ASSERT_FALSE(p->Release(0));
  EXPECT_EQ(p->GetVersion(0), 1);
  EXPECT_EQ(Take(*p), 1024);  // index 0, version 1
  EXPECT_TRUE(p->Contains(1024));
  EXPECT_FALSE(p->Contains(0));

  // Gaps are filled lowest first.
  ASSERT_FALSE(p->LoadExistingFpIds({0, 1, 3}));
  EXPECT_EQ(Take(*p), 2);
  EXPECT_EQ(Take(*p), 4);
  EXPECT_EQ(p->GetVersion(777), 0);
}

TEST(FpIdPoolTest, VersionWrapsFrom63To0) {
  auto p = Pool();
  const FpId last = MakeFpId(63, 5);
  ASSERT_FALSE(p->LoadExistingFpIds({last}));
  ASSERT_FALSE(p->Release(last));
  EXPECT_EQ(p->GetVersion(5), 0);
  EXPECT_EQ(p->Size(), 0);
}

TEST(FpIdPoolTest, ReleaseErrorsLeaveThePoolAsItWas) {
  auto p = Pool();
  EXPECT_EQ(Take(*p), 0);
  // Index 0 has version 0: 1024 names version 1.
  EXPECT_EQ(p->Release(1024).Text(), "version mismatch: expected version 0 for index 0, got 1");
  EXPECT_EQ(p->Release(500).Text(), "ID 500 exceeds limit 300");
  EXPECT_EQ(p->Size(), 1);
  EXPECT_TRUE(p->Contains(0));

  // Twice: the second Release finds the stepped version.
  ASSERT_FALSE(p->Release(0));
  EXPECT_EQ(p->Release(0).Text(), "version mismatch: expected version 1 for index 0, got 0");
  // A free index under its current version: accepted, stepped once more.
  ASSERT_FALSE(p->Release(1024));
  EXPECT_EQ(p->GetVersion(0), 2);

  // ReleaseWithoutVer twice: both fine, the version stays.
  const FpId id = Take(*p);
  EXPECT_EQ(id, MakeFpId(2, 0));
  ASSERT_FALSE(p->ReleaseWithoutVer(id));
  ASSERT_FALSE(p->ReleaseWithoutVer(id));
  EXPECT_EQ(p->GetVersion(0), 2);
  EXPECT_EQ(p->Size(), 0);
}

TEST(FpIdPoolTest, FullPool) {
  auto p = Pool();
  for (int i = 0; i < 300; ++i) Take(*p);
  auto full = p->Acquire();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "ID pool is full (limit: 300)");
  EXPECT_EQ(p->Available(), 0);
  EXPECT_EQ(p->Size(), 300);
}

TEST(FpIdPoolTest, LoadReplacesOrFailsWithoutChange) {
  auto p = Pool();
  ASSERT_FALSE(p->LoadExistingFpIds({5, 1029, 7}));
  EXPECT_EQ(p->Size(), 2);
  EXPECT_EQ(p->GetVersion(5), 1);
  EXPECT_TRUE(p->Contains(1029));
  EXPECT_TRUE(p->Contains(7));

  auto err = p->LoadExistingFpIds({1, 300, 2});
  EXPECT_EQ(err.Text(), "ID 300 exceeds limit 300");
  EXPECT_EQ(p->Size(), 2);
  EXPECT_EQ(p->GetVersion(5), 1);
  EXPECT_TRUE(p->Contains(7));

  // A reload drops the indices and versions it does not name.
  ASSERT_FALSE(p->LoadExistingFpIds({9}));
  EXPECT_EQ(p->GetVersion(5), 0);
  EXPECT_FALSE(p->Contains(7));

  // Free indices keep the versions given for them; a used index's own wins.
  ASSERT_FALSE(p->Load({MakeFpId(3, 4)}, {{4, 9}, {6, 12}, {400, 1}}));
  EXPECT_EQ(p->GetVersion(4), 3);
  EXPECT_EQ(p->GetVersion(6), 12);
  EXPECT_EQ(Take(*p), 0);
  EXPECT_EQ(p->Size(), 2);
}

TEST(FpIdPoolTest, ManyThreadsHandOutEveryIdOnce) {
  testing_support::Watchdog dog("FpIdPoolTest.ManyThreadsHandOutEveryIdOnce", 20s);
  auto p = Pool();
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::mutex mu;
  std::set<FpId> held;
  std::atomic<int> duplicates{0}, failures{0}, full{0};
  // Each thread keeps its ids until all are done taking: under load the
  // threads may run one after another, and one alone never fills the pool.
  std::latch taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<FpId> mine;
      for (int i = 0; i < kRounds; ++i) {
        auto id = p->Acquire();
        if (!id) {
          ++full;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!held.insert(*id).second) ++duplicates;
        }
        mine.push_back(*id);
        // Give some back, half with a version step.
        if (i % 3 == 0) {
          FpId back = mine.back();
          mine.pop_back();
          {
            std::lock_guard<std::mutex> lock(mu);
            held.erase(back);
          }
          if ((i + t) % 2 == 0 ? p->Release(back) : p->ReleaseWithoutVer(back)) ++failures;
        }
      }
      taken.arrive_and_wait();
      for (FpId back : mine) {
        {
          std::lock_guard<std::mutex> lock(mu);
          held.erase(back);
        }
        if (p->Release(back)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(p->Size(), 0);
  // The threads keep more ids than the pool holds, so it ran full on the way.
  EXPECT_GT(full, 0);
}

}  // namespace fp_id_pool_test
}  // namespace service::fingerprint_service
