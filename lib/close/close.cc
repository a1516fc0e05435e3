/*
 * Implements two close-once mechanisms: a base that calls plain functions directly, and a closer
 * that also announces its close and its first error on a lazily created bus. Closing the latter
 * runs the handler, then the callback, on the caller's thread, and then publishes the close event,
 * whose subscribers run on executor workers. Binding builds on those events: errors of the bound
 * values flow up to this closer, and its close flows down to them.
 */
#include "lib/close/close.h"

#include "lib/format.h"
#include "lib/utils/utils.h"

namespace lib::close {

const Error& ErrClosed() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(NewError("Closed"));
  return e;
}

namespace {
// One lock for the closed flags of every CloseableBase.
std::mutex closeMutex;
}  // namespace

// Writes the same field as SetCloseCallback: whichever is set last is what Close runs.
void CloseableBase::SetCloseHandler(HandleCloseFunc fn) { closeFunc = std::move(fn); }
void CloseableBase::SetCloseCallback(HandleCloseFunc fn) { closeFunc = std::move(fn); }
void CloseableBase::SetErrorCallback(HandleErrorFunc fn) { errorFunc = std::move(fn); }

void CloseableBase::Close() {
  {
    std::lock_guard<std::mutex> lock(closeMutex);
    if (closed_.load()) return;
    closed_.store(true);
  }
  // Runs with the lock released, since a closeFunc that closes another CloseableBase takes the
  // same closeMutex.
  if (closeFunc) closeFunc();
}

void CloseableBase::Report(const Error& err) {
  if (reported_.exchange(true)) return;
  if (errorFunc) errorFunc(err);
}

struct CloserImpl::State {
  std::mutex mu;
  ErrorCallback errorCallback;
  CloseCallback closeCallback;
  CloseHandler closeHandler;
  std::shared_ptr<Bus> bus;
  std::atomic<bool> closed{false};
  std::atomic<bool> reported{false};
  std::atomic<bool> closeOnce{false};
  std::atomic<bool> reportOnce{false};

  std::shared_ptr<Bus> GetBus() {
    std::lock_guard<std::mutex> lock(mu);
    if (!bus) bus = std::make_shared<Bus>();
    return bus;
  }
};

namespace {

void ReportOn(CloserImpl::State& s, const Error& err) {
  // The first call uses up the one report, even if the closer is already closed and nothing is
  // delivered.
  if (s.reportOnce.exchange(true)) return;
  if (s.closed.load() || s.reported.load()) return;
  s.reported.store(true);
  // Copied under the lock but called without it: the callback may set callbacks, and GetBus below
  // locks mu again.
  ErrorCallback cb;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    cb = s.errorCallback;
  }
  if (cb) cb(err);
  s.GetBus()->Publish("error", {err});
}

Unsubscribe Subscribe(const std::shared_ptr<Bus>& bus, const std::string& topic, BusHandler fn) {
  uint64_t id = bus->SubscribeOnceAsync(topic, std::move(fn));
  // Held weakly, so a kept unsubscriber does not keep the bus alive and does nothing once it is
  // gone.
  std::weak_ptr<Bus> weak = bus;
  return [weak, topic, id] {
    if (auto b = weak.lock()) b->Unsubscribe(topic, id);
  };
}

}  // namespace

CloserImpl::CloserImpl() : state_(std::make_shared<State>()) {}
CloserImpl::~CloserImpl() = default;

Error CloserImpl::Close() {
  State& s = *state_;
  if (s.closeOnce.exchange(true)) return {};
  if (s.closed.load()) return {};
  // Set before the handler runs, so IsClosed is already true inside it and a Report made there is
  // dropped.
  s.closed.store(true);
  CloseHandler handler;
  CloseCallback callback;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    handler = s.closeHandler;
    callback = s.closeCallback;
  }
  auto finish = [&] {
    if (callback) callback();
    s.GetBus()->Publish("close");
  };
  Error result;
  try {
    if (handler) {
      result = handler();
    } else {
      utils::StdLog(stderr,
                    Sprintf("did not SetCloseHandler, %v \n%v", "CloserImpl", NewErrorWithStack("").node()->stack()));
    }
  } catch (...) {
    // A throwing handler still gets its callback and close event. The normal path calls finish
    // outside the try, so a throwing callback is not run twice.
    finish();
    throw;
  }
  finish();
  return result;
}

bool CloserImpl::IsClosed() const { return state_->closed.load(); }

Unsubscribe CloserImpl::OnClose(CloseCallback cb) {
  return Subscribe(state_->GetBus(), "close", [cb = std::move(cb)](const BusArgs&) {
    if (cb) cb();
  });
}

Unsubscribe CloserImpl::OnError(ErrorCallback cb) {
  return Subscribe(state_->GetBus(), "error", [cb = std::move(cb)](const BusArgs& args) {
    if (!cb) return;
    Error err;
    if (!args.empty()) {
      // The pointer form gives null for another type, so cb then gets an empty Error and nothing
      // is thrown.
      if (const auto* e = std::any_cast<Error>(&args[0])) err = *e;
    }
    cb(err);
  });
}

void CloserImpl::SetCloseCallback(CloseCallback cb) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closeCallback = std::move(cb);
}

void CloserImpl::SetErrorCallback(ErrorCallback cb) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->errorCallback = std::move(cb);
}

void CloserImpl::SetCloseHandler(CloseHandler h) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closeHandler = std::move(h);
}

void CloserImpl::Report(const Error& err) { ReportOn(*state_, err); }

void CloserImpl::ListenErrorOf(const std::vector<CloserPtr>& values) {
  // Weak, so listening to the values does not keep this closer's state alive.
  std::weak_ptr<State> self = state_;
  for (const auto& v : values) {
    if (!v) continue;
    Unsubscribe unsub = v->OnError([self](const Error& err) {
      if (auto s = self.lock()) ReportOn(*s, err);
    });
    v->OnClose(unsub);
  }
}

void CloserImpl::BindClose(const std::vector<CloserPtr>& values) {
  for (const auto& v : values) {
    if (!v) continue;
    // The captured pointer keeps v alive while the subscription stands; v's own close removes it.
    Unsubscribe unsub = OnClose([v] { IgnoreError(v->Close(), "a close event has no caller to hand it to"); });
    v->OnClose(unsub);
  }
}

void CloserImpl::Bind(const std::vector<CloserPtr>& values) {
  ListenErrorOf(values);
  BindClose(values);
}

void CloserImpl::SubscribeAsync(const std::shared_ptr<Bus>& other, const std::string& topic, BusHandler fn) {
  if (!other) return;
  uint64_t id = other->SubscribeAsync(topic, std::move(fn));
  std::weak_ptr<Bus> weak = other;
  // Without this, fn would go on receiving other's publications after this closer has closed.
  OnClose([weak, topic, id] {
    if (auto b = weak.lock()) b->Unsubscribe(topic, id);
  });
}

}  // namespace lib::close
