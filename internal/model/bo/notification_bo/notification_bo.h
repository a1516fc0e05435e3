// The messages of the notification hub, the predicates that pick their
// receivers, and the subscribed client with its queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/co/scopes_co/scopes_co.h"
#include "lib/context.h"
#include "lib/records/json.h"
#include "lib/result.h"

namespace model::bo::notification_bo {

using model::co::scopes_co::Identity;

// Whether the client of that id and those identities gets a message.
using Receiver = std::function<bool(const lib::Context& ctx, const std::string& clientId, const Identity& identities)>;

// Accepts every client.
Receiver AllReceiver();

struct Message {
  std::vector<Receiver> Receivers;  // not written to JSON
  std::string Event;                // "event"
  lib::records::JsonValue Data;     // "data"

  // Receivers: the one that accepts every client.
  Message SetAllReceiver() &&;
  // Replaces the receivers.
  Message SetReceivers(std::vector<Receiver> receivers) &&;
  // Appends the receivers.
  Message AddReceivers(std::vector<Receiver> receivers) &&;
  // Appends one receiver that accepts when any of these does, tried in
  // order; with none it accepts nobody.
  Message AddReceiversOr(std::vector<Receiver> receivers) &&;
  // Appends one receiver that accepts when all of these do; with none it
  // accepts everybody.
  Message AddReceiversAnd(std::vector<Receiver> receivers) &&;

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
};
// Messages are shared, unchanged, by every client they are delivered to.
using MessagePtr = std::shared_ptr<const Message>;

// A client's queue of delivered messages, with a fixed room. The hub puts
// without waiting; the client takes, waiting when it is empty.
class ClientQueue {
 public:
  explicit ClientQueue(size_t room) : room_(room) {}
  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // False, and the message is not queued, when the queue is full.
  bool TryPush(MessagePtr m);
  // The oldest message; none when ctx ends (is cancelled or passes its
  // deadline) first.
  std::optional<MessagePtr> Pop(const lib::Context& ctx);
  std::optional<MessagePtr> TryPop();
  size_t Size() const;
  size_t Room() const { return room_; }

 private:
  const size_t room_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<MessagePtr> items_;
};
using ClientQueuePtr = std::shared_ptr<ClientQueue>;

struct Client {
  std::string Id;
  Identity Identities;
  ClientQueuePtr Chan;
};

}  // namespace model::bo::notification_bo
