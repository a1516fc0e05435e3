// JSON text helpers of the JSON-RPC library: the writer (strings escape "<",
// ">", "&", U+2028 and U+2029, so answers are safe to embed in HTML), raw JSON
// kept byte for byte, and the splitter that finds one complete JSON value in a
// byte stream that arrives in pieces.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::jsonrpc {

// Deepest nesting of arrays and objects a received text may have.
inline constexpr size_t kMaxJSONDepth = 10000;

// Appends s as a JSON string literal. Bytes that are not valid UTF-8 become
// U+FFFD, so the output is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);

// Appends v as compact JSON text; fails only on a non-finite number.
lib::Error AppendJSON(std::string& out, const boost::json::value& v);
lib::Result<std::string> EncodeJSON(const boost::json::value& v);

// Checks that raw is one JSON value (white space around it allowed) and appends
// it without white space; numbers and string escapes stay as written, and the
// characters above are escaped inside strings.
lib::Error AppendCompactJSON(std::string& out, std::string_view raw);

// Checks that text is exactly one JSON value with optional white space around it.
// A syntax error is a parseError with the parser's message; empty or cut-off
// input fails with "unexpected end of JSON input".
lib::Error ValidateJSON(std::string_view text);

// The first JSON value of text, as a stream reader would take it: what follows
// the value is not looked at. Empty or blank text fails with ErrEOF(), a value cut
// off with ErrUnexpectedEOF(), bad syntax with a parseError.
lib::Result<std::string_view> FirstJSONValue(std::string_view text);

// Index just past the JSON value starting at text[pos], which must be valid JSON
// (already checked by ValidateJSON or the splitter).
size_t SkipJSONValue(std::string_view text, size_t pos);
// Index of the first byte at or after pos that is not JSON white space.
size_t SkipJSONSpace(std::string_view text, size_t pos);

// Parses a valid JSON text into a generic value.
lib::Error ParseJSONValue(std::string_view text, boost::json::value& out);

// Finds the end of one JSON value in input fed in pieces. Leading white space
// must be skipped by the caller.
class ValueSplitter {
 public:
  ValueSplitter();
  ~ValueSplitter();
  ValueSplitter(const ValueSplitter&) = delete;
  ValueSplitter& operator=(const ValueSplitter&) = delete;

  // Feeds bytes and returns how many belong to the value (white space after a
  // complete value may be counted too). Sets *err to a parseError on bad syntax.
  size_t Feed(const char* data, size_t n, lib::Error* err);
  // Marks the end of input: completes a number still waiting for a delimiter.
  // Fails when the value is incomplete.
  lib::Error Finish();
  // True once a whole value has been seen.
  bool Done() const;
  // Gets ready for the next value.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The texts the readers report at the end of input.
const lib::Error& ErrEOF();
const lib::Error& ErrUnexpectedEOF();
const lib::Error& ErrUnexpectedEndOfJSON();

}  // namespace lib::jsonrpc
