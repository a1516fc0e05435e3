/*
 * Drives a breaker whose clock and random draw the test controls, so each refusal can be worked
 * out by hand. A test fills the rolling window, mostly through Record, then probes it with chosen
 * draws through Passes: a draw below the drop is refused, one at or above it passes. Both helpers
 * overwrite the same shared draw, so a test that then calls the breaker directly sets it again
 * first.
 */
#include "internal/pkg/breaker/breaker.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>

#include "lib/format.h"
#include "testing/fake_clock.h"

namespace pkg::breaker {
namespace {

const lib::Error kDown = lib::NewError("down");

struct Fixture {
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<double> draw = std::make_shared<double>(0.0);
  // The lambda holds its own reference to draw, so a later write to *draw steers the next
  // decision.
  BreakerPtr b = NewBreaker({WithName("test"), WithClock(clock), WithRandom([d = draw] { return *d; })});

  // Records the calls with a draw that lets every one of them through.
  void Record(int successes, int failures) {
    *draw = 0.999999;
    // With failures alone the drop is (total - 5) / (total + 1), which stays below this draw until
    // the window holds about six million calls.
    for (int i = 0; i < successes; ++i) ASSERT_FALSE(b->Do([] { return lib::Error(); }));
    for (int i = 0; i < failures; ++i) ASSERT_EQ(b->Do([] { return kDown; }), kDown);
  }
  // Whether a call would pass with the draw f; records nothing.
  bool Passes(double f) {
    *draw = f;
    // Allow's promise is dropped unsettled, so a probe leaves the counts as they were; the capture
    // keeps a refusal's notice out of the test output.
    testing::internal::CaptureStdout();
    bool ok = b->Allow().has_value();
    testing::internal::GetCapturedStdout();
    return ok;
  }
};

TEST(BreakerTest, DropFigures) {
  struct Case {
    const char* what;
    int successes, failures;
    double refused_at, passes_at;  // draws just under and over the drop
  };
  // drop = max(0, ((total - 5) - 1.5 * accepts) / (total + 1))
  std::vector<Case> cases = {
      {"ten failures: 5/11", 0, 10, 0.45, 0.46},
      {"100 calls, 50 accepted: 20/101", 50, 50, 0.19, 0.20},
      {"six failures: 1/7", 0, 6, 0.14, 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.Record(c.successes, c.failures);
    EXPECT_FALSE(f.Passes(c.refused_at));
    EXPECT_TRUE(f.Passes(c.passes_at));
  }
}

TEST(BreakerTest, NoDropCases) {
  Fixture fresh;
  EXPECT_TRUE(fresh.Passes(0));  // total 0
  Fixture five;
  five.Record(0, 5);
  EXPECT_TRUE(five.Passes(0));  // drop exactly 0: the sixth call passes
  Fixture good;
  good.Record(200, 0);
  EXPECT_TRUE(good.Passes(0));
}

TEST(BreakerTest, WindowAgesOut) {
  Fixture f;
  f.Record(0, 10);
  EXPECT_FALSE(f.Passes(0));
  f.clock->Advance(std::chrono::milliseconds(9800));
  EXPECT_FALSE(f.Passes(0));  // the failures of the first slot are still in the window
  // Now 10,050 ms after the failures, past the ten-second window.
  f.clock->Advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(f.Passes(0));
}

TEST(BreakerTest, RefusalIsNotRecordedAndUsesFallback) {
  Fixture f;
  f.Record(0, 10);
  *f.draw = 0;
  testing::internal::CaptureStdout();
  int ran = 0;
  // Were refusals recorded as failures, these twenty and the fallback call after them would lift
  // the total to 31 and the drop to 26/32, and the later draw of 0.46 would be refused.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(f.b->Do([&] {
      ++ran;
      return lib::Error();
    }),
              ErrServiceUnavailable());
  }
  lib::Error fb = f.b->DoWithFallback(
      [&] {
        ++ran;
        return lib::Error();
      },
      [](lib::Error err) { return lib::Wrap(err, "fallback"); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(fb.Text(), "fallback: circuit breaker is open");
  EXPECT_EQ(out.find("breaker[test] is open and requests dropped\n"), 0u);
  size_t lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_EQ(lines, 21u);
  // Still ten failures: 5/11, not more.
  EXPECT_TRUE(f.Passes(0.46));

  // A fallback that hides the refusal writes no notice.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(f.b->DoWithFallback([] { return lib::Error(); }, [](lib::Error) { return lib::Error(); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(BreakerTest, ThrowingCallCountsAsFailure) {
  Fixture f;
  // Nine failures give 4/10, which would let the 0.45 draw below pass; the throw has to bring it
  // to 5/11.
  f.Record(0, 9);
  EXPECT_THROW(f.b->Do([]() -> lib::Error { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(f.Passes(0.45));  // ten failures now
  EXPECT_TRUE(f.Passes(0.46));
}

TEST(BreakerTest, AcceptableAndPromises) {
  Fixture f;
  for (int i = 0; i < 10; ++i) {
    // The error still reaches the caller; acceptable decides how the call is counted.
    EXPECT_EQ(f.b->DoWithAcceptable([] { return kDown; }, [](const lib::Error& e) { return !e || e == kDown; }), kDown);
  }
  EXPECT_TRUE(f.Passes(0));  // counted as successes

  Fixture g;
  *g.draw = 0.999999;
  for (int i = 0; i < 10; ++i) {
    auto p = g.b->Allow();
    ASSERT_TRUE(p.has_value());
    (*p)->Reject("bad answer");
  }
  // The two draws below catch either miscount: as a failure it would give 6/12 and refuse 0.46, as
  // a success (6 - 1.5) / 12 = 0.375 and let 0.45 pass.
  auto unsettled = g.b->Allow();  // never settled: adds nothing
  EXPECT_FALSE(g.Passes(0.45));
  EXPECT_TRUE(g.Passes(0.46));
}

TEST(BreakerTest, NamesAndContext) {
  EXPECT_EQ(NewBreaker({WithName("cloud client")})->Name(), "cloud client");
  std::string id = NewBreaker()->Name();
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")) << id;
  EXPECT_NE(NewBreaker()->Name(), id);

  lib::Context ctx;
  EXPECT_EQ(PromiseFromContext(ctx), nullptr);
  auto p = NewBreaker()->Allow();
  ASSERT_TRUE(p.has_value());
  auto child = WithContext(ctx, *p);
  EXPECT_EQ(PromiseFromContext(child), *p);
  EXPECT_EQ(PromiseFromContext(ctx), nullptr);
}

}  // namespace
}  // namespace pkg::breaker
