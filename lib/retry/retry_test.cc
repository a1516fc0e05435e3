/*
 * Checks how many attempts each retrier makes, which waits it asks for and which error it ends
 * with. Where a test looks at waits it hands in a fake sleeper and reads back the list that
 * sleeper recorded; the operations are lambdas that count their calls and return scripted results.
 * RunImport does this for ImportBackOff and also keeps what onRetry was told, so the two lists can
 * be compared. Jitter from a seed the test does not control is checked as a range, fixed draws as
 * exact values.
 */
#include "lib/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "testing/fake_clock.h"

namespace lib::retry {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Taking a SleeperPtr converts the fake's pointer first, so the any holds the exact type that
// SimpleRetry::Put casts to.
Option WithSleeper(SleeperPtr s) {
  return [s](Config& c) { c.Put("sleeper", s); };
}

// Both levels go into one list, with D or W in front, so a test can check level and order
// together.
class RecordingLogger final : public RetryLogger {
 public:
  void Debug(std::string_view m) override { lines.push_back("D " + std::string(m)); }
  void Warn(std::string_view m) override { lines.push_back("W " + std::string(m)); }
  std::vector<std::string> lines;
};

// Runs each case on a new SimpleRetry, since options and the record stay on the object. No wait
// follows the last attempt and no case sets an initial one, so sleeps is one less than attempts
// throughout the table.
TEST(SimpleRetryTest, Ends) {
  const Error boom = NewError("boom");
  struct Case {
    const char* what;
    std::vector<RetryResult> results;  // one per attempt; the last repeats
    std::vector<Option> options;
    Error want;
    int attempts;
    size_t sleeps;
  };
  std::vector<Case> cases = {
      {"success at once", {{}}, {}, Error(), 1, 0},
      {"success on the third", {{boom, true, seconds(3)}, {boom, true, seconds(4)}, {}}, {}, Error(), 3, 2},
      {"give up", {{boom, false, seconds(1)}}, {}, ErrGiveUpRetry(), 1, 0},
      {"negative wait", {{boom, true, nanoseconds(-1)}}, {}, ErrInvalidNextRetryInterval(), 1, 0},
      {"limit 3", {{boom, true, seconds(1)}}, {MaxRetryCount(3)}, ErrExceedMaxRetryCount(), 3, 2},
      // Declining wins over the limit: the tests are made in that order.
      {"give up at the limit",
       {{boom, true, seconds(1)}, {boom, false, seconds(1)}},
       {MaxRetryCount(2)},
       ErrGiveUpRetry(),
       2,
       1},
      {"limit 1", {{boom, true, seconds(1)}}, {MaxRetryCount(1)}, ErrExceedMaxRetryCount(), 1, 0},
      {"back-off cap ignored",
       {{boom, true, seconds(1)}},
       {MaxRetryCount(2), BackoffMaxIntervalSeconds(1)},
       ErrExceedMaxRetryCount(),
       2,
       1},
      {"unknown key",
       {{boom, true, seconds(1)}},
       {MaxRetryCount(2), [](Config& c) { c.Put("max_retry", 99); }},
       ErrExceedMaxRetryCount(),
       2,
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sleeper = std::make_shared<testing_support::FakeSleeper>();
    SimpleRetry r;
    int attempts = 0;
    auto opts = c.options;
    opts.push_back(WithSleeper(sleeper));
    Error err = r.Do(
        Context(),
        [&](RetryContext& rc) {
          // The counter is raised only after this check, so on the first call it is 0 and the
          // index must be 1.
          EXPECT_EQ(rc.GetRetryIndex(), attempts + 1);
          EXPECT_TRUE(rc.GetLastRetryTimestamp().has_value());
          ++attempts;
          // The min repeats the last scripted result: "limit 3" has a single result, so attempts
          // 1, 2 and 3 all read element 0.
          return c.results[std::min<size_t>(attempts - 1, c.results.size() - 1)];
        },
        opts);
    EXPECT_EQ(err, c.want) << err.Text();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(sleeper->Sleeps().size(), c.sleeps);
    // The operation's error is not returned but stays in the run's record.
    const auto& last = c.results[std::min<size_t>(attempts - 1, c.results.size() - 1)];
    // For the success cases this expects an empty error, which shows that the final attempt
    // replaced the earlier failure in the record.
    EXPECT_EQ(r.context()->GetLastRetryError(), last.err);
  }
}

// Covers the initial wait, the waits the operation asks for and the exact log lines of one run of
// three attempts.
TEST(SimpleRetryTest, WaitsAsAskedAndLogs) {
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();
  auto logger = std::make_shared<RecordingLogger>();
  SimpleRetry r;
  int n = 0;
  Error err = r.Do(Context(),
                   [&](RetryContext&) -> RetryResult {
                     // n is raised before it is used, so the first failure asks for 5 s and the
                     // second for 10 s; the third call succeeds.
                     if (++n < 3) return {NewError("down"), true, seconds(n * 5)};
                     return {};
                   },
                   {WithSleeper(sleeper), [logger](Config& c) { c.Put("logger", RetryLoggerPtr(logger)); },
                    [](Config& c) { c.Put("init_sleep_duration", nanoseconds(seconds(2))); }});
  EXPECT_FALSE(err);
  // The initial 2 s wait comes first in the list but is no attempt, which is why the index below
  // ends at 3.
  EXPECT_EQ(sleeper->Sleeps(), (std::vector<nanoseconds>{seconds(2), seconds(5), seconds(10)}));
  EXPECT_EQ(r.context()->GetRetryIndex(), 3);
  std::vector<std::string> want = {"D Simple: initIndex: 0",
                                   "D Simple: initSleepDuration: 2 seconds",
                                   "D [1]: retry start",
                                   "W [1]: retry result with error: down",
                                   "D [1]: retry after 5 seconds",
                                   "D [2]: retry start",
                                   "W [2]: retry result with error: down",
                                   "D [2]: retry after 10 seconds",
                                   "D [3]: retry start",
                                   "D [3]: retry success"};
  EXPECT_EQ(logger->lines, want);
}

// Only a limit above zero is enforced. The operation fails 49 times and succeeds on call 50, so a
// limit of 0 or -1 taken literally would end the run with an error long before that.
TEST(SimpleRetryTest, UnlimitedWithZeroOrNegativeCount) {
  for (int limit : {0, -1}) {
    auto sleeper = std::make_shared<testing_support::FakeSleeper>();
    SimpleRetry r;
    int n = 0;
    Error err = r.Do(Context(),
                     [&](RetryContext&) -> RetryResult {
                       if (++n < 50) return {NewError("x"), true, nanoseconds(1)};
                       return {};
                     },
                     {MaxRetryCount(limit), WithSleeper(sleeper)});
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 50);
  }
}

// On an empty record the index getter throws while the timestamp and error getters return an empty
// value. The operation may also keep values of its own under other keys.
TEST(SimpleRetryTest, RetryIndexBeforeAttemptIsAFault) {
  RetryContextImpl rc;
  EXPECT_THROW(rc.GetRetryIndex(), std::logic_error);
  EXPECT_FALSE(rc.GetLastRetryTimestamp().has_value());
  EXPECT_FALSE(rc.GetLastRetryError());
  rc.Put("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(rc.Get("k")), "v");
  EXPECT_FALSE(rc.Get("missing").has_value());
}

// Attempt 9 meets the limit and does not wait, which leaves 8 waits.
TEST(BackOffRetryTest, WaitsWithinJitterBounds) {
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();
  auto r = NewBackOff();
  int n = 0;
  // The operation's own wait has no effect under back-off.
  Error err = r->Do(Context(),
                    [&](RetryContext&) -> RetryResult {
                      ++n;
                      // If this wait were used, the upper bounds below would fail, the largest
                      // being 69 s.
                      return {NewError("down"), true, seconds(1000)};
                    },
                    {MaxRetryCount(9), WithSleeper(sleeper)});
  EXPECT_EQ(err, ErrExceedMaxRetryCount());
  EXPECT_EQ(n, 9);
  auto sleeps = sleeper->Sleeps();
  ASSERT_EQ(sleeps.size(), 8u);
  // 2^1 to 2^5 seconds, then the default cap of 60 in place of 64, 128 and 256. The jitter adds 0
  // to 9 whole seconds, hence the + 9 below.
  int64_t base[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_GE(sleeps[i], seconds(base[i])) << i;
    EXPECT_LE(sleeps[i], seconds(base[i] + 9)) << i;
  }
}

// The starting index moves both the wait and the limit. The first attempt is number 6, whose 2^6 =
// 64 s is capped at 60 s before jitter. Were the limit a count of attempts, there would be 6 waits
// instead of 1.
TEST(BackOffRetryTest, InitIndexAndCap) {
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();
  auto r = NewBackOff();
  Error err = r->Do(Context(),
                    [&](RetryContext&) -> RetryResult {
                      return {NewError("x"), true, {}};
                    },
                    {MaxRetryCount(7), WithSleeper(sleeper), [](Config& c) { c.Put("init_index", 5); }});
  EXPECT_EQ(err, ErrExceedMaxRetryCount());
  ASSERT_EQ(sleeper->Sleeps().size(), 1u);  // attempt 6 waits, attempt 7 hits the limit
  EXPECT_GE(sleeper->Sleeps()[0], seconds(60));
  EXPECT_LE(sleeper->Sleeps()[0], seconds(69));
}

// BackOffWait is static and takes the jitter as an argument, so exact values can be checked
// without a run.
TEST(BackOffRetryTest, WaitFormula) {
  EXPECT_EQ(BackOffRetry::BackOffWait(1, 60, 0), seconds(2));
  // 2^5 = 32 stays below the cap, and the jitter of 9 makes it 41.
  EXPECT_EQ(BackOffRetry::BackOffWait(5, 60, 9), seconds(41));
  EXPECT_EQ(BackOffRetry::BackOffWait(6, 60, 0), seconds(60));
  EXPECT_EQ(BackOffRetry::BackOffWait(8, 300, 0), seconds(256));
  // 2^9 = 512 is above the cap, while the 256 of index 8 just fits under it.
  EXPECT_EQ(BackOffRetry::BackOffWait(9, 300, 0), seconds(300));
  // Large indexes saturate at the cap instead of overflowing.
  EXPECT_EQ(BackOffRetry::BackOffWait(64, 60, 3), seconds(63));
  EXPECT_EQ(BackOffRetry::BackOffWait(1000, 300, 0), seconds(300));
  // Without a cap the wait saturates and stays positive.
  EXPECT_GT(BackOffRetry::BackOffWait(1000, 0, 9), seconds(0));
  // A negative cap means none, so the full 2^30 seconds come back.
  EXPECT_EQ(BackOffRetry::BackOffWait(30, -1, 0), seconds(int64_t{1} << 30));
  // Index 63 takes the saturated limit of about 9.2 billion seconds, against about 1.07 billion
  // for index 30; an overflow would have made it smaller.
  EXPECT_GT(BackOffRetry::BackOffWait(63, -1, 9), BackOffRetry::BackOffWait(30, -1, 9));
}

// With the default cap, attempt 8 would wait 60 to 69 s. Reaching 256 s shows that the option
// found the BackOffRetry, although it is also run on the inner retrier, which has no such cap.
TEST(BackOffRetryTest, MaxIntervalOption) {
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();
  auto r = NewBackOff();
  EXPECT_TRUE(r->Do(Context(),
                    [&](RetryContext&) -> RetryResult {
                      return {NewError("x"), true, {}};
                    },
                    {MaxRetryCount(11), WithSleeper(sleeper), BackoffMaxIntervalSeconds(300)}));
  auto sleeps = sleeper->Sleeps();
  ASSERT_EQ(sleeps.size(), 10u);
  EXPECT_GE(sleeps[7], seconds(256));  // attempt 8
  EXPECT_LE(sleeps[7], seconds(265));
  // 2^10 = 1024 s is cut to the new cap of 300 s; attempt 11 hits the limit without waiting.
  EXPECT_GE(sleeps[9], seconds(300));  // attempt 10
  EXPECT_LE(sleeps[9], seconds(309));
}

// Uses one retrier for two runs; the second starts with a new inner retrier.
TEST(BackOffRetryTest, SuccessEndsAndGiveUpEnds) {
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();
  auto r = NewBackOff();
  int n = 0;
  EXPECT_FALSE(r->Do(Context(),
                     [&](RetryContext&) -> RetryResult {
                       // The success still carries retry = true: an empty error ends the run
                       // whatever that flag says.
                       return ++n < 3 ? RetryResult{NewError("x"), true, {}} : RetryResult{Error(), true, {}};
                     },
                     {WithSleeper(sleeper)}));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(r->Do(Context(),
                  [&](RetryContext&) -> RetryResult {
                    return {NewError("x"), false, {}};
                  },
                  {WithSleeper(sleeper)}),
            ErrGiveUpRetry());
}

// Passes no sleeper option, so the default real sleeper is the one that must react to the
// cancellation.
TEST(RetryCancelTest, CancellationEndsARealWait) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = NewBackOff();
  int n = 0;
  // The real sleeper would wait 2 to 11 seconds after the first failure.
  Error err = r->Do(ctx, [&](RetryContext&) -> RetryResult {
    ++n;
    return {NewError("x"), true, {}};
  });
  // Joined before the checks, because destroying a std::thread that is still joinable terminates
  // the program.
  canceller.join();
  EXPECT_TRUE(Is(err, Canceled())) << err.Text();
  EXPECT_EQ(n, 1);
  // 2 s is the shortest wait possible after attempt 1, with a jitter of 0, so any lower time shows
  // the wait was cut.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
}

// The context is tested at the top of the loop, ahead of the first attempt, so an operation that
// would have succeeded is not called.
TEST(RetryCancelTest, DoneContextRunsNothing) {
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  SimpleRetry r;
  int n = 0;
  Error err = r.Do(ctx, [&](RetryContext&) -> RetryResult {
    ++n;
    return {};
  });
  EXPECT_TRUE(Is(err, Canceled()));
  EXPECT_EQ(n, 0);
}


// ---- the import back-off

using std::chrono::milliseconds;
using std::chrono::minutes;

// What one run did, as seen by the two callbacks; heard and heardAfter grow together, one entry
// for each wait.
struct ImportRun {
  int attempts = 0;
  std::vector<nanoseconds> heard;  // the waits onRetry was told of
  std::vector<int> heardAfter;     // and the failed attempts they followed
  Error err;
};

// Runs the back-off on a fake clock; fail(n) says whether attempt n fails,
// spend(n) how long it takes.
ImportRun RunImport(ImportBackOff& b, const Context& ctx, const std::function<bool(int)>& fail,
                    const std::shared_ptr<testing_support::FakeClock>& clock = nullptr,
                    const std::function<nanoseconds(int)>& spend = {}) {
  ImportRun run;
  run.err = b.Run(
      ctx,
      [&](int n) -> Error {
        // Attempts must be numbered from 1 without gaps.
        EXPECT_EQ(n, run.attempts + 1);
        ++run.attempts;
        // Moves the clock that Run reads, so an attempt seems to take that long. It has an effect
        // only when the caller passes both clock and spend.
        if (clock && spend) clock->Advance(spend(n));
        // The number in the text lets a test tell which attempt's error came back.
        return fail(n) ? NewError("down " + std::to_string(n)) : Error();
      },
      [&](int n, nanoseconds wait, const Error& err) {
        EXPECT_EQ(err.Text(), "down " + std::to_string(n));
        run.heardAfter.push_back(n);
        run.heard.push_back(wait);
      });
  return run;
}

TEST(ImportBackOffTest, NominalAndRandomizedWaits) {
  // 15 s growing by 1.5, capped at 300 s.
  std::vector<nanoseconds> nominal = {milliseconds(15000), milliseconds(22500), milliseconds(33750),
                                      nanoseconds(50625000000), nanoseconds(75937500000)};
  // These products are whole nanoseconds that a double holds exactly, so equality is a fair test:
  // 15 s * 1.5^4 = 75.9375 s.
  for (size_t i = 0; i < nominal.size(); ++i) EXPECT_EQ(ImportBackOff::Nominal(static_cast<int>(i)), nominal[i]) << i;
  EXPECT_EQ(ImportBackOff::Nominal(8), seconds(300));
  EXPECT_EQ(ImportBackOff::Nominal(1000), seconds(300));
  // Half below to half above the nominal interval.
  EXPECT_EQ(ImportBackOff::Randomized(seconds(15), 0), milliseconds(7500));
  EXPECT_EQ(ImportBackOff::Randomized(seconds(15), 0.5), seconds(15));
  // Half of 15 s is 7.5 s, and 0.75 of the 15 s span adds 11.25 s.
  EXPECT_EQ(ImportBackOff::Randomized(seconds(15), 0.75), milliseconds(18750));
  EXPECT_LT(ImportBackOff::Randomized(seconds(15), 0.999999), milliseconds(22500));
  // A draw of exactly 1 can occur, since draw() clamps a given source to 0 through 1 inclusive.
  // The wait then reaches 450 s, above kMaxInterval, which bounds only the nominal interval.
  EXPECT_EQ(ImportBackOff::Randomized(seconds(300), 1), seconds(450));
}

TEST(ImportBackOffTest, SeededWaitsStayInsideTheirBands) {
  // Half and one and a half times the nominal 15 s, 22.5 s and 33.75 s.
  const nanoseconds low[] = {milliseconds(7500), milliseconds(11250), nanoseconds(16875000000)};
  const nanoseconds high[] = {milliseconds(22500), milliseconds(33750), nanoseconds(50625000000)};
  std::set<int64_t> distinct;
  for (uint64_t seed : {1u, 7u, 42u, 1234u, 99991u}) {
    SCOPED_TRACE(seed);
    auto clock = std::make_shared<testing_support::FakeClock>();
    auto sleeper = std::make_shared<testing_support::FakeSleeper>(clock);
    std::mt19937_64 gen(seed);
    // The lambda holds its own copy of gen and is mutable so that each call moves that copy on.
    ImportBackOff b({.clock = clock, .sleeper = sleeper, .random = [gen]() mutable {
                       return std::uniform_real_distribution<double>(0, 1)(gen);
                     }});
    auto run = RunImport(b, Context(), [](int) { return true; });
    EXPECT_EQ(run.attempts, 4);
    EXPECT_EQ(run.err.Text(), "down 4");  // the last attempt's own error
    EXPECT_EQ(run.heardAfter, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(sleeper->Sleeps().size(), 3u);
    EXPECT_EQ(sleeper->Sleeps(), run.heard);
    nanoseconds total{0};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_GE(run.heard[i], low[i]) << i;
      EXPECT_LT(run.heard[i], high[i]) << i;
      total += run.heard[i];
      distinct.insert(run.heard[i].count());
    }
    // The sums of the two bands: 7.5 + 11.25 + 16.875 = 35.625 s and 22.5 + 33.75 + 50.625 =
    // 106.875 s. Both are far below 15 minutes, so the retry count is what ends these runs.
    EXPECT_GE(total, nanoseconds(35625000000));
    EXPECT_LT(total, nanoseconds(106875000000));
  }
  EXPECT_GT(distinct.size(), 10u);  // the waits are drawn, not fixed
}

// The limit counts retries, not attempts, so a run makes up to 4 attempts, or 2 in test mode. A
// failures value of 99 stands above either limit and means the run does not recover.
TEST(ImportBackOffTest, AttemptCounts) {
  struct Case {
    const char* what;
    bool testMode;
    int failures;  // attempts that fail before one succeeds
    int attempts;
    size_t sleeps;
    bool fails;
  };
  const Case cases[] = {
      {"success at once", false, 0, 1, 0, false},
      {"success on the second", false, 1, 2, 1, false},
      {"success on the last", false, 3, 4, 3, false},
      {"always failing", false, 99, 4, 3, true},
      {"test mode, success on the second", true, 1, 2, 1, false},
      {"test mode, always failing", true, 99, 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sleeper = std::make_shared<testing_support::FakeSleeper>();
    ImportBackOff b({.testMode = c.testMode, .sleeper = sleeper, .random = [] { return 0.5; }});
    EXPECT_EQ(b.MaxRetries(), c.testMode ? 1 : 3);
    auto run = RunImport(b, Context(), [&](int n) { return n <= c.failures; });
    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_EQ(sleeper->Sleeps().size(), c.sleeps);
    EXPECT_EQ(static_cast<bool>(run.err), c.fails);
  }
}

// The elapsed time is looked at only after a failed attempt, so a long attempt is not interrupted;
// it merely gets no successor.
TEST(ImportBackOffTest, NoRetryAfterFifteenMinutes) {
  struct Case {
    const char* what;
    std::vector<nanoseconds> spend;  // per attempt
    int attempts;
  };
  // In the second case 14 minutes still allow a retry. The 15 s wait then counts on the fake clock
  // too: 14 min + 15 s + 1 min is over the limit, whereas exactly 15 minutes would have allowed a
  // third attempt.
  const Case cases[] = {
      {"a first attempt of 16 minutes", {minutes(16)}, 1},
      {"14 minutes, then one more", {minutes(14), minutes(1)}, 2},
      {"quick attempts", {seconds(1)}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<testing_support::FakeClock>();
    auto sleeper = std::make_shared<testing_support::FakeSleeper>(clock);
    ImportBackOff b({.clock = clock, .sleeper = sleeper, .random = [] { return 0.5; }});
    auto run = RunImport(b, Context(), [](int) { return true; }, clock,
                         [&](int n) { return c.spend[std::min<size_t>(n - 1, c.spend.size() - 1)]; });
    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_EQ(sleeper->Sleeps().size(), static_cast<size_t>(c.attempts - 1));
    EXPECT_EQ(run.err.Text(), "down " + std::to_string(c.attempts));
  }
}

TEST(ImportBackOffTest, TheContextDoesNotCutTheWaits) {
  auto [ctx, cancel] = Context().WithCancel();
  // Cancelled before the run starts, yet all three attempts must happen, since Run does not test
  // the context itself.
  cancel();
  // The fake sleeper refuses a done context, so a wait that took the
  // caller's context would not be recorded.
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();
  ImportBackOff b({.sleeper = sleeper, .random = [] { return 0.0; }});
  auto run = RunImport(b, ctx, [](int n) { return n < 3; });
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.attempts, 3);
  // A draw of 0 gives the low end of each band, half of 15 s and half of 22.5 s.
  EXPECT_EQ(sleeper->Sleeps(), (std::vector<nanoseconds>{milliseconds(7500), milliseconds(11250)}));
}

// Four threads make 50 runs each on one ImportBackOff, and every run fails to its end: 4 attempts
// and 3 waits.
TEST(ImportBackOffTest, ConcurrentRunsShareOneRunner) {
  // Its own generator, and a given source with state of its own (plain, not
  // atomic, so ThreadSanitizer sees unguarded draws), drawn from every thread.
  uint64_t given = 0;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own generator" : "given source");
    auto sleeper = std::make_shared<testing_support::FakeSleeper>();
    ImportBackOffOptions o{.sleeper = sleeper};
    // Yields 0.00 to 0.99, inside the range a draw should have. The counter is changed only under
    // the lock that draw() takes.
    if (!own) o.random = [&given] { return static_cast<double>(++given % 100) / 100; };
    ImportBackOff b(std::move(o));
    // Atomic because attempts run outside that lock, on all four threads at once.
    std::atomic<int> attempts{0};
    std::vector<std::thread> runs;
    for (int t = 0; t < 4; ++t)
      runs.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
          EXPECT_TRUE(b.Run(Context(), [&](int) {
            ++attempts;
            return NewError("down");
          }));
      });
    // The joins must come before the counters are read and before the next pass replaces the
    // runner.
    for (auto& t : runs) t.join();
    EXPECT_EQ(attempts, 4 * 50 * 4);
    auto sleeps = sleeper->Sleeps();
    ASSERT_EQ(sleeps.size(), 4u * 50 * 3);
    // The order of waits across threads is not fixed, so each is held only to the widest band: the
    // low end of the first wait and the high end of the third.
    for (auto s : sleeps) {
      EXPECT_GE(s, milliseconds(7500));
      EXPECT_LT(s, nanoseconds(50625000000));
    }
  }
  // Only the pass with the given source raises this, once for each of its 600 waits.
  EXPECT_EQ(given, 4u * 50 * 3);  // no draw lost to a race
}

}  // namespace
}  // namespace lib::retry
