/*
 * Turns text, JSON strings and query-language inputs into the five hexadecimal value types, and
 * also loads a Hash from storage and prints it. The text decoders do the real work: the JSON
 * methods take the string's content, pass it to a text decoder and turn its decoding errors into
 * type errors. The query methods take a string the same way, and Big and Uint64 also take an
 * int32. Bytes, Big, Uint64 and Uint are assigned only after decoding succeeds, so a failed call
 * leaves the old value in place.
 */
#include "lib/jsonrpc/common/types.h"

namespace lib::jsonrpc::common {

namespace {

constexpr std::string_view kHashT = "common.Hash";
constexpr std::string_view kBytesT = "common.Bytes";
constexpr std::string_view kBigT = "common.Big";
constexpr std::string_view kUint64T = "common.Uint64";
constexpr std::string_view kUintT = "common.Uint";

// The case numbers are positions in the GraphQLInput variant, so reordering its alternatives means
// changing this switch as well. The default covers std::string at index 5.
std::string_view InputTypeName(const GraphQLInput& in) {
  switch (in.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int32";
    case 3: return "int64";
    case 4: return "float64";
    default: return "string";
  }
}

// Follows the order of ScanSource, which differs from GraphQLInput: index 2 is int64 here, but
// int32 there.
std::string_view ScanTypeName(const ScanSource& src) {
  switch (src.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "string";
    default: return "[]uint8";
  }
}

// Writes the high four bits of a byte first, so 0xA7 gives "a7", or "A7" with upper set.
std::string HexOf(std::span<const uint8_t> b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decodes a JSON string with a text decoder; text errors become type errors.
template <class F>
lib::Error FromJSON(std::string_view input, std::string_view type_name, F&& decode_text) {
  auto text = hex_detail::JSONStringContent(input, type_name);
  // This error already names the type, so it is returned without wrapping. Wrapping is for what
  // the text decoder reports.
  if (!text) return text.error();
  return hex_detail::WrapTypeError(decode_text(*text), type_name);
}

}  // namespace

// Six digits, the three UTF-8 bytes of the ellipsis and six more digits make 15 bytes but 13
// characters, which matters when aligning by byte length.
std::string Hash::TerminalString() const {
  return HexOf(std::span(b_).first(3), false) + "\xE2\x80\xA6" +
         HexOf(std::span(b_).last(3), false);
}

void Hash::SetBytes(std::span<const uint8_t> b) {
  // Dropping the leading excess keeps the offset below from going negative. A 2-byte input lands
  // at b_[30] and b_[31], so start from a zero Hash if the other 30 bytes must be zero.
  if (b.size() > kHashLength) b = b.last(kHashLength);
  std::copy(b.begin(), b.end(), b_.begin() + static_cast<std::ptrdiff_t>(kHashLength - b.size()));
}

Hash Hash::Generate(std::mt19937_64& rng) const {
  Hash h = *this;
  // m lies in 0..31 and the loop runs from 31 down to m + 1. With m = 29 bytes 30 and 31 are
  // replaced, with m = 31 nothing changes, and byte 0 is kept in every case.
  size_t m = static_cast<size_t>(rng() % kHashLength);
  for (size_t i = kHashLength - 1; i > m; --i) h.b_[i] = static_cast<uint8_t>(rng());
  return h;
}

// Accepts the byte vector alternative alone; a std::string is refused even when it holds 32
// characters.
lib::Error Hash::Scan(const ScanSource& src) {
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&src);
  if (!bytes) return Errorf("can't scan %s into Hash", ScanTypeName(src));
  // Checked before the copy, which would otherwise write past b_ for a longer source or leave old
  // bytes at the end for a shorter one.
  if (bytes->size() != kHashLength)
    return Errorf("can't scan []byte of len %d into Hash, want %d", bytes->size(), kHashLength);
  std::copy(bytes->begin(), bytes->end(), b_.begin());
  return {};
}

lib::Error Hash::UnmarshalText(std::string_view input) {
  return UnmarshalFixedText(kHashT, input, b_);
}

lib::Error Hash::UnmarshalJSON(std::string_view input) {
  return UnmarshalFixedJSON(kHashT, input, b_);
}

lib::Error Hash::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  return Errorf("unexpected type %s for Hash", InputTypeName(input));
}

// Builds the complete text first and pads it at the end, so width applies to prefix, quotes and
// brackets too. An unknown verb such as %y prints "%!y(hash=" with the 64 digits and ")" instead
// of failing.
void FormatValue(std::string& out, const lib::FmtSpec& spec, const Hash& h) {
  std::string text;
  switch (spec.verb) {
    case 'x':
    case 'X':
      if (spec.hash) text = spec.verb == 'x' ? "0x" : "0X";
      text += HexOf(h.data(), spec.verb == 'X');
      break;
    case 'v':
    case 's': text = h.Hex(); break;
    case 'q': text = "\"" + h.Hex() + "\""; break;
    case 'd':
      text = "[";
      for (size_t i = 0; i < kHashLength; ++i) {
        if (i) text += ' ';
        text += std::to_string(h.data()[i]);
      }
      text += "]";
      break;
    default:
      text = std::string("%!") + spec.verb + "(hash=" + HexOf(h.data(), false) + ")";
  }
  lib::AppendPadded(out, spec, text);
}

lib::Error Bytes::UnmarshalText(std::string_view input) {
  auto b = hex_detail::DecodeText(input);
  if (!b) return b.error();
  b_ = std::move(*b);
  return {};
}

lib::Error Bytes::UnmarshalJSON(std::string_view input) {
  return FromJSON(input, kBytesT, [this](std::string_view t) { return UnmarshalText(t); });
}

lib::Error Bytes::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) {
    // Calls Decode directly, not UnmarshalText, so an empty string is reported with Decode's
    // "empty hex string" error.
    auto b = Decode(*s);
    if (!b) return b.error();
    b_ = std::move(*b);
    return {};
  }
  return Errorf("unexpected type %s for Bytes", InputTypeName(input));
}

lib::Error Big::UnmarshalText(std::string_view input) {
  auto v = hex_detail::DecodeBigText(input);
  if (!v) return v.error();
  v_ = std::move(*v);
  return {};
}

lib::Error Big::UnmarshalJSON(std::string_view input) {
  return FromJSON(input, kBigT, [this](std::string_view t) { return UnmarshalText(t); });
}

// Of the numeric alternatives only int32 is taken, and its sign is kept: -5 becomes a negative
// value that prints as "-0x5". An int64 or a double is refused.
lib::Error Big::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  if (const auto* n = std::get_if<int32_t>(&input)) {
    v_ = BigInt::FromInt64(*n);
    return {};
  }
  return Errorf("unexpected type %s for BigInt", InputTypeName(input));
}

lib::Error Uint64::UnmarshalText(std::string_view input) {
  auto v = hex_detail::DecodeUint64Text(input);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

lib::Error Uint64::UnmarshalJSON(std::string_view input) {
  return FromJSON(input, kUint64T, [this](std::string_view t) { return UnmarshalText(t); });
}

lib::Error Uint64::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  if (const auto* n = std::get_if<int32_t>(&input)) {
    // A plain conversion, as for any unsigned target.
    v_ = static_cast<uint64_t>(static_cast<int64_t>(*n));
    return {};
  }
  return Errorf("unexpected type %s for Long", InputTypeName(input));
}

lib::Error Uint::UnmarshalText(std::string_view input) {
  auto v = hex_detail::DecodeUint64Text(input);
  // The shared decoder reports its range error for 64 bits. It is swapped here so that the caller
  // sees the one stated for the machine word; other errors pass unchanged.
  if (!v) return Is(v.error(), ErrUint64Range()) ? ErrUintRange() : v.error();
  v_ = *v;
  return {};
}

lib::Error Uint::UnmarshalJSON(std::string_view input) {
  return FromJSON(input, kUintT, [this](std::string_view t) { return UnmarshalText(t); });
}

}  // namespace lib::jsonrpc::common
