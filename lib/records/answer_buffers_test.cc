#include "lib/records/answer_buffers.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/records/codec.h"
#include "lib/records/json.h"

namespace lib::records {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKB = 1024;

AnswerBufferLimits Small() {
  AnswerBufferLimits l;
  l.min_bytes = 4 * kKB;
  l.max_bytes = 64 * kKB;
  l.max_total = 128 * kKB;
  l.max_count = 3;
  l.idle = 1h;
  l.release_thread = false;
  return l;
}

std::string Sized(size_t n) {
  std::string s;
  s.reserve(n);
  s.assign(n / 2, 'x');  // a given-back buffer still holds its last answer
  return s;
}

TEST(AnswerBuffers, KeptWithinTheirLimitsAndTakenSmallestFirst) {
  AnswerBufferPool pool(Small());
  // Too small to be worth keeping, and too large to be let stay.
  pool.GiveBack(Sized(1 * kKB));
  pool.GiveBack(Sized(100 * kKB));
  EXPECT_EQ(pool.Kept().count, 0u);

  std::string a = Sized(32 * kKB), b = Sized(8 * kKB), c = Sized(16 * kKB);
  const char* pb = b.data();
  const char* pc = c.data();
  pool.GiveBack(std::move(a));
  pool.GiveBack(std::move(b));
  pool.GiveBack(std::move(c));
  EXPECT_EQ(pool.Kept().count, 3u);

  // The smallest that fits, emptied; a size no buffer fits gets a new one.
  std::string t = pool.Take(10 * kKB);
  EXPECT_EQ(t.data(), pc);
  EXPECT_TRUE(t.empty());
  std::string u = pool.Take(40 * kKB);
  EXPECT_GE(u.capacity(), 40 * kKB);
  EXPECT_EQ(pool.Kept().count, 2u);
  std::string v = pool.Take(5 * kKB);
  EXPECT_EQ(v.data(), pb);
  EXPECT_EQ(pool.Kept().count, 1u);

  // The count limit: the oldest kept buffer makes room.
  pool.GiveBack(std::move(t));
  pool.GiveBack(std::move(v));
  pool.GiveBack(Sized(20 * kKB));
  EXPECT_EQ(pool.Kept().count, 3u);
  // a went: nothing kept fits 30 KB any more.
  std::string w = pool.Take(30 * kKB);
  EXPECT_EQ(pool.Kept().count, 3u);

  // The total limit holds for every kept byte together.
  AnswerBufferPool total(Small());
  for (int i = 0; i < 3; ++i) total.GiveBack(Sized(60 * kKB));
  EXPECT_EQ(total.Kept().count, 2u);
  EXPECT_LE(total.Kept().bytes, 128 * kKB);
}

TEST(AnswerBuffers, IdleBuffersAreReleased) {
  AnswerBufferLimits l = Small();
  l.idle = 10s;
  AnswerBufferPool pool(l);
  pool.GiveBack(Sized(8 * kKB));
  pool.ReleaseIdle(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(pool.Kept().count, 1u);
  pool.ReleaseIdle(std::chrono::steady_clock::now() + 11s);
  EXPECT_EQ(pool.Kept().count, 0u);

  // Without any further answer the pool's thread lets them go.
  l.idle = 20ms;
  l.release_thread = true;
  AnswerBufferPool quiet(l);
  quiet.GiveBack(Sized(8 * kKB));
  quiet.GiveBack(Sized(16 * kKB));
  EXPECT_GE(quiet.Kept().count, 1u);
  for (int i = 0; i < 500 && quiet.Kept().count > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(quiet.Kept().count, 0u);
  EXPECT_EQ(quiet.Kept().bytes, 0u);
  // And it serves again after that.
  quiet.GiveBack(Sized(8 * kKB));
  for (int i = 0; i < 500 && quiet.Kept().count > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(quiet.Kept().count, 0u);
}

// Threads taking and giving back at once never hold the same buffer: each
// fills its own with its mark and finds only that mark before giving it back.
TEST(AnswerBuffers, NoBufferHasTwoHolders) {
  AnswerBufferLimits l = Small();
  l.idle = 5ms;
  l.release_thread = true;
  AnswerBufferPool pool(l);
  std::atomic<bool> mixed{false};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const char mark = static_cast<char>('a' + t);
      for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::string b = pool.Take((4 + (i + t) % 40) * kKB);
        b.assign(b.capacity(), mark);
        std::this_thread::yield();
        if (b.find_first_not_of(mark) != std::string::npos) mixed = true;
        pool.GiveBack(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(mixed.load());
  EXPECT_LE(pool.Kept().count, 3u);
  EXPECT_LE(pool.Kept().bytes, 128 * kKB);
}

// The list writer's sized room is a kept buffer, and the answer is the same
// as grown step by step.
TEST(AnswerBuffers, ListWriterWritesIntoAKeptBuffer) {
  std::vector<std::string> items(20000, std::string(40, 'q'));
  auto first = MarshalValue(items);
  ASSERT_TRUE(first);
  const char* given = first->data();
  const size_t size = first->size();
  AnswerBuffers().GiveBack(std::move(*first));
  auto again = MarshalValue(items);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), given);
  ASSERT_EQ(again->size(), size);
  EXPECT_EQ(again->substr(0, 6), "[\"qqqq");
  EXPECT_EQ(again->substr(size - 4), "qq\"]");
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  EXPECT_EQ(*w.Finish(), *again);
}

}  // namespace
}  // namespace lib::records
