#include "lib/pg/db.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/format.h"

namespace lib::pg {

namespace {

constexpr unsigned kByteaOid = 17;

// Idle connections beyond the pool's idle limit are closed once they have been
// idle this long: under load the next caller comes within moments, and a
// connection closed at every quiet instant makes it open a new backend.
constexpr std::chrono::seconds kIdleGrace{2};

void NoNotices(void*, const char*) {}

// Passes on server warnings only: notices such as "already exists, skipping"
// say nothing an operator needs.
void WarningsToLog(void* arg, const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!sev || std::strcmp(sev, "WARNING") != 0) return;
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  static_cast<const lib::log::Logger*>(arg)->Warnf("%s", msg ? msg : "");
}

std::string ConnMessage(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

Error ServerError(const PGresult* r) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  std::string sev = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev.empty()) sev = field(PG_DIAG_SEVERITY);
  std::string msg = field(PG_DIAG_MESSAGE_PRIMARY);
  if (msg.empty()) {
    msg = PQresultErrorMessage(r);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  }
  return MakeError<PgError>(sev.empty() ? "ERROR" : sev, field(PG_DIAG_SQLSTATE), msg, field(PG_DIAG_MESSAGE_DETAIL));
}

// One libpq connection, in non-blocking mode, used by one thread at a time.
class Conn {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  ~Conn() {
    if (cancel_) PQfreeCancel(cancel_);
    if (conn_) PQfinish(conn_);
    if (wake_ >= 0) ::close(wake_);
  }

  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::map<std::string, std::string>& params,
                                               std::chrono::seconds timeout, std::chrono::nanoseconds cancel_grace,
                                               MonoTime now, lib::log::LoggerPtr warnings = nullptr) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    auto c = std::unique_ptr<Conn>(new Conn());
    c->cancel_grace_ = cancel_grace;
    c->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wake_ < 0) return Fail(Errorf("failed to connect: eventfd: %s", std::strerror(errno)));
    c->conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!c->conn_ || PQstatus(c->conn_) == CONNECTION_BAD)
      return Fail(Errorf("failed to connect: %s", ConnMessage(c->conn_)));
    auto until = std::chrono::steady_clock::now() + timeout;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Fail(Errorf("failed to connect: %s", ConnMessage(c->conn_)));
      if (auto err = ctx.Err()) return Fail(Wrap(err, "failed to connect"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(NewError("failed to connect: timeout"));
      pollfd p{PQsocket(c->conn_), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      // Wake now and then to notice a cancelled context.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (r < 0 && errno != EINTR) return Fail(Errorf("failed to connect: poll: %s", std::strerror(errno)));
      if (r > 0) st = PQconnectPoll(c->conn_);
    }
    PQsetNoticeProcessor(c->conn_, NoNotices, nullptr);
    if (warnings) {
      c->warnings_ = std::move(warnings);
      PQsetNoticeReceiver(c->conn_, WarningsToLog, const_cast<void*>(static_cast<const void*>(c->warnings_.get())));
    }
    if (PQsetnonblocking(c->conn_, 1) != 0) return Fail(Errorf("failed to connect: %s", ConnMessage(c->conn_)));
    c->cancel_ = PQgetCancel(c->conn_);
    if (!c->cancel_) return Fail(NewError("failed to connect: no cancel handle"));
    c->created_ = now;
    c->last_used_ = now;
    return c;
  }

  bool Broken() const { return dead_ || PQstatus(conn_) != CONNECTION_OK; }

  // The transaction state after the last statement.
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(conn_); }

  // An idle connection is not reused when the server closed it or sent
  // anything unasked (a terminated backend says goodbye before closing).
  bool Alive() {
    if (Broken()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r != 0) return false;
    return PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args, const StatementOptions& how) {
    if (auto err = Usable(ctx)) return Fail(err);
    Params p(args);
    const int format = how.binary ? 1 : 0;
    // A statement with a list argument is planned for the list it is given:
    // a prepared statement's generic plan assumes a short list, and over a
    // long one walks an index once per value where the list's own plan reads
    // the table once against a hashed list. A short list is planned as well
    // by the generic plan, which spares the planning on every run.
    if (how.prepare && (!p.lists || (how.prepare_short_lists && p.longest_list <= kPreparedListMax)))
      return ExecPrepared(ctx, sql, p, format);
    return ExecPlain(ctx, sql, p, format);
  }

  Result<ResultSet> ExecSimple(const Context& ctx, std::string_view sql) {
    if (auto err = Usable(ctx)) return Fail(err);
    std::string text(sql);
    if (!PQsendQuery(conn_, text.c_str())) return Fail(Errorf("send statement: %s", ConnMessage(conn_)));
    return Collect(ctx);
  }

  MonoTime created() const { return created_; }
  MonoTime last_used() const { return last_used_; }
  void set_last_used(MonoTime t) { last_used_ = t; }

 private:
  Conn() = default;

  // The arguments as libpq takes them. Strings and bytes are sent from where
  // they are; the rest in their text form.
  struct Params {
    explicit Params(const Args& args) : n(static_cast<int>(args.size())), storage(args.size()), values(args.size()),
                                        lengths(args.size()), formats(args.size()), types(args.size()) {
      for (size_t i = 0; i < args.size(); ++i) {
        const Value& a = args[i];
        if (std::holds_alternative<Null>(a)) {
          values[i] = nullptr;
        } else if (const auto* s = std::get_if<std::string>(&a)) {
          values[i] = s->c_str();
          lengths[i] = static_cast<int>(s->size());
        } else if (const auto* b = std::get_if<Bytes>(&a)) {
          // Some pointer even for no bytes: a null one would send NULL.
          values[i] = b->empty() ? "" : reinterpret_cast<const char*>(b->data());
          lengths[i] = static_cast<int>(b->size());
          formats[i] = 1;
          types[i] = kByteaOid;
        } else {
          if (const auto* t = std::get_if<TextArray>(&a)) {
            lists = true;
            longest_list = std::max(longest_list, t->size());
          } else if (const auto* n = std::get_if<IntArray>(&a)) {
            lists = true;
            longest_list = std::max(longest_list, n->size());
          }
          storage[i] = ValueText(a);
          values[i] = storage[i].c_str();
          lengths[i] = static_cast<int>(storage[i].size());
        }
      }
    }
    const unsigned* Types() const { return n ? types.data() : nullptr; }
    const char* const* Values() const { return n ? values.data() : nullptr; }
    const int* Lengths() const { return n ? lengths.data() : nullptr; }
    const int* Formats() const { return n ? formats.data() : nullptr; }
    // What a prepared statement is kept under: its text and the declared type of each argument.
    std::string Key(std::string_view sql) const {
      std::string k;
      k.reserve(sql.size() + 1 + types.size());
      k.append(sql).push_back('\0');
      for (unsigned t : types) k.push_back(t == kByteaOid ? 'b' : '-');
      return k;
    }

    int n;
    bool lists = false;  // an argument is a TextArray or an IntArray
    size_t longest_list = 0;
    std::vector<std::string> storage;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<unsigned> types;
  };

  Result<ResultSet> ExecPlain(const Context& ctx, std::string_view sql, const Params& p, int format) {
    std::string text(sql);
    if (!PQsendQueryParams(conn_, text.c_str(), p.n, p.Types(), p.Values(), p.Lengths(), p.Formats(), format))
      return Fail(Errorf("send statement: %s", ConnMessage(conn_)));
    return Collect(ctx);
  }

  // A statement prepared on this connection, most recently used first.
  struct Prepared {
    std::string key;
    std::string name;
  };
  static constexpr size_t kMaxPrepared = 256;

  Result<ResultSet> ExecPrepared(const Context& ctx, std::string_view sql, const Params& p, int format) {
    const std::string key = p.Key(sql);
    for (int attempt = 0;; ++attempt) {
      const Prepared* st = nullptr;
      if (auto it = prepared_index_.find(key); it != prepared_index_.end()) {
        prepared_.splice(prepared_.begin(), prepared_, it->second);
        st = &prepared_.front();
      } else {
        // A failed transaction refuses every statement alike; a full cache
        // inside a transaction is not trimmed there (a failing DEALLOCATE would
        // end the caller's transaction).
        const auto tx = TxStatus();
        if (tx == PQTRANS_INERROR || (prepared_.size() >= kMaxPrepared && tx != PQTRANS_IDLE))
          return ExecPlain(ctx, sql, p, format);
        auto made = Prepare(ctx, key, sql, p);
        if (!made) {
          // Outside a transaction the plain statement gives its own answer;
          // inside one the failed prepare has ended the transaction, and its
          // error is the statement's.
          if (!Broken() && TxStatus() == PQTRANS_IDLE) return ExecPlain(ctx, sql, p, format);
          return Fail(made.error());
        }
        st = *made;
      }
      if (!PQsendQueryPrepared(conn_, st->name.c_str(), p.n, p.Values(), p.Lengths(), p.Formats(), format))
        return Fail(Errorf("send statement: %s", ConnMessage(conn_)));
      auto r = Collect(ctx);
      if (r || attempt > 0 || Broken()) return r;
      // Gone from the session (DISCARD, DEALLOCATE) or made stale by a change of
      // the table: prepared again, once, when no transaction was lost by it.
      const std::string state = SqlState(r.error());
      if (state != "26000" && state != "0A000") return r;
      Forget(key);
      if (TxStatus() != PQTRANS_IDLE) return r;
    }
  }

  Result<const Prepared*> Prepare(const Context& ctx, const std::string& key, std::string_view sql, const Params& p) {
    while (prepared_.size() >= kMaxPrepared) {
      std::string drop = "DEALLOCATE " + QuoteIdent(prepared_.back().name);
      Forget(prepared_.back().key);
      if (!PQsendQuery(conn_, drop.c_str())) return Fail(Errorf("send statement: %s", ConnMessage(conn_)));
      auto r = Collect(ctx);
      if (!r && Broken()) return Fail(r.error());
      IgnoreError(r ? Error() : r.error(), "a statement that is gone already needs no deallocation");
    }
    std::string name = "ur_" + std::to_string(++prepared_seq_);
    std::string text(sql);
    if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), p.n, p.Types()))
      return Fail(Errorf("send statement: %s", ConnMessage(conn_)));
    auto r = Collect(ctx);
    if (!r) return Fail(r.error());
    prepared_.push_front(Prepared{key, std::move(name)});
    prepared_index_[key] = prepared_.begin();
    return &prepared_.front();
  }

  void Forget(const std::string& key) {
    auto it = prepared_index_.find(key);
    if (it == prepared_index_.end()) return;
    prepared_.erase(it->second);
    prepared_index_.erase(it);
  }

  Error Usable(const Context& ctx) const {
    if (dead_) return NewError("sql: connection closed after a canceled or failed statement");
    return ctx.Err();
  }

  // Empties the wake-up counter left by an earlier statement's cancel callback.
  void DrainWake() {
    uint64_t n;
    while (::read(wake_, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    }
  }

  // Sends the cancel request, from the statement's own thread. A connection on
  // which a cancel was sent is never pooled again: the server may act on the
  // request late, and must not find the next statement.
  void SendCancel() {
    if (cancel_sent_) return;
    cancel_sent_ = true;
    dead_ = true;
    char buf[256];
    if (!PQcancel(cancel_, buf, sizeof buf)) {
      // Nothing more to do: the grace period below ends the wait.
    }
  }

  // Waits for the statement's results, cancelling it on the server when the
  // context is cancelled or its deadline passes. The cancel callback only
  // raises a flag and wakes this thread's poll; the cancel request itself is
  // sent here. A server that does not answer the cancel in time costs the
  // connection.
  Result<ResultSet> Collect(const Context& ctx) {
    DrainWake();
    wanted_.store(false, std::memory_order_relaxed);
    cancel_sent_ = false;
    auto reg = ctx.OnCancel([this]() noexcept {
      wanted_.store(true, std::memory_order_release);
      uint64_t one = 1;
      ssize_t n = ::write(wake_, &one, sizeof one);
      (void)n;  // a full counter still wakes the poll
    });
    auto deadline = ctx.Deadline();
    std::optional<std::chrono::steady_clock::time_point> cancel_time;
    auto stop_error = [&] { return ctx.Err() ? ctx.Err() : DeadlineExceeded(); };
    // Polls the socket for events and the wake-up counter; a timeout of -1 waits.
    auto wait = [&](short events, int timeout_ms) -> Result<short> {
      pollfd p[2] = {{PQsocket(conn_), events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, cancel_sent_ ? 1 : 2, timeout_ms);
      if (r < 0 && errno != EINTR) return Fail(Errorf("wait for result: %s", std::strerror(errno)));
      return r > 0 ? p[0].revents : short(0);
    };
    auto poll_timeout = [&](std::chrono::steady_clock::time_point now) {
      int64_t ms = -1;
      auto until_ms = [&](std::chrono::steady_clock::time_point t) {
        return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1);
      };
      if (cancel_time) ms = until_ms(*cancel_time + cancel_grace_);
      else if (deadline) ms = until_ms(*deadline);
      return static_cast<int>(std::min<int64_t>(ms < 0 ? INT32_MAX : ms, INT32_MAX));
    };

    // Sending: a statement that cannot be sent whole leaves the connection
    // in an unknown state, so it is closed.
    for (;;) {
      int f = PQflush(conn_);
      if (f == 0) break;
      if (f < 0) {
        dead_ = true;
        return Fail(Errorf("send statement: %s", ConnMessage(conn_)));
      }
      auto now = std::chrono::steady_clock::now();
      if (wanted_.load(std::memory_order_acquire) || (deadline && now >= *deadline)) {
        dead_ = true;
        return Fail(Wrap(stop_error(), "statement not sent"));
      }
      auto ev = wait(POLLOUT | POLLIN, poll_timeout(now));
      if (!ev) {
        dead_ = true;
        return Fail(ev.error());
      }
      if ((*ev & POLLIN) && !PQconsumeInput(conn_)) {
        dead_ = true;
        return Fail(Errorf("connection lost: %s", ConnMessage(conn_)));
      }
    }

    std::shared_ptr<pg_result> last;
    Error first_err;
    for (;;) {
      while (PQisBusy(conn_)) {
        auto now = std::chrono::steady_clock::now();
        if (!cancel_sent_ && (wanted_.load(std::memory_order_acquire) || (deadline && now >= *deadline))) {
          SendCancel();
          cancel_time = now;
        }
        if (cancel_time && now - *cancel_time >= cancel_grace_) {
          dead_ = true;
          return Fail(Wrap(stop_error(), "statement did not end after cancel"));
        }
        auto ev = wait(POLLIN, poll_timeout(now));
        if (!ev) {
          dead_ = true;
          return Fail(ev.error());
        }
        if ((*ev & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(conn_)) {
          dead_ = true;
          return Fail(Errorf("connection lost: %s", ConnMessage(conn_)));
        }
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      std::shared_ptr<pg_result> res(r, PQclear);
      auto st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!first_err) first_err = ServerError(r);
      } else {
        last = res;
      }
      if (Broken()) break;
    }
    if (Broken() && !first_err && !cancel_sent_) return Fail(Errorf("connection lost: %s", ConnMessage(conn_)));
    if (cancel_sent_) {
      return Fail(Wrapf(stop_error(), "%s", first_err ? first_err.Text() : std::string("statement canceled")));
    }
    if (first_err) return Fail(first_err);
    return ResultSet(last);
  }

  PGconn* conn_ = nullptr;
  PGcancel* cancel_ = nullptr;
  int wake_ = -1;  // eventfd: the cancel callback wakes the statement's poll
  lib::log::LoggerPtr warnings_;  // kept alive for the notice receiver
  std::atomic<bool> wanted_{false};  // a cancel was asked for (set by the callback)
  bool cancel_sent_ = false;
  bool dead_ = false;
  std::chrono::nanoseconds cancel_grace_{std::chrono::seconds(5)};
  MonoTime created_, last_used_;
  std::list<Prepared> prepared_;
  std::unordered_map<std::string, std::list<Prepared>::iterator> prepared_index_;
  uint64_t prepared_seq_ = 0;
};

class Pool {
 public:
  Pool(DBOptions opts) : opts_(std::move(opts)) {}
  ~Pool() { Close(); }

  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) {
    // Counted before the lock is taken: a caller still queued for the lock
    // waits for a connection as much as one blocked on the condition.
    Wanting want(wanting_);
    // A cancelled context wakes the wait. Registered (and dropped) outside the
    // pool's lock: the callback takes that lock, and may run at once.
    auto reg = ctx.OnCancel([this]() noexcept {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    return AcquireWaking(ctx, want);
  }

  // Callers in Acquire that have neither a connection nor a free slot yet.
  class Wanting {
   public:
    explicit Wanting(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
    ~Wanting() { Served(); }
    void Served() {
      if (on_) n_.fetch_sub(1);
      on_ = false;
    }
    void Again() {
      if (!on_) n_.fetch_add(1);
      on_ = true;
    }

   private:
    std::atomic<int>& n_;
    bool on_ = true;
  };

  Result<std::unique_ptr<Conn>> AcquireWaking(const Context& ctx, Wanting& want) {
    std::unique_lock<std::mutex> lock(mu_);
    bool waited = false;
    auto wait_start = std::chrono::steady_clock::now();
    for (;;) {
      if (closed_) return Fail(NewError("sql: database is closed"));
      if (auto err = ctx.Err()) {
        AddWait(waited, wait_start);
        want.Served();
        return Fail(GiveUp(lock, err));
      }
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        auto now = opts_.clock->Monotonic();
        bool expired = Expired(*c, now);
        bool idle_too_long = opts_.pool.max_idle_time.count() > 0 && now - c->last_used() > opts_.pool.max_idle_time;
        if (expired || idle_too_long) {
          (expired ? max_lifetime_closed_ : max_idle_time_closed_)++;
          --open_;
          lock.unlock();
          c.reset();
          lock.lock();
          continue;
        }
        ++in_use_;
        want.Served();
        lock.unlock();
        if (c->Alive()) {
          AddWaitUnlocked(waited, wait_start);
          return c;
        }
        c.reset();
        lock.lock();
        want.Again();
        --in_use_;
        --open_;
      }
      if (opts_.pool.max_open <= 0 || open_ < opts_.pool.max_open) {
        ++open_;
        ++in_use_;
        want.Served();
        lock.unlock();
        AddWaitUnlocked(waited, wait_start);
        auto c = Conn::Connect(ctx, opts_.params, opts_.connect_timeout, opts_.cancel_grace, opts_.clock->Monotonic(),
                                      opts_.warning_log);
        if (!c) {
          bool wake;
          {
            std::lock_guard<std::mutex> relock(mu_);
            --open_;
            --in_use_;
            wake = waiters_ > 0;
          }
          // The slot is free again: one waiter may open it.
          if (wake) cv_.notify_one();
        }
        return c;
      }
      if (!waited) {
        waited = true;
        ++wait_count_;
      }
      ++waiters_;
      if (auto d = ctx.Deadline())
        cv_.wait_until(lock, *d);
      else
        cv_.wait(lock);
      --waiters_;
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> drop;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --in_use_;
      auto now = opts_.clock->Monotonic();
      if (closed_ || c->Broken()) {
        --open_;
        drop = std::move(c);
        wake = !closed_;  // a waiter may open the freed slot
      } else if (Expired(*c, now)) {
        --open_;
        ++max_lifetime_closed_;
        drop = std::move(c);
        wake = true;
      } else if (idle_.size() < Wanted()) {
        // Someone waits: the idle limit is not for this connection.
        c->set_last_used(now);
        idle_.push_back(std::move(c));
        wake = true;
      } else if (static_cast<int>(idle_.size()) >= opts_.pool.max_idle) {
        // Beyond the limit: kept for the grace, since under load the next
        // caller comes within moments and would otherwise open a backend.
        c->set_last_used(now);
        idle_.push_back(std::move(c));
        ArmReaper();
      } else {
        c->set_last_used(now);
        idle_.push_back(std::move(c));
      }
      wake = wake && waiters_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  PoolStats Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    PoolStats s;
    s.max_open = opts_.pool.max_open;
    s.open = open_;
    s.in_use = in_use_;
    s.idle = static_cast<int>(idle_.size());
    s.wait_count = wait_count_;
    s.wait_duration = wait_duration_;
    s.max_idle_closed = max_idle_closed_;
    s.max_idle_time_closed = max_idle_time_closed_;
    s.max_lifetime_closed = max_lifetime_closed_;
    return s;
  }

  void Close() {
    std::deque<std::unique_ptr<Conn>> drop;
    std::thread reaper;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      drop.swap(idle_);
      cv_.notify_all();
      reap_cv_.notify_all();
      reaper.swap(reaper_);
    }
    if (reaper.joinable()) reaper.join();
  }

  const DBOptions& opts() const { return opts_; }

 private:
  bool Expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
    return opts_.pool.max_lifetime.count() > 0 && now - c.created() > opts_.pool.max_lifetime;
  }
  // A caller that leaves without a connection: a wake-up it took goes on to
  // the next waiter, and connections kept for waiters that are gone are held
  // to the idle limit again once their grace is over. Called and returns with
  // the lock held.
  Error GiveUp(std::unique_lock<std::mutex>& lock, Error err) {
    if (idle_.size() > Keep()) ArmReaper();
    const bool wake =
        waiters_ > 0 && (!idle_.empty() || opts_.pool.max_open <= 0 || open_ < opts_.pool.max_open);
    lock.unlock();
    if (wake) cv_.notify_one();
    lock.lock();
    return err;
  }
  size_t Wanted() const { return static_cast<size_t>(std::max(wanting_.load(), 0)); }
  // Idle connections kept however long they wait: the limit, or one for each
  // caller still wanting one.
  size_t Keep() const { return std::max(Wanted(), static_cast<size_t>(std::max(opts_.pool.max_idle, 0))); }

  // Makes sure the reaper will see a connection just kept beyond the limit.
  // Called with the lock held.
  void ArmReaper() {
    if (closed_) return;
    if (!reaper_.joinable()) {
      reaper_ = std::thread([this] { Reap(); });
    } else if (reaper_parked_) {
      reaper_parked_ = false;
      reap_cv_.notify_one();
    }
  }

  // Closes idle connections beyond the limit once they have been idle for the
  // grace. idle_ is ordered by last use (given back at the end, taken from the
  // end), so the oldest is at the front.
  void Reap() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_) {
      std::vector<std::unique_ptr<Conn>> drop;
      std::chrono::nanoseconds next{0};
      const auto now = opts_.clock->Monotonic();
      while (idle_.size() > Keep()) {
        const auto idle_for = now - idle_.front()->last_used();
        if (idle_for < kIdleGrace) {
          next = kIdleGrace - idle_for;
          break;
        }
        drop.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
        ++max_idle_closed_;
      }
      if (!drop.empty()) {
        lock.unlock();
        drop.clear();
        lock.lock();
        continue;
      }
      if (next.count() > 0) {
        // At least a millisecond: a clock that does not move must not spin.
        reap_cv_.wait_for(lock, std::max<std::chrono::nanoseconds>(next, std::chrono::milliseconds(1)));
      } else {
        reaper_parked_ = true;
        reap_cv_.wait(lock, [this] { return closed_ || !reaper_parked_; });
        reaper_parked_ = false;
      }
    }
  }
  void AddWait(bool waited, std::chrono::steady_clock::time_point start) {
    if (waited) wait_duration_ += std::chrono::steady_clock::now() - start;
  }
  void AddWaitUnlocked(bool waited, std::chrono::steady_clock::time_point start) {
    if (!waited) return;
    std::lock_guard<std::mutex> lock(mu_);
    AddWait(waited, start);
  }

  DBOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int in_use_ = 0;
  size_t waiters_ = 0;  // callers blocked on cv_ (to be woken)
  std::atomic<int> wanting_{0};  // callers in Acquire not yet served (a connection is kept for each)
  bool closed_ = false;
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_duration_{0};
  int64_t max_idle_closed_ = 0, max_idle_time_closed_ = 0, max_lifetime_closed_ = 0;
  std::condition_variable reap_cv_;
  std::thread reaper_;          // started with the first connection kept beyond the limit
  bool reaper_parked_ = false;  // waiting with nothing to reap (woken by ArmReaper)
};

}  // namespace

// Server messages may quote a bound value ("invalid input syntax ... \"value\""):
// such values are masked, since arguments can be secrets.
std::string MaskArgs(std::string text, const Args& args) {
  for (const auto& a : args) {
    if (std::holds_alternative<Null>(a) || std::holds_alternative<bool>(a)) continue;
    std::string v = ValueText(a);
    if (v.size() < 3) continue;
    for (size_t pos = text.find(v); pos != std::string::npos; pos = text.find(v, pos + 3))
      text.replace(pos, v.size(), "***");
  }
  return text;
}

namespace {

class SqlLoggerImpl final : public SqlLogger {
 public:
  explicit SqlLoggerImpl(SqlLoggerOptions o) : o_(std::move(o)) {}
  void Trace(const Context&, const std::source_location& where, std::chrono::nanoseconds elapsed,
             std::string_view sql, int64_t rows, const Error& err, const Args& args) override {
    if (!o_.logger) return;
    std::string loc = Sprintf("%s:%d", where.file_name(), where.line());
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
    if (err) {
      o_.logger->Warnf("%s", Sprintf("%s %s\n[%.3fms] [rows:%v] %s", loc, MaskArgs(err.Text(), args), ms,
                                     rows_text, sql));
    } else if (elapsed >= o_.slow_threshold && o_.slow_threshold.count() > 0) {
      std::string notice = Sprintf("SLOW SQL >= %v", o_.slow_threshold);
      o_.logger->Warnf("%s", Sprintf("%s %s\n[%.3fms] [rows:%v] %s", loc, notice, ms, rows_text, sql));
    } else if (o_.show_sql) {
      o_.logger->Warnf("%s", Sprintf("%s\n[%.3fms] [rows:%v] %s", loc, ms, rows_text, sql));
    }
  }

 private:
  SqlLoggerOptions o_;
};

}  // namespace

std::string SqlState(const Error& err) {
  auto p = As<PgError>(err);
  return p ? p->SqlState() : std::string();
}

SqlLoggerPtr NewSqlLogger(SqlLoggerOptions opts) { return std::make_shared<SqlLoggerImpl>(std::move(opts)); }

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

struct DB::Impl {
  explicit Impl(DBOptions o)
      : pool(o), seam(o.seam), sql_log(o.sql_log), clock(o.clock), end_grace(o.end_grace) {}

  Error Intercept(const Context& ctx, Tx* tx, std::string_view sql, const Args& args) {
    return seam ? seam->Intercept(ctx, tx, sql, args) : Error();
  }

  // Runs on conn and writes the SQL log line.
  Result<ResultSet> Run(Conn& conn, const Context& ctx, std::string_view sql, const Args& args,
                        const std::source_location& where, bool simple = false, const StatementOptions& how = {}) {
    auto start = std::chrono::steady_clock::now();
    auto r = simple ? conn.ExecSimple(ctx, sql) : conn.Exec(ctx, sql, args, how);
    if (sql_log) {
      sql_log->Trace(ctx, where, std::chrono::steady_clock::now() - start, sql, r ? r->RowsAffected() : -1,
                     r ? Error() : r.error(), args);
    }
    return r;
  }

  Pool pool;
  StatementSeamPtr seam;
  SqlLoggerPtr sql_log;
  ClockPtr clock;
  std::chrono::nanoseconds end_grace;
};

struct Tx::Impl {
  DBPtr db;
  std::unique_ptr<Conn> conn;
  std::shared_ptr<std::atomic<bool>> alive;
  Context begin_ctx;
  bool done = false;
  int savepoints = 0;

  // Runs COMMIT or ROLLBACK: with the values of the context that began the
  // transaction, not its cancellation, and never longer than the grace.
  Result<ResultSet> RunEnd(std::string_view sql) {
    auto [ctx, cancel] = begin_ctx.Detach().WithTimeout(db->impl()->end_grace);
    return db->impl()->Run(*conn, ctx, sql, {}, std::source_location::current());
  }
  // Sends ROLLBACK and gives the connection back; returns the rollback's error.
  Error EndWithRollback() {
    Error err;
    if (conn && !conn->Broken()) {
      auto r = RunEnd("ROLLBACK");
      if (!r) err = r.error();
    }
    Finish();
    return err;
  }
  void Finish() {
    done = true;
    *alive = false;
    if (conn) db->impl()->pool.Release(std::move(conn));
  }
};

void ExecutorRef::UsedAfterEnd() {
  static const char kMsg[] = "panic: a query bound to a transaction was used after the transaction ended\n";
  ssize_t n = ::write(2, kMsg, sizeof kMsg - 1);
  (void)n;
  std::abort();
}

Result<std::shared_ptr<DB>> DB::Open(const Context& ctx, DBOptions opts) {
  if (!opts.clock) opts.clock = SystemClock();
  auto db = std::make_shared<DB>(Key(), std::make_unique<Impl>(std::move(opts)));
  if (auto err = db->Ping(ctx)) return Fail(err);
  return db;
}

DB::DB(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

Error DB::Ping(const Context& ctx) {
  auto c = impl_->pool.Acquire(ctx);
  if (!c) return c.error();
  auto r = (*c)->Exec(ctx, "SELECT 1", {}, {});
  impl_->pool.Release(std::move(*c));
  return r ? Error() : r.error();
}

Result<ResultSet> DB::Exec(const Context& ctx, std::string_view sql, const Args& args, std::source_location where) {
  return Exec(ctx, sql, args, StatementOptions{}, where);
}

Result<ResultSet> DB::Exec(const Context& ctx, std::string_view sql, const Args& args, const StatementOptions& how,
                           std::source_location where) {
  if (impl_->seam && impl_->seam->WantsTransaction(ctx, sql, args)) {
    auto tx = Begin(ctx);
    if (!tx) return Fail(tx.error());
    auto r = (*tx)->Exec(ctx, sql, args, how, where);
    if (!r) {
      IgnoreError((*tx)->Rollback(), "the statement's error is the one to return");
      return r;
    }
    if (auto err = (*tx)->Commit()) return Fail(err);
    return r;
  }
  if (auto err = impl_->Intercept(ctx, nullptr, sql, args)) return Fail(err);
  auto c = impl_->pool.Acquire(ctx);
  if (!c) return Fail(c.error());
  auto r = impl_->Run(**c, ctx, sql, args, where, /*simple=*/false, how);
  impl_->pool.Release(std::move(*c));
  return r;
}

Error DB::ExecScript(const Context& ctx, std::string_view sql, std::source_location where) {
  if (auto err = impl_->Intercept(ctx, nullptr, sql, {})) return err;
  auto c = impl_->pool.Acquire(ctx);
  if (!c) return c.error();
  auto r = impl_->Run(**c, ctx, sql, {}, where, /*simple=*/true);
  impl_->pool.Release(std::move(*c));
  return r ? Error() : r.error();
}

Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx) {
  if (auto err = impl_->Intercept(ctx, nullptr, "BEGIN", {})) return Fail(err);
  auto c = impl_->pool.Acquire(ctx);
  if (!c) return Fail(c.error());
  auto r = impl_->Run(**c, ctx, "BEGIN", {}, std::source_location::current());
  if (!r) {
    impl_->pool.Release(std::move(*c));
    return Fail(r.error());
  }
  auto ti = std::make_unique<Tx::Impl>();
  ti->db = shared_from_this();
  ti->conn = std::move(*c);
  ti->begin_ctx = ctx;
  return std::make_unique<Tx>(std::move(ti));
}

Error DB::Transaction(const Context& ctx, const std::function<Error(Executor&)>& fn) {
  auto tx = Begin(ctx);
  if (!tx) return tx.error();
  Error err;
  try {
    err = fn(**tx);
  } catch (...) {
    IgnoreError((*tx)->Rollback(), "the exception goes on; the rollback's own failure says less");
    throw;
  }
  if (err) {
    IgnoreError((*tx)->Rollback(), "fn's error is the one to return");
    return err;
  }
  return (*tx)->Commit();
}

PoolStats DB::Stats() const { return impl_->pool.Stats(); }
void DB::Close() { impl_->pool.Close(); }

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->alive = Liveness(); }

Tx::~Tx() {
  if (!impl_ || impl_->done) return;
  try {
    IgnoreError(Rollback(), "a transaction left open has no one to report to");
  } catch (...) {
    // A throwing seam must not escape a destructor; Rollback has given the
    // connection back already.
  }
}

Result<ResultSet> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args, std::source_location where) {
  return Exec(ctx, sql, args, StatementOptions{}, where);
}

Result<ResultSet> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args, const StatementOptions& how,
                           std::source_location where) {
  if (impl_->done) return Fail(NewError("sql: transaction has already been committed or rolled back"));
  if (auto err = impl_->db->impl()->Intercept(ctx, this, sql, args)) return Fail(err);
  return impl_->db->impl()->Run(*impl_->conn, ctx, sql, args, where, /*simple=*/false, how);
}

Error Tx::ExecScript(const Context& ctx, std::string_view sql, std::source_location where) {
  if (impl_->done) return NewError("sql: transaction has already been committed or rolled back");
  if (auto err = impl_->db->impl()->Intercept(ctx, this, sql, {})) return err;
  auto r = impl_->db->impl()->Run(*impl_->conn, ctx, sql, {}, where, /*simple=*/true);
  return r ? Error() : r.error();
}

Error Tx::Commit() {
  if (impl_->done) return NewError("sql: transaction has already been committed or rolled back");
  auto* dbi = impl_->db->impl();
  Error refused;
  try {
    refused = dbi->Intercept(impl_->begin_ctx, this, "COMMIT", {});
  } catch (...) {
    IgnoreError(impl_->EndWithRollback(), "the seam's fault goes on");
    throw;
  }
  if (refused) {
    // Refused: nothing of the transaction may remain.
    IgnoreError(impl_->EndWithRollback(), "the refusal is the error to return");
    return refused;
  }
  if (auto err = impl_->begin_ctx.Err()) {
    IgnoreError(impl_->EndWithRollback(), "the context's error is the one to return");
    return err;
  }
  if (impl_->conn->Broken()) {
    impl_->Finish();
    return NewError("sql: connection lost during the transaction");
  }
  auto r = impl_->RunEnd("COMMIT");
  impl_->Finish();
  if (!r) return r.error();
  // The server answers COMMIT of a failed transaction with a rollback, not an error.
  if (r->CommandTag() == "ROLLBACK")
    return NewError("sql: transaction rolled back: an earlier statement of it failed");
  return {};
}

Error Tx::Rollback() {
  if (impl_->done) return NewError("sql: transaction has already been committed or rolled back");
  Error refused;
  std::exception_ptr thrown;
  try {
    refused = impl_->db->impl()->Intercept(impl_->begin_ctx, this, "ROLLBACK", {});
  } catch (...) {
    thrown = std::current_exception();
  }
  Error err = impl_->EndWithRollback();
  if (thrown) std::rethrow_exception(thrown);
  return refused ? refused : err;
}

Error Tx::SavePoint(std::string_view name) {
  auto r = Exec(impl_->begin_ctx, "SAVEPOINT " + QuoteIdent(name));
  return r ? Error() : r.error();
}

Error Tx::RollbackTo(std::string_view name) {
  auto r = Exec(impl_->begin_ctx, "ROLLBACK TO SAVEPOINT " + QuoteIdent(name));
  return r ? Error() : r.error();
}

Error Tx::Transaction(const Context& ctx, const std::function<Error(Executor&)>& fn) {
  std::string name = "sp" + std::to_string(++impl_->savepoints);
  if (auto r = Exec(ctx, "SAVEPOINT " + name); !r) return r.error();
  // The undo runs even when ctx is done, within the end grace.
  auto undo = [&] {
    auto [end, cancel] = ctx.Detach().WithTimeout(impl_->db->impl()->end_grace);
    return Exec(end, "ROLLBACK TO SAVEPOINT " + name);
  };
  Error err;
  try {
    err = fn(*this);
  } catch (...) {
    IgnoreError(undo(), "the exception goes on");
    throw;
  }
  if (err) {
    IgnoreError(undo(), "fn's error is the one to return");
    return err;
  }
  if (auto r = Exec(ctx, "RELEASE SAVEPOINT " + name); !r) return r.error();
  return {};
}

}  // namespace lib::pg
