/*
 * Turns JSON text into JsonValue trees or flat token tapes, and writes values back as compact
 * text. Both readers run the same Boost.JSON event parser through ParseWith and differ in the
 * handler: Builder grows a tree, TapeBuilder records tokens that TapeReader::TakeValue can later
 * turn into such a tree. A parsed number stays the text it was read as. Objects are kept sorted by
 * key without repeats, which lookup, Set and equality rely on. On the way out JsonWriter appends
 * to one string, Separate places the commas, and Finish gives either the text or the first
 * recorded failure.
 */
#include "lib/records/json.h"

#include "lib/json_text.h"
#include "lib/records/tape.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "lib/format.h"

namespace lib::records {

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// Held as decimal text like a parsed number, so Int(1) equals a parsed 1 but not a parsed 1.0.
JsonValue JsonValue::Int(int64_t i) { return Number(std::to_string(i)); }

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::MakeArray(Array items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.array_ = std::move(items);
  return v;
}

namespace {
// Sorts members by key; of repeated keys the last one stays. In place: a
// request body holds thousands of small objects, and an already ordered one
// is only checked.
void Normalise(JsonValue::Object& members) {
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Looks for a neighbour pair that is not strictly ascending, so two equal keys side by side
  // count as disorder too. Lists of no or one member return here, which makes begin() + 1 valid
  // below.
  if (std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return !(a.first < b.first);
      }) == members.end())
    return;
  constexpr size_t kInsertion = 32;
  if (members.size() <= kInsertion) {
    // Each member after those not greater than it: stable, and no buffer.
    for (auto it = members.begin() + 1; it < members.end(); ++it) {
      // upper_bound lands behind equal keys, so repeated keys keep their order of arrival; the
      // pass that lets the last one win depends on it.
      auto at = std::upper_bound(members.begin(), it, *it, less);
      if (at == it) continue;
      JsonValue::Member m = std::move(*it);
      // The slot at it is overwritten by the shift, so its member had to be moved out first.
      std::move_backward(at, it, it + 1);
      *at = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // kept is the last member of the finished front part. Sorted a:3, b:2, b:4, c:1 runs so: b:2
  // stays in slot 1, b:4 replaces its value, c:1 moves from slot 3 to slot 2, and the erase drops
  // slot 3.
  auto kept = members.begin();
  for (auto it = members.begin() + 1; it < members.end(); ++it) {
    if (kept->first == it->first)
      kept->second = std::move(it->second);
    else if (++kept != it)
      *kept = std::move(*it);
  }
  members.erase(kept + 1, members.end());
}
}  // namespace

JsonValue JsonValue::MakeObject(Object members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  Normalise(members);
  v.object_ = std::move(members);
  return v;
}

// Binary search over the sorted members. The pointer aims into the member list, so a later Set on
// the same object may leave it dangling.
const JsonValue* JsonValue::Find(std::string_view key) const {
  auto it = std::lower_bound(object_.begin(), object_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == object_.end() || it->first != key) return nullptr;
  return &it->second;
}

void JsonValue::Set(std::string key, JsonValue value) {
  // One search gives both the match and the place to insert, so the order that Find needs holds
  // without sorting again.
  auto it = std::lower_bound(object_.begin(), object_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it != object_.end() && it->first == key)
    it->second = std::move(value);
  else
    object_.insert(it, Member(std::move(key), std::move(value)));
}

std::string JsonValue::Dump() const {
  // Value copies number text and never calls Fail, so the empty fallback is not reached from here.
  JsonWriter w;
  w.Value(*this);
  return w.Finish().value_or(std::string());
}

std::string_view JsonValue::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Numbers compare by their text, so 1.0 and 1 differ although they are numerically equal. Objects
// compare member by member, and since both are sorted, the order in the source text plays no part.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::kNull: return true;
    case JsonValue::Kind::kBool: return a.bool_ == b.bool_;
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString: return a.text_ == b.text_;
    case JsonValue::Kind::kArray: return a.array_ == b.array_;
    case JsonValue::Kind::kObject: return a.object_ == b.object_;
  }
  return false;
}

// ---- reading

namespace {

namespace json = boost::json;

// Deep enough for any record and its metadata; bounds the recursion of the
// value's own copy and destruction.
constexpr size_t kMaxDepth = 64;

// Builds the tree from parser events. stack_ holds the open containers, and Add files each
// finished value in the innermost one, or in root_ when none is open. An object on the stack is
// only a placeholder: its members gather in members_ until on_object_end, so that sorting happens
// once per object and not on each insertion.
class Builder {
 public:
  // basic_parser reads these four limits from its handler; the largest size_t leaves nesting depth
  // as the only bound set here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    stack_.push_back(JsonValue::MakeArray());
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }
  bool on_object_begin(json::error_code&) {
    stack_.push_back(JsonValue::MakeObject());
    // Lists are added only when objects nest deeper than before; an array of a thousand flat
    // objects uses a single one.
    if (open_ == members_.size()) members_.emplace_back();
    ++open_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    // The members move to a list of their own size; the open object's list
    // keeps its room for the next object at this depth.
    JsonValue::Object& open = members_[--open_];
    JsonValue::Object members(std::make_move_iterator(open.begin()), std::make_move_iterator(open.end()));
    open.clear();
    stack_.back() = JsonValue::MakeObject(std::move(members));
    return Close();
  }
  // A string can arrive in pieces, for instance around an escape. part_ gathers them, and
  // on_string adds the last piece.
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    // exchange rather than a bare move: a moved-from string has unspecified content, and the next
    // text is appended to part_.
    Add(JsonValue::String(std::exchange(part_, std::string())));
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    keys_.push_back(std::exchange(part_, std::string()));
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored in all three number callbacks and the text kept, so 1.10 does
  // not shrink to 1.1 and long digit runs are not rounded.
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return Num(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return Num(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return Num(s); }
  bool on_bool(bool b, json::error_code&) {
    Add(JsonValue::Bool(b));
    return true;
  }
  bool on_null(json::error_code&) {
    Add(JsonValue());
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  JsonValue Take() { return std::move(root_); }

 private:
  bool Num(json::string_view s) {
    part_.append(s.data(), s.size());
    Add(JsonValue::Number(std::exchange(part_, std::string())));
    return true;
  }
  bool Close() {
    // The container must leave the stack before Add looks at the top, or it would be added to
    // itself.
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    Add(std::move(v));
    return true;
  }
  // For {"a":[1]} the key a waits in keys_, 1 goes into the array on top of the stack, and the
  // closed array then takes a from keys_ as its own key.
  void Add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().array().push_back(std::move(v));
    } else {
      members_[open_ - 1].emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
  }

  std::vector<JsonValue> stack_;
  std::vector<JsonValue::Object> members_;  // members of each open object: the first open_
  size_t open_ = 0;
  // Keys still waiting for their value, innermost object last.
  std::vector<std::string> keys_;
  std::string part_;
  JsonValue root_;
};

// The four blanks JSON allows; std::isspace would also accept vertical tab and form feed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const lib::Error& EndOfInput() {
  // Made on first use and never destroyed, so the reference stays valid even during program exit.
  static const lib::Error& err = *new lib::Error(lib::NewError("unexpected end of JSON input"));
  return err;
}

namespace {
// The tokens of the tape as the parser reports them. Texts without escapes
// (given whole, inside the document) are not copied.
class TapeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using Kind = Tape::Kind;

  explicit TapeBuilder(Tape* tape) : tape_(*tape) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return Open(Kind::kArray); }
  bool on_array_end(std::size_t n, json::error_code&) { return Close(n); }
  bool on_object_begin(json::error_code&) { return Open(Kind::kObject); }
  bool on_object_end(std::size_t n, json::error_code&) { return Close(n); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return Part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return Text(Kind::kString, s); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return Part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) { return Text(Kind::kKey, s); }
  bool on_number_part(json::string_view s, json::error_code&) { return Part(s); }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return Text(Kind::kNumber, s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return Text(Kind::kNumber, s); }
  bool on_double(double, json::string_view s, json::error_code&) { return Text(Kind::kNumber, s); }
  bool on_bool(bool b, json::error_code&) { return Plain(b ? Kind::kTrue : Kind::kFalse); }
  bool on_null(json::error_code&) { return Plain(Kind::kNull); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Plain(Kind k) {
    tape_.tokens.push_back({0, 0, k, false});
    return true;
  }
  bool Open(Kind k) {
    // The index the container's token is about to get; Close uses it to fill in the extent that
    // Plain leaves at zero.
    open_.push_back(tape_.tokens.size());
    return Plain(k);
  }
  // at becomes the index just past the container's last token and size its element count. For
  // [1,[2]] the tokens are 0 to 3: the inner array gets at 4 and size 1, the outer one at 4 and
  // size 2. An object's size counts members, not key and value tokens separately.
  bool Close(std::size_t n) {
    Tape::Token& t = tape_.tokens[open_.back()];
    open_.pop_back();
    t.at = static_cast<uint32_t>(tape_.tokens.size());
    t.size = static_cast<uint32_t>(n);
    return true;
  }
  bool Part(json::string_view s) {
    // The start is kept as an offset because the buffer may reallocate while it grows.
    if (!in_part_) part_at_ = tape_.buffer.size();
    in_part_ = true;
    tape_.buffer.append(s.data(), s.size());
    return true;
  }
  // A text that came whole and lies within the document becomes an offset into it. One that came
  // in pieces, or sits in the parser's own memory, is completed in tape_.buffer and flagged true
  // so that the offset is read against the buffer. Offsets are 32 bits wide, so the document must
  // stay below 4 GiB.
  bool Text(Kind k, json::string_view s) {
    const char* doc = tape_.doc.data();
    if (!in_part_ && s.data() >= doc && s.data() + s.size() <= doc + tape_.doc.size()) {
      tape_.tokens.push_back({static_cast<uint32_t>(s.data() - doc), static_cast<uint32_t>(s.size()), k, false});
      return true;
    }
    Part(s);
    in_part_ = false;
    tape_.tokens.push_back({static_cast<uint32_t>(part_at_), static_cast<uint32_t>(tape_.buffer.size() - part_at_), k, true});
    return true;
  }

  Tape& tape_;
  // Token indices of the containers not closed yet; indices, since the token list may reallocate.
  std::vector<size_t> open_;
  bool in_part_ = false;
  size_t part_at_ = 0;
};

// The parse of the first value of text with the handler (made of args);
// *used is how many bytes it took. Both readers fail alike.
template <class Handler, class Done, class... Args>
lib::Error ParseWith(std::string_view text, size_t* used, Done done, Args... args) {
  // Checked before parsing, because the parser would report blanks as merely incomplete, the same
  // as a cut-off "{". An empty text counts as blank too.
  if (std::all_of(text.begin(), text.end(), IsBlank)) return EndOfInput();
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::basic_parser<Handler> parser(opts, args...);
  json::error_code ec;
  // false says that no more text follows, so an unclosed value fails as incomplete instead of
  // waiting for input. The call stops after the first value, and n tells how far it got.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == json::error::incomplete) return lib::NewError("unexpected end of JSON input");
    return lib::Errorf("invalid JSON at offset %d: %s", n, ec.message());
  }
  *used = n;
  // Runs only after success and while the parser is alive, since the handler and its result live
  // inside the parser.
  done(parser.handler());
  return {};
}

// Parses the first value of text; *used is how many bytes it took.
lib::Result<JsonValue> ParseValue(std::string_view text, size_t* used) {
  JsonValue root;
  if (lib::Error err = ParseWith<Builder>(text, used, [&](Builder& b) { root = b.Take(); }))
    return lib::Fail(err);
  return root;
}
}  // namespace

// Each call consumes one token and, for a container, recurses size times, which leaves pos_ just
// past the whole value. The parser's depth limit bounds this recursion for parsed tapes.
JsonValue TapeReader::TakeValue() {
  const Tape::Token& t = tape_.tokens[pos_++];
  switch (t.kind) {
    case Kind::kNull: return JsonValue();
    case Kind::kFalse: return JsonValue::Bool(false);
    case Kind::kTrue: return JsonValue::Bool(true);
    case Kind::kNumber: return JsonValue::Number(std::string(Text(t)));
    case Kind::kString:
    case Kind::kKey: return JsonValue::String(std::string(Text(t)));
    case Kind::kArray: {
      JsonValue::Array items;
      items.reserve(t.size);
      for (uint32_t i = 0; i < t.size; ++i) items.push_back(TakeValue());
      return JsonValue::MakeArray(std::move(items));
    }
    case Kind::kObject: {
      JsonValue::Object members;
      members.reserve(t.size);
      for (uint32_t i = 0; i < t.size; ++i) {
        // The key is read in a statement of its own: the tape holds it before its value, and the
        // evaluation order of arguments within one call is not fixed.
        std::string key(TakeText());
        members.emplace_back(std::move(key), TakeValue());
      }
      // The tape still holds repeated keys in source order; MakeObject sorts them and keeps the
      // last, as Builder does.
      return JsonValue::MakeObject(std::move(members));
    }
  }
  return JsonValue();
}

// Looks ahead without moving pos_. [null,null] is true; [] is false, and so is [[null]], because
// the inner array's own token is not a null.
bool TapeReader::NullOrNullsOnly() const {
  if (At(Kind::kNull)) return true;
  if (!At(Kind::kArray)) return false;
  const Tape::Token& t = tape_.tokens[pos_];
  if (t.size == 0) return false;
  for (size_t i = pos_ + 1; i < t.at; ++i)
    if (tape_.tokens[i].kind != Kind::kNull) return false;
  return true;
}

lib::Error ParseFirstJSONTape(std::string_view text, Tape& tape) {
  tape.tokens.clear();
  tape.buffer.clear();
  // Set before parsing, since TapeBuilder::Text compares addresses against it. Tokens point into
  // this text, so it must outlive the tape. After an error the tape holds only what came before
  // the fault and is not fit to read.
  tape.doc = text;
  // About one token for every eight bytes of a record list's body.
  tape.tokens.reserve(text.size() / 8 + 16);
  size_t n = 0;
  return ParseWith<TapeBuilder>(text, &n, [](TapeBuilder&) {}, &tape);
}

lib::Result<JsonValue> ParseFirstJSON(std::string_view text) {
  size_t n = 0;
  return ParseValue(text, &n);
}

lib::Result<JsonValue> ParseJSON(std::string_view text) {
  size_t n = 0;
  auto v = ParseValue(text, &n);
  if (!v) return v;
  // Only blanks may follow the value: "{} x" fails at offset 3.
  for (size_t i = n; i < text.size(); ++i) {
    if (!IsBlank(text[i]))
      return lib::Fail(lib::Errorf("invalid character %q after top-level value at offset %d",
                                   std::string_view(&text[i], 1), i));
  }
  return v;
}

// ---- writing

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.

}  // namespace

// U+2028 and U+2029 end lines in some readers; they are written escaped.
void AppendQuoted(std::string& out, std::string_view s) {
  lib::AppendJsonString(out, s, lib::kJsonEscapeLineSeparators);
}

// Called before anything that starts a key or a value. In {"a":1,"b":2} the key a finds the
// container empty and writes no comma, 1 follows a key and writes none, and b writes one. At the
// top level first_ is empty and nothing is written.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// Separate comes before the push because the comma belongs to the enclosing container, not to the
// new one.
void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}
// Needs a matching BeginObject: the pop brings back the enclosing container's flag, which that
// call has already marked as not empty.
void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}
void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void JsonWriter::Key(std::string_view key) {
  Separate();
  // The keys are the records' own names: plain ASCII, written in one piece.
  bool plain = key.size() <= 64;
  for (size_t i = 0; plain && i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  }
  if (plain) {
    // Holds the 64 key bytes the plain path allows plus two quotes and a colon, 67 in all.
    char buf[68];
    buf[0] = '"';
    std::memcpy(buf + 1, key.data(), key.size());
    buf[key.size() + 1] = '"';
    buf[key.size() + 2] = ':';
    out_.append(buf, key.size() + 3);
  } else {
    AppendQuoted(out_, key);
    out_ += ':';
  }
  after_key_ = true;
}
void JsonWriter::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}
void JsonWriter::Int(int64_t v) {
  Separate();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void JsonWriter::Base64(std::span<const uint8_t> bytes) {
  Separate();
  lib::AppendJsonBase64(out_, bytes);
}
// Copies text unchecked; the caller must pass a valid JSON number or null.
void JsonWriter::AppendNumber(std::string_view text) {
  Separate();
  out_ += text;
}

namespace {
// Fixed notation inside [1e-6, 1e21), exponent notation outside it, each with
// the fewest digits that read back as the same value; "e-07" becomes "e-7".
template <class F>
std::string ShortestNumber(F v, F abs) {
  char buf[64];
  // Zero is kept out of the exponent branch by hand, as it is below 1e-6. The limits are converted
  // to F so that a float 1e-6f equals its limit and stays fixed. Fixed notation stops at 21
  // integer digits, which is why 64 characters are enough.
  bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    auto n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its 0 here while 1e-10 is left
    // alone. Positive exponents start at 21 and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}
}  // namespace

void JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    Fail(lib::Errorf("json: unsupported value: %v", v));
    // The null keeps commas and the pending key in step for whatever is written next; Finish
    // returns the error, not this text.
    AppendNumber("null");
    return;
  }
  AppendNumber(ShortestNumber(v, std::fabs(v)));
}
// Not routed through Double: 0.1f widened to a double would come out as 0.10000000149011612.
void JsonWriter::Float(float v) {
  if (!std::isfinite(v)) {
    Fail(lib::Errorf("json: unsupported value: %v", static_cast<double>(v)));
    AppendNumber("null");
    return;
  }
  AppendNumber(ShortestNumber(v, std::fabs(v)));
}
void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: Null(); break;
    case JsonValue::Kind::kBool: Bool(v.bool_value()); break;
    case JsonValue::Kind::kNumber: AppendNumber(v.number_text()); break;
    case JsonValue::Kind::kString: String(v.string_value()); break;
    case JsonValue::Kind::kArray:
      BeginArray();
      for (const auto& e : v.array()) Value(e);
      EndArray();
      break;
    case JsonValue::Kind::kObject:
      BeginObject();
      for (const auto& [k, e] : v.object()) {
        Key(k);
        Value(e);
      }
      EndObject();
      break;
  }
}

void JsonWriter::Fail(lib::Error err) {
  // Later failures are dropped, so the error names the first cause.
  if (!err_) err_ = std::move(err);
}

lib::Result<std::string> JsonWriter::Finish() {
  if (err_) return lib::Fail(err_);
  // Moves the text out, so this is the last call on a writer.
  return std::move(out_);
}

}  // namespace lib::records
