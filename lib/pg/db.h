// The database handle: a pool of libpq connections, the statement seam that
// sees every statement and every BEGIN, COMMIT and ROLLBACK, transactions with
// save points for nesting, cancellation from the Context, and the SQL log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/pg/value.h"
#include "lib/result.h"

namespace lib::pg {

// An error the server reported, with its SQLSTATE code.
class PgError final : public ErrorNode {
 public:
  PgError(std::string severity, std::string sqlstate, std::string message, std::string detail)
      : ErrorNode(severity + ": " + message + " (SQLSTATE " + sqlstate + ")"),
        severity_(std::move(severity)), sqlstate_(std::move(sqlstate)), msg_(std::move(message)),
        detail_(std::move(detail)) {}
  const std::string& SqlState() const { return sqlstate_; }
  const std::string& ServerMessage() const { return msg_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string severity_, sqlstate_, msg_, detail_;
};
// The SQLSTATE of the first server error in the chain, or "".
std::string SqlState(const Error& err);
inline constexpr std::string_view kUniqueViolation = "23505";

class Tx;

// Sees each statement before it is sent; an error refuses it (it is not sent
// and the error is the statement's result). Also sees "BEGIN", "COMMIT" and
// "ROLLBACK" with no arguments: COMMIT and ROLLBACK with the context that began
// the transaction. A refused COMMIT rolls the transaction back.
//
// tx is the open transaction the statement runs on, also for its COMMIT and
// ROLLBACK; null for a statement outside a transaction and for BEGIN.
//
// Re-entrancy: Intercept may run statements on tx (they pass the seam too),
// since no lock of the transaction or its connection is held around the
// seam. A statement outside a transaction is shown to the seam before its
// connection is taken from the pool, so statements the seam runs on the
// handle never wait for the caller's own connection.
class StatementSeam {
 public:
  virtual ~StatementSeam() = default;
  virtual Error Intercept(const Context& ctx, Tx* tx, std::string_view sql, const Args& args) = 0;
  // Asked by DB::Exec only (not by a transaction's statements nor by
  // ExecScript), before anything else: true runs the statement as BEGIN, the
  // statement on that transaction, then COMMIT, all with ctx and all shown to
  // Intercept. A failing statement rolls the transaction back.
  virtual bool WantsTransaction(const Context& ctx, std::string_view sql, const Args& args) { return false; }
};
using StatementSeamPtr = std::shared_ptr<StatementSeam>;

// Writes the SQL log: statement texts with placeholders, never argument values.
class SqlLogger {
 public:
  virtual ~SqlLogger() = default;
  // rows < 0 means unknown. args are given only so that an error text quoting
  // one of them can be masked.
  virtual void Trace(const Context& ctx, const std::source_location& where, std::chrono::nanoseconds elapsed,
                     std::string_view sql, int64_t rows, const Error& err, const Args& args) = 0;
};
using SqlLoggerPtr = std::shared_ptr<SqlLogger>;

// text with every bound value of args that it quotes masked as "***" (server
// messages may quote a value, and arguments can be secrets).
std::string MaskArgs(std::string text, const Args& args);

struct SqlLoggerOptions {
  lib::log::LoggerPtr logger;  // lines are written at warning level
  bool show_sql = false;       // every statement; otherwise slow ones and errors only
  std::chrono::nanoseconds slow_threshold = std::chrono::seconds(1);
};
SqlLoggerPtr NewSqlLogger(SqlLoggerOptions opts);

struct PoolOptions {
  int max_open = 8;  // 0: no limit
  int max_idle = 1;
  std::chrono::nanoseconds max_lifetime = std::chrono::hours(1);  // 0: no limit
  std::chrono::nanoseconds max_idle_time = std::chrono::minutes(5);  // 0: no limit
};

struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
};

struct DBOptions {
  // libpq connection keywords and values, passed as they are (no quoting needed).
  std::map<std::string, std::string> params;
  PoolOptions pool;
  StatementSeamPtr seam;   // may be null: statements pass straight through
  SqlLoggerPtr sql_log;    // may be null
  // Warnings the server sends (a script's RAISE WARNING) are written here at
  // warning level; null: dropped, as every other notice is.
  lib::log::LoggerPtr warning_log;
  ClockPtr clock = SystemClock();
  std::chrono::seconds connect_timeout{10};
  // The longest a COMMIT or ROLLBACK may take before it is cancelled (they
  // also run when the caller's context is already done, and in destructors).
  std::chrono::nanoseconds end_grace = std::chrono::seconds(10);
  // How long a cancelled statement may take to end before its connection is
  // given up.
  std::chrono::nanoseconds cancel_grace = std::chrono::seconds(5);
};

class Tx;

// How one statement runs; the defaults are a plain statement with a text result.
struct StatementOptions {
  // The result comes in the binary form (see ResultSet): for reads whose
  // columns are bytea, integers and time stamps, it halves what bytea costs and
  // spares the parsing of the rest.
  bool binary = false;
  // The statement is prepared on first use on each connection (by its text and
  // the kinds of its arguments) and run by name afterwards. A connection
  // opened again prepares again; a prepare that fails outside a transaction
  // falls back to the plain statement, inside one it is the statement's error.
  bool prepare = false;
  // With prepare, a statement whose lists (TextArray, IntArray) hold at most
  // kPreparedListMax values each is prepared too; one given a longer list runs
  // plain, planned for that list.
  bool prepare_short_lists = false;
};

// The longest list a prepared statement is run with: the planner prices a
// list argument of unknown length as ten values, so up to there the generic
// plan is the one the list's own would be.
inline constexpr size_t kPreparedListMax = 10;

// Something statements run on: the handle itself or an open transaction.
//
// A transaction's Executor lives only until the transaction ends (the end of
// the Transaction callback, or Commit/Rollback of Begin's Tx). Query objects
// bound to it hold a plain pointer (ExecutorRef) and must not outlive it:
// nothing bound to a transaction is stored or handed to another thread.
class Executor {
 public:
  virtual ~Executor() { alive_->store(false); }
  // Runs one statement with bound arguments $1..$n.
  virtual Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args = {},
                                 std::source_location where = std::source_location::current()) = 0;
  // The same, run as how says.
  virtual Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args,
                                 const StatementOptions& how,
                                 std::source_location where = std::source_location::current()) = 0;
  // Runs fn in a transaction (on a transaction: under a save point). fn's error
  // rolls back and is returned unchanged; an exception rolls back and goes on.
  virtual Error Transaction(const Context& ctx, const std::function<Error(Executor&)>& fn) = 0;
  virtual bool InTransaction() const = 0;

  // True until this executor can take no more statements (a transaction that
  // ended); shared, so it can be read after the executor is gone.
  const std::shared_ptr<std::atomic<bool>>& Liveness() const { return alive_; }

 protected:
  Executor() = default;

 private:
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The executor a query object runs on: a plain pointer, and in debug builds
// the executor's liveness token, so that a use after its transaction ended
// ends the process with a message instead of touching freed memory.
class ExecutorRef {
 public:
  ExecutorRef() = default;
  ExecutorRef(Executor* e)  // NOLINT: converts, like the pointer it replaces
      : e_(e)
#ifndef NDEBUG
        ,
        alive_(e ? e->Liveness() : nullptr)
#endif
  {
  }
  // The pointer, unchecked (for identity and for passing it on).
  Executor* get() const { return e_; }
  // The executor for a statement; checked in debug builds.
  Executor* operator->() const {
#ifndef NDEBUG
    if (alive_ && !alive_->load(std::memory_order_relaxed)) UsedAfterEnd();
#endif
    return e_;
  }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  [[noreturn]] static void UsedAfterEnd();
  Executor* e_ = nullptr;
#ifndef NDEBUG
  std::shared_ptr<const std::atomic<bool>> alive_;
#endif
};

class DB final : public Executor, public std::enable_shared_from_this<DB> {
 public:
  // Opens the pool and checks the server with one connection.
  static Result<std::shared_ptr<DB>> Open(const Context& ctx, DBOptions opts);
  ~DB() override;

  Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args = {},
                         std::source_location where = std::source_location::current()) override;
  Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args, const StatementOptions& how,
                         std::source_location where = std::source_location::current()) override;
  // Runs a text of several statements without arguments (schema files), on one connection.
  Error ExecScript(const Context& ctx, std::string_view sql,
                   std::source_location where = std::source_location::current());
  Error Transaction(const Context& ctx, const std::function<Error(Executor&)>& fn) override;
  bool InTransaction() const override { return false; }

  // Opens a transaction; the caller ends it with Commit or Rollback.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  Error Ping(const Context& ctx);
  PoolStats Stats() const;
  // Closes every idle connection and refuses new work.
  void Close();

  struct Impl;
  // Only Open makes a DB (Begin relies on its shared ownership).
  class Key {
    Key() = default;
    friend class DB;
  };
  DB(Key, std::unique_ptr<Impl> impl);
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};
using DBPtr = std::shared_ptr<DB>;

class Tx final : public Executor {
 public:
  // Rolls back when still open (within the end grace); never throws.
  ~Tx() override;
  Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args = {},
                         std::source_location where = std::source_location::current()) override;
  Result<ResultSet> Exec(const Context& ctx, std::string_view sql, const Args& args, const StatementOptions& how,
                         std::source_location where = std::source_location::current()) override;
  Error Transaction(const Context& ctx, const std::function<Error(Executor&)>& fn) override;
  bool InTransaction() const override { return true; }

  // Runs a text of several statements without arguments, inside the transaction.
  Error ExecScript(const Context& ctx, std::string_view sql,
                   std::source_location where = std::source_location::current());

  // Both run within DBOptions::end_grace, whatever the state of the context
  // that began the transaction.
  Error Commit();
  Error Rollback();
  Error SavePoint(std::string_view name);
  Error RollbackTo(std::string_view name);

  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Quotes an identifier that comes from the code's own tables (never from outside).
std::string QuoteIdent(std::string_view name);

}  // namespace lib::pg
