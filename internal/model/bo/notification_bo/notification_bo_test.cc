/*
 * Checks the JSON form of a message, and that the client queue refuses beyond its room and gives
 * up waiting when its context is cancelled or times out.
 */
#include "internal/model/bo/notification_bo/notification_bo.h"

#include <gtest/gtest.h>

#include <thread>

namespace model::bo::notification_bo {
namespace notification_bo_test {

using lib::records::JsonValue;

TEST(NotificationMessageTest, JsonHoldsEventAndDataButNoReceivers) {
  struct Case {
    const char* name;
    JsonValue data;
    std::string want;
  };
  const Case cases[] = {
      {"object", JsonValue::MakeObject({{"id", JsonValue::Int(7)}}), R"({"event":"e","data":{"id":7}})"},
      {"text", JsonValue::String("Hello"), R"({"event":"e","data":"Hello"})"},
      {"none", JsonValue(), R"({"event":"e","data":null})"},
  };
  for (const auto& c : cases) {
    auto json = Message{.Event = "e", .Data = c.data}.SetAllReceiver().MarshalJSON();
    // Ends the test on failure, since the next line reads the value.
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.want) << c.name;
  }
}

TEST(ClientQueueTest, KeepsItsRoomAndAWaitEndsWithTheContext) {
  ClientQueue q(2);
  auto m = std::make_shared<const Message>(Message{.Event = "e"});
  EXPECT_TRUE(q.TryPush(m));
  EXPECT_TRUE(q.TryPush(m));
  // The same pointer pushed again still needs a place: the room counts entries, not distinct
  // messages.
  EXPECT_FALSE(q.TryPush(m)) << "a full queue refuses";
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_TRUE(q.Pop(lib::Context()));
  EXPECT_TRUE(q.TryPop());
  EXPECT_FALSE(q.TryPop());

  auto [ctx, cancel] = lib::Context().WithCancel();
  // The cancel may come before or during the wait below; Pop has to return none in both cases.
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(q.Pop(ctx)) << "an empty queue waits until the context ends";
  canceller.join();
  auto [timed, stop] = lib::Context().WithTimeout(std::chrono::milliseconds(1));
  // The stop call comes only afterwards, so the deadline alone ends this wait.
  EXPECT_FALSE(q.Pop(timed));
  stop();
}

}  // namespace notification_bo_test
}  // namespace model::bo::notification_bo
