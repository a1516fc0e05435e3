// The hook engine: statement handlers keyed by table and statement kind,
// behind a capture guard. The statement seam hands it the parsed entries of
// every statement; a handler's error refuses the statement.
//
// Typed table handlers turn the entries of one table into records: what an
// INSERT creates, what an UPDATE changes (before and after) and what a DELETE
// removes. The rows an UPDATE or DELETE aims at are read first with the
// entry's locate query, on the statement's own transaction when it has one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/db_hook/hook/sql_handler.h"
#include "lib/db_hook/sql_parser.h"
#include "lib/log/logger.h"
#include "lib/pg/value.h"
#include "lib/result.h"

namespace lib::pg {
class DB;
}

namespace lib::db_hook::hook {

// The registry key; its text form is "<table>-<kind number>" (user_asset-2).
struct RegisterToken {
  std::string Table;
  DmlType Dml = DmlSelect;

  std::string String() const;
  auto operator<=>(const RegisterToken&) const = default;
};

// The capture guard: false captures nothing for the statement; the context
// it gives is the one handlers get.
using HookPasser = std::function<std::pair<Context, bool>(const Context& ctx)>;

// Reads rows for the typed handlers.
class DbQuery {
 public:
  virtual ~DbQuery() = default;
  // Runs sql with args as $1..$n on tx when given (the statement's own
  // transaction, so rows it wrote earlier are seen and no second connection
  // is taken), else on the pool.
  virtual Result<pg::ResultSet> Query(const Context& ctx, pg::Tx* tx, std::string_view sql,
                                      const pg::Args& args) = 0;
};
using DbQueryPtr = std::shared_ptr<DbQuery>;

// A DbQuery over the handle. Held weakly: the handle's seam leads to the
// engine that holds this. A query after the handle is gone fails.
DbQueryPtr NewDbQuery(std::weak_ptr<pg::DB> db);

struct HookEngineOptions {
  log::LoggerPtr logger;  // null: "hook-engine"
  ClockPtr clock;         // null: the system clock
  // A table and kind without a handler is warned about at most this often.
  std::chrono::nanoseconds missing_handler_every = std::chrono::minutes(1);
};

class HookEngine {
 public:
  HookEngine(HookPasser guard, DbQueryPtr query, HookEngineOptions opts = {});

  // Files handler under token. Only during assembly: the registry is read
  // without a lock. A token filed already keeps its first handler and gives
  // "duplicated sql handler: <token>".
  Error RegisterHandler(RegisterToken token, SQLHandlerPtr handler);

  // Asks the guard, then hands each entry in order to the handler of its
  // table and kind, with the guard's context; the first handler error is
  // logged and returned, and the later entries are not handled. An entry
  // without a handler is passed over (and warned about, rate-limited).
  Error Execute(const Context& ctx, pg::Tx* tx, const std::vector<SqlContent>& entries);

  const DbQueryPtr& query() const { return query_; }
  const log::LoggerPtr& logger() const { return logger_; }

 private:
  struct TokenLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Key(a) < Key(b);
    }
    static std::pair<std::string_view, int> Key(const RegisterToken& t) { return {t.Table, t.Dml}; }
    static std::pair<std::string_view, int> Key(const std::pair<std::string_view, int>& k) { return k; }
  };
  void WarnMissing(const SqlContent& entry);

  std::map<RegisterToken, SQLHandlerPtr, TokenLess> registered_;
  log::LoggerPtr logger_;
  HookPasser enableHook_;
  DbQueryPtr query_;
  ClockPtr clock_;
  std::chrono::nanoseconds warnEvery_;
  std::mutex warnMu_;
  std::map<RegisterToken, Clock::time_point, TokenLess> warned_;
};
using HookEnginePtr = std::shared_ptr<HookEngine>;

HookEnginePtr NewHookEngine(HookPasser guard, DbQueryPtr query, HookEngineOptions opts = {});

// The column name of a record field: lower snake case, a run of capitals
// after a word's first capital kept in the word (UserID: user_id, UniqueId:
// unique_id, AccDataStatus: acc_data_status, ID: id).
std::string nameMapping(std::string_view field);

// The query that reads the rows an UPDATE or DELETE aims at: the parser's
// locate text, or one built from the table, alias and condition.
std::string GenerateLocateSQL(const SqlContent& entry);

// How the engine reaches a record type.
template <class T>
struct RecordSchema {
  // The fields of T in declaration order; nameMapping of each is its column.
  std::vector<std::string> fields;
  // Sets field i of the record from one value, as the column's own reader
  // reads it; a NULL gives the field its empty value. Errors name the column
  // and the field, never the value.
  std::function<Error(T&, size_t field, const pg::Value&)> set;
  // The records of a result holding every column of the table.
  std::function<Result<std::vector<T>>(const pg::ResultSet&)> read;
};

// Specialised next to a record type: static const RecordSchema<T>& Get().
template <class T>
struct RecordSchemaOf;

template <class T>
struct CreateHook {
  T New;
};
template <class T>
struct UpdateHook {
  T Old;
  T New;
};
template <class T>
struct DeleteHook {
  T RM;
};

// The typed handlers of one table. DeleteHandler may be empty (DELETE then
// has no handler).
template <class T>
struct HookInterface {
  std::string TableName;
  log::LoggerPtr Logger;  // null: the engine's
  std::function<Error(const Context&, const SqlContent&, std::vector<UpdateHook<T>>)> UpdateHandler;
  std::function<Error(const Context&, const SqlContent&, std::vector<CreateHook<T>>)> CreateHandler;
  std::function<Error(const Context&, const SqlContent&, std::vector<DeleteHook<T>>)> DeleteHandler;
};

// Column to field, built once per table from the field names.
struct poSchema {
  std::unordered_map<std::string, size_t> colMapping;
  std::vector<std::string> fields;

  // A later field of the same column replaces an earlier one.
  void parseSchema(const std::vector<std::string>& fieldNames);
  std::optional<size_t> Find(std::string_view column) const;
};

// The plain operation form of a handler.
class internalSqlHandler final : public SQLHandler {
 public:
  using Fn = std::function<Error(const Context&, pg::Tx*, const SqlContent&)>;
  explicit internalSqlHandler(Fn before) : before_(std::move(before)) {}
  Error BeforeSQLProcess(const Context& ctx, pg::Tx* tx, const SqlContent& entry) override {
    return before_(ctx, tx, entry);
  }

 private:
  Fn before_;
};

namespace detail {
// Out of line, so each record type does not instantiate them.
Error ColumnNotFound(std::string_view column);
void WarnSetField(const log::Logger& l, std::string_view table, std::string_view column, const Error& err);
void WarnLocate(const log::Logger& l, const SqlContent& entry, const Error& err);
void WarnConstruct(const log::Logger& l, std::string_view table, const Error& err);
Result<pg::ResultSet> Locate(DbQuery& q, const Context& ctx, pg::Tx* tx, const SqlContent& entry);
}  // namespace detail

template <class T>
class hookHelper {
 public:
  hookHelper(HookInterface<T> intf, const RecordSchema<T>& schema, DbQueryPtr query, log::LoggerPtr fallback)
      : hookIntf_(std::move(intf)), schema_(schema), query_(std::move(query)) {
    if (!hookIntf_.Logger) hookIntf_.Logger = std::move(fallback);
    ps_.parseSchema(schema_.fields);
  }

  // Fills rec (a new record, or a located one to update) from the values.
  // The first failure is logged and returned; fields set before it stay set.
  Error mapToPo(const std::map<std::string, pg::Value>& values, T& rec) const {
    for (const auto& [column, v] : values) {
      if (auto err = setField(rec, column, v)) {
        detail::WarnSetField(*hookIntf_.Logger, hookIntf_.TableName, column, err);
        return err;
      }
    }
    return {};
  }

  Error createHook(const Context& ctx, pg::Tx*, const SqlContent& entry) const {
    std::vector<CreateHook<T>> rows;
    rows.reserve(entry.CreateValue.size());
    for (const auto& values : entry.CreateValue) {
      CreateHook<T> row{};
      if (auto err = mapToPo(values, row.New)) return err;
      rows.push_back(std::move(row));
    }
    return hookIntf_.CreateHandler(ctx, entry, std::move(rows));
  }

  Error updateHook(const Context& ctx, pg::Tx* tx, const SqlContent& entry) const {
    auto located = locate(ctx, tx, entry);
    if (!located) return located.error();
    std::vector<UpdateHook<T>> rows;
    rows.reserve(located->size());
    for (T& old : *located) {
      T updated = old;
      if (auto err = mapToPo(entry.UpdateValue, updated)) {
        detail::WarnConstruct(*hookIntf_.Logger, hookIntf_.TableName, err);
        return err;
      }
      applyLiterals(updated, entry);
      rows.push_back(UpdateHook<T>{std::move(old), std::move(updated)});
    }
    return hookIntf_.UpdateHandler(ctx, entry, std::move(rows));
  }

  Error deleteHook(const Context& ctx, pg::Tx* tx, const SqlContent& entry) const {
    auto located = locate(ctx, tx, entry);
    if (!located) return located.error();
    std::vector<DeleteHook<T>> rows;
    rows.reserve(located->size());
    for (T& rm : *located) rows.push_back(DeleteHook<T>{std::move(rm)});
    return hookIntf_.DeleteHandler(ctx, entry, std::move(rows));
  }

 private:
  Error setField(T& rec, std::string_view column, const pg::Value& v) const {
    auto i = ps_.Find(column);
    if (!i) return detail::ColumnNotFound(column);
    return schema_.set(rec, *i, v);
  }

  Result<std::vector<T>> locate(const Context& ctx, pg::Tx* tx, const SqlContent& entry) const {
    auto rs = detail::Locate(*query_, ctx, tx, entry);
    Result<std::vector<T>> rows = rs ? schema_.read(*rs) : Result<std::vector<T>>(Fail(rs.error()));
    if (!rows) detail::WarnLocate(*hookIntf_.Logger, entry, rows.error());
    return rows;
  }

  // A SET item given as a string literal is applied as its text where the
  // field takes text; elsewhere the field stays as it was (the handler still
  // finds the literal in the entry).
  void applyLiterals(T& rec, const SqlContent& entry) const {
    for (const auto& [column, text] : entry.UpdateExpr) {
      auto i = ps_.Find(column);
      if (!i) continue;
      T tmp = rec;
      if (!schema_.set(tmp, *i, pg::Value(text))) rec = std::move(tmp);
    }
  }

  HookInterface<T> hookIntf_;
  const RecordSchema<T>& schema_;
  poSchema ps_;
  DbQueryPtr query_;
};

// Files the typed handlers of intf.TableName that are given: create for
// INSERT, update for UPDATE and delete for DELETE. The first
// registration error is returned. schema must outlive the engine.
template <class T>
Error RegisterHook(HookEngine& engine, HookInterface<T> intf, const RecordSchema<T>& schema) {
  const std::string table = intf.TableName;
  const bool withCreate = static_cast<bool>(intf.CreateHandler);
  const bool withUpdate = static_cast<bool>(intf.UpdateHandler);
  const bool withDelete = static_cast<bool>(intf.DeleteHandler);
  auto h = std::make_shared<const hookHelper<T>>(std::move(intf), schema, engine.query(), engine.logger());
  auto handler = [](auto fn) { return std::make_shared<internalSqlHandler>(std::move(fn)); };
  Error first;
  auto file = [&](DmlType kind, SQLHandlerPtr hd) {
    Error err = engine.RegisterHandler({table, kind}, std::move(hd));
    if (!first) first = err;
  };
  if (withCreate)
    file(DmlInsert,
         handler([h](const Context& c, pg::Tx* tx, const SqlContent& e) { return h->createHook(c, tx, e); }));
  if (withUpdate)
    file(DmlUpdate,
         handler([h](const Context& c, pg::Tx* tx, const SqlContent& e) { return h->updateHook(c, tx, e); }));
  if (withDelete)
    file(DmlDelete,
         handler([h](const Context& c, pg::Tx* tx, const SqlContent& e) { return h->deleteHook(c, tx, e); }));
  return first;
}

// The same with the record's own schema (RecordSchemaOf<T>).
template <class T>
Error RegisterHook(HookEngine& engine, HookInterface<T> intf) {
  return RegisterHook<T>(engine, std::move(intf), RecordSchemaOf<T>::Get());
}

}  // namespace lib::db_hook::hook
