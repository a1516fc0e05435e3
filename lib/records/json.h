// JSON values as the API records hold them, the strict text reader and the
// writer. Numbers keep their exact decimal text, so a value that a record holds
// as "any JSON value" is written back with every digit it was read with.
// The parser lives in json.cc; this header stays free of Boost.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::records {

class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  // Members sorted by key, each key once (a repeated key keeps its last value).
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  static JsonValue Bool(bool b);
  static JsonValue Int(int64_t v);
  // text must be a JSON number (as the parser hands it over).
  static JsonValue Number(std::string text);
  static JsonValue String(std::string s);
  static JsonValue MakeArray(Array items = {});
  static JsonValue MakeObject(Object members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return bool_; }
  // The number as written in the JSON text.
  const std::string& number_text() const { return text_; }
  const std::string& string_value() const { return text_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }

  // The member under key of an object, or null when there is none.
  const JsonValue* Find(std::string_view key) const;
  // Sets a member of an object, replacing an earlier one of the same key.
  void Set(std::string key, JsonValue value);

  // The compact JSON text.
  std::string Dump() const;
  // The JSON kind's name as error texts give it ("string", "number", ...).
  std::string_view KindName() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string value or number text
  Array array_;
  Object object_;
};

// Reads exactly one JSON value (surrounded by blanks at most). A text of blanks
// only fails with EndOfInput(); any other fault with a text naming the offset.
lib::Result<JsonValue> ParseJSON(std::string_view text);
// Reads the first JSON value of text and ignores whatever follows it (the
// request bodies are read this way). Blanks only fail with EndOfInput().
lib::Result<JsonValue> ParseFirstJSON(std::string_view text);
// The error of a text that holds no JSON value at all.
const lib::Error& EndOfInput();

// Writes compact JSON. Texts are escaped as JSON needs and nothing more:
// "<", ">" and "&" stay as they are; invalid UTF-8 becomes U+FFFD.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  // Shortest form that reads back as the same value; a NaN or an infinity
  // cannot be written and makes Finish fail.
  void Double(double v);
  void Float(float v);
  void Bool(bool v);
  void Null();
  void Value(const JsonValue& v);
  // The bytes as a string of their standard Base64 with padding, written
  // straight into the answer.
  void Base64(std::span<const uint8_t> bytes);

  // The bytes written so far, and room for at least n in all, so that an
  // answer whose size is known (or estimated) is not grown step by step; a
  // large room is a kept answer buffer (answer_buffers.h).
  size_t Size() const { return out_.size(); }
  void Reserve(size_t n);

  // Records a writing failure; Finish then returns it.
  void Fail(lib::Error err);
  // The text written, or the first failure.
  lib::Result<std::string> Finish();

 private:
  void Separate();
  void AppendNumber(std::string_view text);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  lib::Error err_;
};

// Appends s as a quoted JSON text.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace lib::records
