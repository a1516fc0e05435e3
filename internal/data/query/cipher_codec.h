// Encrypted columns: CipherText and CipherTextByte are stored as bytea through
// the process-wide column cipher. The cipher is deterministic, so an equality
// condition on such a column compares stored forms. An absent value is NULL.
#pragma once

#include <optional>
#include <vector>

#include "internal/data/query/schema.h"
#include "internal/pkg/valuer/valuer.h"

namespace data::query {

namespace detail {

// The stored form of a cipher value; ValueError when the cipher is unset.
template <class T>
Value CipherToDb(const T& v) {
  auto stored = v.Value();
  if (!stored) throw ValueError(stored.error());
  if (!*stored) return lib::pg::Null{};
  return lib::pg::Bytes(std::move(**stored));
}

template <class T>
lib::Error CipherFromDb(const lib::pg::ResultSet& rs, int row, int col, T& out) {
  auto b = rs.ByteA(row, col);
  if (!b) return b.error();
  return out.ScanStored(*b);
}

// The thread's buffer for the stored bytes of one value: decoded, decrypted
// into the record and reused by the next value, so a read of many rows does
// not allocate per value for it. One that a large value grew is let go.
inline lib::pg::Bytes& StoredScratch() {
  thread_local lib::pg::Bytes b;
  return b;
}

template <class T>
lib::Error CipherFromText(std::string_view t, T& out) {
  constexpr size_t kKeep = 64 * 1024;
  lib::pg::Bytes& stored = StoredScratch();
  lib::Error err = text::ByteA(t, stored);
  if (!err) err = out.ScanStored(stored);
  if (stored.capacity() > kKeep) lib::pg::Bytes().swap(stored);
  return err;
}

// From a statement value: the stored bytes (or their "\x" hex text), decrypted.
lib::Error CipherFromValue(const Value& v, pkg::valuer::CipherText& out);
lib::Error CipherFromValue(const Value& v, pkg::valuer::CipherTextByte& out);

}  // namespace detail

template <>
struct Codec<pkg::valuer::CipherText> {
  static Value ToDb(const pkg::valuer::CipherText& v) { return detail::CipherToDb(v); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, pkg::valuer::CipherText& out) {
    return detail::CipherFromDb(rs, row, col, out);
  }
  static lib::Error FromText(std::string_view t, pkg::valuer::CipherText& out) { return detail::CipherFromText(t, out); }
  static lib::Error FromValue(const Value& v, pkg::valuer::CipherText& out) { return detail::CipherFromValue(v, out); }
  static bool IsZero(const pkg::valuer::CipherText& v) { return !v.Data.has_value(); }
};

template <>
struct Codec<pkg::valuer::CipherTextByte> {
  static Value ToDb(const pkg::valuer::CipherTextByte& v) { return detail::CipherToDb(v); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, pkg::valuer::CipherTextByte& out) {
    return detail::CipherFromDb(rs, row, col, out);
  }
  static lib::Error FromText(std::string_view t, pkg::valuer::CipherTextByte& out) {
    return detail::CipherFromText(t, out);
  }
  static lib::Error FromValue(const Value& v, pkg::valuer::CipherTextByte& out) {
    return detail::CipherFromValue(v, out);
  }
  static bool IsZero(const pkg::valuer::CipherTextByte& v) { return !v.Data.has_value(); }
};

// The handle of an encrypted column: equality and membership only (the stored
// bytes have no useful order). A value that cannot be encrypted gives an
// expression carrying the error, so the statement built from it is refused.
template <class T>
class CipherField : public Field {
 public:
  using Field::Field;
  Expr Eq(const T& v) const { return Guard([&] { return EqValue(Codec<T>::ToDb(v)); }); }
  Expr Neq(const T& v) const { return Guard([&] { return NeqValue(Codec<T>::ToDb(v)); }); }
  Expr In(const std::vector<T>& vs) const { return Guard([&] { return InValues(ToDbList(vs)); }); }
  Expr NotIn(const std::vector<T>& vs) const { return Guard([&] { return NotInValues(ToDbList(vs)); }); }
  Assign Value(const T& v) const {
    Assign a{ColumnName(), Expr{}};
    a.value = Guard([&] { return Expr{"$?", {Codec<T>::ToDb(v)}}; });
    return a;
  }

 private:
  template <class F>
  static Expr Guard(F&& f) {
    try {
      return f();
    } catch (const ValueError& e) {
      return Expr{"FALSE", {}, e.error()};
    }
  }
  static std::vector<query::Value> ToDbList(const std::vector<T>& vs) {
    std::vector<query::Value> out;
    out.reserve(vs.size());
    for (const auto& v : vs) out.push_back(Codec<T>::ToDb(v));
    return out;
  }
};

template <>
class TypedField<pkg::valuer::CipherText> : public CipherField<pkg::valuer::CipherText> {
 public:
  using CipherField::CipherField;
};

template <>
class TypedField<pkg::valuer::CipherTextByte> : public CipherField<pkg::valuer::CipherTextByte> {
 public:
  using CipherField::CipherField;
};

}  // namespace data::query
