/*
 * Sends each parsed entry of a statement to the handler filed for its table and statement kind,
 * once a guard has let the statement through. A handler's error stops the run and goes back to the
 * caller, while an entry with no handler is skipped with a rate-limited warning. The rest supports
 * typed handlers: mapping field names to columns, building the query that reads the affected rows,
 * and running it on the statement's transaction or the pool.
 */
#include "lib/db_hook/hook/hook.h"

#include "lib/format.h"
#include "lib/pg/db.h"

namespace lib::db_hook::hook {

std::string RegisterToken::String() const { return Sprintf("%s-%d", Table, static_cast<int>(Dml)); }

namespace {

class PoolQuery final : public DbQuery {
 public:
  explicit PoolQuery(std::weak_ptr<pg::DB> db) : db_(std::move(db)) {}

  Result<pg::ResultSet> Query(const Context& ctx, pg::Tx* tx, std::string_view sql, const pg::Args& args) override {
    // Locate texts repeat with the query layer's statements: prepared once
    // per connection, read in the binary form the record readers take.
    static constexpr pg::StatementOptions kHow{.binary = true, .prepare = true};
    if (tx) return tx->Exec(ctx, sql, args, kHow);
    // The handle is needed only without a transaction; the locked pointer then keeps it alive
    // until Exec returns.
    auto db = db_.lock();
    if (!db) return Fail(NewError("locate rows: the database handle is closed"));
    return db->Exec(ctx, sql, args, kHow);
  }

 private:
  std::weak_ptr<pg::DB> db_;
};

// A handler's or a locate query's error may quote a value of the statement
// (the server's messages do): each is masked before the text is logged.
std::string Masked(const Error& err, const SqlContent& e) {
  // The list gathers condition arguments, SET values and the values of every inserted row, as the
  // error text alone does not tell which kind it quotes.
  pg::Args values = e.WhereArgs;
  for (const auto& [col, v] : e.UpdateValue) values.push_back(v);
  for (const auto& row : e.CreateValue)
    for (const auto& [col, v] : row) values.push_back(v);
  return pg::MaskArgs(err.Text(), values);
}

}  // namespace

DbQueryPtr NewDbQuery(std::weak_ptr<pg::DB> db) { return std::make_shared<PoolQuery>(std::move(db)); }

HookEngine::HookEngine(HookPasser guard, DbQueryPtr query, HookEngineOptions opts)
    : logger_(opts.logger ? std::move(opts.logger) : log::NewForSubModule("hook-engine")),
      enableHook_(std::move(guard)),
      query_(std::move(query)),
      clock_(opts.clock ? std::move(opts.clock) : SystemClock()),
      warnEvery_(opts.missing_handler_every) {}

Error HookEngine::RegisterHandler(RegisterToken token, SQLHandlerPtr handler) {
  if (registered_.count(token)) return NewError("duplicated sql handler: " + token.String());
  registered_.emplace(std::move(token), std::move(handler));
  return {};
}

Error HookEngine::Execute(const Context& ctx, pg::Tx* tx, const std::vector<SqlContent>& entries) {
  // Most statements are reads, which give no entries: nothing to ask about.
  if (entries.empty()) return {};
  // Asked once per statement, so its entries share one answer and one context.
  auto [hctx, allowed] = enableHook_(ctx);
  if (!allowed) return {};
  for (const auto& e : entries) {
    // The pair only views the entry's table name; the map's comparison accepts it, so no token
    // with its own string is built for the lookup.
    auto it = registered_.find(std::pair<std::string_view, int>(e.Table, e.Dml));
    if (it == registered_.end()) {
      WarnMissing(e);
      continue;
    }
    if (auto err = it->second->BeforeSQLProcess(hctx, tx, e)) {
      // Masking touches the log line only; the caller gets the handler's error as it is.
      logger_->Warnf("handle %s sql failed %v", it->first.String(), Masked(err, e));
      return err;
    }
  }
  return {};
}

void HookEngine::WarnMissing(const SqlContent& e) {
  // Writes to tables nobody captures (the change records among them) would
  // otherwise log a line each.
  constexpr size_t kMaxTracked = 1024;
  const auto now = clock_->Now();
  {
    std::lock_guard<std::mutex> l(warnMu_);
    auto it = warned_.find(std::pair<std::string_view, int>(e.Table, e.Dml));
    if (it != warned_.end()) {
      // With a one-minute limit, a miss 30 seconds after a warning stays silent. If the clock is
      // set back an hour, the difference is negative and would silence warnings until it caught
      // up; the second test lets one through and restarts from the new time.
      if (now - it->second < warnEvery_ && now >= it->second) return;
      it->second = now;
    } else {
      // Forgetting everything bounds the memory; the cost is that known pairs may be warned about
      // again early.
      if (warned_.size() >= kMaxTracked) warned_.clear();
      warned_.emplace(RegisterToken{e.Table, e.Dml}, now);
    }
  }
  logger_->Warnf("can't find handler for %v", RegisterToken{e.Table, e.Dml}.String());
}

HookEnginePtr NewHookEngine(HookPasser guard, DbQueryPtr query, HookEngineOptions opts) {
  return std::make_shared<HookEngine>(std::move(guard), std::move(query), std::move(opts));
}

std::string nameMapping(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  bool prevBegan = false;  // the character before was a capital that began a word
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c < 'A' || c > 'Z') {
      out += c;
      prevBegan = false;
      continue;
    }
    bool began = i == 0;
    if (i > 0 && !prevBegan) {
      out += '_';
      began = true;
    }
    out += static_cast<char>(c - 'A' + 'a');
    prevBegan = began;
  }
  return out;
}

// The entry's own locate text wins. Otherwise table user_asset, alias a and condition "a.id = $1"
// give "select * from user_asset AS a WHERE a.id = $1"; with no condition the whole table is read.
std::string GenerateLocateSQL(const SqlContent& e) {
  if (!e.Locate.empty()) return e.Locate;
  std::string sql = "select * from " + e.Table;
  if (!e.Alias.empty()) sql += " AS " + e.Alias;
  if (e.Where) sql += " WHERE " + *e.Where;
  return sql;
}

void poSchema::parseSchema(const std::vector<std::string>& fieldNames) {
  fields = fieldNames;
  colMapping.clear();
  for (size_t i = 0; i < fields.size(); ++i) colMapping.insert_or_assign(nameMapping(fields[i]), i);
}

std::optional<size_t> poSchema::Find(std::string_view column) const {
  auto it = colMapping.find(std::string(column));
  if (it == colMapping.end()) return std::nullopt;
  return it->second;
}

namespace detail {

Error ColumnNotFound(std::string_view column) { return Errorf("column %s can't find ", column); }

void WarnSetField(const log::Logger& l, std::string_view table, std::string_view column, const Error& err) {
  l.Warnf("set %s field %s failed %v", table, column, err);
}

void WarnLocate(const log::Logger& l, const SqlContent& entry, const Error& err) {
  if (entry.Dml == DmlUpdate)
    l.Warnf("locate update row failed %v", Masked(err, entry));
  else
    l.Warnf("locate delete row failed %v", Masked(err, entry));
}

void WarnConstruct(const log::Logger& l, std::string_view table, const Error& err) {
  l.Warnf("construct updated %s data failed :%v", table, err);
}

// A built query takes over the condition text unchanged, so the condition's arguments are passed
// on as they are.
Result<pg::ResultSet> Locate(DbQuery& q, const Context& ctx, pg::Tx* tx, const SqlContent& entry) {
  return q.Query(ctx, tx, GenerateLocateSQL(entry), entry.WhereArgs);
}

}  // namespace detail

}  // namespace lib::db_hook::hook
