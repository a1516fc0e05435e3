/*
 * Runs ApiSchema against a small document held in kDoc. The first test feeds pairs of schema and
 * value to Check and compares the complete list of messages, so a missing, extra or reordered
 * message fails. The second builds values with Minimal, compares their JSON text, and then passes
 * Minimal's results back through Check, which ties the two walks together.
 */
#include "testing/api_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testing_support {
namespace {

using lib::records::JsonValue;
using lib::records::ParseJSON;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Text that does not
// parse fails the test, and the caller goes on with a null value.
JsonValue J(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A document of the shapes the API document uses: an envelope composed of a
// base and a list of records, a nullable list, a map, an enumeration.
const char* const kDoc = R"({
  "definitions": {
    "Base": {"type": "object", "properties": {"code": {"type": "string"}, "msg": {"type": "string"}}},
    "Kind": {"type": "string", "enum": ["nfc", "face"]},
    "Item": {
      "type": "object",
      "required": ["id", "kind"],
      "properties": {
        "id": {"type": "integer", "format": "int64", "minimum": 1},
        "kind": {"$ref": "#/definitions/Kind"},
        "small": {"type": "integer", "format": "int32"},
        "at": {"type": "string", "format": "date-time"},
        "on": {"type": "boolean"},
        "owner": {"$ref": "#/definitions/Base", "x-nullable": true},
        "tags": {"type": "object", "additionalProperties": {"type": "string"}}
      }
    },
    "List": {
      "allOf": [
        {"$ref": "#/definitions/Base"},
        {"type": "object", "properties": {
          "data": {"type": "array", "items": {"$ref": "#/definitions/Item"}},
          "maybe": {"type": "array", "items": {"type": "string"}, "x-nullable": true}}}
      ]
    },
    "Closed": {"type": "object", "properties": {"a": {"type": "string"}}, "additionalProperties": false},
    "Odd": {"type": "string", "maxLength": 3},
    "Dangling": {"$ref": "#/definitions/Nothing"}
  }
})";

TEST(ApiSchemaTest, ChecksEveryRuleTheDocumentUses) {
  ApiSchema s(J(kDoc));
  // Kept as a reference, so the cases that use it also go through Resolve and the allOf walk.
  const JsonValue list = J(R"({"$ref": "#/definitions/List"})");
  struct Case {
    const char* schema;  // nullptr: the List envelope
    const char* value;
    // The order counts. Members are visited in key order, so "at" and "on" are reported before
    // "small" although kDoc writes "small" first.
    std::vector<std::string> want;
  };
  // The numbers sit on the edges: 2147483648 is one above int32, 9223372036854775808 one above
  // int64, and id 0 one below its minimum. The empty array gives two messages because both allOf
  // parts of List declare an object.
  const Case cases[] = {
      {nullptr, R"({"code":"CODE_SUCCESS","data":[{"id":1,"kind":"nfc","at":"2024-05-06T07:08:09.5+02:00"}]})", {}},
      {nullptr, R"({"code":"CODE_SUCCESS","maybe":null,"extra":1})", {}},
      {nullptr, R"({"code":"CODE_SUCCESS","data":null})", {"$.data: null where array is declared (not x-nullable)"}},
      {nullptr, R"({"code":5})", {"$.code: number where string is declared"}},
      {nullptr, R"([])", {"$: array where object is declared", "$: array where object is declared"}},
      {nullptr, R"({"data":[{"kind":"card"}]})",
       {"$.data[0].kind: \"card\" is not one of [\"nfc\",\"face\"]", "$.data[0]: the required member \"id\" is missing"}},
      {nullptr, R"({"data":[{"id":0,"kind":"nfc"},{"id":1.5,"kind":"face"},{"id":9223372036854775808,"kind":"face"}]})",
       {"$.data[0].id: 0 is below the minimum 1", "$.data[1].id: 1.5 is not a whole 64-bit number",
        "$.data[2].id: 9223372036854775808 is not a whole 64-bit number"}},
      {nullptr, R"({"data":[{"id":1,"kind":"nfc","small":2147483648,"at":"2024-05-06 07:08:09","on":"yes"}]})",
       {"$.data[0].at: \"2024-05-06 07:08:09\" is not a date-time", "$.data[0].on: string where boolean is declared",
        "$.data[0].small: 2147483648 is beyond int32"}},
      {nullptr, R"({"data":[{"id":1,"kind":"nfc","owner":null,"tags":{"a":"x","b":2}}]})",
       {"$.data[0].tags.b: number where string is declared"}},
      {R"({"$ref": "#/definitions/Closed"})", R"({"a":"x","b":"y"})", {"$: the member \"b\" is not declared"}},
      {R"({"$ref": "#/definitions/Odd"})", R"("abcd")", {"$: the schema keyword \"maxLength\" is not checked"}},
      {R"({"$ref": "#/definitions/Dangling"})", R"(1)",
       {"$: the reference \"#/definitions/Nothing\" names no definition"}},
      {R"({"type": "string"})", R"(null)", {"$: null where string is declared (not x-nullable)"}},
      {R"({})", R"(null)", {}},
  };
  for (const auto& c : cases) {
    // Names the schema and value in a failure, as the loop shares one EXPECT line.
    SCOPED_TRACE(std::string(c.schema ? c.schema : "List") + " " + c.value);
    EXPECT_EQ(s.Check(c.schema ? J(c.schema) : list, J(c.value)), c.want);
  }
}

TEST(ApiSchemaTest, TheSmallestValueHoldsTheRequiredMembersAndValidates) {
  ApiSchema s(J(kDoc));
  // id takes its minimum, 1, and kind follows its reference to the first enum entry; the optional
  // members stay out.
  EXPECT_EQ(s.Minimal(J(R"({"$ref": "#/definitions/Item"})")).Dump(), R"({"id":1,"kind":"nfc"})");
  // Neither part of List has a required member, so the merged object stays empty.
  EXPECT_EQ(s.Minimal(J(R"({"$ref": "#/definitions/List"})")).Dump(), "{}");
  EXPECT_EQ(s.Minimal(J(R"({"type": "array", "items": {"type": "string"}})")).Dump(), "[]");
  EXPECT_EQ(s.Minimal(J(R"({"type": "string", "format": "date-time"})")).Dump(), R"("2024-01-02T03:04:05Z")");
  // Odd and Dangling are left out: Check reports the unknown keyword of the one and the missing
  // target of the other whatever the value.
  for (const char* name : {"Base", "Kind", "Item", "List", "Closed"}) {
    // The raw string stops after the last slash; the name and the closing quote and brace complete
    // it.
    const JsonValue ref = J(std::string(R"({"$ref": "#/definitions/)") + name + "\"}");
    EXPECT_TRUE(s.Check(ref, s.Minimal(ref)).empty()) << name;
  }
}

}  // namespace
}  // namespace testing_support
