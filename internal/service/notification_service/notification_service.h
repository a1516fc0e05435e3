// The notification hub: named messages fanned out, in process, to the
// subscribed clients their receivers pick. One loop thread owns the client
// table and delivers; every 30 seconds it sends a "ping" to every client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/model/bo/notification_bo/notification_bo.h"
#include "lib/clock.h"
#include "lib/close/close.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::notification_service {

using model::bo::notification_bo::ClientQueuePtr;
using model::bo::notification_bo::Message;
using model::bo::notification_bo::Receiver;
using model::co::scopes_co::Identity;

// Room of the hub's message queue: publishers wait while it is full.
inline constexpr size_t kMessageQueueRoom = 20;
// Room of each client's queue: a client that lets it fill misses messages.
inline constexpr size_t kClientQueueRoom = 5;
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// Accepts a client with exactly one "client" entry, "admin-web" or
// "admin-mobile", and at least one "role" entry.
Receiver AdminReceiver();
// Accepts a client with exactly one "client" entry, "identity-desktop" or
// "identity-mobile".
Receiver IdentityClientReceiver();

class NotificationService {
 public:
  virtual ~NotificationService() = default;

  // Marks the hub closed (once), ends its loop and returns once the loop has
  // ended. Calls on a closed hub answer lib::close::ErrClosed().
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // fn gets the error of a fault that ended the loop.
  virtual void SetErrorCallback(lib::close::HandleErrorFunc fn) = 0;
  // Starts the loop unless it runs already (the constructor starts it).
  virtual lib::Error Prepare() = 0;
  // Queues the message for delivery, waiting while the queue is full; ends
  // the wait with the context's error or, once the hub closes, ErrClosed.
  virtual lib::Error Publish(const lib::Context& ctx, Message msg) = 0;
  // A message to the admin clients (AdminReceiver).
  virtual lib::Error PublishToAdmin(const lib::Context& ctx, std::string event, lib::records::JsonValue data) = 0;
  // A message to the identity clients (IdentityClientReceiver).
  virtual lib::Error PublishToIdentityClients(const lib::Context& ctx, std::string event,
                                              lib::records::JsonValue data) = 0;
  // Adds the client (replacing one of the same id) and returns its queue, of
  // room kClientQueueRoom.
  virtual lib::Result<ClientQueuePtr> Subscribe(const lib::Context& ctx, std::string clientId,
                                                Identity identities) = 0;
  // Removes the client; its queue stays as it is.
  virtual lib::Error UnSubscribe(const lib::Context& ctx, std::string clientId) = 0;
};
using NotificationServicePtr = std::shared_ptr<NotificationService>;

struct NotificationServiceOptions {
  lib::ClockPtr clock;      // the heartbeat's and the miss warnings' time; null: the system clock
  lib::SleeperPtr sleeper;  // the loop's wait for the next heartbeat; null: real sleeps
};

// Makes the hub and starts its loop ("notification-loop"). Dropping the last
// reference closes it.
NotificationServicePtr NewNotificationService(NotificationServiceOptions options = {});

}  // namespace service::notification_service
