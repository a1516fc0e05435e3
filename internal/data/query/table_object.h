// The base of every typed table object: the table's chainable query plus the
// copies on another table, under an alias or on another handle. Self keeps
// its column handles in updateTableName(name). Column handles are single
// pointers to interned names, so copying a table object copies no strings.
#pragma once

#include "internal/data/query/do.h"

namespace data::query {

template <class Self, class R>
class TableObject : public Do<R> {
 public:
  explicit TableObject(lib::pg::Executor* db) : Do<R>(R::Schema(), db) {}

  // The same table object on another table of this shape.
  Self Table(const std::string& name) const {
    Self t = self();
    static_cast<Do<R>&>(t) = Do<R>::Table(name);
    t.updateTableName(name);
    return t;
  }
  // The same table object under an alias (self-joins, sub-queries).
  Self As(const std::string& alias) const {
    Self t = self();
    static_cast<Do<R>&>(t) = Do<R>::As(alias);
    t.updateTableName(alias);
    return t;
  }
  // The same table object on another handle or transaction.
  Self ReplaceDB(lib::pg::Executor* db) const {
    Self t = self();
    static_cast<Do<R>&>(t) = static_cast<const Do<R>&>(*this).ReplaceDB(db);
    return t;
  }
  // The same table object on another handle, every statement with ctx (the
  // root bound to a transaction, or to a request's context).
  Self Bind(lib::pg::Executor* db, const lib::Context& ctx) const {
    Self t = self();
    static_cast<Do<R>&>(t) = static_cast<const Do<R>&>(*this).ReplaceDB(db).WithContext(ctx);
    return t;
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace data::query
