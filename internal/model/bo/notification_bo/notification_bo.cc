/*
 * Builds hub messages with their receiver predicates and hands them to clients through a bounded
 * queue. The message setters work on a temporary and move it along, so they chain in one
 * expression and leave the source message moved-from. In the queue one mutex guards the items;
 * TryPush does not wait for room, while Pop sleeps on the condition variable until a push or the
 * end of its context.
 */
#include "internal/model/bo/notification_bo/notification_bo.h"

#include <utility>

namespace model::bo::notification_bo {

Receiver AllReceiver() {
  return [](const lib::Context&, const std::string&, const Identity&) { return true; };
}

Message Message::SetAllReceiver() && {
  Receivers = {AllReceiver()};
  return std::move(*this);
}

Message Message::SetReceivers(std::vector<Receiver> receivers) && {
  Receivers = std::move(receivers);
  return std::move(*this);
}

Message Message::AddReceivers(std::vector<Receiver> receivers) && {
  for (auto& r : receivers) Receivers.push_back(std::move(r));
  return std::move(*this);
}

Message Message::AddReceiversOr(std::vector<Receiver> receivers) && {
  // The list moves into the closure and lives as long as the receiver. The first acceptance ends
  // the loop, so later predicates are not called.
  Receivers.push_back([rs = std::move(receivers)](const lib::Context& ctx, const std::string& id,
                                                  const Identity& identities) {
    for (const auto& r : rs)
      if (r(ctx, id, identities)) return true;
    return false;
  });
  return std::move(*this);
}

Message Message::AddReceiversAnd(std::vector<Receiver> receivers) && {
  Receivers.push_back([rs = std::move(receivers)](const lib::Context& ctx, const std::string& id,
                                                  const Identity& identities) {
    for (const auto& r : rs)
      if (!r(ctx, id, identities)) return false;
    return true;
  });
  return std::move(*this);
}

void Message::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("event");
  w.String(Event);
  w.Key("data");
  w.Value(Data);
  w.EndObject();
}

lib::Result<std::string> Message::MarshalJSON() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

bool ClientQueue::TryPush(MessagePtr m) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= room_) return false;
    items_.push_back(std::move(m));
  }
  // Signalled after the lock is released, so the woken client need not wait for this thread to let
  // go of it.
  ready_.notify_one();
  return true;
}

std::optional<MessagePtr> ClientQueue::Pop(const lib::Context& ctx) {
  // The wake-up takes the lock first, so it cannot fall between the check
  // and the wait below.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard<std::mutex> lock(mu_); }
    ready_.notify_all();
  });
  // Declared after reg, so it is released before reg is destroyed, and a callback running at that
  // moment can still get the mutex.
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Checked before the context, so messages already queued are still handed out after a cancel.
    if (!items_.empty()) {
      MessagePtr m = std::move(items_.front());
      items_.pop_front();
      return m;
    }
    if (ctx.Done()) return std::nullopt;
    // Either wait may end without a message, by timeout, a spurious wake-up or another taker, so
    // the loop checks both conditions again.
    if (auto d = ctx.Deadline())
      ready_.wait_until(lock, *d);
    else
      ready_.wait(lock);
  }
}

std::optional<MessagePtr> ClientQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  MessagePtr m = std::move(items_.front());
  items_.pop_front();
  return m;
}

size_t ClientQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

}  // namespace model::bo::notification_bo
