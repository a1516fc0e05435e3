/*
 * Runs a message connection over a quarn stream: one thread reads, and a single-worker strand
 * dispatches. ReadLoop turns incoming messages into strand tasks, in which Dispatch publishes each
 * on the bus under its type and, if it has one, its id. Request, Cmd and HttpRequest rest on this:
 * RoundTrip subscribes to an id, sends, and blocks until a message with that id comes or the
 * context ends. Messages that find no room are counted and, if they are requests with an id,
 * answered as busy.
 */
#include "lib/halvex4/conn.h"

#include <boost/json/value.hpp>

#include "lib/utils/executor.h"
#include "lib/utils/utils.h"

namespace lib::halvex4 {

using lib::close::ErrClosed;

namespace {

// The casts rely on the order and types that Dispatch publishes: type, id, message. any_cast
// throws on a mismatch, so both places must change together.
lib::close::BusHandler Adapt(MessageHandler fn) {
  return [fn = std::move(fn)](const lib::close::BusArgs& a) {
    fn(std::any_cast<const std::string&>(a[0]), std::any_cast<const std::string&>(a[1]),
       std::any_cast<const MessagePtr&>(a[2]));
  };
}

// Holds the bus weakly, so a kept handle does not prolong the bus's life and does nothing once it
// is gone.
lib::close::Unsubscribe Unsubscriber(const std::shared_ptr<lib::close::Bus>& bus, std::string name, uint64_t id) {
  std::weak_ptr<lib::close::Bus> weak = bus;
  return [weak, name = std::move(name), id] {
    if (auto b = weak.lock()) b->Unsubscribe(name, id);
  };
}

}  // namespace

// A one-place queue for the reply to one request.
struct Conn::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  MessagePtr got;
  bool cancelled = false;
  lib::close::Unsubscribe unsub;

  Result<MessagePtr> Wait(const lib::Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      {
        // The flag is set under mu so the change cannot slip between the waiter's test and its
        // sleep, which would lose the wakeup.
        std::lock_guard<std::mutex> lock(mu);
        cancelled = true;
      }
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    auto ready = [&] { return got || cancelled || ctx.Done(); };
    if (auto d = ctx.Deadline())
      cv.wait_until(lock, *d, ready);
    else
      cv.wait(lock, ready);
    // A reply that has arrived wins even if the context was cancelled as well. Without one,
    // cancellation and a passed deadline both end as "Cancelled".
    if (got) return got;
    lock.unlock();
    unsub();
    return Fail(NewError("Cancelled"));
  }
};

Conn::Conn(quarn::ConnPtr q, ConnOptions options)
    : l_(quarn::NewLogger("Conn")),
      conn_(std::move(q)),
      strand_(std::make_shared<utils::Executor>(
          utils::Executor::Options{.name = "halvex4/strand", .workers = 1, .capacity = options.strandQueue})),
      strandThread_(std::make_shared<std::atomic<std::thread::id>>()),
      bus_(std::make_shared<lib::close::Bus>(*strand_)),
      clock_(options.clock ? options.clock : lib::SystemClock()),
      useCompression_(!options.DisableCompression) {
  // The first task, so every later one runs where the id is known.
  if (!strand_->Submit([t = strandThread_] { *t = std::this_thread::get_id(); }))
    l_->Warnf("strand refused its first task");
  SetCloseHandler([this]() -> lib::Error {
    {
      // The empty locked section lets a read loop that has just tested its condition fall asleep
      // first, so the notify below reaches it.
      std::lock_guard<std::mutex> lock(dispatchMu_);
    }
    dispatchRoom_.notify_all();
    return conn_->Close();
  });
}

Conn::~Conn() {
  // The last reference may go on the strand's own thread (a handler's), which
  // cannot join itself: another thread ends the strand then.
  if (strandThread_->load() == std::this_thread::get_id())
    utils::SafeThread("halvex4/strand", [s = std::move(strand_)] {});
}

// ListenErrors and Start use shared_from_this, which works only once a shared_ptr owns the object,
// so they run here and not in the constructor. The start flag is read before options is moved
// from.
ConnPtr NewConn(quarn::ConnPtr q, ConnOptions options) {
  bool start = options.StartImmediately;
  auto c = std::make_shared<Conn>(q, std::move(options));
  c->ListenErrors();
  if (start) c->Start();
  return c;
}

void Conn::ListenErrors() {
  // A strong reference would form a cycle through conn_, which the Conn itself holds.
  std::weak_ptr<Conn> weak = shared_from_this();
  conn_->SetErrorCallback([weak](const lib::Error& err) {
    if (auto self = weak.lock()) {
      self->l_->Warnf("connection error %v", err);
      self->Report(err);
    }
  });
}

void Conn::Start() {
  // Further calls do nothing. The thread's own reference keeps the Conn alive until ReadLoop
  // returns.
  std::call_once(started_, [this] {
    utils::SafeThread("halvex4/conn", [self = shared_from_this()] { self->ReadLoop(); });
  });
}

void Conn::ReadLoop() {
  while (!IsClosed()) {
    auto got = conn_->ReadQuarn();
    // Checked again because the connection may close during the read; an error that comes with our
    // own close is not reported.
    if (IsClosed()) return;
    if (!got) {
      if (Is(got.error(), ErrClosed())) {
        // The stream below closed (the peer's normal close): end here too.
        IgnoreError(Close(), "the close callback tells the owner");
        return;
      }
      l_->Warnf("read quarn message failed %v", got.error());
      Report(got.error());
      return;
    }
    if (!*got) continue;
    if (DEBUG) l_->Debugf("new quarn message %v bytes", (*got)->Header->Len() + (*got)->Body->Len());
    auto m = NewMessageFromQuarn(**got);
    if (!m) {
      l_->Warnf("no valid quarn message %v", m.error());
      Report(m.error());
      return;
    }
    {
      std::unique_lock<std::mutex> lock(dispatchMu_);
      // Reading pauses while kMaxInDispatch tasks are pending. The slot taken here is given back
      // once per message: by Done inside the task, or below when Submit refuses it.
      dispatchRoom_.wait(lock, [this] { return inDispatch_ < kMaxInDispatch || IsClosed(); });
      if (IsClosed()) return;
      ++inDispatch_;
    }
    auto run = [self = shared_from_this(), msg = *m] {
      // Also when Dispatch throws, or the read loop would stop for good.
      struct Done {
        Conn* c;
        ~Done() { c->DispatchDone(); }
      } done{self.get()};
      self->Dispatch(msg);
    };
    if (!strand_->Submit(run)) {
      DispatchDone();
      Header h = (*m)->GetHeader();
      auto type = h.GetString("type");
      auto id = h.GetString("id");
      Refuse(type ? *type : "", id ? *id : "");
    }
  }
}

void Conn::Refuse(const std::string& type, const std::string& id) {
  ++dropped_;
  l_->Warnf("message %v %v not handled: the connection's queue is full", type, id);
  // Only request types with an id get the busy answer; for other messages the count and the
  // warning are all that remains.
  if (id.empty() || (type != kTypeRequest && type != kTypeCmd && type != kTypeHttpRequest)) return;
  if (auto err = Error(id, kErrorCodeBusy, "busy: message not handled"))
    l_->Warnf("answer to unhandled message %v failed %v", id, err);
}

void Conn::DispatchDone() {
  {
    std::lock_guard<std::mutex> lock(dispatchMu_);
    --inDispatch_;
  }
  dispatchRoom_.notify_one();
}

void Conn::Dispatch(const MessagePtr& m) {
  Header h = m->GetHeader();
  auto type = h.GetString("type");
  if (!type && !Is(type.error(), ErrNotExist())) {
    l_->Warnf("get header type failed %v", type.error());
    return;
  }
  if (!type || type->empty()) {
    l_->Warnf("received message without header.Type, ignore");
    return;
  }
  std::string id;
  // A missing id is allowed and leaves id empty; any other failure to read it drops the message.
  if (auto v = h.GetString("id")) {
    id = std::move(*v);
  } else if (!Is(v.error(), ErrNotExist())) {
    l_->Warnf("get header id failed %v", v.error());
    return;
  }
  if (DEBUG) l_->Debugf("received message %v %v", *type, id);
  // Only this strand publishes on the bus, so its count tells what these
  // two publications dropped.
  const uint64_t before = bus_->Dropped();
  // The type is published first, then the id: a reply with id "7" goes to the subscription that
  // Expect("7") made.
  bus_->Publish(*type, {*type, id, m});
  if (!id.empty()) bus_->Publish(id, {*type, id, m});
  if (bus_->Dropped() != before) Refuse(*type, id);
}

lib::close::Unsubscribe Conn::On(const std::string& name, MessageHandler fn) {
  return Unsubscriber(bus_, name, bus_->SubscribeAsync(name, Adapt(std::move(fn))));
}

lib::close::Unsubscribe Conn::Once(const std::string& name, MessageHandler fn) {
  return Unsubscriber(bus_, name, bus_->SubscribeOnceAsync(name, Adapt(std::move(fn))));
}

Result<std::string> Conn::Send(const MessagePtr& m) {
  auto q = m->ToQuarn(*clock_);
  if (!q) {
    l_->Warnf("to quarn failed %v", q.error());
    return Fail(q.error());
  }
  {
    std::lock_guard<std::mutex> lock(connMutex_);
    if (auto err = conn_->WriteQuarn(**q)) {
      l_->Warnf("write quarn message failed %v", err);
      return Fail(err);
    }
  }
  Header h = m->GetHeader();
  std::string id = h.MustGetId();
  if (DEBUG) l_->Debugf("send message %v %v", h.MustGetType(), id);
  return id;
}

lib::Error Conn::WriteQuarn(const MessagePtr& m) {
  if (IsClosed()) return ErrClosed();
  auto q = m->ToQuarn(*clock_);
  if (!q) return q.error();
  return conn_->WriteQuarn(**q);
}

// The handler holds the waiter weakly, so a reply that comes after the caller has gone is ignored.
// Only the first message for the id is kept.
std::shared_ptr<Conn::Waiter> Conn::Expect(const std::string& id) {
  auto w = std::make_shared<Waiter>();
  std::weak_ptr<Waiter> weak = w;
  w->unsub = Once(id, [weak](const std::string&, const std::string&, const MessagePtr& m) {
    auto w = weak.lock();
    if (!w) return;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      if (!w->got) w->got = m;
    }
    w->cv.notify_all();
  });
  return w;
}

Result<MessagePtr> Conn::WaitForResponse(const lib::Context& ctx, std::string_view, const std::string& id) {
  // Subscribes only now, so a reply that came before this call is not seen; RoundTrip subscribes
  // before it sends.
  return Expect(id)->Wait(ctx);
}

// Must not be called on the strand's thread: the reply reaches the waiter through Dispatch on that
// single worker, so the wait would last until the context ends. Any message that carries the id
// finishes the call, whatever its type, so callers may get an error message as the result.
Result<MessagePtr> Conn::RoundTrip(const lib::Context& ctx, Result<MessagePtr> built, std::string_view) {
  if (!built) {
    l_->Warnf("new message failed %v", built.error());
    return built;
  }
  std::string id;
  if (const auto* v = ctx.Value(kRequestIdKey); v && !v->empty()) {
    id = *v;
  } else {
    auto u = utils::NewUUID();
    if (!u) return Fail(u.error());
    id = std::move(*u);
  }
  (*built)->SetHeader("id", id);
  // Listening before the write, so a reply that comes at once is not missed.
  auto w = Expect(id);
  if (auto sent = Send(*built); !sent) {
    l_->Warnf("send failed %v", sent.error());
    // Nobody will wait for this id, so the subscription is taken off at once.
    w->unsub();
    return Fail(sent.error());
  }
  return w->Wait(ctx);
}

Result<MessagePtr> Conn::Request(const lib::Context& ctx, std::string_view action, const quarn::Value& body) {
  return RoundTrip(ctx, NewRequestMessage(action, body, useCompression_), kTypeResponse);
}

Result<MessagePtr> Conn::Cmd(const lib::Context& ctx, const quarn::Value& payload) {
  return RoundTrip(ctx, NewMessage(kTypeCmd, payload, useCompression_), kTypeCmdResponse);
}

Result<MessagePtr> Conn::HttpRequest(const lib::Context& ctx, std::string_view method, std::string_view path,
                                     const StringMap& headers, const quarn::Value& body) {
  return RoundTrip(ctx, NewHttpRequestMessage(method, path, headers, body, useCompression_), kTypeHttpResponse);
}

// Common end of the sends that await no reply: a builder's failure is returned without writing
// anything, and the id from Send is dropped.
lib::Error Conn::SendBuilt(Result<MessagePtr> built) {
  if (!built) {
    l_->Warnf("new message failed %v", built.error());
    return built.error();
  }
  if (auto sent = Send(*built); !sent) {
    l_->Warnf("send failed %v", sent.error());
    return sent.error();
  }
  return {};
}

lib::Error Conn::Log(int64_t level, const boost::json::value& meta, const quarn::Value& body) {
  return SendBuilt(NewLogMessage(level, meta, body, useCompression_));
}

lib::Error Conn::Event(std::string_view name, const quarn::Value& body) {
  return SendBuilt(NewEventMessage(name, body, useCompression_));
}

// Sends an error message and does not build an error value. Inside the class the bare name Error
// means this method, so the type must be written lib::Error.
lib::Error Conn::Error(std::string_view id, int64_t code, std::string_view error) {
  return SendBuilt(NewErrorMessage(id, code, error, useCompression_));
}

// id must be that of the request being answered, since RoundTrip finds its reply by id alone.
lib::Error Conn::SendResponse(std::string_view id, int64_t code, std::string_view error, const quarn::Value& body) {
  return SendBuilt(NewResponseMessage(id, code, error, body, useCompression_));
}

lib::Error Conn::SendCmdResponse(std::string_view id, int64_t exitCode, const quarn::Value& body) {
  return SendBuilt(NewCmdResponse(id, exitCode, body, useCompression_));
}

lib::Error Conn::SendHttpResponse(std::string_view id, int64_t statusCode, std::string_view statusMessage,
                                  const StringMap& headers, const quarn::Value& body) {
  return SendBuilt(NewHttpResponseMessage(id, statusCode, statusMessage, headers, body, useCompression_));
}

}  // namespace lib::halvex4
