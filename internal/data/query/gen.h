// The query root: one typed table object per table on one handle, and the
// transactions that bind them to one database transaction.
#pragma once

#include <functional>

#include "internal/data/query/user_asset.h"

namespace data::query {

struct Query {
  lib::pg::Executor* db = nullptr;
  userAsset UserAsset;

  // True when the root has a handle.
  bool Available() const { return db != nullptr; }
  // The same root on another handle or transaction.
  Query ReplaceDB(lib::pg::Executor* other) const;
  Query ReadDB() const { return *this; }
  Query WriteDB() const { return *this; }

  // Runs fn with a root bound to one transaction (a save point when this root is
  // already inside one): fn's error rolls back and is returned unchanged; an
  // exception rolls back and goes on.
  lib::Error Transaction(const std::function<lib::Error(Query& tx)>& fn) const;
  // The same, with the caller's context at BEGIN, COMMIT and ROLLBACK, where
  // change capture reads it.
  lib::Error TransactionWithContext(const lib::Context& ctx, const std::function<lib::Error(Query& tx)>& fn) const;
};

// A root on the handle.
Query Use(lib::pg::Executor* db);
// Fills the process-wide root (kept alive with the handle).
void SetDefault(lib::pg::DBPtr db);

// The process-wide root; empty (not Available) until SetDefault.
extern Query Q;

}  // namespace data::query
