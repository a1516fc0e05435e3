/*
 * Converts bytes and unsigned numbers to and from 0x-prefixed hexadecimal text, and holds the word
 * arithmetic of BigInt. Decoding runs in stages: CheckText or CheckNumberText judges the shape and
 * strips the prefix, then Nibble turns the digits into bytes or words. Faults in the text are
 * shared decError values; on the JSON path WrapTypeError turns just those into an
 * UnmarshalTypeError naming the target type. Empty input depends on the entry point: Decode
 * refuses it, while the text decoders in hex_detail read it as no bytes or zero.
 */
#include "lib/jsonrpc/common/hexutil.h"

#include "lib/format.h"

namespace lib::jsonrpc::common {

const lib::Error& ErrEmptyString() {
  // The object is created on first use, which the language makes thread-safe, and never destroyed,
  // so the reference stays valid even while other statics are torn down. The functions below
  // follow the same pattern.
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("empty hex string"));
  return e;
}

const lib::Error& ErrSyntax() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("invalid hex string"));
  return e;
}

const lib::Error& ErrMissingPrefix() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("hex string without 0x prefix"));
  return e;
}

const lib::Error& ErrOddLength() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("hex string of odd length"));
  return e;
}

// For numbers only: as a byte string "0x" is valid and means no bytes.
const lib::Error& ErrEmptyNumber() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("hex string \"0x\""));
  return e;
}

const lib::Error& ErrLeadingZero() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("hex number with leading zero digits"));
  return e;
}

const lib::Error& ErrUint64Range() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("hex number > 64 bits"));
  return e;
}

const lib::Error& ErrBig256Range() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<decError>("hex number > 256 bits"));
  return e;
}


namespace {

constexpr const char* kDigits = "0123456789abcdef";

// Takes both cases. The result is signed so that -1 can mark a character that is no digit; callers
// must test it before shifting.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Has0xPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Decodes an even number of digits; false on a non-hexadecimal character.
bool HexToBytes(std::string_view digits, uint8_t* out) {
  // An odd last digit would be skipped without an error, so callers check the length first.
  // Writing i + 1 on the left also avoids the wrap-around of size() - 1 on empty input.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = Nibble(digits[i]), lo = Nibble(digits[i + 1]);
    // Pairs before the bad one are already in out by now, so a caller that must keep its old value
    // has to scan the digits beforehand.
    if (hi < 0 || lo < 0) return false;
    // "ab" gives 10 << 4 | 11, which is 171.
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Text of a byte form: optional empty, prefix required, even length.
lib::Result<std::string_view> CheckText(std::string_view input, bool want_prefix) {
  // Empty text passes even when a prefix is wanted; a caller that needs a certain length has to
  // catch it itself.
  if (input.empty()) return input;
  if (Has0xPrefix(input))
    input.remove_prefix(2);
  else if (want_prefix)
    return Fail(ErrMissingPrefix());
  // The length is judged before any digit, so "0xzzz" is reported as odd here but as a syntax
  // error by Decode.
  if (input.size() % 2 != 0) return Fail(ErrOddLength());
  return input;
}

// Text of a number form: empty means zero; "0x", digits, no leading zero.
lib::Result<std::string_view> CheckNumberText(std::string_view input) {
  if (input.empty()) return input;
  if (!Has0xPrefix(input)) return Fail(ErrMissingPrefix());
  input.remove_prefix(2);
  if (input.empty()) return Fail(ErrEmptyNumber());
  // The size test lets "0x0" through while "0x00" and "0x010" fail, which leaves one spelling per
  // number apart from letter case and the empty text. It also lets the decoders judge the range by
  // counting digits.
  if (input.size() > 1 && input[0] == '0') return Fail(ErrLeadingZero());
  return input;
}

}  // namespace

const lib::Error& ErrUintRange() {
  static const lib::Error& e = *new lib::Error(MakeError<decError>(Sprintf("hex number > %d bits", kUintBits)));
  return e;
}

// The base is initialised first, so the message is formatted from both strings before they are
// moved into the members.
UnmarshalTypeError::UnmarshalTypeError(std::string value, std::string type_name)
    : lib::ErrorNode(Sprintf("json: cannot unmarshal %s into value of type %s", value, type_name)),
      value_(std::move(value)),
      type_(std::move(type_name)) {}

BigInt BigInt::FromUint64(uint64_t v) { return FromWords({v}); }

BigInt BigInt::FromInt64(int64_t v) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 has
  // no signed counterpart; -v would overflow there.
  uint64_t mag = v < 0 ? 0ULL - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return FromWords({mag}, v < 0);
}

BigInt BigInt::FromBytes(std::span<const uint8_t> be) {
  // Rounds up to whole words: 9 bytes need 2.
  std::vector<uint64_t> words((be.size() + 7) / 8, 0);
  for (size_t i = 0; i < be.size(); ++i) {
    // The input has its most significant byte first, the words their least significant first. With
    // 9 bytes, be[0] gets bit 64 and lands at the bottom of words[1], while be[8] gets bit 0 of
    // words[0].
    size_t bit = (be.size() - 1 - i) * 8;
    // Widened before the shift, since a byte would otherwise be promoted to int and shifts of up
    // to 56 would not fit.
    words[bit / 64] |= static_cast<uint64_t>(be[i]) << (bit % 64);
  }
  return FromWords(std::move(words));
}

// Takes the magnitude, least significant word first. High zero words are allowed, as Normalize
// removes them.
BigInt BigInt::FromWords(std::vector<uint64_t> words, bool negative) {
  BigInt b;
  b.words_ = std::move(words);
  b.negative_ = negative;
  b.Normalize();
  return b;
}

// Keeps two rules for values built through FromWords: the top word is not zero, and zero has no
// words and no sign. HexDigits depends on the first.
void BigInt::Normalize() {
  while (!words_.empty() && words_.back() == 0) words_.pop_back();
  if (words_.empty()) negative_ = false;
}

std::string BigInt::HexDigits() const {
  if (words_.empty()) return "0";
  std::string out;
  // The decrement inside the test lets an unsigned index run down to 0 and stop.
  for (size_t w = words_.size(); w-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(words_[w] >> shift) & 15];
  }
  // Each word yields 16 digits with its zeros, so zeros between words survive and only those at
  // the front go: words {0, 1} give "1" and sixteen zeros. Some digit is nonzero because the top
  // word is. The sign is left to EncodeBig.
  return out.substr(out.find_first_not_of('0'));
}

std::string Encode(std::span<const uint8_t> b) {
  std::string out = "0x";
  out.reserve(2 + 2 * b.size());
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

lib::Result<std::vector<uint8_t>> Decode(std::string_view input) {
  if (input.empty()) return Fail(ErrEmptyString());
  if (!Has0xPrefix(input)) return Fail(ErrMissingPrefix());
  std::string_view digits = input.substr(2);
  // A full scan ahead of the length check gives a bad character priority over an odd count, and
  // means HexToBytes below cannot fail.
  for (char c : digits)
    if (Nibble(c) < 0) return Fail(ErrSyntax());
  if (digits.size() % 2 != 0) return Fail(ErrOddLength());
  std::vector<uint8_t> out(digits.size() / 2);
  HexToBytes(digits, out.data());
  return out;
}

std::string EncodeBig(const BigInt& b) {
  if (b.IsZero()) return "0x0";
  return (b.Negative() ? "-0x" : "0x") + b.HexDigits();
}

std::string EncodeUint64(uint64_t v) { return "0x" + BigInt::FromUint64(v).HexDigits(); }

lib::Error UnmarshalFixedText(std::string_view type_name, std::string_view input,
                              std::span<uint8_t> out) {
  auto raw = CheckText(input, true);
  if (!raw) return raw.error();
  // The count is even by now, so halving is exact. Empty text arrives here with length 0 and fails
  // unless out is empty too.
  if (raw->size() / 2 != out.size())
    return Errorf("hex string has length %d, want %d for %s", raw->size(), out.size() * 2,
                  type_name);
  // Scanned before anything is stored, so that a bad digit leaves out untouched.
  for (char c : *raw)
    if (Nibble(c) < 0) return ErrSyntax();
  HexToBytes(*raw, out.data());
  return {};
}

lib::Error UnmarshalFixedJSON(std::string_view type_name, std::string_view input,
                              std::span<uint8_t> out) {
  auto text = hex_detail::JSONStringContent(input, type_name);
  if (!text) return text.error();
  return hex_detail::WrapTypeError(UnmarshalFixedText(type_name, *text, out), type_name);
}

namespace hex_detail {

lib::Result<std::string_view> JSONStringContent(std::string_view input,
                                                std::string_view type_name) {
  // The size test stops a lone quote from serving as both ends. Escapes are not decoded, so a
  // backslash in the content fails the later hex checks. The result is a view into input and lives
  // no longer than it does.
  if (input.size() < 2 || input.front() != '"' || input.back() != '"')
    return Fail(MakeError<UnmarshalTypeError>("non-string", std::string(type_name)));
  return input.substr(1, input.size() - 2);
}

lib::Error WrapTypeError(lib::Error err, std::string_view type_name) {
  // Other errors, such as the length mismatch from UnmarshalFixedText, pass through with their own
  // text.
  if (err && std::dynamic_pointer_cast<const decError>(err.node()))
    return MakeError<UnmarshalTypeError>(err.Text(), std::string(type_name));
  return err;
}

lib::Result<std::vector<uint8_t>> DecodeText(std::string_view input) {
  auto raw = CheckText(input, true);
  if (!raw) return Fail(raw.error());
  std::vector<uint8_t> out(raw->size() / 2);
  if (!HexToBytes(*raw, out.data())) return Fail(ErrSyntax());
  return out;
}

lib::Result<uint64_t> DecodeUint64Text(std::string_view input) {
  auto raw = CheckNumberText(input);
  if (!raw) return Fail(raw.error());
  // Without leading zeros, more than 16 digits always means more than 64 bits. The check comes
  // before the digits are read, so an overlong text with bad characters reports the range.
  if (raw->size() > 16) return Fail(ErrUint64Range());
  uint64_t v = 0;
  for (char c : *raw) {
    int n = Nibble(c);
    if (n < 0) return Fail(ErrSyntax());
    // "1f" goes from 1 to 1 << 4 | 15, which is 31.
    v = v << 4 | static_cast<uint64_t>(n);
  }
  return v;
}

lib::Result<BigInt> DecodeBigText(std::string_view input) {
  auto raw = CheckNumberText(input);
  if (!raw) return Fail(raw.error());
  // 64 digits of 4 bits are 256 bits.
  if (raw->size() > 64) return Fail(ErrBig256Range());
  // One word of digits at a time, from the end.
  constexpr size_t kWordDigits = 16;  // BigInt words are 64 bits everywhere
  std::vector<uint64_t> words;
  size_t end = raw->size();
  while (end > 0) {
    // Words are cut from the end so that only the top one can be short: 17 digits give the range 1
    // to 17, then 0 to 1. They are pushed in the order FromWords expects, and empty text pushes
    // none, which is zero.
    size_t start = end >= kWordDigits ? end - kWordDigits : 0;
    uint64_t w = 0;
    for (size_t i = start; i < end; ++i) {
      int n = Nibble((*raw)[i]);
      if (n < 0) return Fail(ErrSyntax());
      w = w << 4 | static_cast<uint64_t>(n);
    }
    words.push_back(w);
    end = start;
  }
  return BigInt::FromWords(std::move(words));
}

}  // namespace hex_detail

}  // namespace lib::jsonrpc::common
