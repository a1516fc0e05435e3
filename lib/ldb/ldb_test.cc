/*
 * Checks the entry type and the AES hook in memory, with no store behind them. A table drives the
 * text parsers through accepted and rejected spellings; the other tests cover which error wins,
 * JSON in both directions, and the sizes of encrypted values around the block boundary.
 */
#include "lib/ldb/ldb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::ldb {
namespace {

TEST(LdbData, TypedReadsOfTheValue) {
  // An empty optional means that the typed read must fail. Only "1" and "0" are valid both as a
  // bool and as an integer.
  struct Case {
    std::string value;
    std::optional<bool> b;
    std::optional<int64_t> i;
  };
  const Case cases[] = {
      {"1", true, 1},      {"t", true, {}},     {"T", true, {}},      {"TRUE", true, {}},  {"true", true, {}},
      {"True", true, {}},  {"0", false, 0},     {"f", false, {}},     {"F", false, {}},    {"FALSE", false, {}},
      {"false", false, {}}, {"False", false, {}}, {"yes", {}, {}},     {"tRUE", {}, {}},    {"", {}, {}},
      {"-5", {}, -5},      {"+7", {}, 7},       {"12a", {}, {}},      {" 1", {}, {}},      {"+-1", {}, {}},
      {"-", {}, {}},       {"9223372036854775807", {}, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", {}, {}},
  };
  for (const auto& c : cases) {
    Data d("k", std::string_view(c.value));
    auto b = d.GetBool();
    // Success is compared first and the values only when both exist, so a mismatch is reported
    // without dereferencing an empty Result.
    EXPECT_EQ(b.has_value(), c.b.has_value()) << c.value;
    if (b && c.b) {
      EXPECT_EQ(*b, *c.b) << c.value;
    }
    auto i = d.GetInt64();
    EXPECT_EQ(i.has_value(), c.i.has_value()) << c.value;
    if (i && c.i) {
      EXPECT_EQ(*i, *c.i) << c.value;
    }
    // GetString does no parsing, so each row comes back unchanged, the empty one included.
    EXPECT_EQ(*d.GetString(), c.value);
  }
  // GetInt is the same within int's range.
  EXPECT_EQ(*Data("k", std::string_view("-42")).GetInt(), -42);
  // Above 2147483647, the largest 32-bit int, though GetInt64 would accept it.
  EXPECT_FALSE(Data("k", std::string_view("3000000000")).GetInt());
  EXPECT_EQ(Data("k", std::string_view("3000000000")).GetIntD(9), 9);
}

TEST(LdbData, TheEntrysOwnErrorComesFirst) {
  const Error own = NewError("own");
  Data d = Data::WithErr("k", own);
  EXPECT_TRUE(Is(d.Get().error(), own));
  EXPECT_TRUE(Is(d.GetString().error(), own));
  EXPECT_TRUE(Is(d.GetBool().error(), own));
  EXPECT_TRUE(Is(d.GetInt64().error(), own));
  std::map<std::string, int64_t> m;
  // The entry's error is returned before any decoding, so the target is left alone.
  EXPECT_TRUE(Is(d.GetJson(m), own));
  EXPECT_EQ(d.GetStringD("def"), "def");
  EXPECT_EQ(d.GetBoolD(true), true);
  EXPECT_EQ(d.GetInt64D(-3), -3);
  // A default is also given for a value that does not parse.
  EXPECT_EQ(Data("k", std::string_view("nope")).GetBoolD(true), true);
}

TEST(LdbData, JsonValues) {
  Data d = NewDataJson("k", std::map<std::string, int64_t>{{"a", 1}});
  ASSERT_FALSE(d.Err());
  EXPECT_EQ(*d.GetString(), R"({"a":1})");
  std::map<std::string, int64_t> m;
  ASSERT_FALSE(d.GetJson(m));
  EXPECT_EQ(m["a"], 1);

  // The decoding error names the decoder's fault and then the whole stored text.
  Data bad("k", std::string_view("{oops"));
  auto err = bad.GetJson(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().ends_with(": {oops")) << err.Text();
  // A text longer than the suffix shows that the decoder's own message stands in front of it.
  EXPECT_GT(err.Text().size(), std::string(": {oops").size());

  // A value that cannot be encoded gives a Data that carries only the error.
  Data nan = NewDataJson("k", std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(nan.Err());
  EXPECT_TRUE(nan.Value().empty());
  // The integer is stored as decimal characters, two bytes here, not in binary form.
  EXPECT_EQ(NewDataInt("k", -5).Value(), (Bytes{'-', '5'}));
}

TEST(LdbAesHook, SizesAndEmptyValues) {
  auto block = std::make_shared<ciphers::AesCBCBlock>(Bytes(32, 'k'), Bytes(16, 'i'));
  AesHook hook(block);
  ASSERT_FALSE(hook.Prepare());
  for (size_t n : {1, 5, 15, 16, 31, 32}) {
    Bytes v(n, 'x');
    Bytes stored = hook.OnSet("any", v);
    // Padding adds 1 to 16 bytes, so a full block grows by another: 15 gives 16, 16 gives 32, 32
    // gives 48.
    EXPECT_EQ(stored.size(), (n / 16 + 1) * 16) << n;
    EXPECT_NE(stored, v);
    // Reading under a different entry key still works, because the hook ignores that name.
    EXPECT_EQ(hook.OnGet("other", stored), v) << n;
  }
  // Tested apart from the loop, as the size formula would give 16 for an empty value.
  EXPECT_TRUE(hook.OnSet("k", {}).empty());
  EXPECT_TRUE(hook.OnGet("k", {}).empty());
  // A bad key cannot be prepared.
  AesHook bad(std::make_shared<ciphers::AesCBCBlock>(Bytes(7, 'k'), Bytes(16, 'i')));
  // AES keys are 16, 24 or 32 bytes long, so 7 bytes must give an error.
  EXPECT_TRUE(bad.Prepare());
}

}  // namespace
}  // namespace lib::ldb
