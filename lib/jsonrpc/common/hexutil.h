// "0x"-prefixed hexadecimal text codecs for byte strings and numbers, and the
// small arbitrary-precision integer behind Big.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::jsonrpc::common {

// A decoding error: plain text.
class decError final : public lib::ErrorNode {
 public:
  explicit decError(std::string message) : lib::ErrorNode(std::move(message)) {}
};

const lib::Error& ErrEmptyString();
const lib::Error& ErrSyntax();
const lib::Error& ErrMissingPrefix();
const lib::Error& ErrOddLength();
const lib::Error& ErrEmptyNumber();
const lib::Error& ErrLeadingZero();
const lib::Error& ErrUint64Range();
const lib::Error& ErrBig256Range();
// The Uint range error, with the machine word size in bits.
const lib::Error& ErrUintRange();

// Bits of the machine word, and hexadecimal digits per word.
inline constexpr int kUintBits = static_cast<int>(sizeof(size_t) * 8);
inline constexpr int kBigWordNibbles = kUintBits / 4;
static_assert(kBigWordNibbles == 16 || kBigWordNibbles == 8, "weird big.Word size");

// A JSON value of the wrong kind, or a text error of a decError kind, while
// decoding JSON into type_name.
class UnmarshalTypeError final : public lib::ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type_name);
  const std::string& value() const { return value_; }
  const std::string& type_name() const { return type_; }

 private:
  std::string value_;
  std::string type_;
};

// A signed arbitrary-precision integer, enough for the hexadecimal forms.
class BigInt {
 public:
  BigInt() = default;
  static BigInt FromUint64(uint64_t v);
  static BigInt FromInt64(int64_t v);
  // The bytes as a big-endian unsigned integer.
  static BigInt FromBytes(std::span<const uint8_t> big_endian);
  // Sets the magnitude from words, least significant first.
  static BigInt FromWords(std::vector<uint64_t> words, bool negative = false);

  bool IsZero() const { return words_.empty(); }
  bool Negative() const { return negative_; }
  // Lower-case digits of the magnitude without leading zeros ("0" for zero).
  std::string HexDigits() const;
  const std::vector<uint64_t>& Words() const { return words_; }

  friend bool operator==(const BigInt& a, const BigInt& b) = default;

 private:
  void Normalize();
  std::vector<uint64_t> words_;  // least significant first, no zero word on top
  bool negative_ = false;
};

// "0x" and two lower-case digits per byte.
std::string Encode(std::span<const uint8_t> b);
// Text to bytes: "empty hex string", "hex string without 0x prefix",
// "invalid hex string", "hex string of odd length".
lib::Result<std::vector<uint8_t>> Decode(std::string_view input);
// "0x0" for zero, else "0x" and the digits without leading zeros ("-0x" for a
// negative value).
std::string EncodeBig(const BigInt& b);
std::string EncodeUint64(uint64_t v);

// Decodes a "0x"-prefixed text of exactly 2*out.size() digits into out.
lib::Error UnmarshalFixedText(std::string_view type_name, std::string_view input,
                              std::span<uint8_t> out);
// The same from a JSON string.
lib::Error UnmarshalFixedJSON(std::string_view type_name, std::string_view input,
                              std::span<uint8_t> out);

namespace hex_detail {
// The text between the quotes of a JSON string, or a type error naming type_name.
lib::Result<std::string_view> JSONStringContent(std::string_view input,
                                                std::string_view type_name);
// Turns a decError into a type error naming type_name; other errors pass.
lib::Error WrapTypeError(lib::Error err, std::string_view type_name);
lib::Result<std::vector<uint8_t>> DecodeText(std::string_view input);  // Bytes text
lib::Result<uint64_t> DecodeUint64Text(std::string_view input);
lib::Result<BigInt> DecodeBigText(std::string_view input);
}  // namespace hex_detail

}  // namespace lib::jsonrpc::common
