/*
 * Reads and writes JSON text for JSON-RPC messages on top of Boost.JSON. Incoming text is checked
 * by an event parser that builds nothing, either in one go or piece by piece through
 * ValueSplitter; ParseJSONValue is the route that builds a value tree. The skip functions step
 * through text by looking only at quotes, brackets and delimiters, so they must follow a check,
 * not replace one. Outgoing values go through a recursive writer, while raw JSON is checked and
 * then copied with its numbers untouched. The parsers share one depth limit.
 */
#include "lib/jsonrpc/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/format.h"
#include "lib/json_text.h"
#include "lib/jsonrpc/errors.h"

namespace lib::jsonrpc {

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit. The two functions below do the same.
const lib::Error& ErrEOF() {
  static const lib::Error& e = *new lib::Error(lib::NewError("EOF"));
  return e;
}

const lib::Error& ErrUnexpectedEOF() {
  static const lib::Error& e = *new lib::Error(lib::NewError("unexpected EOF"));
  return e;
}

const lib::Error& ErrUnexpectedEndOfJSON() {
  static const lib::Error& e = *new lib::Error(lib::NewError("unexpected end of JSON input"));
  return e;
}


namespace json = boost::json;

namespace {

// Used by all parsers here, so that a text accepted by one is not refused by another for its
// depth. Boost's own default is far lower, 32 levels.
json::parse_options ParseOptions() {
  json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  return opts;
}

// Accepts every event: the parser is used only to check syntax and find the
// end of a value.
struct NullHandler {
  // basic_parser requires these four constants; the largest size_t switches its size limits off.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

using NullParser = json::basic_parser<NullHandler>;

// Exactly the four characters JSON allows between tokens; std::isspace would accept more.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void AppendU(std::string& out, unsigned code) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  out += digits[(code >> 12) & 15];
  out += digits[(code >> 8) & 15];
  out += digits[(code >> 4) & 15];
  out += digits[code & 15];
}

// True when s[i..] is U+2028 or U+2029, which some JavaScript readers take for
// line ends inside strings.
bool IsLineSeparator(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// text[pos] must be the opening quote; the result is the index after the closing one. A backslash
// skips two bytes, so an escaped quote does not end the string: for "a\"b" at 0 the result is 6.
size_t SkipString(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  // An escape at the very end can push i past the text, so an unterminated string returns the size
  // and not i.
  return text.size();
}

// Needs a finite d, which AppendJSON checks. Whole numbers below 1e15 are written as plain digits,
// so 100000.0 gives 100000 where to_chars would choose 1e+05; others take the shortest text that
// reads back as the same double.
void AppendDouble(std::string& out, double d) {
  char buf[64];
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    out.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  lib::AppendJsonString(out, s, lib::kJsonEscapeHTML | lib::kJsonEscapeLineSeparators);
}

// Recurses into arrays and objects and stops at the first failure, leaving in out what was already
// written. A caller that passes its own buffer must discard that part on error.
lib::Error AppendJSON(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return {};
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case json::kind::int64: out += std::to_string(v.get_int64()); return {};
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return {};
    case json::kind::double_: {
      double d = v.get_double();
      // JSON has no form for NaN or infinity.
      if (!std::isfinite(d)) return Errorf("json: unsupported value: %v", d);
      AppendDouble(out, d);
      return {};
    }
    case json::kind::string: {
      const auto& s = v.get_string();
      AppendJSONString(out, std::string_view(s.data(), s.size()));
      return {};
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto err = AppendJSON(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        if (auto err = AppendJSON(out, kv.value())) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

lib::Result<std::string> EncodeJSON(const json::value& v) {
  std::string out;
  // The partly written text is local and dropped here.
  if (auto err = AppendJSON(out, v)) return Fail(err);
  return out;
}

lib::Error ValidateJSON(std::string_view text) {
  NullParser p(ParseOptions());
  json::error_code ec;
  // An empty view may hold a null pointer, so the parser gets the address of a real byte with
  // length 0.
  static const char kNothing = 0;
  const char* data = text.empty() ? &kNothing : text.data();
  // The first argument false says no more input will come, which completes a number at the end and
  // turns a cut-off value into the incomplete error.
  size_t n = p.write_some(false, data, text.size(), ec);
  if (ec) {
    if (ec == json::error::incomplete) return ErrUnexpectedEndOfJSON();
    return NewParseError(ec.message());
  }
  // The parser stops after the first value. For "{} x" the skip reaches index 3 while the size is
  // 4, so the x is reported as extra data.
  if (SkipJSONSpace(text, n) != text.size())
    return NewParseError(json::error_code(json::error::extra_data).message());
  return {};
}

lib::Error AppendCompactJSON(std::string& out, std::string_view raw) {
  // Done before out is touched, so a failure leaves it unchanged. The loop below relies on it too:
  // quotes are known to pair up and each backslash has a character after it.
  if (auto err = ValidateJSON(raw)) return err;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A string: copied as written, with the HTML-sensitive characters and the
    // line separators escaped.
    out += '"';
    ++i;
    while (i < raw.size()) {
      char s = raw[i];
      if (s == '\\') {
        out.append(raw.substr(i, 2));
        i += 2;
      } else if (s == '"') {
        out += '"';
        ++i;
        break;
      } else if (s == '<' || s == '>' || s == '&') {
        AppendU(out, static_cast<unsigned char>(s));
        ++i;
      } else if (IsLineSeparator(raw, i)) {
        AppendU(out, static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out += s;
        ++i;
      }
    }
  }
  return {};
}

size_t SkipJSONSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

size_t SkipJSONValue(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  char c = text[pos];
  if (c == '"') return SkipString(text, pos);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, because valid text already closes them in matching
    // order. Strings are jumped over, so for [1,"]"],2 at 0 the bracket in quotes is ignored and
    // the result is 7.
    size_t depth = 0;
    size_t i = pos;
    while (i < text.size()) {
      char ch = text[i];
      if (ch == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // Cannot drop below zero: the first character seen is the opening bracket, which has made
        // depth 1.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // Numbers, true, false and null run up to white space, a comma or a closing bracket.
  size_t i = pos;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
         text[i] != '}')
    ++i;
  return i;
}

lib::Error ParseJSONValue(std::string_view text, json::value& out) {
  json::error_code ec;
  // out is overwritten even when parsing fails, so its old value is lost.
  out = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(),
                    ParseOptions());
  if (ec) {
    if (ec == json::error::incomplete) return ErrUnexpectedEndOfJSON();
    return NewParseError(ec.message());
  }
  return {};
}

// The result is a view into text and is valid only as long as the text is.
lib::Result<std::string_view> FirstJSONValue(std::string_view text) {
  size_t start = SkipJSONSpace(text, 0);
  if (start == text.size()) return Fail(ErrEOF());
  NullParser p(ParseOptions());
  json::error_code ec;
  // With true the parser expects more input, so it stops after the value without complaining about
  // what follows.
  size_t used = p.write_some(true, text.data() + start, text.size() - start, ec);
  if (ec) return Fail(NewParseError(ec.message()));
  // A number at the end of the text is not done yet, as another digit could follow. The empty
  // final write closes "12" but fails for "[1".
  if (!p.done()) {
    static const char kNothing = 0;
    p.write_some(false, &kNothing, 0, ec);
    if (ec == json::error::incomplete) return Fail(ErrUnexpectedEOF());
    if (ec) return Fail(NewParseError(ec.message()));
  }
  // used may include white space read after the value, which is trimmed off.
  std::string_view v = text.substr(start, used);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  return v;
}

struct ValueSplitter::Impl {
  Impl() : parser(ParseOptions()) {}
  NullParser parser;
};

ValueSplitter::ValueSplitter() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ValueSplitter::~ValueSplitter() = default;

// The parser keeps its place between calls, so a value may be split at any byte. *err is written
// only on failure; the caller must clear it beforehand to tell the cases apart.
size_t ValueSplitter::Feed(const char* data, size_t n, lib::Error* err) {
  json::error_code ec;
  size_t used = impl_->parser.write_some(true, data, n, ec);
  if (ec) *err = NewParseError(ec.message());
  return used;
}

// After feeding "12", Done() is still false and this call completes the number; after "[1" it
// returns ErrUnexpectedEOF().
lib::Error ValueSplitter::Finish() {
  if (impl_->parser.done()) return {};
  json::error_code ec;
  static const char kNothing = 0;
  impl_->parser.write_some(false, &kNothing, 0, ec);
  if (ec == json::error::incomplete) return ErrUnexpectedEOF();
  if (ec) return NewParseError(ec.message());
  return {};
}

bool ValueSplitter::Done() const { return impl_->parser.done(); }

// Drops the finished or half-read value; needed before the next value is fed.
void ValueSplitter::Reset() { impl_->parser.reset(); }

}  // namespace lib::jsonrpc
