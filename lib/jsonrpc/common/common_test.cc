/*
 * These tests pin down the hexadecimal text, JSON and GraphQL forms of the byte, number and hash
 * types. Most failures are compared by their full text, so both the wording and the order in which
 * checks run are fixed here: an input with two faults must report a particular one. Tables hold an
 * input beside its expected error, where an empty error means success and the decoded value is
 * compared as well.
 */
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/jsonrpc/common/hexutil.h"
#include "lib/jsonrpc/common/types.h"

namespace lib::jsonrpc::common {
namespace {

// The text of an error, or "" for none.
std::string T(const lib::Error& e) { return e.Text(); }

TEST(HexTest, Decode) {
  struct Case {
    const char* in;
    const char* err;
    std::vector<uint8_t> want;
  };
  // "0" is both unprefixed and odd, and the missing prefix wins. "0xzzz" is odd and not
  // hexadecimal, and here the bad digit wins, because Decode scans the digits before it looks at
  // their count.
  const Case cases[] = {
      {"", "empty hex string", {}},
      {"0", "hex string without 0x prefix", {}},
      {"abcd", "hex string without 0x prefix", {}},
      {"0x", "", {}},
      {"0X0aFf", "", {0x0a, 0xff}},
      {"0xabc", "hex string of odd length", {}},
      {"0x0g", "invalid hex string", {}},
      {"0xzzz", "invalid hex string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto b = Decode(c.in);
    if (*c.err) {
      ASSERT_FALSE(b);
      EXPECT_EQ(T(b.error()), c.err);
    } else {
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, c.want);
    }
  }
  // No bytes still give the prefix, and "0x" decodes back to no bytes, so the empty value survives
  // a round trip.
  EXPECT_EQ(Encode(std::vector<uint8_t>{}), "0x");
  EXPECT_EQ(Encode(std::vector<uint8_t>{0, 0xab}), "0x00ab");
}

TEST(HexTest, NumberTexts) {
  struct Case {
    const char* in;
    const char* u64_err;
    uint64_t u64;
    const char* big_err;
  };
  // Sixteen digits fill 64 bits; the row with seventeen is 2^64, too large for Uint64 yet fine for
  // Big. The last row has more than 64 digits and so overflows Big too. A single "0" is not a
  // leading zero, but "010" has one.
  const Case cases[] = {
      {"0x0", "", 0, ""},
      {"0x10", "", 16, ""},
      {"0xFFffFFffFFffFFff", "", UINT64_MAX, ""},
      {"", "", 0, ""},  // an empty text is zero
      {"0x010", "hex number with leading zero digits", 0, "hex number with leading zero digits"},
      {"0x", "hex string \"0x\"", 0, "hex string \"0x\""},
      {"10", "hex string without 0x prefix", 0, "hex string without 0x prefix"},
      {"0x10000000000000000", "hex number > 64 bits", 0, ""},
      {"0x1g", "invalid hex string", 0, "invalid hex string"},
      {"0x1" "0000000000000000000000000000000000000000000000000000000000000000",
       "hex number > 64 bits", 0, "hex number > 256 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Uint64 u;
    EXPECT_EQ(T(u.UnmarshalText(c.in)), c.u64_err);
    if (!*c.u64_err) {
      EXPECT_EQ(u.value(), c.u64);
    }
    Uint w;
    EXPECT_EQ(T(w.UnmarshalText(c.in)), c.u64_err);  // 64-bit words here
    Big b;
    EXPECT_EQ(T(b.UnmarshalText(c.in)), c.big_err);
  }
  EXPECT_EQ(T(ErrUintRange()), "hex number > 64 bits");

  Big b;
  // 64 digits of f are the largest value Big accepts, 2^256 - 1.
  ASSERT_FALSE(b.UnmarshalText("0x" + std::string(64, 'f')));
  EXPECT_EQ(b.String(), "0x" + std::string(64, 'f'));
  // Seventeen digits span two words, a high word of 1 and a low word of 234567890abcdef1, so this
  // checks the join between them.
  ASSERT_FALSE(b.UnmarshalText("0x1234567890abcdef1"));
  EXPECT_EQ(b.String(), "0x1234567890abcdef1");
  EXPECT_EQ(Big().String(), "0x0");
  // The sign goes before the prefix.
  EXPECT_EQ(EncodeBig(BigInt::FromInt64(-255)), "-0xff");
  EXPECT_EQ(Uint64(0).String(), "0x0");
  EXPECT_EQ(Uint64(255).String(), "0xff");
  EXPECT_EQ(Uint(4096).MarshalJSON(), "\"0x1000\"");
}

TEST(HexTest, BytesAndHash) {
  Bytes b;
  EXPECT_FALSE(b.UnmarshalText("0x"));
  EXPECT_TRUE(b.data().empty());
  EXPECT_EQ(T(b.UnmarshalText("0xabc")), "hex string of odd length");
  EXPECT_FALSE(b.UnmarshalText("0x00ff"));
  EXPECT_EQ(b.String(), "0x00ff");
  EXPECT_EQ(Bytes().String(), "0x");

  Hash h;
  std::string digits;
  // Byte i has the value i, giving "000102" up to "1f", so a misplaced byte is visible in any of
  // the forms below.
  for (int i = 0; i < 32; ++i) digits += Sprintf("%02x", i);
  ASSERT_FALSE(h.UnmarshalText("0x" + digits));
  EXPECT_EQ(h.Hex(), "0x" + digits);
  // The first and last three bytes stand around a UTF-8 ellipsis. The literal is split because a
  // \x escape takes in every hexadecimal digit that follows, and "1d1e1f" would become part of it.
  EXPECT_EQ(h.TerminalString(), "000102\xE2\x80\xA6" "1d1e1f");
  // %v and %#x carry the prefix, %x leaves it out, and %q puts quotes around the prefixed form.
  EXPECT_EQ(Sprintf("%v|%x|%#x|%q", h, h, h, h),
            "0x" + digits + "|" + digits + "|0x" + digits + "|\"0x" + digits + "\"");
  // As a number the hash loses its leading zeros, so the text starts at "102".
  EXPECT_EQ(h.Big().HexDigits(), digits.substr(digits.find_first_not_of('0')));

  Hash prev = h;
  // Dropping two digits leaves 31 bytes; the message counts digits, 62 against 64.
  EXPECT_EQ(T(h.UnmarshalText("0x" + digits.substr(2))),
            "hex string has length 62, want 64 for common.Hash");
  EXPECT_EQ(h, prev);  // a failed decode leaves the value

  Hash s;
  // Short input is aligned to the right, so the two bytes land at positions 30 and 31.
  s.SetBytes(std::vector<uint8_t>{1, 2});
  EXPECT_EQ(s.data()[30], 1);
  EXPECT_EQ(s.data()[31], 2);
  std::vector<uint8_t> long_in(40, 7);
  // Of 40 bytes the last 32 are kept, which moves index 8 to position 0.
  long_in[8] = 9;
  s.SetBytes(long_in);
  EXPECT_EQ(s.data()[0], 9);

  // Scan takes back what Value produced; the next two checks cover a wrong length and a wrong
  // type.
  EXPECT_FALSE(s.Scan(h.Value()));
  EXPECT_EQ(s, h);
  EXPECT_EQ(T(s.Scan(std::vector<uint8_t>(31))),
            "can't scan []byte of len 31 into Hash, want 32");
  EXPECT_EQ(T(s.Scan(int64_t{5})), "can't scan int64 into Hash");

  std::mt19937_64 rng(1);
  Hash g = Hash().Generate(rng);
  EXPECT_EQ(g.data()[0], 0);  // position 0 is never overwritten
}

TEST(HexTest, JSONForms) {
  Hash h;
  auto* te = static_cast<const UnmarshalTypeError*>(nullptr);
  auto err = h.UnmarshalJSON("5");
  // err goes on owning the node, so the plain pointer stays valid after this statement.
  te = lib::As<UnmarshalTypeError>(err).get();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->value(), "non-string");
  EXPECT_EQ(te->type_name(), "common.Hash");
  // A wrong length keeps its own message, while the bad digits below are reported as a type error
  // that names common.Hash.
  EXPECT_EQ(T(h.UnmarshalJSON("\"0x" + std::string(62, 'a') + "\"")),
            "hex string has length 62, want 64 for common.Hash");
  EXPECT_EQ(T(h.UnmarshalJSON("\"0x" + std::string(64, 'g') + "\"")),
            "json: cannot unmarshal invalid hex string into value of type common.Hash");
  EXPECT_FALSE(h.UnmarshalJSON("\"0x" + std::string(64, 'a') + "\""));
  EXPECT_EQ(h.MarshalJSON(), "\"0x" + std::string(64, 'a') + "\"");

  Bytes b;
  EXPECT_FALSE(b.UnmarshalJSON("\"\""));
  EXPECT_TRUE(b.data().empty());
  EXPECT_EQ(T(b.UnmarshalJSON("\"0xabc\"")),
            "json: cannot unmarshal hex string of odd length into value of type common.Bytes");
  // null has no quotes, so it counts as a non-string and does not clear the value.
  EXPECT_NE(lib::As<UnmarshalTypeError>(b.UnmarshalJSON("null")), nullptr);

  // Starting from 5 makes it visible that the empty string really stores zero.
  Uint64 u(5);
  EXPECT_FALSE(u.UnmarshalJSON("\"\""));
  EXPECT_EQ(u.value(), 0u);
  EXPECT_EQ(T(u.UnmarshalJSON("\"0x010\"")),
            "json: cannot unmarshal hex number with leading zero digits into value of type "
            "common.Uint64");
  Big big;
  EXPECT_FALSE(big.UnmarshalJSON("\"0x10\""));
  EXPECT_EQ(big.MarshalJSON(), "\"0x10\"");
  Uint w;
  EXPECT_EQ(T(w.UnmarshalJSON("\"0x10000000000000000\"")),
            "json: cannot unmarshal hex number > 64 bits into value of type common.Uint");

  // The helpers take any size from the span; the name "T" serves only the messages.
  std::array<uint8_t, 4> fixed{};
  EXPECT_FALSE(UnmarshalFixedJSON("T", "\"0x01020304\"", fixed));
  EXPECT_EQ(fixed[3], 4);
  EXPECT_EQ(T(UnmarshalFixedText("T", "0x0102", fixed)), "hex string has length 4, want 8 for T");
}

TEST(HexTest, GraphQLHooks) {
  EXPECT_TRUE(Hash::ImplementsGraphQLType("Bytes32"));
  EXPECT_TRUE(Bytes::ImplementsGraphQLType("Bytes"));
  EXPECT_TRUE(Big::ImplementsGraphQLType("BigInt"));
  EXPECT_TRUE(Uint64::ImplementsGraphQLType("Long"));
  EXPECT_FALSE(Uint64::ImplementsGraphQLType("BigInt"));

  Big b;
  // Big takes an integer as well as text, whereas Hash refuses one further down.
  EXPECT_FALSE(b.UnmarshalGraphQL(int32_t{255}));
  EXPECT_EQ(b.String(), "0xff");
  EXPECT_EQ(T(b.UnmarshalGraphQL(true)), "unexpected type bool for BigInt");
  Uint64 u;
  EXPECT_FALSE(u.UnmarshalGraphQL(std::string("0x20")));
  EXPECT_EQ(u.value(), 32u);
  EXPECT_EQ(T(u.UnmarshalGraphQL(1.5)), "unexpected type float64 for Long");
  Hash h;
  // The message says Hash, although the GraphQL type this class answers to is Bytes32.
  EXPECT_EQ(T(h.UnmarshalGraphQL(int32_t{1})), "unexpected type int32 for Hash");
  Bytes by;
  EXPECT_FALSE(by.UnmarshalGraphQL(std::string("0x01")));
  EXPECT_EQ(T(by.UnmarshalGraphQL(nullptr)), "unexpected type <nil> for Bytes");
}

}  // namespace
}  // namespace lib::jsonrpc::common
