/*
 * Checks digests, random text, JSON rendering, the executor and guarded threads, with exact values
 * where the result is fixed and patterns or counts where it is random. Injected byte sources make
 * the letter draw repeatable. Work on other threads is awaited through Drain, a condition variable
 * or bounded polling before its results are read.
 */
#include "lib/utils/utils.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "lib/utils/executor.h"
#include "lib/utils/json.h"
#include "testing/log_capture.h"

namespace lib::utils {
namespace {

TEST(UtilsTest, Md5) {
  EXPECT_EQ(Md5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  auto d = Md5("abc");
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(d[15], 0x72);
}

TEST(UtilsTest, NewUUIDIsVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << *id;
    seen.insert(*id);
  }
  // A repeated id would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilsTest, RandomLettersRejectTheUnevenTail) {
  // Bytes from 208 on would favour the first letters: they are skipped.
  std::vector<std::vector<uint8_t>> draws = {{0, 51, 208, 255, 52}, {207, 25, 26, 1, 2}};
  size_t next = 0;
  RandomSource fixed = [&](size_t) -> Result<std::vector<uint8_t>> { return draws.at(next++); };
  auto got = RandomLetters(6, fixed);
  ASSERT_TRUE(got) << got.error().Text();
  // The first draw gives a (0), Z (51), skips 208 and 255, and gives a again (52 % 52 = 0). The
  // second gives Z (207 % 52 = 51), z (25) and A (26); that makes six, so 1 and 2 go unused.
  EXPECT_EQ(*got, "aZaZzA");

  Error dry = NewError("entropy gone");
  auto failed = RandomLetters(5, [&](size_t) -> Result<std::vector<uint8_t>> { return Fail(dry); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), dry));

  auto real = RandomLetters(64);
  ASSERT_TRUE(real);
  EXPECT_TRUE(RE2::FullMatch(*real, "[a-zA-Z]{64}")) << *real;
}

// Mixes a text full of JSON punctuation, a number, an array and an empty nested object, so that
// the compact and the indented form both meet each shape. The order of the calls in WriteJSON sets
// the field order.
struct Rec {
  std::string name;
  int64_t n = 0;
  std::vector<std::string> tags;
  void WriteJSON(lib::records::JsonWriter& w) const {
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("n");
    w.Int(n);
    w.Key("tags");
    lib::records::Write(w, tags);
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.EndObject();
  }
  lib::Error ReadJSON(const lib::records::JsonValue&, const lib::records::FieldRef&) { return {}; }
};

TEST(UtilsTest, ToJsonOrFatal) {
  Rec r{"a:b, {c}", 7, {"x", "y"}};
  // Field order is the record's, texts with JSON punctuation stay whole.
  EXPECT_EQ(ToJsonOrFatalS(r), R"({"name":"a:b, {c}","n":7,"tags":["x","y"],"empty":{}})");
  EXPECT_EQ(ToJsonOrFatal(r),
            "{\n \"name\": \"a:b, {c}\",\n \"n\": 7,\n \"tags\": [\n  \"x\",\n  \"y\"\n ],\n"
            " \"empty\": {}\n}");
  // An absent value prints as nil, whereas an empty vector is a value and prints as [].
  EXPECT_EQ(ToJsonOrFatal(std::optional<Rec>()), "nil");
  EXPECT_EQ(ToJsonOrFatal(std::shared_ptr<Rec>()), "nil");
  EXPECT_EQ(ToJsonOrFatal(nullptr), "nil");
  EXPECT_EQ(ToJsonOrFatalS(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ToJsonOrFatalS("q\"t"), R"("q\"t")");
  EXPECT_EQ(ToJsonOrFatalS(std::map<std::string, int64_t>{{"k", 1}}), R"({"k":1})");
  // A value that cannot be written gives the error's text; the process goes on.
  std::string text = ToJsonOrFatal(std::nan(""));
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(MarshalJSON(std::nan("")).has_value());
}

TEST(ExecutorTest, RunsTasksAndSurvivesPanics) {
  Executor ex(Executor::Options{"test-exec", 2, 100});
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ex.Submit([&ran, i] {
      if (i % 10 == 0) throw std::runtime_error("boom");
      ++ran;
    }));
  }
  // The count is final only once the queue is drained. Tasks 0, 10, 20, 30 and 40 throw before
  // they count, which leaves 45 of 50.
  ex.Drain();
  EXPECT_EQ(ran.load(), 45);
}

TEST(ExecutorTest, RefusesBeyondCapacity) {
  Executor ex(Executor::Options{"test-cap", 1, 2});
  // Holding this gate keeps the first task running. Waiting for started makes sure that task has
  // left the queue, so the next two fill it and the one after is refused.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<bool> started{false};
  ASSERT_TRUE(ex.Submit([&] {
    started = true;
    std::lock_guard<std::mutex> wait(gate);
  }));
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(ex.Submit([] {}));
  EXPECT_TRUE(ex.Submit([] {}));
  EXPECT_FALSE(ex.Submit([] {}));
  EXPECT_EQ(ex.Dropped(), 1u);
  hold.unlock();
  ex.Drain();
  EXPECT_EQ(ex.Queued(), 0u);
}

TEST(SafeThreadTest, PanicIsCaught) {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  SafeThread(
      "t-panic", [] { throw std::runtime_error("bad state"); },
      [&](const std::string& what) {
        // Notifying under the lock keeps the test from waking and destroying cv while the handler
        // still uses it.
        std::lock_guard<std::mutex> lock(mu);
        got = what;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
  EXPECT_EQ(got, "bad state");
}

TEST(SafeThreadTest, PanicWithoutHandlerIsLogged) {
  testing_support::LogCapture logs;
  SafeThread("t-unhandled", [] { throw std::runtime_error("lost state"); });
  // Without a handler there is nothing to signal the test, so it polls the log, 1 ms at a time for
  // up to 10000 tries.
  for (int i = 0; i < 10000 && !logs.Has("panic: lost state"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "panic: lost state");
  EXPECT_EQ(lines[0].logger, "t-unhandled");
  EXPECT_EQ(lines[0].level, lib::log::Level::kWarning);
}

}  // namespace
}  // namespace lib::utils
