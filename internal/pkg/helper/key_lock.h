// A transaction-scoped lock on one credential key (kind and token), for a
// check-then-insert whose row does not exist yet: two writers of one key
// queue at the lock and the second sees the first one's row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/helper/helper.h"
#include "lib/pg/db.h"

namespace pkg::helper {

// The lock id of a key: the first 8 bytes of SHA-256 over kind and key, so
// the key itself never travels in a statement.
inline int64_t KeyLockId(std::string_view kind, std::string_view key) {
  std::string text(kind);
  text.push_back('\0');
  text.append(key);
  const std::string hex = Sha256(text);
  uint64_t v = 0;
  for (size_t i = 0; i < 16 && i < hex.size(); ++i) {
    const char c = hex[i];
    v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return static_cast<int64_t>(v);
}

// Holds the key's lock until tx ends (pg_advisory_xact_lock).
inline lib::Error LockKeyInTx(const lib::Context& ctx, lib::pg::Executor& tx, std::string_view kind,
                              std::string_view key) {
  auto r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {KeyLockId(kind, key)});
  return r ? lib::Error() : r.error();
}

}  // namespace pkg::helper
