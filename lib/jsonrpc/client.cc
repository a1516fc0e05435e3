/*
 * Runs a JSON-RPC client that also serves calls the peer makes on the same stream connection. A
 * caller takes the sender turn, enters its requestOp in the pending table, writes, and waits; the
 * connection's reader thread matches answers by id and wakes it. Inbound calls go from the reader
 * to a worker pool. A failed write dials again and retires the old connection. HTTP uses neither
 * reader, table nor pool, as the request itself returns the answer. The mutex mu guards connection
 * state and tables, and closing waits for the threads.
 */
#include "lib/jsonrpc/client.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "lib/format.h"
#include "lib/jsonrpc/json.h"
#include "lib/log/v2/time_format.h"

namespace lib::jsonrpc {

namespace {

// Stack text of a crashed callback is cut to this size, 65536 bytes, before it is logged.
constexpr size_t kMaxCrashStack = 64 * 1024;

// Rethrows the exception being handled to learn its type, so it must be called from inside a catch
// block; with no exception in flight the bare throw would end the process.
std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// A fixed set of workers with a bounded queue: Submit waits for room, so a
// flood of inbound calls slows the reader instead of starting threads.
class Pool {
 public:
  // Zero is raised to one for both numbers: without a worker nothing queued would run, and with no
  // capacity the wait in Submit could end only by Stop.
  Pool(size_t workers, size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {
    for (size_t i = 0; i < (workers == 0 ? 1 : workers); ++i)
      threads_.emplace_back([this] { Work(); });
  }
  ~Pool() { Stop(); }

  // False means the pool is stopping and the task was dropped without being run, so the caller has
  // to undo whatever it counted for it. Since this can block, it must not be called with a lock
  // that a queued task needs.
  bool Submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return stop_ || queue_.size() < cap_; });
    if (stop_) return false;
    queue_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }
  // Runs what is queued, then ends the workers.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A later call, such as the destructor's after an explicit Stop, finds the workers gone and
      // has nothing to join.
      if (stop_ && threads_.empty()) return;
      stop_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    // Joined without mu_, because the workers need it to take the rest of the queue. A task must
    // not call Stop, as its worker would be joining itself.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stop_ is set, so tasks accepted before the
        // stop are still run.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      // Run outside the lock, so other workers can take tasks meanwhile. Nothing here catches an
      // exception, which would end the process; submit wraps its tasks for that reason.
      task();
    }
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Threads that end on their own at any time (connection readers, subscription
// forwarders). Detached, so an ended one gives its stack back at once; counted,
// so Close can wait for the last. The count lives apart from the owner, which
// a thread never touches after it has counted itself out.
class threadGroup {
 public:
  void Spawn(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      // Counted before the thread exists, so a Wait right after Spawn cannot miss it. A thread
      // that spawns another does so before it counts itself out, which keeps live from touching
      // zero in between.
      ++s_->live;
    }
    try {
      std::thread([s = s_, fn = std::move(fn)]() mutable {
        try {
          fn();
        } catch (...) {
        }
        // Destroys what the function captured, such as a connection or a subscription, before the
        // thread counts itself out. After Wait returns, no such destructor is still running here.
        fn = nullptr;
        std::lock_guard<std::mutex> lock(s->mu);
        if (--s->live == 0) s->done.notify_all();
      }).detach();
    } catch (...) {
      // No thread was started, so the count is taken back; otherwise Wait would never return.
      std::lock_guard<std::mutex> lock(s_->mu);
      if (--s_->live == 0) s_->done.notify_all();
      throw;
    }
  }
  // Until every thread spawned so far, and any they spawn, has ended.
  void Wait() {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->done.wait(lock, [this] { return s_->live == 0; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable done;
    size_t live = 0;
  };
  const std::shared_ptr<state> s_ = std::make_shared<state>();
};

// handleCall stores the notifier under this key for a subscribe call, and the callback gets at it
// through NotifierFromContext.
const lib::ContextKey<NotifierPtr> kNotifierKey;

std::optional<std::vector<std::string>> ArgsOrNone(const Args& args) {
  if (args.empty()) return std::nullopt;
  return args;
}

// The elements of a raw JSON array; none when raw is not an array.
std::optional<std::vector<std::string>> ArrayElements(std::string_view raw) {
  size_t i = SkipJSONSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '[') return std::nullopt;
  std::vector<std::string> out;
  i = SkipJSONSpace(raw, i + 1);
  if (i < raw.size() && raw[i] == ']') return out;
  while (i < raw.size()) {
    size_t end = SkipJSONValue(raw, i);
    // Elements stay raw JSON text: [1, "a"] gives 1 and "a" with its quotes, to be decoded later
    // by whoever knows the type.
    out.emplace_back(raw.substr(i, end - i));
    i = SkipJSONSpace(raw, end);
    if (i < raw.size() && raw[i] == ',') i = SkipJSONSpace(raw, i + 1);
    else break;
  }
  return out;
}

}  // namespace

// Gives null when the context does not come from a subscribe call.
NotifierPtr NotifierFromContext(const lib::Context& ctx) {
  const NotifierPtr* n = ctx.Value(kNotifierKey);
  return n ? *n : nullptr;
}

struct requestOp;
struct clientSub;
using OpPtr = std::shared_ptr<requestOp>;

// One live stream connection: its codec, its reader and the inbound runs
// serving the peer on it.
struct connState {
  ServerCodecPtr codec;
  // Parent of the context of each inbound run, so one cancelRoot ends them all.
  lib::Context rootCtx;
  lib::CancelFunc cancelRoot;
  std::mutex runMu;
  std::condition_variable runDone;
  // Under runMu: the tasks queued or running for this connection. It is raised before a task is
  // queued, so drainConn also waits for tasks that no worker has taken yet.
  size_t running = 0;
  lib::Error endErr;  // under runMu: why the connection was retired
  std::mutex subLock;
  // Under subLock: subscriptions the peer holds here, by id. startRun adds them; an unsubscribe
  // call or drainConn takes them out.
  std::map<std::string, SubscriptionPtr> serverSubs;
};
using ConnPtr_ = std::shared_ptr<connState>;

// One outgoing message or batch, guarded by the client's mu, with which cv is also used. Each id
// in ids leads here from the pending table; a notification has none. Answers are collected in
// resp, while closed says that no more will come, with err empty if the op ended well. A subscribe
// call sets sub, and its answer is then not put in resp.
struct requestOp {
  std::vector<std::string> ids;
  std::deque<jsonrpcMessage> resp;
  lib::Error err;
  bool closed = false;
  std::condition_variable cv;
  std::shared_ptr<clientSub> sub;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(Transport t, ClientOptions o)
      : opts(std::move(o)),
        connect(std::move(t.connect)),
        isHTTP(t.isHTTP),
        log(opts.Log, opts.Logger),
        clock(opts.Clock ? opts.Clock : lib::SystemClock()),
        idgen(randomIDGenerator()) {}

  // Printed lines.
  void Print(const std::string& line) const {
    if (opts.Output) {
      opts.Output(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::string Now() const { return lib::log::v2::Rfc3339(clock->Now()); }
  std::string Self() const { return Sprintf("0x%x", reinterpret_cast<uintptr_t>(this)); }
  // Text of a method the logger calls sensitive is replaced by its size, so 120 bytes of
  // parameters are logged as "<120 bytes>".
  std::string Shown(std::string_view method, std::string_view text) const {
    if (log.Sensitive(method)) return Sprintf("<%d bytes>", text.size());
    return std::string(text);
  }

  lib::Error start(const lib::Context& ctx);
  lib::Error call(const lib::Context& ctx, const ResultDecoder& result, std::string_view method,
                  const Args& args);
  lib::Error batchCall(const lib::Context& ctx, std::vector<BatchElem>& b);
  lib::Error notify(const lib::Context& ctx, std::string_view method, const Args& args);
  lib::Result<ClientSubscriptionPtr> subscribe(const lib::Context& ctx, std::string_view clientName,
                                               bool withName, std::string_view nspace,
                                               std::shared_ptr<Queue<std::string>> channel,
                                               const Args& args, ResultDecoder check);
  void triggerReconnect();
  lib::Error send(const lib::Context& ctx, const OpPtr& op, const OutgoingJSON& msg);
  // used: the codec the message went out on.
  lib::Error write(const lib::Context& ctx, const OutgoingJSON& msg, bool retry,
                   ServerCodecPtr* used);
  lib::Result<ServerCodecPtr> reconnect(const lib::Context& ctx);
  lib::Result<std::optional<jsonrpcMessage>> wait(const lib::Context& ctx, const OpPtr& op);
  lib::Error finishCall(const jsonrpcMessage& resp, const ResultDecoder& result,
                        std::string_view method, bool warnOnError);
  void removeLocked(const OpPtr& op);

  ConnPtr_ newConnLocked(ServerCodecPtr codec);
  // Fails every pending request but spare with err, takes the client
  // subscriptions. Under mu.
  std::vector<std::shared_ptr<clientSub>> detachLocked(const lib::Error& err, const OpPtr& spare);
  // Ends the taken subscriptions, cancels the inbound runs and closes the
  // codec. It never waits for the runs: one of them may be the caller. The
  // reader does that as it exits (drainConn).
  void finishConn(const ConnPtr_& conn, std::vector<std::shared_ptr<clientSub>> subs,
                  const lib::Error& err);
  // On the reader's thread, last: waits for the inbound runs, then ends the
  // server-side subscriptions with the reason the connection ended.
  void drainConn(const ConnPtr_& conn, const lib::Error& readErr);
  // A subscription that ended leaves the table.
  void forgetSub(const std::string& subid, const clientSub* sub);
  void readLoop(ConnPtr_ conn);
  void handleRead(const ConnPtr_& conn, readBatchResult r);
  void handleResponse(const ConnPtr_& conn, jsonrpcMessage msg);
  void handleNotification(const ConnPtr_& conn, const jsonrpcMessage& msg);
  void startRun(const ConnPtr_& conn, std::vector<jsonrpcMessage> msgs, bool batch);
  // Runs task on the inbound pool, counted on the connection, with a context
  // that ends with the run or the connection.
  void submit(const ConnPtr_& conn, std::function<void(const lib::Context&)> task);
  void run(const ConnPtr_& conn, std::vector<jsonrpcMessage> msgs, bool batch);
  jsonrpcMessage handleCall(const ConnPtr_& conn, const lib::Context& ctx,
                            const jsonrpcMessage& msg, std::vector<NotifierPtr>& notifiers);
  jsonrpcMessage invoke(const lib::Context& ctx, const jsonrpcMessage& msg, const callback& cb,
                        std::vector<std::string> args);
  void close();
  void healthLoop(HealthCheckOption check);
  void startHealth(HealthCheckOption check);

  const ClientOptions opts;
  const reconnectFunc connect;
  const bool isHTTP;
  const JsonRpcLogger log;
  const lib::ClockPtr clock;
  const IDGenerator idgen;
  IDCounter ids;
  // Set once in start for HTTP, and null for stream transports.
  std::shared_ptr<httpConn> http;

  mutable std::mutex mu;
  std::condition_variable turnCv;  // the sender turn
  std::condition_variable closeCv;  // wakes the health thread
  ConnPtr_ conn;                   // current connection
  // True while the reader of conn has not failed. It is separate from writeConn: after
  // triggerReconnect or a failed write, writeConn is empty while the old reader may still bring in
  // answers until a new connection is installed.
  bool reading = false;
  ServerCodecPtr writeConn;        // empty: dial before the next write
  std::map<std::string, OpPtr> pending;
  std::map<std::string, std::shared_ptr<clientSub>> clientSubs;
  // The op whose sender holds the turn. Retiring a connection spares it, because its message may
  // yet be written on the next one.
  OpPtr lastOp;
  ServerCodecPtr brokenCodec;  // the last connection whose reading failed
  lib::Error brokenErr;        // and its read error
  // The sender turn. It is held for a whole write, dialling included, so messages do not mix and
  // two senders never dial at once, while mu itself stays free for the reader.
  bool senderBusy = false;
  // Set as closing begins, to refuse new work; didClose follows once the threads have ended, and
  // is what IsClosed reports.
  bool closed = false;
  bool didClose = false;
  threadGroup threads;  // readers and forwarders
  std::thread health;

  // Guards the two tables below, kept apart from mu. Callbacks are copied out under it and run
  // after it is released, so they may register further services.
  std::mutex regMu;
  std::map<std::string, std::map<std::string, callback>> callbacks;
  std::map<std::string, std::map<std::string, callback>> subscriptions;

  std::unique_ptr<Pool> pool;
  std::once_flag closeOnce;
};

// A client subscription: the reader appends raw values to `in` and never
// waits; the forwarder moves them to the destination in order.
struct clientSub final : ClientSubscription, std::enable_shared_from_this<clientSub> {
  clientSub(std::weak_ptr<Client::Impl> c, std::string ns, std::shared_ptr<Queue<std::string>> ch,
            ResultDecoder chk, size_t lim)
      : client(std::move(c)), nspace(std::move(ns)), channel(std::move(ch)),
        check(std::move(chk)), limit(lim) {
    // This context has no deadline; it exists to be cancelled, which frees a forwarder blocked in
    // Push on a full destination.
    std::tie(wake, wakeCancel) = lib::Context().WithCancel();
  }

  Queue<lib::Error>& Err() override { return err; }
  const std::string& ID() const override { return subid; }

  void Unsubscribe() override {
    // If the subscription has already ended, this does nothing and only the error queue is closed.
    // The once flag lets Unsubscribe be called again.
    end(lib::Error(), true);
    std::call_once(errCloseOnce, [this] { err.Close(); });
  }

  // Called by the reader only; appends.
  void deliver(std::string raw) {
    std::lock_guard<std::mutex> lock(mu);
    if (quit || overflow) return;
    // The value in the forwarder's hand counts too. With a limit of 3, two values queued and one
    // in hand, the next one overflows. The subscription then ends, and what is still queued is not
    // delivered, so the subscriber gets no stream with a hole in it.
    if (in.size() + (inHand ? 1 : 0) >= limit) {
      overflow = true;
      cv.notify_all();
      wakeCancel();
      return;
    }
    in.push_back(std::move(raw));
    cv.notify_all();
  }

  void forward() {
    for (;;) {
      std::string v;
      {
        std::unique_lock<std::mutex> lock(mu);
        inHand = false;
        cv.wait(lock, [this] { return quit || overflow || !in.empty(); });
        if (quit) return;
        if (overflow) break;
        v = std::move(in.front());
        in.pop_front();
        inHand = true;
      }
      // A value that fails the check is not passed on: it ends the subscription with that error,
      // and the peer is told to stop.
      if (check) {
        if (auto e = check(v)) {
          end(e, true);
          return;
        }
      }
      // Push may block, so mu is not held and the reader can go on appending. When it fails, the
      // flags tell why: quit means end has already run, overflow still needs the end below, and
      // neither means the destination is closed.
      if (!channel->Push(std::move(v), wake)) {
        std::lock_guard<std::mutex> lock(mu);
        if (quit) return;
        if (!overflow) return;  // destination closed by the subscriber
        break;
      }
    }
    end(ErrSubscriptionQueueOverflow(), true);
  }

  // Once: stops the forwarder, optionally tells the peer, reports err. The
  // call that tells the peer may dial a new connection, which ends this
  // subscription again on this same thread: that later end does nothing.
  void end(const lib::Error& e, bool tell) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      ended = true;
      quit = true;
      in.clear();
      cv.notify_all();
    }
    wakeCancel();
    // Done after mu is released, because forgetSub takes the client's mutex and the call to the
    // peer can block. The weak pointer keeps a subscription from holding the client alive; if that
    // is gone, only the local part is done.
    auto c = client.lock();
    if (c) c->forgetSub(subid, this);
    if (tell && c)
      lib::IgnoreError(c->call(lib::Context(), nullptr,
                               nspace + std::string(kUnsubscribeMethodSuffix), {Arg(subid)}),
                       "the subscription is over on this side whatever the peer says");
    // Closing the client is no failure to the subscriber, so it is pushed as an empty error. A
    // plain Unsubscribe, with e empty, pushes nothing. TryPush is used so that ending never waits
    // for someone to read the queue.
    if (Is(e, ErrClientQuit()))
      (void)err.TryPush(lib::Error());
    else if (e)
      (void)err.TryPush(e);
  }

  std::weak_ptr<Client::Impl> client;
  const std::string nspace;
  std::string subid;
  const std::shared_ptr<Queue<std::string>> channel;
  const ResultDecoder check;
  const size_t limit;
  Queue<lib::Error> err{1};
  lib::Context wake;
  lib::CancelFunc wakeCancel;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  bool inHand = false;
  bool quit = false;
  bool overflow = false;
  bool ended = false;
  std::once_flag errCloseOnce;
};

// ---- opening and calls ----

lib::Error Client::Impl::start(const lib::Context& ctx) {
  auto codec = connect(ctx);
  if (!codec) return codec.error();
  if (isHTTP) {
    http = std::dynamic_pointer_cast<httpConn>(*codec);
    if (!http) return NewError("http transport without an http codec");
    writeConn = *codec;
  } else {
    // The pool has to exist before the reader starts, since the first message may already need it.
    // Holding mu until reading is set makes a reader that fails at once wait, so that it finds
    // itself current and does its clean-up.
    pool = std::make_unique<Pool>(opts.InboundWorkers, opts.InboundQueue);
    std::lock_guard<std::mutex> lock(mu);
    writeConn = *codec;
    conn = newConnLocked(*codec);
    reading = true;
  }
  Print(Sprintf("%v: initClient %s\n", Now(), Self()));
  return {};
}

ConnPtr_ Client::Impl::newConnLocked(ServerCodecPtr codec) {
  auto c = std::make_shared<connState>();
  c->codec = std::move(codec);
  // Derived from an empty context and not from the dialling caller's, so that a timeout meant for
  // one call does not cancel the peer's runs on this connection.
  std::tie(c->rootCtx, c->cancelRoot) = lib::Context().WithCancel();
  // The reader uses this without owning it, which holds because close waits for the thread group
  // before the Impl can go.
  threads.Spawn([this, c] { readLoop(c); });
  return c;
}

void Client::Impl::removeLocked(const OpPtr& op) {
  for (const auto& id : op->ids) {
    // Ids already answered are no longer in the table, and an entry that leads to another op is
    // left alone.
    auto it = pending.find(id);
    if (it != pending.end() && it->second == op) pending.erase(it);
  }
}

lib::Error Client::Impl::send(const lib::Context& ctx, const OpPtr& op, const OutgoingJSON& msg) {
  {
    // The callback locks mu for a moment so that its notify cannot fall between a waiter's check
    // of ctx.Done and its sleep, where it would be lost. For the same reason reg is declared
    // before lock: it is made and destroyed while this thread does not hold mu.
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard<std::mutex> l(mu); }
      turnCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (closed) return ErrClientQuit();
      if (ctx.Done()) return ctx.Err();
      if (!senderBusy) break;
      // Waking at the deadline decides nothing by itself; the loop goes round and ctx.Done gives
      // the error.
      if (auto d = ctx.Deadline())
        turnCv.wait_until(lock, *d);
      else
        turnCv.wait(lock);
    }
    senderBusy = true;
    lastOp = op;
    // In the table before its bytes leave, so no answer can be missed.
    for (const auto& id : op->ids) pending[id] = op;
  }
  ServerCodecPtr used;
  // Run without mu, as it may block or dial. The turn taken above is what keeps other senders out.
  lib::Error err = write(ctx, msg, false, &used);
  if (err) log.Warnf("client send request failed %s ", err.Text());
  std::lock_guard<std::mutex> lock(mu);
  if (err) {
    removeLocked(op);
  } else if (used && used == brokenCodec && !op->closed && !op->ids.empty()) {
    // Written, but the connection broke before this turn ended, so the read
    // error spared it as the request in flight; no answer can come.
    removeLocked(op);
    // An answer that arrived before the break is not lost by this: wait looks at resp before it
    // looks at closed.
    op->err = brokenErr;
    op->closed = true;
    op->cv.notify_all();
  }
  senderBusy = false;
  lastOp = nullptr;
  turnCv.notify_one();
  return err;
}

// Makes at most two attempts. If the first write fails, the codec is dropped from writeConn and
// the function calls itself with retry set; that call finds no codec, dials, and writes again. A
// second write error, or a failed dial, goes to the caller.
lib::Error Client::Impl::write(const lib::Context& ctx, const OutgoingJSON& msg, bool retry,
                              ServerCodecPtr* used) {
  ServerCodecPtr c;
  {
    std::lock_guard<std::mutex> lock(mu);
    c = writeConn;
  }
  if (!c) {
    auto r = reconnect(ctx);
    if (!r) return r.error();
    c = *r;
  }
  lib::Error err = c->writeJSON(ctx, msg);
  if (!err) {
    *used = c;
    return {};
  }
  Print(Sprintf("%v: wirteJON failed, %v\n", Now(), err.Text()));
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared only if it is still the codec that failed, so a newer one is not thrown away.
    if (writeConn == c) writeConn = nullptr;
  }
  if (!retry) return write(ctx, msg, true, used);
  return err;
}

lib::Result<ServerCodecPtr> Client::Impl::reconnect(const lib::Context& ctx) {
  lib::Context dctx = ctx;
  lib::CancelFunc cancel;
  // The caller's deadline bounds the dial if there is one; otherwise DialTimeout does, so that a
  // call without a deadline has a limit here too.
  if (!ctx.Deadline()) std::tie(dctx, cancel) = ctx.WithTimeout(opts.DialTimeout);
  auto codec = connect(dctx);
  if (cancel) cancel();
  if (!codec) {
    Print(Sprintf("RPC client reconnect failed, %v\n", codec.error().Text()));
    return Fail(codec.error());
  }
  ConnPtr_ old;
  bool wasReading;
  std::vector<std::shared_ptr<clientSub>> subs;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The dial ran without mu, so the client may have been closed meanwhile. The new codec is then
    // closed here, as nobody else knows of it.
    if (closed) {
      (*codec)->close();
      return Fail(ErrClientQuit());
    }
    // False when the old reader has already failed; it then detached the pending requests and
    // finished the connection itself, and neither is repeated here.
    wasReading = reading;
    old = conn;
    // Retire the old connection in the same step, so no answer on the new
    // one can be taken for the old one's.
    if (wasReading) subs = detachLocked(errClientReconnected(), lastOp);
    conn = newConnLocked(*codec);
    reading = true;
    writeConn = *codec;
  }
  Print(Sprintf("%v: RPC client reconnected reading %v conn %v\n", Now(), wasReading,
                (*codec)->remoteAddr()));
  // The old reader is not waited for: this may be one of its own runs.
  if (old && wasReading) finishConn(old, std::move(subs), errClientReconnected());
  return *codec;
}

std::vector<std::shared_ptr<clientSub>> Client::Impl::detachLocked(const lib::Error& err,
                                                                   const OpPtr& spare) {
  // All ids of a batch lead to the same op, which is just marked again for each of them. With a
  // null spare, as close passes, no entry is kept.
  for (auto it = pending.begin(); it != pending.end();) {
    const OpPtr op = it->second;
    if (op == spare) {
      ++it;
      continue;
    }
    op->err = err;
    op->closed = true;
    op->cv.notify_all();
    it = pending.erase(it);
  }
  std::vector<std::shared_ptr<clientSub>> subs;
  // Handed back instead of ended here, because ending a subscription calls forgetSub, which locks
  // mu.
  for (auto& [id, s] : clientSubs) subs.push_back(s);
  clientSubs.clear();
  return subs;
}

void Client::Impl::finishConn(const ConnPtr_& c, std::vector<std::shared_ptr<clientSub>> subs,
                              const lib::Error& err) {
  // The peer is not told: the connection these subscriptions lived on is being given up.
  for (auto& s : subs) s->end(err, false);
  {
    std::lock_guard<std::mutex> lock(c->runMu);
    // The first reason stays. After a reconnect, the read error that follows from closing the
    // codec does not replace it.
    if (!c->endErr) c->endErr = err;
  }
  // Inbound runs see their context end; closing the codec ends the reader,
  // which then waits for them.
  c->cancelRoot();
  c->codec->close();
}

void Client::Impl::drainConn(const ConnPtr_& c, const lib::Error& readErr) {
  lib::Error err;
  {
    std::unique_lock<std::mutex> lock(c->runMu);
    // Waits before touching serverSubs, because a run still in progress may add a subscription,
    // which would then be left without its ending error.
    c->runDone.wait(lock, [&] { return c->running == 0; });
    err = c->endErr ? c->endErr : readErr;
  }
  std::lock_guard<std::mutex> lock(c->subLock);
  for (auto& [id, sub] : c->serverSubs) {
    (void)sub->Err().TryPush(err);
    sub->Err().Close();
  }
  c->serverSubs.clear();
}

void Client::Impl::forgetSub(const std::string& subid, const clientSub* sub) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = clientSubs.find(subid);
  // Compares the object as well as the id, so an old subscription that ends late cannot remove a
  // newer one under the same id.
  if (it != clientSubs.end() && it->second.get() == sub) clientSubs.erase(it);
}

// Returns one answer per call. An empty optional means that the op was closed without an error and
// without a further answer, which is how a successful subscribe ends; call and batchCall take it
// as the client having quit. Answers already received are given out even if the op has since
// failed or the context is over.
lib::Result<std::optional<jsonrpcMessage>> Client::Impl::wait(const lib::Context& ctx,
                                                             const OpPtr& op) {
  auto reg = ctx.OnCancel([this, op] {
    { std::lock_guard<std::mutex> l(mu); }
    op->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (!op->resp.empty()) {
      jsonrpcMessage m = std::move(op->resp.front());
      op->resp.pop_front();
      return std::optional<jsonrpcMessage>(std::move(m));
    }
    if (op->closed) {
      if (op->err) return Fail(op->err);
      return std::optional<jsonrpcMessage>();
    }
    if (ctx.Done()) {
      // Forgotten: a late answer finds nothing and is dropped.
      removeLocked(op);
      return Fail(ctx.Err());
    }
    if (auto d = ctx.Deadline())
      op->cv.wait_until(lock, *d);
    else
      op->cv.wait(lock);
  }
}

lib::Error Client::Impl::finishCall(const jsonrpcMessage& resp, const ResultDecoder& result,
                                    std::string_view method, bool warnOnError) {
  if (resp.Error) {
    // A failed health check is left out of the warnings, since it would repeat at every interval.
    if (warnOnError && method != kDefaultHealthCheckMethod)
      log.Warnf("json-rpc-client rpc return err , method: [%v]%v ,err %s\n", resp.ID, method,
                resp.Error->Text());
    return lib::Error(resp.Error);
  }
  // An answer with neither an error nor a result is refused, unlike one with the result null,
  // which counts as success.
  if (resp.Result.empty()) return ErrNoResult();
  // A null result leaves the target as it was.
  if (resp.Result != "null" && result) {
    if (auto err = result(resp.Result)) {
      log.Warnf("json-rpc-client rpc return a error, method: %s ,err %s ,raw :%s\n", method,
                err.Text(), Shown(method, resp.Result));
      return err;
    }
  }
  log.Debugf(LogSite{kResultSite, method}, "json-rpc-client rpc result , method: %s ,result %s\n",
             method, Shown(method, resp.Result));
  return {};
}

lib::Error Client::Impl::call(const lib::Context& ctx, const ResultDecoder& result,
                              std::string_view method, const Args& args) {
  jsonrpcMessage msg = NewRequestMessage(ids, std::string(method), ArgsOrNone(args));
  log.Debugf(LogSite{kRequestSite, method},
             "json-rpc-client wish send request, method: %s ,argument %s \n", method,
             Shown(method, msg.Params));
  jsonrpcMessage resp;
  if (isHTTP) {
    auto r = http->sendHTTP(ctx, msg);
    if (!r) {
      log.Warnf("json-rpc-client send request failed , method: %s ,err %s\n", method,
                r.error().Text());
      return r.error();
    }
    resp = std::move(*r);
  } else {
    auto op = std::make_shared<requestOp>();
    op->ids = {msg.ID};
    if (auto err = send(ctx, op, msg)) {
      log.Warnf("json-rpc-client send request failed , method: %s ,err %s\n", method, err.Text());
      return err;
    }
    auto r = wait(ctx, op);
    if (!r || !*r) {
      // The wait ended without an answer and without an error, so the caller is told that the
      // client quit.
      lib::Error err = r ? ErrClientQuit() : r.error();
      log.Warnf("json-rpc-client wait response failed, method: [%v]%v ,err %s\n", msg.ID, method,
                err.Text());
      return err;
    }
    resp = std::move(**r);
  }
  return finishCall(resp, result, method, true);
}

lib::Error Client::Impl::batchCall(const lib::Context& ctx, std::vector<BatchElem>& b) {
  std::vector<jsonrpcMessage> msgs;
  std::map<std::string, size_t> byID;
  auto op = std::make_shared<requestOp>();
  for (size_t i = 0; i < b.size(); ++i) {
    msgs.push_back(NewRequestMessage(ids, b[i].Method, ArgsOrNone(b[i].Args)));
    byID[msgs.back().ID] = i;
    op->ids.push_back(msgs.back().ID);
  }
  auto apply = [&](const jsonrpcMessage& resp) {
    auto it = byID.find(resp.ID);
    if (it == byID.end()) return;
    BatchElem& e = b[it->second];
    // An element's own failure goes into its Error; the return value of batchCall is for failures
    // of the exchange as a whole.
    e.Error = finishCall(resp, e.Result, e.Method, false);
  };
  if (isHTTP) {
    auto r = http->sendBatchHTTP(ctx, msgs);
    if (!r) return r.error();
    for (const auto& resp : *r) apply(resp);
    return {};
  }
  if (auto err = send(ctx, op, msgs)) return err;
  // One wait for each request; the order of answers does not matter, as apply finds the element by
  // id. If the context ends after two of three answers, those two elements keep their results and
  // the third is untouched. An empty batch is sent but waits for nothing.
  for (size_t n = 0; n < msgs.size(); ++n) {
    auto r = wait(ctx, op);
    if (!r) return r.error();
    if (!*r) return ErrClientQuit();
    apply(**r);
  }
  return {};
}

lib::Error Client::Impl::notify(const lib::Context& ctx, std::string_view method,
                                const Args& args) {
  jsonrpcMessage msg = NewNotificationMessage(std::string(method), ArgsOrNone(args));
  if (isHTTP) {
    auto r = http->sendHTTP(ctx, msg);
    return r ? lib::Error() : r.error();
  }
  // The op has no ids, so nothing enters the pending table and success means that the message was
  // written.
  return send(ctx, std::make_shared<requestOp>(), msg);
}

lib::Result<ClientSubscriptionPtr> Client::Impl::subscribe(
    const lib::Context& ctx, std::string_view clientName, bool withName, std::string_view nspace,
    std::shared_ptr<Queue<std::string>> channel, const Args& args, ResultDecoder check) {
  if (isHTTP) return Fail(ErrNotificationsUnsupported());
  if (!channel) return Fail(NewError("channel given to Subscribe must not be nil"));
  jsonrpcMessage msg = NewRequestMessage(
      ids, std::string(nspace) + std::string(kSubscribeMethodSuffix), ArgsOrNone(args));
  if (withName) msg.ClientName = std::string(clientName);
  auto sub = std::make_shared<clientSub>(weak_from_this(), std::string(nspace), std::move(channel),
                                         std::move(check), opts.SubscriptionBuffer);
  auto op = std::make_shared<requestOp>();
  op->ids = {msg.ID};
  // Marks the op so that the reader sets the subscription up itself in handleResponse. It does
  // this before it reads the next message, so a value sent right behind the answer already finds
  // the subscription in the table.
  op->sub = sub;
  if (auto err = send(ctx, op, msg)) return Fail(err);
  auto r = wait(ctx, op);
  if (!r) return Fail(r.error());
  return ClientSubscriptionPtr(sub);
}

// Does not dial. It empties writeConn, so the next write opens a new connection and retires the
// current one; until then answers are still read from the old one.
void Client::Impl::triggerReconnect() {
  if (isHTTP) return;
  Print(Sprintf("%v: Client-%s TriggerReconnect\n", Now(), Self()));
  std::lock_guard<std::mutex> lock(mu);
  writeConn = nullptr;
}

// ---- reading ----

void Client::Impl::readLoop(ConnPtr_ c) {
  for (;;) {
    auto r = c->codec->readBatch();
    if (r) {
      handleRead(c, std::move(*r));
      continue;
    }
    lib::Error err = r.error();
    // Only a parse error is answered, and this has to happen before the codec is closed below.
    if (As<parseError>(err))
      lib::IgnoreError(c->codec->writeJSON(lib::Context(), errorMessage(err)),
                       "the connection ends anyway");
    Print(Sprintf("%v: Client %s read error: %v\n", Now(), Self(), err.Text()));
    // Closed before the waiting calls hear of it, so the next write fails on
    // it and dials again instead of writing into a dead connection.
    c->codec->close();
    std::vector<std::shared_ptr<clientSub>> subs;
    bool current;
    {
      std::lock_guard<std::mutex> lock(mu);
      // False when reconnect or close has already replaced conn. They have detached the requests
      // and subscriptions, and doing it again would hit those of the new connection.
      current = conn == c && reading;
      if (current) {
        reading = false;
        brokenCodec = c->codec;
        brokenErr = err;
        // The request in flight is spared because its bytes may not have left yet. If its write
        // fails, it goes out again on a new connection; if it was written on this one, send
        // recognises brokenCodec and fails it with brokenErr.
        subs = detachLocked(err, lastOp);
      }
    }
    // The write connection stays: the next write fails on it and dials again.
    if (current) finishConn(c, std::move(subs), err);
    drainConn(c, err);
    return;
  }
}

void Client::Impl::handleRead(const ConnPtr_& c, readBatchResult r) {
  if (!r.batch) {
    if (r.msgs.empty()) return;
    jsonrpcMessage& msg = r.msgs.front();
    // Hooks see single messages, not batches. A hook may answer in place of the normal handling,
    // drop the message by giving an error, or let it pass to the next hook. A reply is written
    // from the pool, so the reader does not do the write itself.
    for (const auto& hook : c->codec->FetchBeforeCallProcHook()) {
      HookResult h = hook(msg);
      if (h.reply) {
        submit(c, [c, reply = std::move(*h.reply)](const lib::Context& ctx) {
          lib::IgnoreError(c->codec->writeJSON(ctx, reply), "a hook's reply is best effort");
        });
        return;
      }
      if (h.err) return;
    }
    switch (Classify(msg)) {
      case MessageKind::kSubscriptionNotification: handleNotification(c, msg); return;
      case MessageKind::kResponse: handleResponse(c, std::move(msg)); return;
      default: startRun(c, std::move(r.msgs), false); return;
    }
  }
  if (r.msgs.empty()) {
    startRun(c, {}, true);
    return;
  }
  // Calls are gathered and run together, so the peer gets one batch answer. Responses and
  // subscription values in the same batch are handled at once, in their order, on the reader.
  std::vector<jsonrpcMessage> rest;
  for (auto& msg : r.msgs) {
    switch (Classify(msg)) {
      case MessageKind::kSubscriptionNotification: handleNotification(c, msg); break;
      case MessageKind::kResponse: handleResponse(c, std::move(msg)); break;
      default: rest.push_back(std::move(msg));
    }
  }
  if (!rest.empty()) startRun(c, std::move(rest), true);
}

void Client::Impl::handleResponse(const ConnPtr_& c, jsonrpcMessage msg) {
  std::lock_guard<std::mutex> lock(mu);
  if (conn != c) return;  // a late answer on a retired connection
  auto it = pending.find(msg.ID);
  if (it == pending.end()) return;
  OpPtr op = it->second;
  // Only this id is taken out, so a second answer with it finds nothing, while the other ids of a
  // batch keep waiting.
  pending.erase(it);
  if (!op->sub) {
    op->resp.push_back(std::move(msg));
    op->cv.notify_all();
    return;
  }
  if (msg.Error) {
    op->err = lib::Error(msg.Error);
  } else {
    std::string subid;
    if (msg.Result.empty()) {
      op->err = ErrNoResult();
    } else if (auto err = Into(subid)(msg.Result)) {
      op->err = err;
    } else {
      // Written before the entry is made and the forwarder is started, so whoever finds the
      // subscription also finds its id.
      op->sub->subid = subid;
      clientSubs[subid] = op->sub;
      auto sub = op->sub;
      threads.Spawn([sub] { sub->forward(); });
    }
  }
  // A subscribe op is finished here for good or ill: the waiting caller gets err, or an empty
  // optional when the subscription is running.
  op->closed = true;
  op->cv.notify_all();
}

void Client::Impl::handleNotification(const ConnPtr_& c, const jsonrpcMessage& msg) {
  auto sr = DecodeSubscriptionResult(msg.Params);
  if (!sr) return;
  std::shared_ptr<clientSub> sub;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conn != c) return;
    auto it = clientSubs.find(sr->ID);
    if (it == clientSubs.end()) return;
    sub = it->second;
  }
  // Called after mu is released; the shared pointer keeps the subscription alive, and one that has
  // ended meanwhile drops the value.
  sub->deliver(std::move(sr->Result));
}

// ---- serving the peer ----

void Client::Impl::submit(const ConnPtr_& c, std::function<void(const lib::Context&)> task) {
  {
    std::lock_guard<std::mutex> lock(c->runMu);
    // Counted before the task is queued, since Submit may block for room and the worker may finish
    // before it returns.
    ++c->running;
  }
  auto done = [c] {
    std::lock_guard<std::mutex> lock(c->runMu);
    if (--c->running == 0) c->runDone.notify_all();
  };
  bool queued = pool->Submit([c, task = std::move(task), done] {
    auto [ctx, cancel] = c->rootCtx.WithCancel();
    // An exception must not leave the task: the worker would take the process down, and without
    // done the reader would wait for this run without end.
    try {
      task(ctx);
    } catch (...) {
    }
    cancel();
    done();
  });
  // The pool refuses once it is stopping. The task will not run, so its count is taken back here,
  // or drainConn would not return.
  if (!queued) done();
}

// Runs the messages of a batch one after another in a single task, so a slow call holds up those
// behind it but not other batches. Notifications are executed without an answer, and a message
// that is neither call nor notification gets an invalid request answer.
void Client::Impl::startRun(const ConnPtr_& c, std::vector<jsonrpcMessage> msgs, bool batch) {
  submit(c, [this, c, msgs = std::move(msgs), batch](const lib::Context& ctx) mutable {
    if (batch && msgs.empty()) {
      lib::IgnoreError(c->codec->writeJSON(ctx, errorMessage(NewInvalidRequestError("empty batch"))),
                       "an answer to a broken batch is best effort");
      return;
    }
    std::vector<NotifierPtr> notifiers;
    std::vector<jsonrpcMessage> answers;
    for (const auto& msg : msgs) {
      if (msg.isNotification()) {
        (void)handleCall(c, ctx, msg, notifiers);
      } else if (msg.isCall()) {
        log.Debugf(LogSite{kRequestSite, msg.Method}, "ready to handle rpc call %s, parameters is %s",
                   msg.Method, Shown(msg.Method, msg.Params));
        jsonrpcMessage ans = handleCall(c, ctx, msg, notifiers);
        if (ans.Error)
          log.Warnf("execute %s method failed %s \n", msg.Method, ans.Error->Text());
        else
          log.Debugf(LogSite{kResultSite, msg.Method}, "handle rpc call %s, response is %s",
                     msg.Method, Shown(msg.Method, ans.Result));
        answers.push_back(std::move(ans));
      } else {
        answers.push_back(invalidRequestResponse(msg));
      }
    }
    for (const auto& n : notifiers) {
      n->setCallReturned();
      if (auto sub = n->sub()) {
        // Entered before the answer is written, so an unsubscribe call sent as soon as the peer
        // learns the id finds the subscription.
        std::lock_guard<std::mutex> lock(c->subLock);
        c->serverSubs[sub->ID()] = sub;
      }
    }
    if (!batch) {
      if (!answers.empty()) {
        if (auto err = c->codec->writeJSON(ctx, answers.front()))
          Print(Sprintf("%v: handleMsg, answer for [%v]%v, %v\n", Now(), msgs.front().ID,
                        msgs.front().Method, err.Text()));
      }
    } else if (!answers.empty()) {
      lib::IgnoreError(c->codec->writeJSON(ctx, answers), "a batch answer is best effort");
    }
    // The peer has the subscription id before any of its values.
    for (const auto& n : notifiers) n->activate();
  });
}

namespace {
struct splitArgs {
  std::vector<std::string> args;
  lib::Error err;
};

// Checks params against cb's shape; skip leading elements already used.
splitArgs SplitArgs(const std::string& params, const callback& cb, size_t skip) {
  splitArgs out;
  // Missing parameters and a literal null both count as no arguments.
  if (!params.empty() && params != "null") {
    auto elems = ArrayElements(params);
    if (!elems) {
      out.err = NewInvalidParamsError("non-array args");
      return out;
    }
    // The min keeps the start inside the list when it has fewer elements than skip. With skip 1,
    // the parameters ["logs", true] leave the single argument true.
    out.args.assign(elems->begin() + static_cast<std::ptrdiff_t>(std::min(skip, elems->size())),
                    elems->end());
  }
  if (out.args.size() > cb.argc) {
    out.err = NewInvalidParamsError(Sprintf("too many arguments, want at most %d", cb.argc));
    return out;
  }
  // The number in the message counts from zero and names the first missing argument: with two
  // required and one given it is 1.
  if (out.args.size() < cb.required)
    out.err = NewInvalidParamsError(
        Sprintf("missing value for required argument %d", out.args.size()));
  return out;
}
}  // namespace

jsonrpcMessage Client::Impl::invoke(const lib::Context& ctx, const jsonrpcMessage& msg,
                                    const callback& cb, std::vector<std::string> args) {
  lib::Result<std::string> r;
  try {
    // Called with no client lock held, so a callback may itself make calls on this client.
    r = cb.fn(ctx, args);
  } catch (...) {
    // An exception from the callback becomes an error answer to the peer. The connection and the
    // worker go on as after any other failed call.
    lib::Error err = NewErrorWithStack("RPC method " + msg.Method + " crashed: " + ExceptionText() + "\n");
    std::string stack = err.node()->stack().substr(0, kMaxCrashStack);
    log.OutPutPanicStackf("execute %s method crash(panic) in %s because %q \n", msg.Method, stack,
                          err.Text());
    return msg.errorResponse(err);
  }
  if (!r) return msg.errorResponse(r.error());
  return msg.response(std::move(*r));
}

// Tells three kinds of calls apart: subscribe calls, looked up by the name in their first
// argument; unsubscribe calls, answered here from the connection's own table; and ordinary
// methods. A refusal is returned as an error answer, so the caller has a message to send in each
// case.
jsonrpcMessage Client::Impl::handleCall(const ConnPtr_& c, const lib::Context& ctx,
                                        const jsonrpcMessage& msg,
                                        std::vector<NotifierPtr>& notifiers) {
  const std::string nspace = msg.namespaceName();
  if (msg.isSubscribe()) {
    auto elems = msg.Params.empty() ? std::nullopt : ArrayElements(msg.Params);
    if (!elems) return msg.errorResponse(NewInvalidParamsError("non-array args"));
    std::string name;
    if (elems->empty() || Into(name)((*elems)[0]))
      return msg.errorResponse(NewInvalidParamsError("expected subscription name as first argument"));
    callback cb;
    {
      std::lock_guard<std::mutex> lock(regMu);
      auto s = subscriptions.find(nspace);
      if (s == subscriptions.end() || !s->second.contains(name))
        return msg.errorResponse(NewSubscriptionNotFoundError(nspace, name));
      // A copy, so that regMu need not be held while the callback runs and a later registration
      // does not disturb it.
      cb = s->second.at(name);
    }
    // The first element was the subscription name, so it is not counted against the callback's own
    // arguments.
    auto split = SplitArgs(msg.Params, cb, 1);
    if (split.err) return msg.errorResponse(split.err);
    auto n = std::make_shared<Notifier>(c->codec, idgen, nspace, msg.ClientName);
    // Kept even if the callback then fails; startRun asks each notifier for its subscription and
    // registers one only if it was made.
    notifiers.push_back(n);
    return invoke(ctx.WithValue(kNotifierKey, n), msg, cb, std::move(split.args));
  }
  if (msg.isUnsubscribe()) {
    auto elems = msg.Params.empty() ? std::nullopt : ArrayElements(msg.Params);
    std::string id;
    if (!elems) return msg.errorResponse(NewInvalidParamsError("non-array args"));
    if (elems->empty()) return msg.errorResponse(NewInvalidParamsError("missing value for required argument 0"));
    if (auto err = Into(id)((*elems)[0]))
      return msg.errorResponse(NewInvalidParamsError(Sprintf("invalid argument 0: %v", err.Text())));
    std::lock_guard<std::mutex> lock(c->subLock);
    auto it = c->serverSubs.find(id);
    if (it == c->serverSubs.end()) return msg.errorResponse(ErrSubscriptionNotFound());
    it->second->Err().Close();
    c->serverSubs.erase(it);
    return msg.response("true");
  }
  std::optional<callback> cb;
  // Split at the first separator, so any later one belongs to the method's name within the
  // service.
  size_t sep = msg.Method.find(kServiceMethodSeparator);
  if (sep != std::string::npos) {
    std::lock_guard<std::mutex> lock(regMu);
    auto s = callbacks.find(msg.Method.substr(0, sep));
    if (s != callbacks.end()) {
      auto m = s->second.find(msg.Method.substr(sep + 1));
      if (m != s->second.end()) cb = m->second;
    }
  }
  if (!cb) {
    // Reached when no callback is registered under this name, so a service can supply its own
    // health check and the default still says true.
    if (msg.Method == kDefaultHealthCheckMethod) return msg.response("true");
    Print(Sprintf("%v: execute %s method not found\n", Now(), msg.Method));
    return msg.errorResponse(NewMethodNotFoundError(msg.Method));
  }
  auto split = SplitArgs(msg.Params, *cb, 0);
  if (split.err) return msg.errorResponse(split.err);
  return invoke(ctx, msg, *cb, std::move(split.args));
}

// ---- health and closing ----

void Client::Impl::healthLoop(HealthCheckOption check) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (closed) break;
      // Waits before the check, so the first one comes a full interval after the start. The
      // predicate lets close cut the wait short.
      closeCv.wait_for(lock, check.Interval, [this] { return closed; });
      if (closed) break;
    }
    // Run without mu, since the default check makes a call, which needs it. A failed check only
    // drops the write connection; with the default check, the call of the next round is what dials
    // again.
    if (!check.CheckFunc()) triggerReconnect();
  }
  Print("client closed\n");
}

// Blocks until the client's threads have ended, so it must not be called from a callback: the
// thread group waits for the reader, the reader waits for the inbound runs, and the callback is
// one of them. Nor may a health check call it, as its thread is joined here. A second caller waits
// until the first is done.
void Client::Impl::close() {
  if (isHTTP) return;
  std::call_once(closeOnce, [this] {
    ConnPtr_ c;
    std::vector<std::shared_ptr<clientSub>> subs;
    {
      std::lock_guard<std::mutex> lock(mu);
      // From here on reconnect refuses to install a connection, so no new reader is started and
      // the wait below can come to an end.
      closed = true;
      c = std::move(conn);
      reading = false;
      writeConn = nullptr;
      subs = detachLocked(ErrClientQuit(), nullptr);
      turnCv.notify_all();
      closeCv.notify_all();
    }
    if (c) {
      finishConn(c, std::move(subs), ErrClientQuit());
    } else {
      for (auto& s : subs) s->end(ErrClientQuit(), false);
    }
    // The loop sees closed and ends, once a check in progress has returned.
    if (health.joinable()) health.join();
    // Every reader, retired ones included, and every forwarder.
    threads.Wait();
    // Stopped after the readers have ended, because they wait for inbound runs that still need its
    // workers.
    if (pool) pool->Stop();
    std::lock_guard<std::mutex> lock(mu);
    didClose = true;
  });
}

// ---- the facade ----

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// This wait is what allows the reader, health and pool threads to use the Impl through a plain
// pointer.
Client::~Client() { impl_->close(); }

lib::Error Client::CallContext(const lib::Context& ctx, ResultDecoder result,
                               std::string_view method, const Args& args) {
  return impl_->call(ctx, result, method, args);
}
lib::Error Client::CallWithTimeOut(ResultDecoder result, std::string_view method,
                                   const Args& args) {
  auto [ctx, cancel] = lib::Context().WithTimeout(impl_->opts.CallTimeout);
  lib::Error err = impl_->call(ctx, result, method, args);
  cancel();
  return err;
}
lib::Error Client::Call(ResultDecoder result, std::string_view method, const Args& args) {
  return impl_->call(lib::Context(), result, method, args);
}
lib::Error Client::BatchCallContext(const lib::Context& ctx, std::vector<BatchElem>& b) {
  return impl_->batchCall(ctx, b);
}
lib::Error Client::BatchCall(std::vector<BatchElem>& b) {
  return impl_->batchCall(lib::Context(), b);
}
lib::Error Client::Notify(const lib::Context& ctx, std::string_view method, const Args& args) {
  return impl_->notify(ctx, method, args);
}
lib::Result<std::map<std::string, std::string>> Client::SupportedModules() {
  std::map<std::string, std::string> out;
  // Uses ModulesTimeout, so it may have a different limit from ordinary timed calls.
  auto [ctx, cancel] = lib::Context().WithTimeout(impl_->opts.ModulesTimeout);
  lib::Error err = impl_->call(ctx, Into(out), kModulesMethod, {});
  cancel();
  if (err) return Fail(err);
  return out;
}
lib::Result<ClientSubscriptionPtr> Client::SubscribeV2(const lib::Context& ctx,
                                                       std::string_view clientName,
                                                       std::string_view nspace,
                                                       std::shared_ptr<Queue<std::string>> channel,
                                                       const Args& args, ResultDecoder check) {
  return impl_->subscribe(ctx, clientName, true, nspace, std::move(channel), args,
                          std::move(check));
}
lib::Result<ClientSubscriptionPtr> Client::Subscribe(const lib::Context& ctx,
                                                     std::string_view nspace,
                                                     std::shared_ptr<Queue<std::string>> channel,
                                                     const Args& args, ResultDecoder check) {
  return impl_->subscribe(ctx, "", false, nspace, std::move(channel), args, std::move(check));
}
lib::Result<ClientSubscriptionPtr> Client::EthSubscribe(const lib::Context& ctx,
                                                        std::shared_ptr<Queue<std::string>> channel,
                                                        const Args& args) {
  return Subscribe(ctx, "eth", std::move(channel), args);
}
lib::Result<ClientSubscriptionPtr> Client::ShhSubscribe(const lib::Context& ctx,
                                                        std::shared_ptr<Queue<std::string>> channel,
                                                        const Args& args) {
  return Subscribe(ctx, "shh", std::move(channel), args);
}

lib::Error Client::RegisterName(std::string_view name, const Service& service) {
  if (name.empty()) return Errorf("no service name for type %s", service.TypeName());
  if (service.Callbacks().empty() && service.Subscriptions().empty())
    return Errorf("service %s doesn't have any suitable methods/subscriptions to expose",
                  service.TypeName());
  std::lock_guard<std::mutex> lock(impl_->regMu);
  // Registering under a name already in use adds to it: methods with the same name are replaced
  // and the others stay. Both tables are filled under one hold of regMu, so an inbound call does
  // not see half a service.
  auto& cbs = impl_->callbacks[std::string(name)];
  for (const auto& [n, cb] : service.Callbacks()) cbs[n] = cb;
  auto& subs = impl_->subscriptions[std::string(name)];
  for (const auto& [n, cb] : service.Subscriptions()) subs[n] = cb;
  return {};
}

void Client::TriggerReconnect() { impl_->triggerReconnect(); }
void Client::Close() { impl_->close(); }
bool Client::IsClosed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->didClose;
}
const JsonRpcLogger& Client::Logger() const { return impl_->log; }

// ---- dialling ----

lib::Result<ClientPtr> newClient(const lib::Context& ctx, Transport transport, ClientOptions opts) {
  auto impl = std::make_shared<Client::Impl>(std::move(transport), std::move(opts));
  // The Impl can be dropped without close, because start fails only before it has started any
  // thread.
  if (auto err = impl->start(ctx)) return Fail(err);
  return std::make_shared<Client>(std::move(impl));
}

lib::Result<ClientPtr> DialContext(const lib::Context& ctx, std::string_view rawurl,
                                   ClientOptions opts) {
  auto t = TransportForURL(rawurl);
  if (!t) return Fail(t.error());
  return newClient(ctx, std::move(*t), std::move(opts));
}

lib::Result<ClientPtr> DialContext(const lib::Context& ctx, std::string_view rawurl,
                                   const LogOption& log) {
  ClientOptions opts;
  opts.Log = log;
  return DialContext(ctx, rawurl, std::move(opts));
}

void Client::Impl::startHealth(HealthCheckOption check) {
  // HTTP has no standing connection to renew, and without a check function there is nothing to
  // run.
  if (isHTTP || !check.CheckFunc) return;
  health = std::thread([this, check = std::move(check)] { healthLoop(check); });
}

lib::Result<ClientPtr> DialWithHealthCheck(std::string_view rawurl, HealthCheckOption check,
                                           ClientOptions opts) {
  auto c = DialContext(lib::Context(), rawurl, std::move(opts));
  if (c) (*c)->impl_->startHealth(std::move(check));
  return c;
}

lib::Result<ClientPtr> DialWithDefaultHealthCheck(std::string_view rawurl, ClientOptions opts) {
  auto c = DialContext(lib::Context(), rawurl, std::move(opts));
  if (!c) return c;
  HealthCheckOption check;
  check.Interval = (*c)->impl_->opts.DefaultHealthCheckInterval;
  // The health thread ends before the client does, so it may hold it plainly.
  Client::Impl* impl = (*c)->impl_.get();
  check.CheckFunc = [impl] {
    bool ok = false;
    // Without this limit a peer that has gone silent would block the check, and with it the health
    // thread; now the timeout counts as a failed check.
    auto [ctx, cancel] = lib::Context().WithTimeout(impl->opts.CallTimeout);
    lib::Error err = impl->call(ctx, Into(ok), kDefaultHealthCheckMethod, {});
    cancel();
    if (!err) return ok;
    // A peer that does not know the method has still answered, which shows that the connection
    // works, so this error counts as healthy.
    if (err.Text().find("does not exist/is not available") != std::string::npos) return true;
    impl->Print(Sprintf("%v: default health check failed, %v\n", impl->Now(), err.Text()));
    return false;
  };
  (*c)->impl_->startHealth(std::move(check));
  return c;
}

lib::Result<ClientPtr> DialIPC(const lib::Context& ctx, std::string path, ClientOptions opts) {
  // The false marks a stream transport; only DialHTTPWithClient below passes true.
  return newClient(ctx, Transport{NewIPCConnect(std::move(path)), false}, std::move(opts));
}

lib::Result<ClientPtr> DialWebsocket(const lib::Context& ctx, std::string_view endpoint,
                                     std::string origin, ClientOptions opts) {
  return DialWebsocketWithDialer(ctx, endpoint, std::move(origin), WebsocketDialer{},
                                 std::move(opts));
}

lib::Result<ClientPtr> DialWebsocketWithDialer(const lib::Context& ctx, std::string_view endpoint,
                                               std::string origin, WebsocketDialer dialer,
                                               ClientOptions opts) {
  auto connect = NewWebsocketConnect(endpoint, std::move(origin), dialer);
  // A refusal here comes before any Impl is made, so there is nothing to close.
  if (!connect) return Fail(connect.error());
  return newClient(ctx, Transport{std::move(*connect), false}, std::move(opts));
}

lib::Result<ClientPtr> DialHTTPWithClient(std::string_view endpoint, HTTPClient client,
                                          ClientOptions opts) {
  auto connect = NewHTTPConnect(endpoint, client);
  if (!connect) return Fail(connect.error());
  return newClient(lib::Context(), Transport{std::move(*connect), true}, std::move(opts));
}

lib::Result<ClientPtr> DialIO(const lib::Context& ctx, int in_fd, int out_fd, ClientOptions opts) {
  return newClient(ctx, Transport{NewIOConnect(in_fd, out_fd), false}, std::move(opts));
}

}  // namespace lib::jsonrpc
