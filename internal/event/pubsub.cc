#include "internal/event/pubsub.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/format.h"

namespace event {

const lib::Error& ErrPubSubClosed() {
  static const lib::Error& e = *new lib::Error(lib::NewError("Pub/Sub closed"));
  return e;
}

namespace {

constexpr std::chrono::minutes kDropReportEvery{1};

const lib::Error& errQueueFull() {
  static const lib::Error& e = *new lib::Error(lib::NewError("subscriber queue full"));
  return e;
}

class Bus;

// One subscriber of one topic: its queue, the message handed out and not yet
// answered, and whether the stream has ended.
class SubscriberState : public std::enable_shared_from_this<SubscriberState> {
 public:
  SubscriberState(std::weak_ptr<Bus> bus, std::string topic, size_t cap)
      : bus_(std::move(bus)), topic_(std::move(topic)), cap_(cap) {}

  const std::string& topic() const { return topic_; }

  enum class PushResult { kQueued, kEnded, kFull };
  // On kFull, report is the number of dropped copies to log now (0: none
  // yet): the first drop at once, then the count at most once a minute, so
  // a stuck worker cannot flood the log.
  PushResult Push(MessagePtr m, std::chrono::steady_clock::time_point now, uint64_t& report) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return PushResult::kEnded;
      if (queue_.size() >= cap_) {
        ++unreported_;
        if (!reportedOnce_ || now - lastReport_ >= kDropReportEvery) {
          reportedOnce_ = true;
          lastReport_ = now;
          report = std::exchange(unreported_, 0);
        }
        return PushResult::kFull;
      }
      queue_.push_back(std::move(m));
    }
    cv_.notify_all();
    return PushResult::kQueued;
  }

  MessagePtr Next() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (ended_) return nullptr;
      if (inflight_) {
        const auto answer = inflight_->Answer();
        if (answer == Message::State::kNacked) {
          // The same message again, as a fresh copy with its own answer.
          inflight_ = inflight_->Copy();
          return handOut(inflight_);
        }
        if (answer == Message::State::kAcked) inflight_.reset();
      }
      if (!inflight_ && !queue_.empty()) {
        inflight_ = std::move(queue_.front());
        queue_.pop_front();
        return handOut(inflight_);
      }
      cv_.wait(lock);
    }
  }

  // Ends the stream; true on the first call.
  bool End() {
    std::deque<MessagePtr> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return false;
      ended_ = true;
      dropped.swap(queue_);
      inflight_.reset();
    }
    cv_.notify_all();
    return true;
  }

  bool Ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

  // Called once ctx ends: no lock that the registering code holds, no I/O.
  void OnContextDone() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  void Watch(const lib::Context& ctx) { reg_ = ctx.OnCancel([this] { OnContextDone(); }); }

  std::weak_ptr<Bus> bus() const { return bus_; }

 private:
  // Under mu_: the worker is woken once the message is answered.
  MessagePtr handOut(const MessagePtr& m) {
    std::weak_ptr<SubscriberState> self = weak_from_this();
    m->OnAnswer([self] {
      if (auto s = self.lock()) {
        { std::lock_guard<std::mutex> lock(s->mu_); }
        s->cv_.notify_all();
      }
    });
    return m;
  }

  const std::weak_ptr<Bus> bus_;
  const std::string topic_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MessagePtr> queue_;
  MessagePtr inflight_;
  bool ended_ = false;
  // Dropped copies not yet in a log line, and when the last line went out.
  uint64_t unreported_ = 0;
  bool reportedOnce_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
  // Last: it is dropped first, waiting for a running callback.
  lib::Context::Registration reg_;
};
using SubscriberStatePtr = std::shared_ptr<SubscriberState>;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  explicit Bus(GoChannelConfig config)
      : cap_(config.SubscriberQueue == 0 ? 1 : config.SubscriberQueue),
        log_(std::move(config.Logger)),
        clock_(config.Clock ? std::move(config.Clock) : lib::SystemClock()) {}

  lib::Error Publish(std::string_view topic, const std::vector<MessagePtr>& messages) {
    struct DropLine {
      const std::string* uuid;
      uint64_t count;
    };
    std::vector<DropLine> drops;
    {
      const auto now = clock_->Monotonic();
      std::shared_lock<std::shared_mutex> lock(mu_);
      if (closed_) return ErrPubSubClosed();
      auto it = subs_.find(topic);
      if (it == subs_.end() || it->second.empty()) {
        lock.unlock();
        if (log_->DebugEnabled()) {
          for (const auto& m : messages)
            log_->Debug("No subscribers to send message", {{"topic", std::string(topic)}, {"message_uuid", m->UUID}});
        }
        return {};
      }
      for (const auto& m : messages) {
        for (const auto& s : it->second) {
          uint64_t report = 0;
          if (s->Push(m->Copy(), now, report) != SubscriberState::PushResult::kFull) continue;
          dropped_.fetch_add(1, std::memory_order_relaxed);
          if (report > 0) drops.push_back({&m->UUID, report});
        }
      }
    }
    // Written after the lock is released: a slow log holds up no publisher
    // or subscriber.
    for (const DropLine& d : drops) {
      log_->Error("Subscriber queue full, message dropped", errQueueFull(),
                  {{"topic", std::string(topic)}, {"message_uuid", *d.uuid}, {"dropped", lib::Sprintf("%d", d.count)},
                   {"queue", lib::Sprintf("%d", cap_)}});
    }
    return {};
  }

  lib::Result<SubscriberStatePtr> Subscribe(const lib::Context& ctx, std::string_view topic) {
    auto s = std::make_shared<SubscriberState>(weak_from_this(), std::string(topic), cap_);
    // Registered before any lock is taken; a context already done ends the
    // stream at once.
    s->Watch(ctx);
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (closed_) return lib::Fail(ErrPubSubClosed());
    if (!s->Ended()) subs_[std::string(topic)].push_back(s);
    return s;
  }

  void Remove(const SubscriberState* s) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = subs_.find(s->topic());
    if (it == subs_.end()) return;
    auto& list = it->second;
    for (auto i = list.begin(); i != list.end(); ++i) {
      if (i->get() == s) {
        list.erase(i);
        break;
      }
    }
    if (list.empty()) subs_.erase(it);
  }

  lib::Error Close() {
    std::map<std::string, std::vector<SubscriberStatePtr>, std::less<>> subs;
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      if (closed_) return {};
      closed_ = true;
      subs.swap(subs_);
    }
    for (auto& [topic, list] : subs)
      for (auto& s : list) s->End();
    return {};
  }

  PubSubStats Stats() const { return PubSubStats{dropped_.load(std::memory_order_relaxed)}; }

 private:
  const size_t cap_;
  const models::LoggerAdapterPtr log_;
  const lib::ClockPtr clock_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::vector<SubscriberStatePtr>, std::less<>> subs_;
  std::atomic<uint64_t> dropped_{0};
};

// The worker's handle: dropping it ends the subscription.
class SubscriptionHandle final : public Subscription {
 public:
  explicit SubscriptionHandle(SubscriberStatePtr s) : s_(std::move(s)) {}
  ~SubscriptionHandle() override { Close(); }

  MessagePtr Next() override {
    auto m = s_->Next();
    if (!m) leave();
    return m;
  }
  void Close() override {
    s_->End();
    leave();
  }
  bool Ended() const override { return s_->Ended(); }

 private:
  void leave() {
    if (left_.exchange(true)) return;
    if (auto bus = s_->bus().lock()) bus->Remove(s_.get());
  }

  SubscriberStatePtr s_;
  std::atomic<bool> left_{false};
};

class GoChannelPubSub final : public PubSub {
 public:
  explicit GoChannelPubSub(GoChannelConfig config) : bus_(std::make_shared<Bus>(std::move(config))) {}
  ~GoChannelPubSub() override { lib::IgnoreError(bus_->Close(), "closing never fails"); }

  lib::Error Publish(std::string_view topic, const std::vector<MessagePtr>& messages) override {
    return bus_->Publish(topic, messages);
  }
  lib::Result<SubscriptionPtr> Subscribe(const lib::Context& ctx, std::string_view topic) override {
    auto s = bus_->Subscribe(ctx, topic);
    if (!s) return lib::Fail(s.error());
    return SubscriptionPtr(std::make_shared<SubscriptionHandle>(std::move(*s)));
  }
  lib::Error Close() override { return bus_->Close(); }
  PubSubStats Stats() const override { return bus_->Stats(); }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

PubSubPtr NewGoChannelPubSub() { return NewGoChannelPubSub(GoChannelConfig{}); }

PubSubPtr NewGoChannelPubSub(GoChannelConfig config) {
  if (!config.Logger) config.Logger = models::NewWrapperLogger("deps/events/GoChannelPubSub");
  return std::make_shared<GoChannelPubSub>(std::move(config));
}

}  // namespace event
