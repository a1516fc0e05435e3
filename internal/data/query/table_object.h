// The base of every typed table object: the table's chainable query plus the
// copies on another table, under an alias or on another handle. Self keeps
// its column handles in updateTableName(name).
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
    static_cast<Do<R>&>(t) = Do<R>::ReplaceDB(db);
    return t;
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace data::query
