/*
 * Checks the receivers' choice of clients and the hub's delivery, heartbeat, overflow, closing and
 * fault handling. The fixture gives the hub a fake clock and a sleeper that moves it, so
 * heartbeats come when a test advances time. Tests avoid guessing at the loop's progress: they
 * publish a marker and read it from the queues, or wait until the loop sleeps. Real threads appear
 * where blocking, closing and concurrent use are tested.
 */
#include "internal/service/notification_service/notification_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/step_sleeper.h"
#include "testing/watchdog.h"

namespace service::notification_service {
namespace notification_service_test {

using lib::records::JsonValue;
using namespace std::chrono_literals;

Receiver Accept() {
  return [](const lib::Context&, const std::string&, const Identity&) { return true; };
}
Receiver Reject() {
  return [](const lib::Context&, const std::string&, const Identity&) { return false; };
}

// Calls each receiver directly, without a hub. The "or" and "and" rows take Receivers.back(), the
// combined receiver that the Add call has just appended.
TEST(NotificationReceiverTest, Accepts) {
  struct Case {
    const char* name;
    Receiver receiver;
    Identity identities;
    bool want;
  };
  const Identity adminWeb{"user:u1", "role:r1", "client:admin-web"};
  const Case cases[] = {
      {"admin: user, role and admin-web", AdminReceiver(), adminWeb, true},
      {"admin: role and admin-mobile", AdminReceiver(), {"role:r1", "client:admin-mobile"}, true},
      {"admin: a client entry written with blanks", AdminReceiver(), {"role:r1", " client : admin-web "}, true},
      {"admin: without the role entry", AdminReceiver(), {"user:u1", "client:admin-web"}, false},
      {"admin: a role key is no role", AdminReceiver(), {"role_by_system_key:k", "client:admin-web"}, false},
      {"admin: two client entries", AdminReceiver(), {"role:r1", "client:admin-web", "client:identity-mobile"},
       false},
      {"admin: the same client entry twice", AdminReceiver(), {"role:r1", "client:admin-web", "client:admin-web"},
       false},
      {"admin: an identity client", AdminReceiver(), {"user:u1", "role:r1", "client:identity-mobile"}, false},
      {"admin: no client entry", AdminReceiver(), {"user:u1", "role:r1"}, false},
      {"identity: identity-mobile", IdentityClientReceiver(), {"user:u1", "role:r1", "client:identity-mobile"}, true},
      {"identity: identity-desktop", IdentityClientReceiver(), {"client:identity-desktop"}, true},
      {"identity: an admin client", IdentityClientReceiver(), adminWeb, false},
      {"identity: two client entries", IdentityClientReceiver(),
       {"client:identity-desktop", "client:identity-mobile"}, false},
      {"identity: an unknown client", IdentityClientReceiver(), {"client:kiosk"}, false},
      {"or of none accepts nobody", Message{}.AddReceiversOr({}).Receivers.back(), adminWeb, false},
      {"or accepts when a later one does", Message{}.AddReceiversOr({Reject(), Accept()}).Receivers.back(), {}, true},
      {"or of refusals", Message{}.AddReceiversOr({Reject(), Reject()}).Receivers.back(), {}, false},
      {"and of none accepts everybody", Message{}.AddReceiversAnd({}).Receivers.back(), {}, true},
      {"and refuses when one does", Message{}.AddReceiversAnd({Accept(), Reject()}).Receivers.back(), {}, false},
      {"and of admin and identity", Message{}.AddReceiversAnd({AdminReceiver(), IdentityClientReceiver()}).Receivers.back(),
       adminWeb, false},
  };
  // The row's name is printed on a mismatch, as the loop would not otherwise show which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.receiver(lib::Context(), "c1", c.identities), c.want) << c.name;
}

class NotificationHubTest : public ::testing::Test {
 protected:
  // Runs after the member initializers, so clock_ and sleeper_ exist when the hub and its loop
  // start.
  NotificationHubTest() { hub_ = NewNotificationService({clock_, sleeper_}); }

  // A failed subscription is recorded but does not stop the test; the caller then holds a null
  // queue.
  ClientQueuePtr Sub(const std::string& id, Identity identities) {
    auto q = hub_->Subscribe(lib::Context(), id, std::move(identities));
    EXPECT_TRUE(q) << (q ? "" : q.error().Text());
    return q ? *q : nullptr;
  }
  // The event of the client's next message ("<none>" after 10 s).
  static std::string Next(const ClientQueuePtr& q) {
    // The limit turns a message that never comes into a failed comparison instead of a hanging
    // test.
    auto [ctx, cancel] = lib::Context().WithTimeout(10s);
    auto m = q->Pop(ctx);
    cancel();
    return m ? (*m)->Event : "<none>";
  }
  lib::Error ToAll(std::string event) {
    return hub_->Publish(lib::Context(), Message{.Event = std::move(event)}.SetAllReceiver());
  }
  // Publishes a marker to everyone and takes it from each queue: what was
  // queued before it has been handled once it arrives.
  void Settle(const std::vector<ClientQueuePtr>& qs) {
    // This works because the loop takes commands before messages and messages in order. The queues
    // passed in must be empty beforehand, since the marker has to be the next thing read from
    // each.
    ASSERT_FALSE(ToAll("marker"));
    for (const auto& q : qs) ASSERT_EQ(Next(q), "marker");
  }
  // Moves time on by d once the loop waits for its next heartbeat.
  void Step(std::chrono::nanoseconds d) {
    // Time moved before the loop sleeps would change the moment from which it works out its wait.
    ASSERT_TRUE(sleeper_->WaitSleeping(1));
    sleeper_->Advance(d);
  }

  testing_support::Watchdog watchdog_{"NotificationHubTest", 60s};
  testing_support::LogCapture logs_;  // before the hub, whose logger is made with it
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::StepSleeper> sleeper_ = std::make_shared<testing_support::StepSleeper>(clock_);
  NotificationServicePtr hub_;
};

TEST_F(NotificationHubTest, AnAdminMessageReachesEachAdminClientOnceAndNoIdentityClient) {
  auto web = Sub("web", {"user:u1", "role:r1", "client:admin-web"});
  auto mobile = Sub("mobile", {"user:u2", "role:r2", "client:admin-mobile"});
  // Has the right client entry but no role, so it must be refused like the identity client.
  auto roleless = Sub("roleless", {"user:u3", "client:admin-web"});
  auto identity = Sub("identity", {"user:u4", "role:r4", "client:identity-mobile"});
  ASSERT_FALSE(hub_->PublishToAdmin(lib::Context(), "door_opened", JsonValue::MakeObject({{"id", JsonValue::Int(1)}})));
  // Two receivers that both accept still make one delivery.
  ASSERT_FALSE(hub_->Publish(lib::Context(),
                             Message{.Event = "twice"}.SetReceivers({AdminReceiver(), Accept()})));
  // Reaches every client after the two messages above, so its place in a queue shows that nothing
  // else came in between.
  ASSERT_FALSE(ToAll("marker"));
  for (const auto& q : {web, mobile}) {
    auto first = q->Pop(lib::Context());
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->Event, "door_opened");
    EXPECT_EQ(*(*first)->MarshalJSON(), R"({"event":"door_opened","data":{"id":1}})");
    EXPECT_EQ(Next(q), "twice");
    EXPECT_EQ(Next(q), "marker");
  }
  for (const auto& q : {roleless, identity}) {
    EXPECT_EQ(Next(q), "twice");
    EXPECT_EQ(Next(q), "marker") << "the admin message never reached it";
  }
  // All queues are empty again here, so the next message read from each one is conclusive.
  ASSERT_FALSE(hub_->PublishToIdentityClients(lib::Context(), "identity_changed", JsonValue()));
  ASSERT_FALSE(ToAll("after"));
  EXPECT_EQ(Next(identity), "identity_changed");
  EXPECT_EQ(Next(identity), "after");
  EXPECT_EQ(Next(web), "after") << "the identity message never reached an admin client";
  EXPECT_TRUE(logs_.Has("Publishing message: door_opened"));
  EXPECT_TRUE(logs_.Has("Client web subscribed, identities: [user:u1 role:r1 client:admin-web]"));
}

TEST_F(NotificationHubTest, AMessageWithoutReceiversIsLoggedAndDropped) {
  auto q = Sub("c1", {});
  // Publishing succeeds all the same: the missing receivers are noticed by the loop, not by the
  // caller.
  ASSERT_FALSE(hub_->Publish(lib::Context(), Message{.Event = "nobody"}));
  Settle({q});
  // Settle has taken the marker, so an empty queue means the earlier message was not delivered.
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(logs_.Count("No receivers for message: nobody"), 1u);
}

TEST_F(NotificationHubTest, AReplacedClientIdKeepsTheNewestAndARemovedClientGetsNothing) {
  // The caller keeps the first queue alive through its own pointer, but the second add takes over
  // the table entry, so nothing more is pushed to the old one.
  auto old = Sub("c1", {"client:admin-web"});
  auto newest = Sub("c1", {"client:identity-mobile"});
  auto other = Sub("c2", {});
  Settle({newest, other});
  EXPECT_EQ(old->Size(), 0u);
  ASSERT_FALSE(hub_->UnSubscribe(lib::Context(), "c1"));
  // The marker goes to every client still in the table; newest staying empty shows that c1 has
  // left it.
  Settle({other});
  EXPECT_EQ(newest->Size(), 0u);
  EXPECT_EQ(old->Size(), 0u);
  // Removed right after it was added, the client is gone all the same.
  auto brief = Sub("c3", {});
  ASSERT_FALSE(hub_->UnSubscribe(lib::Context(), "c3"));
  // Add and removal are both handled before this marker, as commands come before messages, so the
  // marker cannot land in brief.
  Settle({other});
  EXPECT_EQ(brief->Size(), 0u);
  EXPECT_TRUE(logs_.Has("New client c1 added"));
  EXPECT_TRUE(logs_.Has("Deleting client c1"));
  EXPECT_TRUE(logs_.Has("Client c1 unsubscribed"));
}

TEST_F(NotificationHubTest, TheHeartbeatReachesEveryClientEvery30Seconds) {
  auto a = Sub("a", {"client:admin-web"});
  auto b = Sub("b", {});
  Settle({a, b});
  for (int beat = 0; beat < 3; ++beat) {
    Step(29s);
    Step(0s);  // the loop waits on for the last second
    EXPECT_EQ(a->Size(), 0u) << "beat " << beat;
    // 29 + 0 + 1 s brings the clock exactly to the due time, which already counts as due.
    sleeper_->Advance(1s);
    for (const auto& q : {a, b}) {
      auto m = q->Pop(lib::Context());
      ASSERT_TRUE(m);
      EXPECT_EQ(*(*m)->MarshalJSON(), R"({"event":"ping","data":"Hello"})") << "beat " << beat;
    }
  }
  // The loop dispatches heartbeats itself and does not go through Publish, where this line is
  // logged.
  EXPECT_FALSE(logs_.Has("Publishing message: ping"));
}

TEST_F(NotificationHubTest, AClientThatNeverReadsStopsNoOneElse) {
  auto slow = Sub("slow", {});
  auto fast = Sub("fast", {});
  Settle({slow, fast});
  // The reader keeps up: no more is published than its queue has room for
  // before it has read what came before.
  constexpr int kMessages = 1000;
  // 200 rounds of five messages. Each round fills fast's queue at most to its limit and empties it
  // again, while slow is never read.
  for (int i = 0; i < kMessages; i += kClientQueueRoom) {
    for (int j = i; j < i + int(kClientQueueRoom); ++j) ASSERT_FALSE(ToAll(std::to_string(j)));
    for (int j = i; j < i + int(kClientQueueRoom); ++j) ASSERT_EQ(Next(fast), std::to_string(j));
  }
  // slow keeps messages 0 to 4; the other 995 are counted as missed.
  EXPECT_EQ(slow->Size(), kClientQueueRoom);
  // The fake clock has not moved during the 1000 messages, so all misses after the first fall
  // within the same minute.
  EXPECT_EQ(logs_.Count("Client slow misses message"), 1u) << "logged once a minute at most";
  EXPECT_EQ(logs_.Count("Client fast misses"), 0u);

  // Each count is read once the loop waits again, its delivery over.
  Step(30s);
  EXPECT_EQ(Next(fast), "ping");
  ASSERT_TRUE(sleeper_->WaitSleeping(1));
  EXPECT_EQ(logs_.Count("Client slow misses message"), 1u);
  Step(30s);
  EXPECT_EQ(Next(fast), "ping");
  ASSERT_TRUE(sleeper_->WaitSleeping(1));
  ASSERT_EQ(logs_.Count("Client slow misses message"), 2u) << "a minute after the first warning";
  EXPECT_TRUE(logs_.Has("Client slow misses message ping: its queue is full (997 missed so far)"));
  // The oldest message is still first in the queue: overflow drops the new message and not a
  // stored one.
  EXPECT_EQ(Next(slow), "0") << "it still gets what it has room for";
}

TEST_F(NotificationHubTest, AClosedHubAnswersErrClosed) {
  hub_->Close();
  EXPECT_TRUE(hub_->IsClosed());
  EXPECT_TRUE(lib::Is(ToAll("e"), lib::close::ErrClosed()));
  EXPECT_TRUE(lib::Is(hub_->PublishToAdmin(lib::Context(), "e", JsonValue()), lib::close::ErrClosed()));
  auto q = hub_->Subscribe(lib::Context(), "c1", {});
  ASSERT_FALSE(q);
  EXPECT_TRUE(lib::Is(q.error(), lib::close::ErrClosed()));
  EXPECT_TRUE(lib::Is(hub_->UnSubscribe(lib::Context(), "c1"), lib::close::ErrClosed()));
  // Prepare succeeds even now: the loop was started once, so there is nothing to do and no error
  // to give.
  EXPECT_FALSE(hub_->Prepare());
  // Closing again must return quietly, with no thread left to join.
  hub_->Close();
}

// The loop is held inside a receiver while its queue fills: a publisher waits
// for room, Close releases it at once, and Close itself returns only after
// the loop has ended.
TEST_F(NotificationHubTest, CloseReleasesWaitingPublishersAndReturnsAfterTheLoopEnded) {
  auto q = Sub("c1", {});
  Settle({q});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> closeReturnedWhileHeld{false};
  // The receiver holds the loop inside Dispatch until release is set, then notes whether Close had
  // already returned. It captures locals by reference, so the loop has to end before the test
  // does.
  ASSERT_FALSE(hub_->Publish(lib::Context(), Message{.Event = "hold"}.SetReceivers(
                                                 {[&](const lib::Context&, const std::string&, const Identity&) {
                                                   entered.set_value();
                                                   released.wait();
                                                   closeReturnedWhileHeld = closeReturned.load();
                                                   return false;
                                                 }})));
  // Once the receiver has been entered, the "hold" message is out of the queue, so exactly 20 fill
  // messages fit without waiting.
  entered.get_future().wait();
  for (size_t i = 0; i < kMessageQueueRoom; ++i) ASSERT_FALSE(ToAll("fill")) << i;
  lib::Error waited;
  // Message 21 finds no room. Whether this thread or the closer runs first, the answer is the
  // same: a waiting publisher is released with ErrClosed, and a late one is refused at once.
  std::thread publisher([&] { waited = ToAll("one too many"); });
  std::thread closer([&] {
    hub_->Close();
    closeReturned = true;
  });
  publisher.join();
  // waited is written by the publisher thread; reading it is sound only after the join above.
  EXPECT_TRUE(lib::Is(waited, lib::close::ErrClosed()));
  // Give a Close that did not wait for the loop the time to return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closeReturned.load());
  release.set_value();
  closer.join();
  // Written on the loop thread before the receiver returned, so false means Close was still
  // waiting at that moment.
  EXPECT_FALSE(closeReturnedWhileHeld.load());
  EXPECT_TRUE(logs_.Has("Notification service closed/loop ended"));
}

TEST_F(NotificationHubTest, AFaultInTheLoopIsReportedAndEndsTheHubsWaits) {
  std::promise<std::string> reported;
  // The promise takes one value only, so a second report would throw; a fault ends the loop, so
  // one is expected.
  hub_->SetErrorCallback([&](const lib::Error& err) { reported.set_value(err.Text()); });
  auto q = Sub("c1", {});
  ASSERT_FALSE(hub_->Publish(lib::Context(), Message{.Event = "bad"}.SetReceivers(
                                                 {[](const lib::Context&, const std::string&, const Identity&) -> bool {
                                                   // Thrown on the loop thread from inside Dispatch; it
                                                   // ends the loop through the thread's fault handler
                                                   // and does not reach the publisher.
                                                   throw std::runtime_error("receiver broke");
                                                 }})));
  auto text = reported.get_future();
  // The wait is bounded so that a missing report fails the test before the fixture's 60 s watchdog
  // comes into play.
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_NE(text.get().find("receiver broke"), std::string::npos);
  EXPECT_TRUE(logs_.Has("panic: receiver broke"));
  // The hub marks its loop as ended before it reports, so once the report is here this call is
  // refused and does not wait.
  EXPECT_TRUE(lib::Is(ToAll("later"), lib::close::ErrClosed())) << "no loop is left to take it";
}

// Under ThreadSanitizer: publishers, subscribers and the heartbeat at once.
TEST_F(NotificationHubTest, EightThreadsPublishingAndSubscribingRunClean) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread cycles through three ids of its own, such as "2-0", "2-1" and "2-2", so it
        // replaces its own clients but not those of another thread.
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 3);
        auto q = hub_->Subscribe(lib::Context(), id, {"role:r", t % 2 ? "client:admin-web" : "client:identity-mobile"});
        if (!q) {
          ++failures;
          continue;
        }
        // An Error that tests true is a failure, so one failing publish of the three adds one to
        // the count.
        if (ToAll("all") || hub_->PublishToAdmin(lib::Context(), "admin", JsonValue::Int(i)) ||
            hub_->PublishToIdentityClients(lib::Context(), "identity", JsonValue()))
          ++failures;
        // Takes whatever has arrived so far. Messages from other threads may overflow the queue of
        // five; that is allowed and does not count as a failure.
        while ((*q)->TryPop()) {
        }
        // Odd rounds remove the client. Even rounds leave it, so a later Subscribe with the same
        // id exercises replacement.
        if (i % 2 && hub_->UnSubscribe(lib::Context(), id)) ++failures;
      }
    });
  }
  std::thread beats([&] {
    // Advances without waiting for the loop to sleep, so several due beats may merge into one; the
    // test therefore does not count pings.
    for (int i = 0; i < 5; ++i) sleeper_->Advance(30s);
  });
  for (auto& th : threads) th.join();
  beats.join();
  EXPECT_EQ(failures.load(), 0);
  // Closes while clients are still in the table, after all threads that use the hub have been
  // joined.
  hub_->Close();
}

}  // namespace notification_service_test
}  // namespace service::notification_service
