/*
 * Exercises the part list and its wrappers with small fakes. Probe counts its calls and can fail,
 * throw or run a hook in the middle of Run; Unnamed has neither a name nor a Shutdown, to reach
 * the fallback paths. LogCapture supplies the log lines that the tests compare, and FakeClock lets
 * a slow run pass without waiting. Where a test needs the list's Shutdown to reach a part, that
 * part's Run has to begin first, because the list stops only started parts.
 */
#include "internal/pkg/app/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace pkg::app {
namespace {

using testing_support::FakeClock;
using testing_support::LogCapture;

// A configurable part that records what happened to it.
struct Probe final : StoppableMiddleware, WithName {
  std::string name;
  lib::Error run_err, stop_err;
  bool throws = false;
  // Runs before the throw, so a test can act or signal even when the part then fails.
  std::function<void()> during_run;
  // Atomic because the asynchronous wrapper calls Run on another thread.
  std::atomic<int> runs{0}, stops{0};

  explicit Probe(std::string n) : name(std::move(n)) {}
  std::string Name() const override { return name; }
  lib::Error Run(const InitContext&) override {
    ++runs;
    if (during_run) during_run();
    if (throws) throw std::runtime_error("boom");
    return run_err;
  }
  lib::Error Shutdown(const lib::Context&) override {
    ++stops;
    return stop_err;
  }
};

struct Unnamed final : Middleware {
  lib::Error err = lib::NewError("bad");
  lib::Error Run(const InitContext&) override { return err; }
};

TEST(MiddlewaresTest, FailingPartStopsTheRun) {
  LogCapture logs;
  auto a = std::make_shared<Probe>("a"), b = std::make_shared<Probe>("b"), c = std::make_shared<Probe>("c");
  b->run_err = lib::NewError("b broke");
  Middlewares list({a, b, c});
  auto err = list.Run(lib::Context());
  EXPECT_EQ(err.Text(), "b broke");
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 1);
  EXPECT_EQ(c->runs, 0);
  EXPECT_TRUE(logs.Has("Auth: b failed: b broke"));
  EXPECT_EQ(list.Name(), "a,b,c");
}

TEST(MiddlewaresTest, UnnamedPartReportedByTypeDecoratedAsUnknown) {
  LogCapture logs;
  Middlewares bare({std::make_shared<Unnamed>()});
  EXPECT_TRUE(bare.Run(lib::Context()));
  // Bare, the list falls back to the demangled type; wrapped below, the outer wrapper does have a
  // name, and that name is "unknown".
  EXPECT_TRUE(logs.Has("Auth: pkg::app::(anonymous namespace)::Unnamed failed: bad"));
  logs.Clear();
  Middlewares decorated({Guarded(std::make_shared<Unnamed>())});
  EXPECT_TRUE(decorated.Run(lib::Context()));
  EXPECT_TRUE(logs.Has("Auth: unknown failed: bad"));
  EXPECT_TRUE(logs.Has("Run Middleware unknown failed: bad"));
}

TEST(MiddlewaresTest, ShutdownJoinsErrorsAndStopsEveryPartInOrder) {
  LogCapture logs;
  auto a = std::make_shared<Probe>("a"), b = std::make_shared<Probe>("b"), c = std::make_shared<Probe>("c");
  a->stop_err = lib::NewError("a stuck");
  b->stop_err = lib::NewError("b stuck");
  Middlewares list({a, b, c});
  ASSERT_FALSE(list.Run(lib::Context()));
  auto err = list.Shutdown(lib::Context());
  EXPECT_EQ(err.Text(), "a stuck\nb stuck");
  EXPECT_EQ(c->stops, 1);
  // c stops without an error, so three stopped parts give two failure lines.
  EXPECT_EQ(logs.Count("Shutdown middleware: "), 2u);
  auto msgs = logs.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Shutdown middleware: a failed: a stuck");
  // A second shutdown does nothing.
  EXPECT_FALSE(list.Shutdown(lib::Context()));
  EXPECT_EQ(a->stops, 1);
}

TEST(MiddlewaresTest, ShutdownDuringStartStopsOnlyStartedPartsAndStartsNoMore) {
  auto a = std::make_shared<Probe>("a"), b = std::make_shared<Probe>("b"), c = std::make_shared<Probe>("c");
  Middlewares* listp = nullptr;
  // The shutdown arrives while b is still starting.
  b->during_run = [&] { EXPECT_FALSE(listp->Shutdown(lib::Context())); };
  Middlewares list({a, b, c});
  // The hook is made before the list exists and reads listp when b runs, so the pointer has to be
  // set before Run.
  listp = &list;
  EXPECT_FALSE(list.Run(lib::Context()));
  EXPECT_EQ(a->stops, 1);
  // b counts as started although its Run has not returned: started_ became 2 before the call.
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(c->runs, 0);
  EXPECT_EQ(c->stops, 0);
}

TEST(LogMiddlewareTest, TookLineOnlyAboveFiveSeconds) {
  // The limit is exclusive, so 5 seconds gives no line and 6 gives one.
  for (auto [secs, want] : {std::pair{5, false}, std::pair{6, true}}) {
    LogCapture logs;
    auto clock = std::make_shared<FakeClock>();
    auto p = std::make_shared<Probe>("slow");
    p->during_run = [clock, secs = secs] { clock->Advance(std::chrono::seconds(secs)); };
    LogMiddleware m(p, clock);
    EXPECT_FALSE(m.Run(lib::Context()));
    EXPECT_TRUE(logs.Has("Running middleware: slow"));
    EXPECT_EQ(logs.Has("Run Middleware slow finished, took 6s"), want) << secs;
    EXPECT_EQ(logs.Has("finished"), want);
  }
}

TEST(LogMiddlewareTest, ShutdownOfPartWithoutShutdownOnlyLogs) {
  LogCapture logs;
  auto m = Guarded(std::make_shared<Unnamed>());
  auto stoppable = std::dynamic_pointer_cast<StoppableMiddleware>(m);
  ASSERT_TRUE(stoppable);
  EXPECT_FALSE(stoppable->Shutdown(lib::Context()));
  // Exactly one line: LogMiddleware writes it before finding that the part cannot be stopped, then
  // returns no error.
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"Shutting down middleware: unknown"});
}

TEST(CatchPanicMiddlewareTest, PanicBecomesError) {
  LogCapture logs;
  auto p = std::make_shared<Probe>("risky");
  p->throws = true;
  auto err = Guarded(p)->Run(lib::Context());
  EXPECT_EQ(err.Text(), "panic in middleware risky: boom");
  EXPECT_TRUE(logs.Has("panic in middleware risky: boom"));
}

TEST(AsyncMiddlewareTest, FailureOnOwnThreadIsOnlyLogged) {
  LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  auto p = std::make_shared<Probe>("bg");
  p->throws = true;
  p->during_run = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_all();
  };
  auto m = GuardedAsync(p);
  EXPECT_FALSE(m->Run(lib::Context()));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ran; });
  }
  // The hook signals before the throw, so the log line may not exist yet when the wait ends; this
  // polls up to 2000 times with a 1 ms sleep, then lets the check below decide.
  for (int i = 0; i < 2000 && !logs.Has("async middleware failed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The text is built in two layers: CatchPanicMiddleware makes the "panic in middleware bg" error
  // and AsyncMiddleware puts its own words in front.
  EXPECT_TRUE(logs.Has("async middleware failed panic in middleware bg: boom"));
}

}  // namespace
}  // namespace pkg::app
