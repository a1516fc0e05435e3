/*
 * Pins down the JSON reader, JsonValue and JsonWriter mainly by exact text: values are parsed or
 * built, then their Dump or Finish output is compared byte by byte. Refused inputs are checked by
 * the failure they give, and blank input by the identity of its error.
 */
#include "lib/records/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::records {
namespace {

TEST(JsonTest, NumbersKeepTheirDigits) {
  // The first number fits uint64_t but not int64_t, the second fits neither, and 1e400 is beyond a
  // double. -0 and 1.10 would change if they were rebuilt from their numeric value.
  for (const char* text : {"12345678901234567890", "123456789012345678901234567890", "1.10",
                           "-0", "1e400", "[1.50,2]"}) {
    auto v = ParseJSON(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->Dump(), text);
  }
}

TEST(JsonTest, ObjectsHoldEachKeyOnceInKeyOrder) {
  auto v = ParseJSON(R"({"b":1,"a":{"y":true,"x":null},"b":"last"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Dump(), R"({"a":{"x":null,"y":true},"b":"last"})");
  ASSERT_NE(v->Find("b"), nullptr);
  EXPECT_EQ(v->Find("b")->string_value(), "last");
  EXPECT_EQ(v->Find("c"), nullptr);

  // Sibling and nested objects each keep their own members; a key repeated
  // more than twice keeps its last value, in short and in long objects.
  std::string longIn = "{", longOut = "{";
  // Keys run from k139 down to k100. With the three repeats below that makes 43 members, more than
  // the 32 that Normalise sorts by insertion, so this case takes the stable_sort path.
  for (int i = 39; i >= 0; --i) longIn += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  longIn += R"("k105":"x","k100":"y","k105":"z"})";
  for (int i = 0; i < 40; ++i)
    longOut += std::string(i ? "," : "") + "\"k" + std::to_string(100 + i) + "\":" +
               (i == 5 ? "\"z\"" : i == 0 ? "\"y\"" : std::to_string(i));
  longOut += "}";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"c":1,"b":2,"a":3,"b":4})", R"({"a":3,"b":4,"c":1})"},
      {R"([{"b":1,"a":2},{"d":{"z":1,"y":2},"c":3},{"e":4}])", R"([{"a":2,"b":1},{"c":3,"d":{"y":2,"z":1}},{"e":4}])"},
      {R"({"o":{"q":{"s":1,"r":2}},"n":{"p":1}})", R"({"n":{"p":1},"o":{"q":{"r":2,"s":1}}})"},
      {R"({"a":{},"b":{"x":1}})", R"({"a":{},"b":{"x":1}})"},
      {longIn, longOut},
  };
  for (const auto& [in, out] : cases) {
    auto got = ParseJSON(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(got->Dump(), out) << in;
  }
}

TEST(JsonTest, FaultyTexts) {
  auto blank = ParseJSON(" \n\t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(lib::Is(blank.error(), EndOfInput()));
  // A cut-off value has the same message as blank input but is a different error, so callers can
  // tell them apart.
  EXPECT_FALSE(lib::Is(ParseJSON("{").error(), EndOfInput()));
  EXPECT_EQ(ParseJSON("{").error().Text(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseJSON("{} x").has_value());
  EXPECT_FALSE(ParseJSON("{},{}").has_value());
  // The reader refuses invalid UTF-8, whereas the writer replaces it with U+FFFD.
  EXPECT_FALSE(ParseJSON("\"\xff\"").has_value());
  EXPECT_FALSE(ParseJSON("{'a':1}").has_value());
  EXPECT_TRUE(ParseJSON(" {} \n").has_value());
}

TEST(JsonTest, DeepNestingIsRefused) {
  // 60 and 100 lie on either side of the depth limit of 64.
  std::string ok(60, '['), deep(100, '[');
  ok += std::string(60, ']');
  deep += std::string(100, ']');
  EXPECT_TRUE(ParseJSON(ok).has_value());
  EXPECT_FALSE(ParseJSON(deep).has_value());
}

TEST(JsonTest, WriterEscapesOnlyWhatJsonNeeds) {
  JsonWriter w;
  w.BeginArray();
  w.String("<a & b>");
  w.String("q\"\\\n\r\t\x01");
  w.String("\xff" "ok");
  // These bytes are U+2028 and come out escaped, while the two bytes of the accented letter after
  // it pass unchanged.
  w.String("\xe2\x80\xa8");
  w.String("h\xc3\xa9");
  w.EndArray();
  EXPECT_EQ(*w.Finish(),
            R"(["<a & b>","q\"\\\n\r\t\u0001","\ufffdok","\u2028",)" "\"h\xc3\xa9\"]");
}

// Keys come from data too (map members): they are escaped as strings are,
// whether short and plain or not.
TEST(JsonTest, WriterKeysEscapedAsStrings) {
  const std::string longKey(100, 'k');
  // The keys reach both branches of Key: the long one exceeds its 64-byte limit, and others hold
  // bytes that need escaping or are not ASCII.
  for (const std::string& key : {std::string("plain_key"), std::string(), std::string("q\"\\\n"),
                                std::string("\xe2\x80\xa8"), std::string("\xff"), std::string("h\xc3\xa9"), longKey}) {
    JsonWriter w;
    w.BeginObject();
    w.Key(key);
    w.Int(1);
    // The writer does not look for repeated keys; the second one shows that a comma comes before a
    // key in either branch.
    w.Key(key);
    w.Null();
    w.EndObject();
    std::string quoted;
    AppendQuoted(quoted, key);
    EXPECT_EQ(*w.Finish(), "{" + quoted + ":1," + quoted + ":null}") << key;
  }
}

TEST(JsonTest, WriterNumbersAndSeparators) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Double(1.0);
  w.Key("b");
  w.Double(0.1);
  w.Key("c");
  // 1e21 is the first power of ten in exponent notation; 1e-7 lies below the lower limit and loses
  // its padding zero.
  w.Double(1e21);
  w.Key("d");
  w.Double(1e-7);
  w.Key("e");
  w.Float(0.1f);
  w.Key("f");
  w.BeginArray();
  w.Int(-3);
  w.Bool(false);
  w.Null();
  // An empty object inside an array must leave the array's own comma state intact.
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(*w.Finish(), R"({"a":1,"b":0.1,"c":1e+21,"d":1e-7,"e":0.1,"f":[-3,false,null,{}]})");

  JsonWriter bad;
  bad.Double(std::nan(""));
  EXPECT_FALSE(bad.Finish().has_value());
  JsonWriter inf;
  inf.Float(std::numeric_limits<float>::infinity());
  EXPECT_FALSE(inf.Finish().has_value());
}

TEST(JsonTest, BuiltValues) {
  auto v = JsonValue::MakeObject({{"z", JsonValue::Int(1)}, {"a", JsonValue::String("x")}});
  // m has to land between a and z, and the next Set must replace z rather than add a second one.
  v.Set("m", JsonValue::MakeArray({JsonValue::Bool(true), JsonValue()}));
  v.Set("z", JsonValue::Int(2));
  EXPECT_EQ(v.Dump(), R"({"a":"x","m":[true,null],"z":2})");
  EXPECT_EQ(v, *ParseJSON(R"({"z":2,"m":[true,null],"a":"x"})"));
}

}  // namespace
}  // namespace lib::records
