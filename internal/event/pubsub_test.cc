/*
 * Exercises the in-process bus through its public interface: delivery order, redelivery after a
 * Nack, queue limits, drop reporting, and how streams end. Most tests build a bus, subscribe
 * before publishing because a message reaches only current subscribers, then call Next and answer
 * each message by hand. Where Next is expected to block, it runs on a second thread so the test
 * can look at it from outside. The last tests run publishers, workers, cancellation and Close
 * concurrently, and join the threads before reading plain data those threads wrote.
 */
#include "internal/event/pubsub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace event {
namespace {

using namespace std::chrono_literals;

MessagePtr Msg(std::string id, std::string payload = "{}") { return NewMessage(std::move(id), std::move(payload)); }

// An lib::Error is true when it holds a failure, so callers wrap this in ASSERT_FALSE to demand a
// successful publish.
lib::Error Pub(PubSub& bus, std::string_view topic, std::string id) { return bus.Publish(topic, {Msg(std::move(id))}); }

// A failed Subscribe is recorded without stopping the test, and the caller then gets null.
SubscriptionPtr Sub(PubSub& bus, std::string_view topic, const lib::Context& ctx = lib::Context()) {
  auto s = bus.Subscribe(ctx, topic);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// Next on another thread, so a test can see whether it returned.
class Taker {
 public:
  // The thread writes got_ before done_, so once Done() is true the result is already stored.
  explicit Taker(SubscriptionPtr s) : s_(std::move(s)), t_([this] { got_ = s_->Next(); done_ = true; }) {}
  ~Taker() { t_.join(); }
  bool Done() const { return done_; }
  // Joining first makes got_ ready to read without a lock. The empty replacement thread keeps t_
  // joinable, since the destructor joins again and std::thread::join throws on a thread that was
  // already joined.
  MessagePtr Join() {
    t_.join();
    t_ = std::thread([] {});
    return got_;
  }

 private:
  SubscriptionPtr s_;
  MessagePtr got_;
  std::atomic<bool> done_{false};
  // Declared last because members are built in declaration order: the thread starts in the
  // constructor and at once uses s_, got_ and done_.
  std::thread t_;
};

TEST(EventMessage, AnsweredOnceWaitedForAndCopiedFresh) {
  testing_support::Watchdog dog("EventMessage.AnsweredOnceWaitedForAndCopiedFresh", 10s);
  auto m = Msg("m1", "[1]");
  m->Metadata["topic"] = "t";
  auto [ctx, cancel] = lib::Context().WithTimeout(10ms);
  EXPECT_EQ(m->WaitAnswer(ctx), Message::State::kPending);  // ends with its context
  std::thread acker([m] { m->Ack(); });
  EXPECT_EQ(m->WaitAnswer(lib::Context()), Message::State::kAcked);
  acker.join();
  // The first answer stands: a later Nack is refused and the state remains acked.
  EXPECT_FALSE(m->Nack());
  EXPECT_EQ(m->Answer(), Message::State::kAcked);
  // The copy starts unanswered although its source is acked. Redelivery depends on this, as Next
  // hands out a copy of the nacked message and waits for a new answer.
  auto c = m->Copy();
  EXPECT_EQ(c->Answer(), Message::State::kPending);
  EXPECT_EQ(c->UUID, "m1");
  EXPECT_EQ(c->Payload, "[1]");
  EXPECT_EQ(c->Metadata, m->Metadata);
  cancel();
}

TEST(Bus, NoSubscriberDropsTheMessageWithADebugLine) {
  testing_support::LogCapture logs;
  auto bus = NewGoChannelPubSub();
  ASSERT_FALSE(Pub(*bus, "nfc_create", "m1"));
  EXPECT_TRUE(logs.Has("No subscribers to send message"));
  // A later subscriber does not get what was published before it came.
  auto s = Sub(*bus, "nfc_create");
  ASSERT_FALSE(Pub(*bus, "nfc_create", "m2"));
  auto m = s->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UUID, "m2");
}

TEST(Bus, DeliversACopyInOrderAndOnlyAfterTheAnswer) {
  testing_support::Watchdog dog("DeliversACopyInOrderAndOnlyAfterTheAnswer", 10s);
  auto bus = NewGoChannelPubSub();
  auto s = Sub(*bus, "t");
  auto original = Msg("m1", R"({"a":1})");
  original->Metadata["topic"] = "t";
  // Two messages in one call and a third in another, so order is checked both within a batch and
  // across calls. The message to "other" must not show up in this stream.
  ASSERT_FALSE(bus->Publish("t", {original, Msg("m2")}));
  ASSERT_FALSE(Pub(*bus, "t", "m3"));
  ASSERT_FALSE(Pub(*bus, "other", "x"));

  auto m1 = s->Next();
  ASSERT_TRUE(m1);
  EXPECT_NE(m1.get(), original.get());  // a copy of its own
  EXPECT_EQ(m1->UUID, "m1");
  EXPECT_EQ(m1->Payload, R"({"a":1})");
  EXPECT_EQ(m1->Metadata.at("topic"), "t");

  // The next message waits for the answer of the previous one.
  Taker next(s);
  // Time for a wrong early return to show itself. On a slow machine the check can only miss an
  // error, not fail a correct bus.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(next.Done());
  // Answering runs the callback that handOut attached, which wakes the blocked Next; it then sees
  // the ack, clears the in-flight slot and takes m2 from the queue.
  EXPECT_TRUE(m1->Ack());
  auto m2 = next.Join();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->UUID, "m2");
  EXPECT_TRUE(m2->Ack());
  auto m3 = s->Next();
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->UUID, "m3");
}

TEST(Bus, NackHandsTheSameMessageAgain) {
  auto bus = NewGoChannelPubSub();
  auto s = Sub(*bus, "t");
  ASSERT_FALSE(Pub(*bus, "t", "m1"));
  ASSERT_FALSE(Pub(*bus, "t", "m2"));
  // Each Nack replaces the in-flight message with a fresh pending copy, so m1 returns on every
  // pass while m2 stays queued behind it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto m = s->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->UUID, "m1") << attempt;
    EXPECT_EQ(m->Answer(), Message::State::kPending);
    EXPECT_TRUE(m->Nack());
    EXPECT_FALSE(m->Ack());  // answered once
  }
  auto m = s->Next();
  ASSERT_EQ(m->UUID, "m1");
  m->Ack();
  EXPECT_EQ(s->Next()->UUID, "m2");
}

TEST(Bus, EachSubscriberGetsEveryMessageAndASlowOneHoldsUpNoOther) {
  testing_support::Watchdog dog("EachSubscriberGetsEveryMessage", 10s);
  auto bus = NewGoChannelPubSub();
  auto slow = Sub(*bus, "user_deleted");
  auto fast = Sub(*bus, "user_deleted");
  // All 100 are published before either worker reads, which fits the default queue of 65536, so
  // nothing is dropped.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(Pub(*bus, "user_deleted", "m" + std::to_string(i)));
  auto held = slow->Next();  // the slow worker sits on its first message
  ASSERT_EQ(held->UUID, "m0");
  for (int i = 0; i < 100; ++i) {
    auto m = fast->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->UUID, "m" + std::to_string(i));
    m->Ack();
  }
  Taker taker(slow);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taker.Done());
  held->Ack();
  EXPECT_EQ(taker.Join()->UUID, "m1");
}

TEST(Bus, ClosedBusAnswersPubSubClosedAndEndsStreams) {
  testing_support::Watchdog dog("ClosedBusAnswersPubSubClosed", 10s);
  auto bus = NewGoChannelPubSub();
  auto waiting = Sub(*bus, "t");
  auto holding = Sub(*bus, "t");
  ASSERT_FALSE(Pub(*bus, "t", "m1"));
  ASSERT_FALSE(Pub(*bus, "t", "m2"));
  auto inflight = holding->Next();
  ASSERT_TRUE(inflight);
  Taker taker(Sub(*bus, "idle"));

  ASSERT_FALSE(bus->Close());
  EXPECT_EQ(taker.Join(), nullptr);         // a waiting stream ends
  EXPECT_EQ(waiting->Next(), nullptr);      // undelivered messages are dropped
  // This stream still had an unanswered message. Next checks for the end before it looks at the
  // in-flight message, so it returns null instead of waiting for that answer.
  EXPECT_EQ(holding->Next(), nullptr);
  EXPECT_TRUE(waiting->Ended());

  auto err = Pub(*bus, "t", "m3");
  EXPECT_EQ(err.Text(), "Pub/Sub closed");
  EXPECT_TRUE(lib::Is(err, ErrPubSubClosed()));
  auto s = bus->Subscribe(lib::Context(), "t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Pub/Sub closed");
  EXPECT_FALSE(bus->Close());  // again: nothing
}

TEST(Bus, StreamEndsWithItsContext) {
  testing_support::Watchdog dog("StreamEndsWithItsContext", 10s);
  auto bus = NewGoChannelPubSub();
  auto [ctx, cancel] = lib::Context().WithCancel();
  auto s = Sub(*bus, "trigger_access_migration", ctx);
  Taker taker(s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taker.Done());
  cancel();
  EXPECT_EQ(taker.Join(), nullptr);
  EXPECT_TRUE(s->Ended());
  // The ended subscriber has left the topic: the message finds no subscriber.
  testing_support::LogCapture logs;
  auto bus2 = NewGoChannelPubSub();
  auto [ctx2, cancel2] = lib::Context().WithCancel();
  // Cancelled before subscribing, so the state is already ended when the bus would add it, and it
  // never enters the topic's list.
  cancel2();
  auto gone = Sub(*bus2, "t", ctx2);
  EXPECT_EQ(gone->Next(), nullptr);
  ASSERT_FALSE(Pub(*bus2, "t", "m"));
  EXPECT_TRUE(logs.Has("No subscribers to send message"));
}

TEST(Bus, CloseOfOneSubscriptionLeavesTheOthers) {
  auto bus = NewGoChannelPubSub();
  auto a = Sub(*bus, "t");
  auto b = Sub(*bus, "t");
  a->Close();
  EXPECT_EQ(a->Next(), nullptr);
  ASSERT_FALSE(Pub(*bus, "t", "m"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UUID, "m");
}

TEST(Bus, FullQueueDropsThatSubscribersCopyWithAWarning) {
  testing_support::LogCapture logs;
  GoChannelConfig config;
  config.SubscriberQueue = 2;
  auto bus = NewGoChannelPubSub(config);
  auto stuck = Sub(*bus, "t");
  auto other = Sub(*bus, "t");
  // Nobody reads yet, so m0 and m1 fill each queue of two, and m2, m3 and m4 are dropped for both
  // subscribers.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Pub(*bus, "t", "m" + std::to_string(i)));
  EXPECT_EQ(bus->Stats().QueueFullDrops, 6u);  // three for each subscriber
  // The first drop of each subscriber is told at once; the rest wait for the minute.
  EXPECT_EQ(logs.Count("Subscriber queue full, message dropped"), 2u);
  // The first two are kept, in order, for each.
  for (auto* s : {&stuck, &other}) {
    auto m0 = (*s)->Next();
    ASSERT_EQ(m0->UUID, "m0");
    m0->Ack();
    auto m1 = (*s)->Next();
    ASSERT_EQ(m1->UUID, "m1");
    m1->Ack();
  }
  // Room again once the worker caught up.
  ASSERT_FALSE(Pub(*bus, "t", "m5"));
  EXPECT_EQ(other->Next()->UUID, "m5");
}

// A stuck subscriber does not flood the log: its first drop is told, then
// one line a minute with the number dropped since the last line.
TEST(Bus, DropsAreToldFirstThenOnceAMinuteWithTheCount) {
  testing_support::LogCapture logs;
  // Time moves only through Advance, so the one-minute limit can be tested to the second.
  auto clock = std::make_shared<testing_support::FakeClock>();
  GoChannelConfig config;
  config.SubscriberQueue = 1;
  config.Clock = clock;
  auto bus = NewGoChannelPubSub(config);
  auto stuck = Sub(*bus, "t");
  auto lines = [&] { return logs.Count("Subscriber queue full, message dropped"); };
  ASSERT_FALSE(Pub(*bus, "t", "m0"));  // queued
  ASSERT_FALSE(Pub(*bus, "t", "m1"));
  EXPECT_EQ(lines(), 1u);
  EXPECT_TRUE(logs.Has("dropped:1 message_uuid:m1"));
  // m2, m3 and m4 are dropped at the same instant as the first report, so they are only counted.
  for (int i = 2; i < 5; ++i) ASSERT_FALSE(Pub(*bus, "t", "m" + std::to_string(i)));
  clock->Advance(59s);
  ASSERT_FALSE(Pub(*bus, "t", "m5"));
  EXPECT_EQ(lines(), 1u);
  clock->Advance(1s);
  // Exactly 60 seconds after the first line, which is enough because the comparison is inclusive.
  // The count of 5 covers m2 to m6, including the drop that triggers the line; with m1 the total
  // is 6.
  ASSERT_FALSE(Pub(*bus, "t", "m6"));
  EXPECT_EQ(lines(), 2u);
  EXPECT_TRUE(logs.Has("dropped:5 message_uuid:m6"));
  EXPECT_EQ(bus->Stats().QueueFullDrops, 6u);
}

// The drop line is written with no bus lock held: a logger that itself uses
// the bus (a sink that publishes or subscribes) does not deadlock it.
TEST(Bus, DropLineIsWrittenOutsideTheLock) {
  testing_support::Watchdog dog("Bus.DropLineIsWrittenOutsideTheLock", 20s);
  struct ReentrantLogger final : models::LoggerAdapter {
    // A plain pointer, because the bus already holds the logger by shared_ptr and owning it back
    // would form a cycle. It is set once the bus exists.
    mutable PubSub* bus = nullptr;
    mutable int errors = 0;
    void Error(std::string_view, const lib::Error&, const models::LogFields&) const override {
      ++errors;
      // Subscribing takes the bus lock exclusively, and dropping the handle on return takes it
      // again to leave the topic. If Publish still held its shared lock here, this thread would
      // block on itself.
      auto s = bus->Subscribe(lib::Context(), "other");
      EXPECT_TRUE(s);
    }
    void Info(std::string_view, const models::LogFields&) const override {}
    void Debug(std::string_view, const models::LogFields&) const override {}
    void Trace(std::string_view, const models::LogFields&) const override {}
    models::LoggerAdapterPtr With(const models::LogFields&) const override { return nullptr; }
  };
  auto logger = std::make_shared<ReentrantLogger>();
  GoChannelConfig config;
  config.SubscriberQueue = 1;
  config.Logger = logger;
  auto bus = NewGoChannelPubSub(config);
  logger->bus = bus.get();
  auto stuck = Sub(*bus, "t");
  ASSERT_FALSE(Pub(*bus, "t", "m0"));
  ASSERT_FALSE(Pub(*bus, "t", "m1"));
  EXPECT_EQ(logger->errors, 1);
}

TEST(Bus, DefaultQueueHolds65536PerSubscriber) {
  auto bus = NewGoChannelPubSub();
  auto s = Sub(*bus, "t");
  std::vector<MessagePtr> batch;
  // One message more than the queue holds, with no worker reading, so exactly one is dropped.
  for (int i = 0; i < 65536 + 1; ++i) batch.push_back(Msg("m"));
  ASSERT_FALSE(bus->Publish("t", batch));
  EXPECT_EQ(bus->Stats().QueueFullDrops, 1u);
}

// Many publishers and several workers at once: every subscriber sees every
// message exactly once and each publisher's messages in order.
TEST(BusStress, ConcurrentPublishersAndWorkers) {
  testing_support::Watchdog dog("BusStress.ConcurrentPublishersAndWorkers", 20s);
  auto bus = NewGoChannelPubSub();
  constexpr int kPublishers = 4, kEach = 300, kWorkers = 3;
  std::vector<SubscriptionPtr> subs;
  for (int w = 0; w < kWorkers; ++w) subs.push_back(Sub(*bus, "t"));
  std::vector<std::thread> workers;
  // One row per worker, written only by that worker. Starting at -1 makes message 0 the first one
  // accepted as in order.
  std::vector<std::vector<int>> last(kWorkers, std::vector<int>(kPublishers, -1));
  std::atomic<bool> ordered{true};
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      int seen = 0, nacked = 0;
      while (seen < kPublishers * kEach) {
        auto m = subs[w]->Next();
        if (!m) return;
        // Counts deliveries, not distinct messages: numbers 0, 7, 14 and so on are nacked. The
        // redelivery gets the next number, which is not a multiple of 7, so it is then processed
        // and seen grows once per message.
        if (nacked++ % 7 == 0) {  // now and then the same message again
          m->Nack();
          continue;
        }
        // The payload is publisher, colon, number: "3:17" gives p = 3 and n = 17. Reading a single
        // digit works only while there are at most ten publishers.
        const int p = m->Payload[0] - '0';
        const int n = std::stoi(m->Payload.substr(2));
        if (n != last[w][p] + 1) ordered = false;
        last[w][p] = n;
        ++seen;
        m->Ack();
      }
    });
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p)
    pubs.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n)
        EXPECT_FALSE(bus->Publish("t", {Msg("id", std::to_string(p) + ":" + std::to_string(n))}));
    });
  for (auto& t : pubs) t.join();
  for (auto& t : workers) t.join();
  EXPECT_TRUE(ordered);
  for (int w = 0; w < kWorkers; ++w)
    for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(last[w][p], kEach - 1);
}

// Close while publishers, answers and context ends are under way.
TEST(BusStress, CloseDuringTraffic) {
  testing_support::Watchdog dog("BusStress.CloseDuringTraffic", 20s);
  for (int round = 0; round < 20; ++round) {
    auto bus = NewGoChannelPubSub();
    auto [ctx, cancel] = lib::Context().WithCancel();
    auto a = Sub(*bus, "t");
    auto b = Sub(*bus, "t", ctx);
    std::thread wa([&] {
      while (auto m = a->Next()) m->Ack();
    });
    // Nacking everything keeps this worker on one message, so its loop finishes only when the
    // context or the bus ends the stream.
    std::thread wb([&] {
      while (auto m = b->Next()) m->Nack();
    });
    std::thread pub([&] {
      // Stops early once the bus is closed and Publish returns an error.
      for (int i = 0; i < 200; ++i)
        if (bus->Publish("t", {Msg("m")})) break;
    });
    std::this_thread::sleep_for(1ms);
    cancel();
    // Must come before the joins: the worker on the first subscription leaves its loop only when
    // Close ends that stream.
    ASSERT_FALSE(bus->Close());
    pub.join();
    wa.join();
    wb.join();
  }
}

}  // namespace
}  // namespace event
