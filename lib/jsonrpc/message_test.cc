/*
 * Exercises the message layer mostly through JSON text: raw input is parsed, the record is
 * inspected, and the encoded form is compared character by character, which also pins key order
 * and escaping. One and Encoded are the shared shortcuts for reading a single message and writing
 * one. Reading is tested in two forms, the lenient parseMessage, which leaves bad fields empty,
 * and the Decode functions, which report them. Further tests cover request ids, subscription
 * payloads and identifiers, and the JSON helpers used along the way.
 */
#include "lib/jsonrpc/message.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <set>

#include "lib/format.h"
#include "lib/jsonrpc/json.h"
#include "lib/jsonrpc/server.h"

namespace lib::jsonrpc {
namespace {

// For input that is a single message, not a batch. The checks are non-fatal, so an empty message
// is returned in place of indexing an empty list.
jsonrpcMessage One(std::string_view raw) {
  auto p = parseMessage(raw);
  EXPECT_FALSE(p.batch);
  EXPECT_EQ(p.msgs.size(), 1u);
  return p.msgs.empty() ? jsonrpcMessage{} : p.msgs[0];
}

std::string Encoded(const jsonrpcMessage& m) {
  auto text = EncodeMessage(m);
  // The error text is evaluated just when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  return text ? *text : std::string();
}

// Each row is parsed and classified; invalid rows also have their -32600 answer compared,
// including whether the id is echoed or replaced by null.
TEST(MessageTest, ClassificationAndInvalidRequestAnswers) {
  struct Case {
    const char* raw;
    MessageKind kind;
    const char* answer_id;  // id of the -32600 answer for invalid messages
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"user_changed","params":[1]})", MessageKind::kNotification, ""},
      {R"({"jsonrpc":"2.0","method":"user_subscription","params":{"subscription":"0x1"}})",
       MessageKind::kSubscriptionNotification, ""},
      // A null id is a valid id: a call, answered with null.
      {R"({"jsonrpc":"2.0","id":null,"method":"user_get"})", MessageKind::kCall, ""},
      {R"({"jsonrpc":"2.0","id":"abc","method":"user_get"})", MessageKind::kCall, ""},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"user_get"})", MessageKind::kInvalid, "null"},
      {R"({"jsonrpc":"2.0","id":[1],"result":1})", MessageKind::kInvalid, "null"},
      {R"({"jsonrpc":"2.0","id":7})", MessageKind::kInvalid, "7"},
      // A present result of null is a result.
      {R"({"jsonrpc":"2.0","id":3,"result":null})", MessageKind::kResponse, ""},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"x"}})", MessageKind::kResponse, ""},
      // A present params key, even null, fails the response test.
      {R"({"jsonrpc":"2.0","id":1,"params":null,"result":1})", MessageKind::kInvalid, "1"},
      {R"({"jsonrpc":"2.0","id":1,"params":null})", MessageKind::kInvalid, "1"},
      {R"(5)", MessageKind::kInvalid, "null"},
      {R"({})", MessageKind::kInvalid, "null"},
  };
  for (const auto& c : cases) {
    // Names the row's input in a failure message, as the rows share the same check lines.
    SCOPED_TRACE(c.raw);
    jsonrpcMessage m = One(c.raw);
    EXPECT_EQ(Classify(m), c.kind);
    if (c.kind == MessageKind::kInvalid) {
      EXPECT_EQ(Encoded(invalidRequestResponse(m)),
                Sprintf(R"({"jsonrpc":"2.0","id":%s,"error":{"code":-32600,)"
                        R"("message":"invalid request","data":{}}})",
                        c.answer_id));
    }
  }
}

// The values are picked so that parsing would change them: 1.50 would lose its zero, the 30-digit
// number exceeds 64 bits, and 1e400 exceeds a double. They survive because these fields are stored
// as slices.
TEST(MessageTest, RawFieldsKeptByteForByte) {
  jsonrpcMessage m = One(R"( {"id": 1.50 , "result" : {"n": 123456789012345678901234567890, "s":"\u0041"},
      "params":[ 1e400 ]})");
  EXPECT_EQ(m.ID, "1.50");
  EXPECT_EQ(m.Result, R"({"n": 123456789012345678901234567890, "s":"\u0041"})");
  EXPECT_EQ(m.Params, "[ 1e400 ]");
  // Writing compacts white space but keeps numbers and escapes as they were.
  EXPECT_EQ(Encoded(m),
            R"({"id":1.50,"params":[1e400],"result":{"n":123456789012345678901234567890,"s":"\u0041"}})");

  // Ids compare as exact bytes: the string "1" is not the number 1.
  EXPECT_NE(One(R"({"id":"1","result":1})").ID, One(R"({"id":1,"result":1})").ID);
}

// The same mistake, a method of 5, is tried alone and inside a batch, because the reader stops at
// the first type error just in the batch.
TEST(MessageTest, WrongTypedFields) {
  // A single message: the wrong-typed field is left empty, the others are read.
  jsonrpcMessage m = One(R"({"id":2,"method":5,"jsonrpc":"2.0","error":"x","result":true})");
  EXPECT_EQ(m.ID, "2");
  EXPECT_EQ(m.Method, "");
  // The version follows the bad method, so finding it proves that reading went on.
  EXPECT_EQ(m.Version, "2.0");
  EXPECT_EQ(m.Error, nullptr);
  EXPECT_EQ(m.Result, "true");

  // In a batch the element keeps what came before the wrong field and ends the batch.
  auto p = parseMessage(
      R"([{"id":1,"result":1},{"id":2,"method":5,"jsonrpc":"2.0"},{"id":3,"result":3}])");
  EXPECT_TRUE(p.batch);
  // The third element is well formed but comes after the failed one, so it is not read.
  ASSERT_EQ(p.msgs.size(), 2u);
  EXPECT_EQ(p.msgs[0].Result, "1");
  EXPECT_EQ(p.msgs[1].ID, "2");
  EXPECT_EQ(p.msgs[1].Method, "");
  // In the batch the version after the bad method is not reached, in contrast to the single
  // message above.
  EXPECT_EQ(p.msgs[1].Version, "");

  // An element that is not an object fails as a whole.
  p = parseMessage(R"([7,{"id":1,"result":1}])");
  // The 7 leaves an empty message behind and ends the batch, so the valid response after it is
  // missing.
  ASSERT_EQ(p.msgs.size(), 1u);
  EXPECT_EQ(Classify(p.msgs[0]), MessageKind::kInvalid);

  // A wrong-typed field inside the error object ends the batch too.
  p = parseMessage(R"([{"id":1,"error":{"message":"m","code":"x"}},{"id":2,"result":2}])");
  ASSERT_EQ(p.msgs.size(), 1u);
  ASSERT_NE(p.msgs[0].Error, nullptr);
  EXPECT_EQ(p.msgs[0].Error->Message, "m");
  // The message precedes the bad code and is kept; the code stays at its starting value of 0.
  EXPECT_EQ(p.msgs[0].Error->Code, 0);
}

TEST(MessageTest, Batches) {
  auto p = parseMessage(" \r\n\t[ ]");
  EXPECT_TRUE(p.batch);
  // Leading white space must not hide the bracket: an empty batch is still a batch, which is how
  // it can be told from a single empty message.
  EXPECT_TRUE(p.msgs.empty());

  // A null element is an empty message, not a hole in the batch.
  p = parseMessage(R"([null,{"id":1,"result":1}])");
  ASSERT_EQ(p.msgs.size(), 2u);
  EXPECT_EQ(Classify(p.msgs[0]), MessageKind::kInvalid);
  EXPECT_EQ(Classify(p.msgs[1]), MessageKind::kResponse);

  // The empty-batch answer.
  EXPECT_EQ(Encoded(errorMessage(NewInvalidRequestError("empty batch"))),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"empty batch","data":{}}})");

  std::vector<jsonrpcMessage> two = {One(R"({"id":1,"result":1})"), One(R"({"id":2,"result":2})")};
  auto text = EncodeBatch(two);
  ASSERT_TRUE(text);
  // The order of the list is kept and no space is written between elements.
  EXPECT_EQ(*text, R"([{"id":1,"result":1},{"id":2,"result":2}])");
}

TEST(MessageTest, ErrorObjects) {
  jsonrpcMessage m = One(R"({"id":1,"error":{"code":-32601,"message":"","data":{"n":5,"l":[1,"a"]}}})");
  ASSERT_NE(m.Error, nullptr);
  lib::Error err(m.Error);
  // With an empty message the text falls back to one made from the code.
  EXPECT_EQ(err.Text(), "json-rpc error -32601");
  // Wrapping must not hide the peer's error: As finds it through the added context.
  auto je = lib::As<JsonError>(lib::Wrap(err, "call"));
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->ErrorCode(), -32601);
  ASSERT_NE(je->Data, nullptr);
  // Received numbers are doubles, as a generic reader sees them.
  EXPECT_TRUE(je->Data->at("n").is_double());
  EXPECT_TRUE(je->Data->at("l").at(0).is_double());

  EXPECT_EQ(One(R"({"id":1,"error":{"code":1,"message":"boom"}})").Error->Message, "boom");
  EXPECT_EQ(lib::Error(One(R"({"id":1,"error":{"code":1,"message":"boom"}})").Error).Text(),
            "boom");
  // A null data is absent.
  EXPECT_EQ(One(R"({"id":1,"error":{"code":1,"message":"x","data":null}})").Error->Data, nullptr);
}

// JSON has no infinity: a number beyond a double's range is refused when
// read, so that everything read can be written again.
TEST(MessageTest, ErrorDataNumbersOutOfRange) {
  // Covers both signs and a number nested in an object and an array, which needs the recursive
  // search.
  for (const char* data : {"1e999", "-1e999", R"({"n":[1e400]})"}) {
    SCOPED_TRACE(data);
    const std::string text = Sprintf(R"({"id":1,"error":{"code":3,"message":"m","data":%s}})", data);
    jsonrpcMessage m = One(text);
    ASSERT_NE(m.Error, nullptr);
    EXPECT_EQ(m.Error->Message, "m");
    // The refused data is left out, yet the message before it is kept, and the record can be
    // encoded again.
    EXPECT_EQ(m.Error->Data, nullptr);
    EXPECT_TRUE(EncodeMessage(m).has_value());
    auto decoded = DecodeMessage(text);
    // The same text through the strict reader: here the type error is returned and not dropped.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(),
              "json: cannot unmarshal number out of range into field jsonError.data of type float64");
  }
  // The largest finite double is kept.
  jsonrpcMessage m = One(R"({"id":1,"error":{"code":3,"message":"m","data":1.7976931348623157e308}})");
  ASSERT_NE(m.Error->Data, nullptr);
  EXPECT_EQ(m.Error->Data->as_double(), 1.7976931348623157e308);

  // An argument or a result read as a double: the same.
  double d = 5;
  EXPECT_EQ(DecodeArg("1e999", d).Text(), "json: cannot unmarshal number 1e999 into value of type float64");
  // A failed decoding leaves the target at its earlier value.
  EXPECT_EQ(d, 5);
  // DecodeArg returns an error that is false when there is none, so this asserts success.
  ASSERT_FALSE(DecodeArg("-2.5e3", d));
  EXPECT_EQ(d, -2500);
}

// Each row gives an error and the error object expected for it; the envelope with the call's id
// "a" is the same for all rows and is added in the loop.
TEST(MessageTest, ErrorResponses) {
  jsonrpcMessage call = One(R"({"jsonrpc":"2.0","id":"a","method":"user_get"})");
  struct Case {
    lib::Error err;
    const char* want;
  };
  const Case cases[] = {
      {lib::NewError("disk full"), R"({"code":-32000,"message":"disk full","data":{}})"},
      {NewMethodNotFoundError("user_nope"),
       R"({"code":-32601,"message":"the method user_nope does not exist/is not available","data":{}})"},
      {NewSubscriptionNotFoundError("user", "new\"Heads"),
       R"({"code":-32601,"message":"no \"new\\\"Heads\" subscription in user namespace","data":{}})"},
      {NewParseError("syntax error"), R"({"code":-32700,"message":"syntax error","data":{}})"},
      {NewInvalidParamsError("non-array args"),
       R"({"code":-32602,"message":"non-array args","data":{}})"},
      {ErrNotificationsUnsupported(),
       R"({"code":-32000,"message":"notifications not supported","data":{}})"},
      // A peer's error passed on keeps its fields as data.
      {lib::MakeError<JsonError>(7, "peer"),
       R"({"code":7,"message":"peer","data":{"code":7,"message":"peer"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encoded(call.errorResponse(c.err)),
              std::string(R"({"jsonrpc":"2.0","id":"a","error":)") + c.want + "}");
  }
  // Only the outermost link's code counts.
  EXPECT_EQ(errorMessage(lib::Wrap(NewMethodNotFoundError("x"), "ctx")).Error->Code, -32000);

  // An empty result is written as null, so that the answer still has a result key.
  EXPECT_EQ(Encoded(call.response("")), R"({"jsonrpc":"2.0","id":"a","result":null})");
  EXPECT_EQ(Encoded(call.response("[1, 2]")), R"({"jsonrpc":"2.0","id":"a","result":[1,2]})");
}

TEST(MessageTest, RequestBuildingAndIdCounter) {
  // One counter serves the whole test, so the expected ids depend on the order of the calls: three
  // requests take 1 to 3, the notification takes none, and the request that cannot be encoded
  // still uses up 4.
  IDCounter ids;
  EXPECT_EQ(Encoded(NewRequestMessage(ids, "user_list", std::nullopt)),
            R"({"jsonrpc":"2.0","id":1,"method":"user_list"})");
  EXPECT_EQ(Encoded(NewRequestMessage(ids, "user_get", std::vector<std::string>{"1", R"("x")"})),
            R"({"jsonrpc":"2.0","id":2,"method":"user_get","params":[1,"x"]})");
  // An empty argument list writes [], whereas nullopt above leaves params out.
  EXPECT_EQ(Encoded(NewRequestMessage(ids, "user_get", std::vector<std::string>{})),
            R"({"jsonrpc":"2.0","id":3,"method":"user_get","params":[]})");
  EXPECT_EQ(Encoded(NewNotificationMessage("user_ping", std::vector<std::string>{"true"})),
            R"({"jsonrpc":"2.0","method":"user_ping","params":[true]})");
  // An argument that is not JSON fails before anything could be sent.
  EXPECT_FALSE(EncodeMessage(NewRequestMessage(ids, "user_get", std::vector<std::string>{"{"})));

  // Starts two below the wrap: the first call adds one to 4294967294, the second overflows to 0,
  // and counting resumes at 1.
  IDCounter wrapping(4294967294u);
  EXPECT_EQ(wrapping.Next(), "4294967295");
  EXPECT_EQ(wrapping.Next(), "0");
  EXPECT_EQ(wrapping.Next(), "1");

  auto sub = NewRequestMessage(ids, "user_subscribe", std::vector<std::string>{R"("events")"});
  sub.ClientName = "radidi";
  // The client name comes first in the output although it was set last, since the writer's key
  // order is fixed. The id is 5 after the failed request.
  EXPECT_EQ(Encoded(sub),
            R"({"client_name":"radidi","jsonrpc":"2.0","id":5,"method":"user_subscribe","params":["events"]})");
}

TEST(MessageTest, WriterEscapes) {
  std::string out;
  AppendJSONString(out, "<a href=\"x\">&\xE2\x80\xA8\xE2\x80\xA9\\\n\t\x01\x7f é \xFF\xC0\xAF");
  EXPECT_EQ(out,
            R"("\u003ca href=\"x\"\u003e\u0026\u2028\u2029\\\n\t\u0001)"
            "\x7f"
            R"( é \ufffd\ufffd\ufffd")");

  // Raw fields written by the library get the same escapes inside strings.
  jsonrpcMessage m = One(R"({"id":1,"result":{"h":"<b>&amp;</b>","l":"a\u2028)"
                         "\xE2\x80\xA9"
                         R"("}})");
  EXPECT_EQ(Encoded(m),
            R"({"id":1,"result":{"h":"\u003cb\u003e\u0026amp;\u003c/b\u003e","l":"a\u2028\u2029"}})");
  m.Method = "a<b>";
  // A decoded text field goes through the string writer and gets the same escapes as strings
  // inside raw fields.
  EXPECT_NE(Encoded(m).find(R"("method":"a\u003cb\u003e")"), std::string::npos);

  // Covers the scalar kinds in one object and shows that members keep their order and that
  // integers and fractions keep their form.
  boost::json::value v = {{"k", "<&>"}, {"n", 1.5}, {"i", -3}, {"b", true}, {"z", nullptr}};
  auto text = EncodeJSON(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"k":"\u003c\u0026\u003e","n":1.5,"i":-3,"b":true,"z":null})");
}

TEST(MessageTest, SubscriptionResults) {
  auto text = EncodeSubscriptionResult({"0xab", R"({"a": 1})"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"subscription":"0xab","result":{"a":1}})");
  text = EncodeSubscriptionResult({"0xab", ""});
  ASSERT_TRUE(text);
  // An empty raw result leaves the key out; it is not written as null.
  EXPECT_EQ(*text, R"({"subscription":"0xab"})");

  auto r = DecodeSubscriptionResult(R"({"subscription":"0x1","result":[1, 2]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "0x1");
  // The space after the comma survives, as decoding keeps the slice; compacting happens on
  // encoding, as in the first check.
  EXPECT_EQ(r->Result, "[1, 2]");
  // A number for the subscription and an array for the whole payload are both refused.
  EXPECT_FALSE(DecodeSubscriptionResult(R"({"subscription":1})"));
  EXPECT_FALSE(DecodeSubscriptionResult(R"([1])"));
}

TEST(MessageTest, SubscriptionIds) {
  uint8_t zero[16] = {};
  EXPECT_EQ(encodeID(zero), "0x0");
  uint8_t some[16] = {0, 0x0a, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The bytes 00 0a bc give 000abc, whose three leading zeros are cut; twelve zero bytes then give
  // 24 digits, and the last byte keeps its own leading zero as 01.
  EXPECT_EQ(encodeID(some), "0xabc" + std::string(24, '0') + "01");

  auto gen = randomIDGenerator();
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = gen();
    ASSERT_TRUE(id);
    ASSERT_GE(id->size(), 3u);
    EXPECT_EQ(id->substr(0, 2), "0x");
    // Two characters of prefix and at most 32 digits for 16 bytes make 34; the lower bound of 3 is
    // the prefix with one digit.
    EXPECT_LE(id->size(), 34u);
    // Leading zeros are cut, so a zero here could come just from sixteen zero bytes, which is too
    // unlikely to matter.
    EXPECT_NE((*id)[2], '0');
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 2), std::string::npos);
    seen.insert(*id);
  }
  // A set drops duplicates, so 100 entries mean that no id was repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MessageTest, DecodeForHTTPBodies) {
  auto m = DecodeMessage(R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Result, R"("ok")");
  // Blank input, a value cut off and bad syntax must stay distinguishable, so each is matched by
  // its error and not just by failure.
  EXPECT_TRUE(Is(DecodeMessage("").error(), ErrEOF()));
  EXPECT_TRUE(Is(DecodeMessage(R"({"id":1,)").error(), ErrUnexpectedEOF()));
  EXPECT_NE(lib::As<parseError>(DecodeMessage("{x}").error()), nullptr);
  // Over HTTP a wrong-typed field fails the decoding.
  EXPECT_FALSE(DecodeMessage(R"({"id":1,"method":5})"));
  // An array is not unpacked by the single-message reader, even with one element; the array reader
  // below refuses a lone object in turn.
  EXPECT_FALSE(DecodeMessage(R"([{"id":1}])"));

  auto a = DecodeMessageArray(R"([{"id":1,"result":1},{"id":2,"result":2}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_FALSE(DecodeMessageArray(R"({"id":1})"));
}

}  // namespace
}  // namespace lib::jsonrpc
