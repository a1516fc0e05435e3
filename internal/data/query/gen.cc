#include "internal/data/query/gen.h"

namespace data::query {

Query Q;

namespace {
lib::pg::DBPtr& DefaultDB() {
  static lib::pg::DBPtr db;
  return db;
}
}  // namespace

Query Use(lib::pg::Executor* db) {
  Query q;
  q.db = db;
  q.UserAsset = userAsset(db);
  return q;
}

void SetDefault(lib::pg::DBPtr db) {
  DefaultDB() = db;
  Q = Use(db.get());
}

Query Query::ReplaceDB(lib::pg::Executor* other) const {
  Query q = *this;
  q.db = other;
  q.UserAsset = UserAsset.ReplaceDB(other);
  return q;
}

lib::Error Query::Transaction(const std::function<lib::Error(Query& tx)>& fn) const {
  return TransactionWithContext(lib::Context(), fn);
}

lib::Error Query::TransactionWithContext(const lib::Context& ctx,
                                         const std::function<lib::Error(Query& tx)>& fn) const {
  if (!db) return lib::NewError("query root has no database handle");
  return db->Transaction(ctx, [&](lib::pg::Executor& tx) {
    Query bound = ReplaceDB(&tx);
    return fn(bound);
  });
}

}  // namespace data::query
