/*
 * Delivers published messages to subscribed clients from a single loop thread. Callers never touch
 * the client table: they put messages, additions and removals into bounded queues under mu_, wait
 * on room_ while there is no room, and wake the loop. The loop takes one thing per pass, a due
 * heartbeat first, then a command, then a message, and works on it with mu_ released. Closing sets
 * a flag under mu_, wakes the loop and the waiting callers, and then joins the thread.
 */
#include "internal/service/notification_service/notification_service.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"

namespace service::notification_service {

using model::bo::notification_bo::Client;
using model::bo::notification_bo::ClientQueue;
using model::bo::notification_bo::MessagePtr;
namespace scopes = model::co::scopes_co;

namespace {

// A client that lets its queue fill is named in a warning at most this often.
constexpr std::chrono::minutes kMissWarningEvery{1};
// Publish and Dispatch compare against this name to keep heartbeats out of the log.
constexpr std::string_view kPingEvent = "ping";

// Entries are counted, not distinct values: the same client entry written twice gives size 2 and
// is refused.
bool HasSingleClientOf(const Identity& identities, std::string_view a, std::string_view b) {
  const auto clients = identities.ListIdsByType(scopes::kIdentityTypeClient);
  return clients.size() == 1 && (clients.front() == a || clients.front() == b);
}

class NotificationServiceImpl final : public NotificationService {
 public:
  // The close handler is set before the loop starts, and the loop starts last, when the members it
  // uses are ready. One ping message is built here and shared by all heartbeats; the first is due
  // one full interval after construction.
  explicit NotificationServiceImpl(NotificationServiceOptions options)
      : l(lib::log::NewForSubModule("system/NotificationService")),
        clock_(options.clock ? std::move(options.clock) : lib::SystemClock()),
        sleeper_(options.sleeper ? std::move(options.sleeper) : lib::RealSleeper()),
        ping_(std::make_shared<const Message>(
            Message{.Event = std::string(kPingEvent), .Data = lib::records::JsonValue::String("Hello")}
                .SetAllReceiver())),
        nextBeat_(clock_->Monotonic() + kHeartbeatInterval) {
    base_.SetCloseHandler([this] { SignalClose(); });
    StartLoop();
  }
  // Nothing may run on a destroyed hub: the loop ends and is joined first.
  ~NotificationServiceImpl() override { Close(); }

  // The stop signal goes out before the join, or the join would wait for a loop nobody told to
  // end. A second caller blocks on joinMu_ until the first has joined, then finds nothing joinable
  // and returns.
  void Close() override {
    base_.Close();
    std::lock_guard<std::mutex> lock(joinMu_);
    if (!loop_.joinable()) return;
    // A close from the loop itself (its error callback) cannot wait for it;
    // the loop ends as soon as that call returns.
    if (loop_.get_id() == std::this_thread::get_id())
      loop_.detach();
    else
      loop_.join();
  }
  bool IsClosed() const override { return base_.IsClosed(); }
  void SetErrorCallback(lib::close::HandleErrorFunc fn) override { base_.SetErrorCallback(std::move(fn)); }

  // started_ is never reset, so this does not bring back a loop that has ended.
  lib::Error Prepare() override {
    StartLoop();
    return {};
  }

  lib::Error Publish(const lib::Context& ctx, Message msg) override {
    if (base_.IsClosed()) return lib::close::ErrClosed();
    if (msg.Event != kPingEvent) {
      l->Infof("Publishing message: %s", msg.Event);
      // Checked first so that the data is not dumped to text when debug logging is off.
      if (l->Enabled(lib::log::Level::kDebug))
        l->Debugf("Publishing message: %v: %s %s", msg.Event, msg.Data.KindName(), msg.Data.Dump());
    }
    // The one immutable message is shared by every queue that receives it. The move must follow
    // the logging above, which still reads msg.
    auto m = std::make_shared<const Message>(std::move(msg));
    return Enqueue(ctx, [this] { return messages_.size() < kMessageQueueRoom; },
                   [&] { messages_.push_back(std::move(m)); });
  }

  lib::Error PublishToAdmin(const lib::Context& ctx, std::string event, lib::records::JsonValue data) override {
    return Publish(ctx, Message{.Event = std::move(event), .Data = std::move(data)}.SetReceivers({AdminReceiver()}));
  }

  lib::Error PublishToIdentityClients(const lib::Context& ctx, std::string event,
                                      lib::records::JsonValue data) override {
    return Publish(ctx,
                   Message{.Event = std::move(event), .Data = std::move(data)}.SetReceivers({IdentityClientReceiver()}));
  }

  // The queue is returned once the add is queued, perhaps before the loop has handled it. Since
  // the loop takes commands before messages, a message published after this returns still finds
  // the client; one already waiting in the queue may reach it too.
  lib::Result<ClientQueuePtr> Subscribe(const lib::Context& ctx, std::string clientId, Identity identities) override {
    if (base_.IsClosed()) return lib::Fail(lib::close::ErrClosed());
    l->Infof("Client %s subscribed, identities: %v", clientId, identities);
    auto queue = std::make_shared<ClientQueue>(kClientQueueRoom);
    Client client{std::move(clientId), std::move(identities), queue};
    // At most one add waits at a time; a second subscriber blocks until the loop has taken the
    // first.
    if (auto err = Enqueue(ctx, [this] { return pendingAdds_ < 1; },
                           [&] {
                             commands_.emplace_back(std::move(client));
                             ++pendingAdds_;
                           }))
      return lib::Fail(err);
    return queue;
  }

  // Being a command, the removal overtakes messages still in the queue, so the client may miss
  // some published before this call.
  lib::Error UnSubscribe(const lib::Context& ctx, std::string clientId) override {
    if (base_.IsClosed()) return lib::close::ErrClosed();
    l->Infof("Client %s unsubscribed", clientId);
    return Enqueue(ctx, [this] { return pendingDeletes_ < 1; },
                   [&] {
                     commands_.emplace_back(std::move(clientId));
                     ++pendingDeletes_;
                   });
  }

 private:
  // A client to add, or the id of one to remove. Adds and removals share one
  // queue, so a removal never overtakes the add it follows.
  using Command = std::variant<Client, std::string>;

  struct ClientEntry {
    Client client;
    // Counts since this entry was added; subscribing again under the same id starts from 0.
    uint64_t missed = 0;
    std::optional<std::chrono::steady_clock::time_point> warned;
  };

  void StartLoop() {
    std::lock_guard<std::mutex> lock(joinMu_);
    if (started_) return;
    started_ = true;
    loop_ = lib::utils::StartSafeThread("notification-loop", [this] { Loop(); },
                                        [this](const std::string& what) { LoopPanicked(what); });
  }

  // The close function: wakes the loop and every caller waiting for room.
  void SignalClose() {
    lib::CancelFunc wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_, so a caller between its check and its wait on room_ cannot miss the
      // notification below.
      closing_ = true;
      wake = wake_;
    }
    room_.notify_all();
    // Called after mu_ is released, so that whatever the cancel sets off does not run under the
    // lock.
    if (wake) wake();
  }

  // The caller holds mu_. closing_ means a stop was asked for; ended_ means the loop is gone, also
  // after a fault.
  bool StoppedLocked() const { return closing_ || ended_; }

  // Waits until hasRoom() (under mu_), then push() and wakes the loop.
  template <class HasRoom, class Push>
  lib::Error Enqueue(const lib::Context& ctx, HasRoom hasRoom, Push push) {
    // Declared before the lock, so it is dropped after the lock is let go.
    std::optional<lib::Context::Registration> cancelled;
    lib::CancelFunc wake;
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      if (StoppedLocked()) return lib::close::ErrClosed();
      // Room is checked before the context, so a call with a cancelled context still succeeds if
      // it need not wait.
      if (hasRoom()) {
        push();
        wake = wake_;
        break;
      }
      if (ctx.Done()) return ctx.Err();
      // The cancel hook is registered only when a wait is really needed. The lock is released
      // first because the hook takes mu_ and could run at once; the state may change meanwhile, so
      // everything is checked again.
      if (!cancelled) {
        lock.unlock();
        // Taking mu_ briefly makes the hook wait until a caller that has just checked ctx is
        // really waiting; otherwise the notification could be lost.
        cancelled.emplace(ctx.OnCancel([this] {
          { std::lock_guard<std::mutex> g(mu_); }
          room_.notify_all();
        }));
        continue;
      }
      if (auto d = ctx.Deadline())
        room_.wait_until(lock, *d);
      else
        room_.wait(lock);
    }
    // wake is null unless the loop is in its idle wait. Otherwise the loop looks at the queues
    // again by itself before it sleeps.
    if (wake) wake();
    return {};
  }

  void Loop() {
    for (;;) {
      std::optional<Command> command;
      MessagePtr message;
      bool beat = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Checked before the queues, so commands and messages still waiting at close are dropped.
        if (closing_) break;
        const auto now = clock_->Monotonic();
        // A beat due exactly now counts. With nextBeat_ at 30 s and now at 95 s, one ping goes out
        // and nextBeat_ moves through 60 and 90 to 120 s.
        if (now >= nextBeat_) {
          beat = true;
          // Beats that fell due while the loop was busy are not made up.
          while (nextBeat_ <= now) nextBeat_ += kHeartbeatInterval;
        } else if (!commands_.empty()) {
          command.emplace(std::move(commands_.front()));
          commands_.pop_front();
          if (std::holds_alternative<Client>(*command))
            --pendingAdds_;
          else
            --pendingDeletes_;
        } else if (!messages_.empty()) {
          message = std::move(messages_.front());
          messages_.pop_front();
        } else {
          auto [woken, wake] = lib::Context().WithCancel();
          // Stored while mu_ is still held: a push that lands between the unlock and the sleep
          // finds it and cancels woken.
          wake_ = std::move(wake);
          const auto wait = nextBeat_ - now;
          lock.unlock();
          sleeper_->Sleep(woken, wait);
          lock.lock();
          wake_ = nullptr;
          continue;
        }
      }
      if (beat) {
        // Straight to the clients: queued behind a full message queue, the
        // loop would wait on itself.
        Dispatch(ping_);
        continue;
      }
      // All waiters share room_ but wait for different things, so waking just one could pick a
      // caller whose queue is still full.
      room_.notify_all();
      if (message) {
        Dispatch(message);
      } else if (auto* client = std::get_if<Client>(&*command)) {
        l->Infof("New client %s added", client->Id);
        // Copied first, because moving the client into the entry takes its Id along.
        std::string id = client->Id;
        clients_.insert_or_assign(std::move(id), ClientEntry{std::move(*client)});
      } else {
        const auto& id = std::get<std::string>(*command);
        l->Infof("Deleting client %s", id);
        clients_.erase(id);
      }
    }
    l->Warnf("Notification service closed/loop ended");
    MarkEnded();
  }

  void LoopPanicked(const std::string& what) {
    l->Warnf("panic: %s", what);
    // Marked ended before the report, so the error callback already finds the hub refusing new
    // work.
    MarkEnded();
    base_.Report(lib::Errorf("notification loop: panic: %s", what));
  }

  // Without the loop nothing takes from the queues: callers stop waiting.
  void MarkEnded() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    room_.notify_all();
  }

  // Runs on the loop thread without mu_: clients_ belongs to that thread, and a slow receiver does
  // not keep publishers from queueing.
  void Dispatch(const MessagePtr& m) {
    if (m->Receivers.empty()) {
      l->Warnf("No receivers for message: %s", m->Event);
      return;
    }
    const lib::Context ctx;
    size_t delivered = 0;
    for (auto& [id, entry] : clients_) {
      for (const auto& accepts : m->Receivers) {
        if (!accepts(ctx, id, entry.client.Identities)) continue;
        if (entry.client.Chan->TryPush(m))
          ++delivered;
        else
          Missed(id, entry, *m);
        // Receivers are alternatives and the first to accept settles it, so a client gets a
        // message once at most, even if its queue was full.
        break;
      }
    }
    if (m->Event != kPingEvent) l->Debugf("Message %s dispatched to %d clients", m->Event, delivered);
  }

  // A full client queue costs that client the message, never the others
  // theirs: the loop does not wait for it.
  void Missed(const std::string& id, ClientEntry& entry, const Message& m) {
    ++entry.missed;
    const auto now = clock_->Monotonic();
    // Misses at 0, 10 and 60 s warn at 0 and 60 s; the one at 10 s is only counted and shows in
    // the later total.
    if (entry.warned && now - *entry.warned < kMissWarningEvery) return;
    entry.warned = now;
    l->Warnf("Client %s misses message %s: its queue is full (%d missed so far)", id, m.Event, entry.missed);
  }

  const lib::log::LoggerPtr l;
  const lib::ClockPtr clock_;
  const lib::SleeperPtr sleeper_;
  const MessagePtr ping_;
  lib::close::CloseableBase base_;

  // Guards the two queues, their counters, the stop flags and wake_.
  std::mutex mu_;
  std::condition_variable room_;  // room in a queue, or the hub stopped
  std::deque<MessagePtr> messages_;
  std::deque<Command> commands_;
  // How many adds and removals are in commands_; each changes together with the queue and stays at
  // 0 or 1.
  size_t pendingAdds_ = 0;
  size_t pendingDeletes_ = 0;
  bool closing_ = false;
  bool ended_ = false;
  lib::CancelFunc wake_;  // ends the loop's current wait

  // The loop's own.
  std::unordered_map<std::string, ClientEntry> clients_;
  std::chrono::steady_clock::time_point nextBeat_;

  // Guards started_ and loop_. It is separate from mu_ because Close holds it during the join,
  // while the loop needs mu_ to finish.
  std::mutex joinMu_;
  bool started_ = false;
  std::thread loop_;
};

}  // namespace

Receiver AdminReceiver() {
  return [](const lib::Context&, const std::string&, const Identity& identities) {
    return HasSingleClientOf(identities, scopes::kClientTypeAdminWeb, scopes::kClientTypeAdminMobile) &&
           !identities.ListIdsByType(scopes::kIdentityTypeRole).empty();
  };
}

Receiver IdentityClientReceiver() {
  return [](const lib::Context&, const std::string&, const Identity& identities) {
    return HasSingleClientOf(identities, scopes::kClientTypeIdentityDesktop, scopes::kClientTypeIdentityMobile);
  };
}

NotificationServicePtr NewNotificationService(NotificationServiceOptions options) {
  return std::make_shared<NotificationServiceImpl>(std::move(options));
}

}  // namespace service::notification_service
