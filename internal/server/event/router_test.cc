// The router and the steps around each handler call, over the real bus:
// order of the steps, acknowledgement, retry with its drop, crash recovery,
// the throttle and the close time-out.
#include "internal/server/event/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/event/pubsub.h"
#include "internal/server/event/middlewares.h"
#include "internal/server/event/throttle.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/recorder.h"
#include "testing/watchdog.h"

namespace server::event {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Counter = testing_support::Recorder;

::event::MessagePtr Msg(std::string id, std::string_view topic = "probe") {
  // The topic is put into the metadata as well, because the retry step reads it from there for its
  // drop message.
  auto m = ::event::NewMessage(std::move(id), "{}");
  m->Metadata["topic"] = std::string(topic);
  return m;
}

// Records the tag on the way in, before calling on, so the recorded order is the nesting order
// from the outside in. The recorder is held by reference and must outlive the handler.
HandlerMiddleware Tag(Counter& c, std::string tag) {
  return [&c, tag](MessageHandlerFunc h) -> MessageHandlerFunc {
    return [&c, tag, h](const MessagePtr& m) {
      c.Add(tag);
      return h(m);
    };
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two seconds bound the Close in TearDown should a test leave a handler stuck.
    auto r = NewRouter({.CloseTimeout = 2s}, ::event::models::NewWrapperLogger("deps/events/messageRouter"));
    ASSERT_TRUE(r);
    router = *r;
  }
  // Closes the router, which waits for its handlers' threads.
  void TearDown() override {
    // The order matters: Close lets Run return, which the join then waits for, and the bus goes
    // last because the handlers read from it. Some tests call TearDown early; on the second round
    // the router's Close does nothing and the runner is no longer joinable.
    lib::IgnoreError(router->Close(), "test end");
    if (runner.joinable()) runner.join();
    lib::IgnoreError(bus->Close(), "test end");
  }
  // Run blocks, so it gets a thread of its own. Returning before the subscriptions exist would let
  // a test publish messages that nobody receives. The poll makes at most 500 sleeps of 1 ms.
  void Run() {
    runner = std::thread([this] { lib::IgnoreError(router->Run({}), "ends with Close"); });
    // Run starts the handlers before it blocks; wait until it runs.
    for (int i = 0; i < 500 && !router->IsRunning(); ++i) std::this_thread::sleep_for(1ms);
  }
  void Publish(std::string id, std::string_view topic = "probe") {
    // An error converts to true, so ASSERT_FALSE means that publishing succeeded.
    ASSERT_FALSE(bus->Publish(topic, {Msg(std::move(id), topic)}));
  }

  testing_support::LogCapture logs;
  // Outlives the router's threads: TearDown closes the router first.
  Counter c;
  ::event::PubSubPtr bus = ::event::NewGoChannelPubSub();
  RouterPtr router;
  std::thread runner;
};

TEST_F(RouterTest, StepsRunFirstAddedOutermostThenTheHandlersOwn) {
  testing_support::Watchdog dog("steps", 10s);
  router->AddMiddleware(Tag(c, "router-1"));
  router->AddMiddleware(Tag(c, "router-2"));
  auto h = router->AddNoPublisherHandler("probe-h", "probe", bus, [&](const MessagePtr& m) {
    c.Add("handler " + HandlerNameFromCtx(m->Context()));
    return lib::Error();
  });
  ASSERT_TRUE(h);
  (*h)->AddMiddleware(Tag(c, "own-1"));
  (*h)->AddMiddleware(Tag(c, "own-2"));
  Run();
  Publish("m-1");
  // Five records for one message: four steps and the handler itself.
  ASSERT_TRUE(c.WaitFor(5));
  EXPECT_THAT(c.Items(), ElementsAre("router-1", "router-2", "own-1", "own-2", "handler probe-h"));
}

TEST_F(RouterTest, AnErrorNacksAndTheBusHandsTheSameMessageAgain) {
  testing_support::Watchdog dog("nack", 10s);
  // Needs no lock: a single handler thread changes it. Calls 1 and 2 fail and call 3 succeeds,
  // which gives three records of m-1.
  int calls = 0;
  ASSERT_TRUE(router->AddNoPublisherHandler("probe-h", "probe", bus, [&](const MessagePtr& m) -> lib::Error {
    c.Add(m->UUID);
    return ++calls < 3 ? lib::NewError("not yet") : lib::Error();
  }));
  Run();
  Publish("m-1");
  Publish("m-2");
  ASSERT_TRUE(c.WaitFor(4));
  // m-2 comes only after m-1 has been acknowledged: a nacked message is handed out again ahead of
  // the next one. The two failed calls account for the two log lines.
  EXPECT_THAT(c.Items(), ElementsAre("m-1", "m-1", "m-1", "m-2"));
  EXPECT_EQ(logs.Count("Handler returned error err: not yet"), 2u);
  TearDown();  // the handler counts in this test's local
}

TEST_F(RouterTest, HandlersAddedWhileRunningStartWithRunHandlers) {
  testing_support::Watchdog dog("reload", 10s);
  // True means an error here: RunHandlers is refused until Run has been called.
  EXPECT_TRUE(router->RunHandlers({})) << "not running yet";
  Run();
  ASSERT_TRUE(router->AddNoPublisherHandler("late-h", "late", bus, [&](const MessagePtr& m) {
    c.Add(m->UUID);
    return lib::Error();
  }));
  // The topic differs, so it is the name alone that gets it refused.
  EXPECT_FALSE(router->AddNoPublisherHandler("late-h", "other", bus, [](const MessagePtr&) { return lib::Error(); }))
      << "names are unique";
  Publish("before", "late");  // no subscriber yet: dropped by the bus
  ASSERT_FALSE(router->RunHandlers({}));
  Publish("after", "late");
  ASSERT_TRUE(c.WaitFor(1));
  // The message published before the subscription is absent, and adding the handler did not start
  // it by itself.
  EXPECT_THAT(c.Items(), ElementsAre("after"));
}

TEST_F(RouterTest, CloseWaitsForARunningHandlerUpToItsTimeOut) {
  testing_support::Watchdog dog("close", 20s);
  // A router of its own with a short time-out, as the fixture's two seconds would only make the
  // test slower. The fixture's router is never run here, and closing it in TearDown is still fine.
  auto r = NewRouter({.CloseTimeout = 50ms}, ::event::models::NewWrapperLogger("deps/events/messageRouter"));
  ASSERT_TRUE(r);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Waits on the release flag and ignores its context, so the cancellation in Close cannot end it.
  auto slow = (*r)->AddNoPublisherHandler("slow-h", "slow", bus, [&](const MessagePtr&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return lib::Error();
  });
  ASSERT_TRUE(slow);
  std::thread run([&] { lib::IgnoreError((*r)->Run({}), "ends with Close"); });
  for (int i = 0; i < 500 && !(*r)->IsRunning(); ++i) std::this_thread::sleep_for(1ms);
  Publish("m-1", "slow");
  {
    std::unique_lock<std::mutex> lock(mu);
    // Close must find the handler in the middle of its message; without this wait it could stop
    // the handler before the message arrives.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  lib::Error err = (*r)->Close();
  // Returned once the 50 ms are over, naming the one handler left.
  EXPECT_EQ(err.Text(), "router close timeout, 1 handlers still running: slow-h");
  EXPECT_EQ(logs.Count("Router closed with handlers still running"), 1u);
  EXPECT_EQ(logs.Count("handlers:slow-h"), 1u);
  // Joined before release is set, which shows that Run does not depend on the stuck handler.
  run.join();  // Run has returned although the handler still runs
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The handler's thread uses this test's locals until it ends.
  for (int i = 0; i < 5000 && !(*slow)->Stopped(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE((*slow)->Stopped());
}

// Removing a handler ends it: the message in hand sees its context end, the
// thread is joined before RemoveHandler returns, the topic is read no more.
// Close does the same for every handler, within its one time-out.
TEST_F(RouterTest, RemoveHandlerAndCloseEndTheirHandlers) {
  testing_support::Watchdog dog("remove and close", 20s);
  // Makes a handler that holds its message until the context ends. Ten seconds is well beyond the
  // router's two-second time-out, so a missing cancellation would show as a failed expectation. It
  // returns no error, so the message is acknowledged.
  auto waiting = [this](std::string tag) {
    return [this, tag](const MessagePtr& m) {
      c.Add(tag + " in " + m->UUID);
      const bool ended = m->Context().WaitFor(10s);
      c.Add(tag + (ended ? " cancelled" : " timed out"));
      return lib::Error();
    };
  };
  auto removed = router->AddNoPublisherHandler("removed-h", "gone", bus, waiting("removed"));
  auto closed = router->AddNoPublisherHandler("closed-h", "kept", bus, waiting("closed"));
  ASSERT_TRUE(removed && closed);
  Run();
  Publish("m-1", "gone");
  ASSERT_TRUE(c.WaitFor(1));
  router->RemoveHandler("removed-h");
  EXPECT_TRUE((*removed)->Stopped());
  // Needs no WaitFor: the thread was joined inside RemoveHandler, so its last record is already
  // there.
  EXPECT_THAT(c.Items(), ElementsAre("removed in m-1", "removed cancelled"));
  // Removing one handler leaves the other one running.
  EXPECT_FALSE((*closed)->Stopped());

  Publish("m-2", "kept");
  // The third record is "closed in m-2", so the handler is inside its message when Close is
  // called.
  ASSERT_TRUE(c.WaitFor(3));
  // No error: the cancelled handler ended within the time-out.
  EXPECT_FALSE(router->Close());
  EXPECT_TRUE((*closed)->Stopped());
  EXPECT_THAT(c.Items(), ElementsAre("removed in m-1", "removed cancelled", "closed in m-2", "closed cancelled"));
}

// Many handlers and publishers at once, then Close while messages still
// flow: each handler sees its topic's messages once each, in order.
TEST_F(RouterTest, StressManyHandlersAndPublishers) {
  testing_support::Watchdog dog("router-stress", 20s);
  // Two handlers share a topic and each gets all its messages, so 4 * 2 * 200 = 1600 deliveries
  // are expected.
  constexpr int kTopics = 4, kPerTopic = 2, kMessages = 200;
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  for (int t = 0; t < kTopics; ++t)
    for (int h = 0; h < kPerTopic; ++h) {
      std::string name = "t" + std::to_string(t) + "-h" + std::to_string(h);
      ASSERT_TRUE(router->AddNoPublisherHandler(name, "t" + std::to_string(t), bus, [&, name](const MessagePtr& m) {
        // Eight handler threads write to the one map.
        std::lock_guard<std::mutex> lock(mu);
        // The id is the message's position within its topic, which lets the test check the order
        // later.
        seen[name].push_back(std::stoi(m->UUID));
        return lib::Error();
      }));
    }
  Run();
  std::vector<std::thread> pubs;
  // One publisher for each topic, so the order within a topic is fixed while the topics interleave
  // freely.
  for (int t = 0; t < kTopics; ++t)
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i)
        lib::IgnoreError(bus->Publish("t" + std::to_string(t), {Msg(std::to_string(i))}), "stress");
    });
  for (auto& p : pubs) p.join();
  // Waits until all 1600 deliveries are in, for at most 5000 rounds; if some are lost, the checks
  // below report which handler is short.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      size_t total = 0;
      for (auto& [n, v] : seen) total += v.size();
      if (total == static_cast<size_t>(kTopics * kPerTopic * kMessages)) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Ends the handler threads before the map is read without the lock and before the locals they
  // refer to go away.
  TearDown();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kTopics * kPerTopic));
  for (auto& [name, v] : seen) {
    ASSERT_EQ(v.size(), static_cast<size_t>(kMessages)) << name;
    // With the size checked above, v[i] == i rules out a lost, a repeated and a reordered message
    // at once.
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(v[i], i) << name;
  }
}

// ---- retry

struct RetryFixture : ::testing::Test {
  testing_support::LogCapture logs;
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  // Tied to the fake clock, so the waits take no real time.
  std::shared_ptr<testing_support::FakeSleeper> sleeper = std::make_shared<testing_support::FakeSleeper>(clock);
  std::vector<std::pair<int, std::chrono::nanoseconds>> hooks;
  int drops = 0;

  // Wraps the function with the server's own retry values and puts the recovery step inside the
  // retry, so a throwing handler reaches the retry loop as an error. The hooks write to the
  // fixture, which must outlive the returned function.
  MessageHandlerFunc Wrap(MessageHandlerFunc fn) {
    Retry r = EventServerRetry(::event::models::NewWrapperLogger("deps/events/messageRouter"));
    r.Clock = clock;
    r.Sleeper = sleeper;
    r.OnRetryHook = [this](int n, std::chrono::nanoseconds w) { hooks.emplace_back(n, w); };
    r.OnDrop = [this](const MessagePtr&, const lib::Error&) { ++drops; };
    return r.Middleware()(Recoverer()(std::move(fn)));
  }
};

TEST_F(RetryFixture, FailingOrThrowingHandlerIsCalledFourTimesThenDropped) {
  struct Case {
    std::string name;
    std::function<lib::Error()> fn;
    std::string lastError;
  } cases[] = {
      {"failing", [] { return lib::NewError("card service down"); }, "card service down"},
      {"throwing", []() -> lib::Error { throw std::runtime_error("boom"); }, "panic occurred: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture, so the counts of the first must not leak into the second.
    logs.Clear();
    hooks.clear();
    drops = 0;
    int calls = 0;
    auto h = Wrap([&](const MessagePtr&) {
      ++calls;
      return c.fn();
    });
    // Stays live until the end of the case; an ended context would send the message back instead
    // of retrying it.
    auto [ctx, cancel] = lib::Context().WithCancel();
    auto msg = Msg("m-" + c.name, "user_deleted");
    msg->SetContext(ctx);
    EXPECT_FALSE(h(msg)) << "a dropped message is acknowledged";
    // One plain call and three retries.
    EXPECT_EQ(calls, 4);
    // 100 ms times the multiplier 0 is 0, so only the first retry waits.
    EXPECT_THAT(hooks, ElementsAre(std::pair{1, std::chrono::nanoseconds(100ms)}, std::pair{2, 0ns},
                                   std::pair{3, 0ns}));
    // Zero waits never reach the sleeper, so the 100 ms sleep remains the last one recorded.
    EXPECT_EQ(sleeper->Sleeps().back(), std::chrono::nanoseconds(100ms));
    // Three and not four: the failure of the first, plain call is not logged by the retry step.
    EXPECT_EQ(logs.Count("Error occurred, retrying err: " + c.lastError), 3u);
    // The space after the number keeps retry_no:1 from also matching a number such as 10.
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(logs.Count("retry_no:" + std::to_string(n) + " "), 1u) << n;
    EXPECT_EQ(logs.Count("max_retries:3"), 3u);
    EXPECT_EQ(drops, 1);
    // The handler name is empty because this context was not made by a router.
    EXPECT_EQ(logs.Count("message dropped after 3 retries, topic: user_deleted, handler: , message id: m-" + c.name +
                         " err: " + c.lastError),
              1u);
    cancel();
  }
}

TEST_F(RetryFixture, ASuccessfulRetryEndsTheLoop) {
  int calls = 0;
  // Calls 1 and 2 fail and call 3 succeeds: the second is the one failed retry, hence a single log
  // line and no drop.
  auto h = Wrap([&](const MessagePtr&) { return ++calls < 3 ? lib::NewError("busy") : lib::Error(); });
  EXPECT_FALSE(h(Msg("m-1")));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(logs.Count("Error occurred, retrying"), 1u) << "the warning follows a failed retry only";
  EXPECT_EQ(drops, 0);
}

TEST_F(RetryFixture, AMessageWhoseContextEndsInTheWaitGoesBackWithItsError) {
  auto [ctx, cancel] = lib::Context().WithCancel();
  // Already ended before the handler is called. The first call still happens, since the context is
  // looked at only before a retry.
  cancel();
  auto msg = Msg("m-1");
  msg->SetContext(ctx);
  int calls = 0;
  auto h = Wrap([&](const MessagePtr&) {
    ++calls;
    return lib::NewError("busy");
  });
  // The handler's own error comes back, not one about the cancellation; a router would nack on it,
  // so the message is not lost and OnDrop is not called.
  EXPECT_EQ(h(msg).Text(), "busy");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(drops, 0);
}

// ---- throttle

TEST(ThrottleTest, EveryCallWaitsForTheNextTick) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  // Built on the same clock, so a sleep moves the time forward and the next call again finds
  // itself one full period before its tick.
  auto sleeper = std::make_shared<testing_support::FakeSleeper>(clock);
  Throttle t(kThrottlePeriod, clock, sleeper);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.Wait({}));
  EXPECT_THAT(sleeper->Sleeps(), ElementsAre(kThrottlePeriod, kThrottlePeriod, kThrottlePeriod, kThrottlePeriod))
      << "the first call waits for the first tick too";
  // A third of a second in whole nanoseconds, rounded down; the 10 ns below come from that
  // rounding.
  EXPECT_EQ(kThrottlePeriod.count(), 333'333'333);

  // An idle spell banks no ticks: the first call after it waits for the next
  // tick of the same ticker (10 s is 30 periods and 10 ns), the next for the
  // one after.
  clock->Advance(10s);
  EXPECT_TRUE(t.Wait({}));
  EXPECT_TRUE(t.Wait({}));
  EXPECT_THAT(sleeper->Sleeps(), ElementsAre(kThrottlePeriod, kThrottlePeriod, kThrottlePeriod, kThrottlePeriod,
                                             kThrottlePeriod - 10ns, kThrottlePeriod));

  auto [ctx, cancel] = lib::Context().WithCancel();
  cancel();
  // A caller whose context has ended is turned away with false, which the throttle step reports as
  // an error.
  EXPECT_FALSE(t.Wait(ctx));
}

// Concurrent callers never share a tick: the slots handed out are distinct.
TEST(ThrottleTest, ConcurrentCallersGetDistinctTicks) {
  testing_support::Watchdog dog("throttle", 10s);
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto sleeper = std::make_shared<testing_support::FakeSleeper>();  // the clock stands still
  // As no time passes, a sleep is as long as the distance from the start to the caller's tick: the
  // n-th tick gives n periods.
  Throttle t(kThrottlePeriod, clock, sleeper);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) (void)t.Wait({});
    });
  for (auto& th : threads) th.join();
  auto sleeps = sleeper->Sleeps();
  // The threads record their sleeps in no fixed order.
  std::sort(sleeps.begin(), sleeps.end());
  // Eight threads with four calls each.
  ASSERT_EQ(sleeps.size(), 32u);
  // The lengths must be exactly 1 to 32 periods; two callers on one tick would show as a repeated
  // length, a skipped tick as a gap.
  for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], kThrottlePeriod * static_cast<int>(i + 1));
}

}  // namespace
}  // namespace server::event
