/*
 * Runs named message handlers, one subscription and one thread for each started handler. Run
 * derives a cancellable context and starts the pending handlers, which subscribe, wrap their
 * function in the steps and then loop over their messages, answering with an ack or a nack.
 * Stopping has two phases: Stop cancels the context and closes the subscription, then JoinUntil
 * waits for the thread up to a deadline. The router's mutex may be held while a handler's is
 * taken, never the reverse, and neither is held while a handler function runs, so a handler may
 * call back into the router.
 */
#include "internal/server/event/router.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/utils/executor.h"

namespace server::event {

namespace {

const lib::ContextKey<std::string> kHandlerNameKey;

class routerImpl;

// Moves one way: added, started, ended. It must be owned by a shared_ptr, because its thread takes
// a reference to it through shared_from_this.
class handlerImpl final : public RouterHandler, public std::enable_shared_from_this<handlerImpl> {
 public:
  handlerImpl(std::string name, std::string topic, ::event::SubscriberPtr subscriber, MessageHandlerFunc fn,
              ::event::models::LoggerAdapterPtr logger)
      : name_(std::move(name)),
        topic_(std::move(topic)),
        subscriber_(std::move(subscriber)),
        fn_(std::move(fn)),
        logger_(std::move(logger)) {}

  // Destroying a joinable std::thread terminates the process, and the last reference may be
  // dropped by that very thread, which cannot join itself; hence detach.
  ~handlerImpl() override {
    if (thread_.joinable()) thread_.detach();
  }

  const std::string& Name() const override { return name_; }
  const std::string& Topic() const override { return topic_; }
  void AddMiddleware(HandlerMiddleware m) override {
    std::lock_guard<std::mutex> lock(mu_);
    middlewares_.push_back(std::move(m));
  }
  bool Started() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  bool Stopped() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !started_ || ended_;
  }
  // Before the start there is nothing to cancel or close, but stopping_ still makes a later Start
  // do nothing. The calls are made on copies outside the lock, which the handler's thread needs to
  // report its end.
  void Stop() override {
    ::event::SubscriptionPtr sub;
    lib::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sub = subscription_;
      cancel = cancel_;
      stopping_ = true;
    }
    if (cancel) cancel();
    if (sub) sub->Close();
  }

  // Subscribes and starts the thread, with the router's steps outermost.
  lib::Error Start(const lib::Context& parent, const std::vector<HandlerMiddleware>& routerSteps) {
    // Held through the whole start, so a concurrent Stop either comes first and prevents it or
    // finds the subscription and the cancel function in place.
    std::unique_lock<std::mutex> lock(mu_);
    if (started_ || stopping_) return {};
    // A child of the router's context: cancelling it ends this handler alone, while cancelling the
    // parent ends them all. The name travels in it for HandlerNameFromCtx.
    auto [ctx, cancel] = parent.WithValue(kHandlerNameKey, name_).WithCancel();
    auto sub = subscriber_->Subscribe(ctx, topic_);
    // started_ stays false here, so a later RunHandlers tries this handler again.
    if (!sub) {
      cancel();
      return lib::Wrap(sub.error(), lib::Sprintf("cannot subscribe topic %s", topic_));
    }
    MessageHandlerFunc h = fn_;
    // Wrapping goes from the inside out, hence the reverse order. Own steps o1, o2 and router
    // steps r1, r2 give r1(r2(o1(o2(fn)))).
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    for (auto it = routerSteps.rbegin(); it != routerSteps.rend(); ++it) h = (*it)(std::move(h));
    subscription_ = *sub;
    cancel_ = cancel;
    started_ = true;
    // The thread owns what it uses, including this object, so it can go on after being detached
    // and after the router has forgotten the handler.
    thread_ = std::thread([self = shared_from_this(), ctx = ctx, sub = *sub, h = std::move(h)] {
      self->loop(ctx, sub, h);
      {
        std::lock_guard<std::mutex> l(self->mu_);
        // Set under the mutex, or a waiter in JoinUntil could test the flag just before the change
        // and miss the notification.
        self->ended_ = true;
      }
      self->ended_cv_.notify_all();
    });
    return {};
  }

  // Waits until its thread has ended or the deadline passes, then joins the
  // ended thread. False when it still runs: its thread is let go (it ends on
  // its own once its message is done; it holds this object until then).
  bool JoinUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    // Either it never started, or an earlier call has already joined it or let it go.
    if (!thread_.joinable()) return true;
    // Waiting here would last until the deadline, since ended_ is set only after the handler has
    // returned, and a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {  // removed by its own handler: it ends on return
      thread_.detach();
      return true;
    }
    if (!ended_cv_.wait_until(lock, deadline, [this] { return ended_; })) {
      thread_.detach();
      return false;
    }
    // Taking the thread out leaves thread_ not joinable, so a later call returns at once. The join
    // is short: ended_ is already set.
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
    return true;
  }

 private:
  void loop(const lib::Context& ctx, const ::event::SubscriptionPtr& sub, const MessageHandlerFunc& h) {
    // A null message means the subscription has ended, and with it the thread's work.
    while (MessagePtr msg = sub->Next()) {
      // Must precede the call: the steps read the handler's name and the cancellation from the
      // message's context.
      msg->SetContext(ctx);
      lib::Error err;
      try {
        err = h(msg);
      } catch (...) {
        // The recovery step turns a crash into an error; this only keeps a
        // router without it alive.
        err = lib::NewError("panic occurred: " + lib::utils::CurrentExceptionText());
      }
      if (err) {
        logger_->Error("Handler returned error", err, {{"handler", name_}, {"topic", topic_}});
        msg->Nack();
      } else {
        msg->Ack();
      }
    }
  }

  const std::string name_;
  const std::string topic_;
  const ::event::SubscriberPtr subscriber_;
  const MessageHandlerFunc fn_;
  const ::event::models::LoggerAdapterPtr logger_;

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  // Read once, in Start; a step added after that has no effect.
  std::vector<HandlerMiddleware> middlewares_;
  ::event::SubscriptionPtr subscription_;
  lib::CancelFunc cancel_;
  bool started_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

class routerImpl final : public Router, public std::enable_shared_from_this<routerImpl> {
 public:
  routerImpl(RouterConfig config, ::event::models::LoggerAdapterPtr logger)
      : config_(config), logger_(std::move(logger)) {}

  ~routerImpl() override { lib::IgnoreError(Close(), "the router's owner is gone"); }

  void AddMiddleware(HandlerMiddleware m) override {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(m));
  }

  lib::Result<RouterHandlerPtr> AddNoPublisherHandler(std::string name, std::string topic,
                                                      ::event::SubscriberPtr subscriber,
                                                      MessageHandlerFunc fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (handlers_.count(name)) return lib::Fail(lib::Errorf("handler %s already exists", name));
    logger_->Debug("Adding handler", {{"handler_name", name}, {"topic", topic}});
    // The name is copied here because the next line moves it into the map.
    auto h = std::make_shared<handlerImpl>(name, std::move(topic), std::move(subscriber), std::move(fn), logger_);
    handlers_.emplace(std::move(name), h);
    return RouterHandlerPtr(h);
  }

  void RemoveHandler(const std::string& name) override {
    std::shared_ptr<handlerImpl> h;
    {
      // The lock covers only the lookup and the erase. The wait below may take the whole
      // CloseTimeout, and the handler being waited for may itself need the router.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = handlers_.find(name);
      if (it == handlers_.end()) return;
      h = it->second;
      handlers_.erase(it);
    }
    // A forgotten handler must not go on reading its topic.
    h->Stop();
    if (!h->JoinUntil(std::chrono::steady_clock::now() + config_.CloseTimeout))
      logger_->Error("Removed handler still running", lib::NewError("handler did not stop in time"),
                     {{"handler", name}});
  }

  // The run context and running_ are set before the handlers start, because startPending reads
  // that context. If a start fails, running_ stays set and ready_ does not: a second Run is
  // refused and IsRunning stays false.
  lib::Error Run(const lib::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return lib::NewError("router is closed");
      if (running_) return lib::NewError("router is already running");
      auto [runCtx, cancel] = ctx.WithCancel();
      runCtx_ = runCtx;
      cancel_ = cancel;
      running_ = true;
    }
    logger_->Info("Running router handlers", {});
    if (auto err = startPending()) return err;
    std::unique_lock<std::mutex> lock(mu_);
    ready_ = true;
    // Only Close ends this wait. The end of the caller's context reaches the handlers' contexts
    // but does not wake Run.
    cv_.wait(lock, [this] { return closed_; });
    return {};
  }

  // The context passed in is not used; late handlers get the one derived in Run, so that Close can
  // cancel them too.
  lib::Error RunHandlers(const lib::Context&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_ || closed_) return lib::NewError("you can't call RunHandlers on non-running router");
    }
    return startPending();
  }

  bool IsRunning() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return ready_ && !closed_;
  }

  lib::Error Close() override {
    std::vector<std::shared_ptr<handlerImpl>> handlers;
    lib::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return {};
      // Set before the handlers are collected and under the same lock, so startPending either sees
      // the flag or has picked only handlers that are stopped below.
      closed_ = true;
      cancel = cancel_;
      for (auto& [name, h] : handlers_) handlers.push_back(h);
    }
    // Wakes Run before the handlers are joined, so Run can return while Close is still waiting.
    cv_.notify_all();
    logger_->Info("Closing router", {});
    if (cancel) cancel();
    // Told to stop before the first wait, so they wind down side by side. With 30 s in all, a
    // first handler that takes 20 s leaves 10 s for the next.
    for (auto& h : handlers) h->Stop();
    // One bound for all: each waits for what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + config_.CloseTimeout;
    std::vector<std::string> left;
    for (auto& h : handlers)
      if (!h->JoinUntil(deadline)) left.push_back(h->Name());
    if (!left.empty()) {
      std::string names;
      for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
      auto err = lib::Errorf("router close timeout, %d handlers still running: %s", left.size(), names);
      logger_->Error("Router closed with handlers still running", err, {{"handlers", names}});
      return err;
    }
    logger_->Info("Router closed", {});
    return {};
  }

 private:
  // Picks the handlers under the lock and starts them outside it, so a slow subscription does not
  // block the router. Two calls may pick the same handler, and Close may come in between; Start
  // does nothing when the handler is already started or stopping.
  lib::Error startPending() {
    std::vector<std::shared_ptr<handlerImpl>> pending;
    std::vector<HandlerMiddleware> steps;
    lib::Context ctx;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Close has stopped what it saw; nothing starts behind it.
      if (closed_) return lib::NewError("router is closed");
      for (auto& [name, h] : handlers_)
        if (!h->Started()) pending.push_back(h);
      steps = steps_;
      ctx = runCtx_;
    }
    for (auto& h : pending) {
      logger_->Debug("Starting handler", {{"handler_name", h->Name()}, {"topic", h->Topic()}});
      // The first failure ends the round; handlers after it, in name order, stay pending.
      if (auto err = h->Start(ctx, steps)) return err;
    }
    return {};
  }

  const RouterConfig config_;
  const ::event::models::LoggerAdapterPtr logger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HandlerMiddleware> steps_;
  std::map<std::string, std::shared_ptr<handlerImpl>> handlers_;
  lib::Context runCtx_;
  lib::CancelFunc cancel_;
  // Never reset, just like closed_: a router runs once.
  bool running_ = false;
  bool ready_ = false;  // the handlers added before Run have started
  bool closed_ = false;
};

}  // namespace

std::string HandlerNameFromCtx(const lib::Context& ctx) {
  const std::string* name = ctx.Value(kHandlerNameKey);
  return name ? *name : std::string();
}

lib::Result<RouterPtr> NewRouter(RouterConfig config, ::event::models::LoggerAdapterPtr logger) {
  if (!logger) return lib::Fail(lib::NewError("router needs a logger"));
  // Zero or a negative value means the default, not a Close that does not wait.
  if (config.CloseTimeout <= std::chrono::nanoseconds::zero()) config.CloseTimeout = std::chrono::seconds(30);
  return RouterPtr(std::make_shared<routerImpl>(config, std::move(logger)));
}

}  // namespace server::event
