// Statement arguments and result values of the database layer. Arguments are
// always bound parameters; lists travel as one array parameter (= ANY($1)).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"

struct pg_result;

namespace lib::pg {

struct Null {
  bool operator==(const Null&) const = default;
};
using Bytes = std::vector<uint8_t>;
// Time stamps at the database's precision, in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using TextArray = std::vector<std::string>;
using IntArray = std::vector<int64_t>;

// The forms an argument takes on its way to the server (and to the statement seam).
using Value = std::variant<Null, bool, int64_t, double, std::string, Bytes, Timestamp, TextArray, IntArray>;
using Args = std::vector<Value>;

// A value or Null when absent.
template <class T>
Value Optional(const std::optional<T>& v) {
  if (!v) return Null{};
  return Value(*v);
}

// The text form the server reads for a value (arrays as "{...}" literals,
// time stamps as "YYYY-MM-DD hh:mm:ss.ffffff+00").
std::string ValueText(const Value& v);
// A time stamp in the server's text form, UTC.
std::string TimestampText(Timestamp t);
// Reads the server's timestamp/timestamptz text form.
Result<Timestamp> ParseTimestamp(std::string_view text);

// The rows (or the outcome) of one statement. Values are read by row and column.
//
// A result may come in the server's binary form (a statement run with
// StatementOptions::binary). Every accessor gives the same value, the same
// NULL and the same error for both forms: the binary form of integers, bytea,
// time stamps, booleans and floats is decoded directly, text and jsonb are
// their own text, and Text of any other covered type gives the text form the
// server would have sent in a UTC session (made on first use and kept with the
// result). A binary column of a type not covered is not Readable.
class ResultSet {
 public:
  ResultSet() = default;
  explicit ResultSet(std::shared_ptr<pg_result> res);

  int Rows() const;
  int Columns() const;
  std::string ColumnName(int col) const;
  // The column's index, or -1.
  int Column(std::string_view name) const;
  // Rows changed by an INSERT, UPDATE or DELETE; rows returned by a SELECT.
  int64_t RowsAffected() const;
  // The command tag ("INSERT 0 1", "COMMIT", ...).
  std::string CommandTag() const;

  // True when the column came in the binary form.
  bool Binary(int col) const;
  // False for a binary column of a type the accessors do not read.
  bool Readable(int col) const;
  // The type of the column (the server's type oid).
  unsigned TypeOid(int col) const;

  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  Result<int64_t> Int64(int row, int col) const;
  Result<double> Double(int row, int col) const;
  Result<bool> Bool(int row, int col) const;
  Result<Bytes> ByteA(int row, int col) const;
  Result<Timestamp> Time(int row, int col) const;

 private:
  struct Rendered;
  std::string_view Render(int row, int col) const;

  std::shared_ptr<pg_result> res_;
  // Text forms of binary values that have no text of their own; only for binary results.
  std::shared_ptr<Rendered> rendered_;
};

}  // namespace lib::pg
