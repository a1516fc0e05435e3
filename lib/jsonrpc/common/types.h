// Value types that travel in JSON-RPC messages as "0x"-prefixed hexadecimal
// JSON strings: a 32-byte Hash, a byte string Bytes, a big integer Big, and the
// unsigned integers Uint64 and Uint.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.h"
#include "lib/format.h"
#include "lib/jsonrpc/common/hexutil.h"

namespace lib::jsonrpc::common {

inline constexpr size_t kHashLength = 32;

// A value handed to the query-language binding hooks.
using GraphQLInput = std::variant<std::nullptr_t, bool, int32_t, int64_t, double, std::string>;

// A value read from storage for Hash::Scan.
using ScanSource = std::variant<std::nullptr_t, bool, int64_t, double, std::string,
                                std::vector<uint8_t>>;

// Exactly 32 bytes, written as "0x" and 64 lower-case digits.
class Hash {
 public:
  Hash() = default;
  explicit Hash(const std::array<uint8_t, kHashLength>& b) : b_(b) {}

  std::vector<uint8_t> Bytes() const { return {b_.begin(), b_.end()}; }
  // The 32 bytes as a big-endian unsigned integer.
  BigInt Big() const { return BigInt::FromBytes(b_); }
  std::string Hex() const { return Encode(b_); }
  std::string String() const { return Hex(); }
  // The first and last three bytes joined by an ellipsis.
  std::string TerminalString() const;
  // Copies the last 32 bytes of b right-aligned; a shorter b leaves the
  // leading bytes as they were.
  void SetBytes(std::span<const uint8_t> b);
  // A random value for property tests: bytes after a random position m are
  // random, the others kept.
  Hash Generate(std::mt19937_64& rng) const;
  // From a stored byte string of exactly 32 bytes.
  lib::Error Scan(const ScanSource& src);
  // The 32 bytes for storage.
  std::vector<uint8_t> Value() const { return Bytes(); }

  std::string MarshalText() const { return Hex(); }
  lib::Error UnmarshalText(std::string_view input);
  std::string MarshalJSON() const { return "\"" + Hex() + "\""; }
  lib::Error UnmarshalJSON(std::string_view input);

  static bool ImplementsGraphQLType(std::string_view name) { return name == "Bytes32"; }
  lib::Error UnmarshalGraphQL(const GraphQLInput& input);

  const std::array<uint8_t, kHashLength>& data() const { return b_; }
  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  std::array<uint8_t, kHashLength> b_{};
};

// Prints the bytes with the verb: %v and %s "0x…", %x and %X the digits (with
// "0x" for %#x), %q quoted, %d the byte values.
void FormatValue(std::string& out, const lib::FmtSpec& spec, const Hash& h);

// A byte string of any length, written as "0x" and two digits per byte.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> b) : b_(std::move(b)) {}

  std::string String() const { return Encode(b_); }
  std::string MarshalText() const { return String(); }
  lib::Error UnmarshalText(std::string_view input);
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  lib::Error UnmarshalJSON(std::string_view input);

  static bool ImplementsGraphQLType(std::string_view name) { return name == "Bytes"; }
  lib::Error UnmarshalGraphQL(const GraphQLInput& input);

  const std::vector<uint8_t>& data() const { return b_; }
  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  std::vector<uint8_t> b_;
};

// A big integer, written as "0x0" for zero, else "0x" and its digits without
// leading zeros. Decoding accepts at most 256 bits.
class Big {
 public:
  Big() = default;
  explicit Big(BigInt v) : v_(std::move(v)) {}

  const BigInt& ToInt() const { return v_; }
  std::string String() const { return EncodeBig(v_); }
  std::string MarshalText() const { return String(); }
  lib::Error UnmarshalText(std::string_view input);
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  lib::Error UnmarshalJSON(std::string_view input);

  static bool ImplementsGraphQLType(std::string_view name) { return name == "BigInt"; }
  lib::Error UnmarshalGraphQL(const GraphQLInput& input);

  friend bool operator==(const Big&, const Big&) = default;

 private:
  BigInt v_;
};

// An unsigned 64-bit integer, written as "0x" and its digits without leading zeros.
class Uint64 {
 public:
  Uint64() = default;
  explicit Uint64(uint64_t v) : v_(v) {}

  uint64_t value() const { return v_; }
  std::string String() const { return EncodeUint64(v_); }
  std::string MarshalText() const { return String(); }
  lib::Error UnmarshalText(std::string_view input);
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  lib::Error UnmarshalJSON(std::string_view input);

  static bool ImplementsGraphQLType(std::string_view name) { return name == "Long"; }
  lib::Error UnmarshalGraphQL(const GraphQLInput& input);

  friend bool operator==(const Uint64&, const Uint64&) = default;

 private:
  uint64_t v_ = 0;
};

// An unsigned machine-word integer (64 bits here), written as Uint64.
class Uint {
 public:
  Uint() = default;
  explicit Uint(uint64_t v) : v_(v) {}

  uint64_t value() const { return v_; }
  std::string String() const { return EncodeUint64(v_); }
  std::string MarshalText() const { return String(); }
  lib::Error UnmarshalText(std::string_view input);
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  lib::Error UnmarshalJSON(std::string_view input);

  friend bool operator==(const Uint&, const Uint&) = default;

 private:
  uint64_t v_ = 0;
};

}  // namespace lib::jsonrpc::common
