// The websocket event hub: the sibling applications connected on the event
// endpoint, the event names each registered for, and the hand-over of
// forwarded events to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/halvex4/hub.h"
#include "lib/clock.h"
#include "lib/error.h"

namespace lib::halvex4 {
class Message;
using MessagePtr = std::shared_ptr<Message>;
}  // namespace lib::halvex4

namespace pkg::halvex4 {

struct HubOptions {
  // Messages waiting for one client's send loop; past this the client ends.
  size_t sendQueue = 256;
  // Each write to a client must finish within this, or the client ends.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  lib::ClockPtr clock;  // message time stamps; the system clock when null
};

// One connected application.
class Client {
 public:
  virtual ~Client() = default;
  // The client_name of its last registration; empty before.
  virtual std::string Name() const = 0;
  // Queues the message for the client's send loop, which writes a copy of it.
  // A client that has ended takes nothing; a full queue ends the client.
  virtual void Send(const lib::halvex4::MessagePtr& m, const std::string& topic) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

struct HubStats {
  uint64_t queueFull = 0;   // clients ended because their queue was full
  uint64_t lateWrites = 0;  // clients ended because a write passed its deadline
};

class EventHub : public Hub {
 public:
  // The hub has no thread of its own: nothing to do.
  virtual void Run() = 0;
  // The clients registered for exactly that event name, in no order.
  virtual std::vector<ClientPtr> GetTargetClients(const std::string& name) const = 0;
  // Queues the message for each listed client in turn; returns once each has
  // it queued or has ended.
  virtual void BroadcastToTargetClients(const lib::halvex4::MessagePtr& m, const std::string& name,
                                        const std::vector<ClientPtr>& clients) = 0;
  // GetTargetClients, then BroadcastToTargetClients.
  virtual void Broadcast(const lib::halvex4::MessagePtr& m, const std::string& name) = 0;
  // Not supported: "not implemented".
  virtual lib::Error SendMessage(const lib::halvex4::MessagePtr& m, const std::string& name) = 0;
  virtual HubStats Stats() const = 0;
};
using EventHubPtr = std::shared_ptr<EventHub>;

// Also turns the protocol library's debug lines on.
EventHubPtr NewHub(HubOptions options = {});

}  // namespace pkg::halvex4
