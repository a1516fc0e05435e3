// How a table record maps onto its columns: per column a name, flags and the
// conversions between the record's field and the database value. Column types
// take part through a Codec specialisation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/query/expr.h"
#include "lib/pg/value.h"

namespace data::query {

using lib::pg::Timestamp;

// Conversions of one field type: ToDb (the stored form), FromDb (from a result
// column that is not NULL), IsZero (left out or defaulted on insert). A codec
// may also give FromText (from the column's text, not NULL), which row
// decoding of text results prefers: the text is fetched once per field.
// Binary results are read through FromDb, whose ResultSet accessors read
// either form.
template <class T>
struct Codec;

// Parsers of the server's text forms, for FromText.
namespace text {
lib::Error Int64(std::string_view t, int64_t& out);
lib::Error Bool(std::string_view t, bool& out);
lib::Error Double(std::string_view t, double& out);
// "\x" and hex digits.
lib::Error ByteA(std::string_view t, lib::pg::Bytes& out);
}  // namespace text

template <class T>
concept HasFromText = requires(std::string_view t, T& v) { Codec<T>::FromText(t, v); };

// A codec may also give FromValue: the field from one statement value (the
// forms a statement's arguments take, which the statement seam sees), not
// NULL. It reads the value as the column's own reader reads the stored one.
template <class T>
concept HasFromValue = requires(const Value& x, T& v) { Codec<T>::FromValue(x, v); };

// The FromValue errors for a value whose form the field does not take; the
// change capture words them with the column and the field.
const lib::Error& ErrValueNotConvertible();
const lib::Error& ErrValueNotTime();

// Readers of statement values, for FromValue.
namespace value {
// Text or bytes.
lib::Error String(const Value& v, std::string& out);
// An integer, or a float truncated.
lib::Error Int64(const Value& v, int64_t& out);
lib::Error Bool(const Value& v, bool& out);
// A float or an integer.
lib::Error Double(const Value& v, double& out);
lib::Error Bytes(const Value& v, lib::pg::Bytes& out);
// A time stamp; or a text "YYYY-MM-DD hh:mm:ss" (a fraction of seconds may
// follow), read as UTC, and any other text as the zero time stamp.
lib::Error Time(const Value& v, Timestamp& out);
// The soft-deletion stamp: a time stamp, or the server's text form of one.
lib::Error Stamp(const Value& v, std::optional<Timestamp>& out);
}  // namespace value

template <>
struct Codec<std::string> {
  static Value ToDb(const std::string& v) { return v; }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, std::string& out) {
    out.assign(rs.Text(row, col));
    return {};
  }
  static lib::Error FromText(std::string_view t, std::string& out) {
    out.assign(t);
    return {};
  }
  static lib::Error FromValue(const Value& v, std::string& out) { return value::String(v, out); }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static Value ToDb(I v) { return static_cast<int64_t>(v); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, I& out) {
    auto v = rs.Int64(row, col);
    if (!v) return v.error();
    out = static_cast<I>(*v);
    return {};
  }
  static lib::Error FromText(std::string_view t, I& out) {
    int64_t v = 0;
    if (auto err = text::Int64(t, v)) return err;
    out = static_cast<I>(v);
    return {};
  }
  static lib::Error FromValue(const Value& x, I& out) {
    int64_t v = 0;
    if (auto err = value::Int64(x, v)) return err;
    out = static_cast<I>(v);
    return {};
  }
  static bool IsZero(I v) { return v == 0; }
};

template <>
struct Codec<bool> {
  static Value ToDb(bool v) { return v; }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, bool& out) {
    auto v = rs.Bool(row, col);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  static lib::Error FromText(std::string_view t, bool& out) { return text::Bool(t, out); }
  static lib::Error FromValue(const Value& v, bool& out) { return value::Bool(v, out); }
  static bool IsZero(bool v) { return !v; }
};

template <>
struct Codec<double> {
  static Value ToDb(double v) { return v; }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, double& out) {
    auto v = rs.Double(row, col);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  static lib::Error FromText(std::string_view t, double& out) { return text::Double(t, out); }
  static lib::Error FromValue(const Value& v, double& out) { return value::Double(v, out); }
  static bool IsZero(double v) { return v == 0; }
};

template <>
struct Codec<Timestamp> {
  static Value ToDb(Timestamp v) { return v; }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, Timestamp& out) {
    auto v = rs.Time(row, col);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  static lib::Error FromText(std::string_view t, Timestamp& out) {
    auto v = lib::pg::ParseTimestamp(t);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  static lib::Error FromValue(const Value& v, Timestamp& out) { return value::Time(v, out); }
  static bool IsZero(Timestamp v) { return v == Timestamp{}; }
};

template <>
struct Codec<lib::pg::Bytes> {
  static Value ToDb(const lib::pg::Bytes& v) { return v; }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, lib::pg::Bytes& out) {
    auto v = rs.ByteA(row, col);
    if (!v) return v.error();
    out = std::move(*v);
    return {};
  }
  static lib::Error FromText(std::string_view t, lib::pg::Bytes& out) { return text::ByteA(t, out); }
  static lib::Error FromValue(const Value& v, lib::pg::Bytes& out) { return value::Bytes(v, out); }
  static bool IsZero(const lib::pg::Bytes& v) { return v.empty(); }
};

// A nullable column: NULL when absent.
template <class T>
struct Codec<std::optional<T>> {
  static Value ToDb(const std::optional<T>& v) { return v ? Codec<T>::ToDb(*v) : Value(lib::pg::Null{}); }
  static lib::Error FromDb(const lib::pg::ResultSet& rs, int row, int col, std::optional<T>& out) {
    T v{};
    if (auto err = Codec<T>::FromDb(rs, row, col, v)) return err;
    out = std::move(v);
    return {};
  }
  static lib::Error FromText(std::string_view t, std::optional<T>& out)
    requires HasFromText<T>
  {
    T v{};
    if (auto err = Codec<T>::FromText(t, v)) return err;
    out = std::move(v);
    return {};
  }
  static lib::Error FromValue(const Value& x, std::optional<T>& out)
    requires HasFromValue<T>
  {
    T v{};
    if (auto err = Codec<T>::FromValue(x, v)) return err;
    out = std::move(v);
    return {};
  }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
};

// The soft-deletion stamp: NULL while the row is live.
using DeletedAt = std::optional<Timestamp>;

enum ColumnFlags : unsigned {
  kPrimaryKey = 1,
  kDbDefault = 2,   // a zero value is left out of the insert and read back
  kCreatedAt = 4,
  kUpdatedAt = 8,
  kDeletedAt = 16,
};

// The schema without the record type: what the statement builder needs.
struct ColumnInfo {
  std::string name;
  unsigned flags = 0;
};
struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  int pk = -1;
  int created_at = -1;
  int updated_at = -1;
  int deleted_at = -1;
  // Every column qualified by the table, quoted, for the SELECT of the table
  // itself (made once, when the schema is built).
  std::string select_list;
  // Each column qualified by the table, quoted, in column order (the pieces of
  // select_list, for reads of some of the columns).
  std::vector<std::string> qualified_columns;
  // Every column, quoted, for RETURNING.
  std::string returning_list;
  int Find(std::string_view column) const;
};

// Fills select_list, qualified_columns and returning_list.
void FinishTableInfo(TableInfo& t);

template <class R>
struct Schema {
  using SetFn = std::function<lib::Error(R&, const lib::pg::ResultSet&, int, int)>;
  using SetValueFn = std::function<lib::Error(R&, const Value&)>;
  TableInfo info;
  std::vector<std::function<Value(const R&)>> get;
  std::vector<SetFn> set;  // a NULL resets
  std::vector<SetFn> set_binary;  // the same, for a column in the binary form
  // The same from one statement value (Codec::FromValue); null for a column
  // whose codec has none.
  std::vector<SetValueFn> set_value;
  std::vector<std::function<bool(const R&)>> is_zero;
  // Plain defaults a zero field takes on insert, in the row and the record.
  std::vector<std::function<void(R&)>> apply_default;
};

// Builds a Schema column by column, in the table's column order.
template <class R>
class SchemaBuilder {
 public:
  explicit SchemaBuilder(std::string table) { s_.info.name = std::move(table); }

  template <class T>
  SchemaBuilder& Col(std::string name, T R::*member, unsigned flags = 0) {
    return ColWithDefault<T>(std::move(name), member, flags, std::nullopt);
  }
  // A zero field becomes def on insert (a plain default the record declares).
  template <class T>
  SchemaBuilder& ColDefault(std::string name, T R::*member, T def, unsigned flags = 0) {
    return ColWithDefault<T>(std::move(name), member, flags, std::optional<T>(std::move(def)));
  }

  std::shared_ptr<const Schema<R>> Build() {
    FinishTableInfo(s_.info);
    return std::make_shared<const Schema<R>>(std::move(s_));
  }

 private:
  template <class T>
  SchemaBuilder& ColWithDefault(std::string name, T R::*member, unsigned flags, std::optional<T> def) {
    int idx = static_cast<int>(s_.info.columns.size());
    if (flags & kPrimaryKey) s_.info.pk = idx;
    if (flags & kCreatedAt) s_.info.created_at = idx;
    if (flags & kUpdatedAt) s_.info.updated_at = idx;
    if (flags & kDeletedAt) s_.info.deleted_at = idx;
    s_.info.columns.push_back({std::move(name), flags});
    s_.get.push_back([member](const R& r) { return Codec<T>::ToDb(r.*member); });
    if constexpr (HasFromText<T>) {
      // One fetch of the text per field: a NULL column gives a view without
      // data (an empty value a view of ""), so it needs no second look-up.
      s_.set.push_back([member](R& r, const lib::pg::ResultSet& rs, int row, int col) -> lib::Error {
        std::string_view t = rs.Text(row, col);
        if (t.data() == nullptr) {
          r.*member = T{};
          return {};
        }
        return Codec<T>::FromText(t, r.*member);
      });
    }
    auto from_db = [member](R& r, const lib::pg::ResultSet& rs, int row, int col) -> lib::Error {
      if (rs.IsNull(row, col)) {
        r.*member = T{};
        return {};
      }
      return Codec<T>::FromDb(rs, row, col, r.*member);
    };
    if constexpr (!HasFromText<T>) s_.set.push_back(from_db);
    s_.set_binary.push_back(from_db);
    s_.set_value.push_back(ValueSetter<T>(member, flags));
    s_.is_zero.push_back([member](const R& r) { return Codec<T>::IsZero(r.*member); });
    if (def) {
      s_.apply_default.push_back([member, d = *def](R& r) {
        if (Codec<T>::IsZero(r.*member)) r.*member = d;
      });
    } else {
      s_.apply_default.push_back(nullptr);
    }
    return *this;
  }
  template <class T>
  static typename Schema<R>::SetValueFn ValueSetter(T R::*member, unsigned flags) {
    (void)flags;
    if constexpr (std::is_same_v<T, DeletedAt>) {
      if (flags & kDeletedAt)
        return [member](R& r, const Value& v) -> lib::Error {
          if (std::holds_alternative<lib::pg::Null>(v)) {
            r.*member = T{};
            return {};
          }
          return value::Stamp(v, r.*member);
        };
    }
    if constexpr (HasFromValue<T>) {
      return [member](R& r, const Value& v) -> lib::Error {
        if (std::holds_alternative<lib::pg::Null>(v)) {
          r.*member = T{};
          return {};
        }
        return Codec<T>::FromValue(v, r.*member);
      };
    }
    return nullptr;
  }
  Schema<R> s_;
};

// A typed handle: takes values of the field's type.
template <class T>
class TypedField : public Field {
 public:
  using Field::Field;
  Expr Eq(const T& v) const { return EqValue(Codec<T>::ToDb(v)); }
  Expr Neq(const T& v) const { return NeqValue(Codec<T>::ToDb(v)); }
  Expr Gt(const T& v) const { return GtValue(Codec<T>::ToDb(v)); }
  Expr Gte(const T& v) const { return GteValue(Codec<T>::ToDb(v)); }
  Expr Lt(const T& v) const { return LtValue(Codec<T>::ToDb(v)); }
  Expr Lte(const T& v) const { return LteValue(Codec<T>::ToDb(v)); }
  Expr In(const std::vector<T>& vs) const { return InValues(ToDbList(vs)); }
  Expr NotIn(const std::vector<T>& vs) const { return NotInValues(ToDbList(vs)); }
  Assign Value(const T& v) const { return ValueOf(Codec<T>::ToDb(v)); }

 private:
  static std::vector<query::Value> ToDbList(const std::vector<T>& vs) {
    std::vector<query::Value> out;
    out.reserve(vs.size());
    for (const auto& v : vs) out.push_back(Codec<T>::ToDb(v));
    return out;
  }
};

using String = TypedField<std::string>;
using Int = TypedField<int64_t>;
using Int32 = TypedField<int32_t>;
using Uint = TypedField<uint64_t>;
using Bool = TypedField<bool>;
using Time = TypedField<Timestamp>;
using Bytes = TypedField<lib::pg::Bytes>;
template <class T>
using Generic = TypedField<T>;

}  // namespace data::query
