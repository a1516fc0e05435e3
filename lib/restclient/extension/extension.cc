/*
 * Unwraps answers that carry a code, a msg and a data member, and turns failing codes or HTTP
 * statuses into errors. A request middleware replaces the request's Result with a Target around a
 * CodeResult that keeps the caller's own Target inside. Decoding that Target runs UnmarshalJSON,
 * which scans the body once, stores code, msg and the remaining members, and hands the raw data
 * text to the inner Target. RestParseResult then judges the code and puts the caller's Target
 * back, so it has to run after the wrapping and after the body was decoded.
 */
#include "lib/restclient/extension/extension.h"

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "lib/records/codec.h"
#include "lib/format.h"

namespace lib::restclient::extension {

namespace errors = lib::errors;
namespace rt = lib::records;

// The CodePtr is created on first use and never freed, so the reference stays usable even while
// other statics are being destroyed at exit.
const errors::CodePtr& CodeStatusError() {
  static const errors::CodePtr& code =
      *new errors::CodePtr(std::make_shared<const errors::StringCode>("STATUS_ERROR", "http status error"));
  return code;
}

const errors::CodePtr& CodeUnmarshalFailed() {
  static const errors::CodePtr& code =
      *new errors::CodePtr(std::make_shared<const errors::StringCode>("CODE_UNMARSHAL_FAILED", "unmarshal failed"));
  return code;
}

// The comparison follows the type held: an integer code is matched only against CodeSuccessInt and
// a string code only against CodeSuccessStr.
bool DefaultIsSuccessful(const CodeValue& code) {
  if (const auto* i = std::get_if<int64_t>(&code)) return *i == CodeSuccessInt;
  if (const auto* s = std::get_if<std::string>(&code)) return *s == CodeSuccessStr;
  return false;
}

namespace {

// The reader's own nesting limit, so that what passes here also passes there.
constexpr int kMaxDepth = 64;

// One pass over an answer body: checks that it is one JSON value and, when that
// value is an object, hands out each top-level member's raw text. Reading the
// envelope this way keeps a string code exactly as written, and the large
// `data` member is parsed once, by its target, rather than twice.
class TopLevelScanner {
 public:
  // Both views point into the scanned text, so a Member must not outlive it. For a string, value
  // includes its quotes; blanks around the value are left out.
  struct Member {
    std::string_view key;  // raw, between the quotes
    bool keyEscaped;       // the key holds an escape and must be decoded
    std::string_view value;
  };
  enum class Shape { kObject, kNull, kOther, kInvalid };

  explicit TopLevelScanner(std::string_view text) : t_(text) {}

  // Works once per scanner, as pos_ is never rewound. On kInvalid, members may already hold the
  // entries read before the fault.
  Shape Scan(std::vector<Member>& members) {
    Blank();
    if (pos_ >= t_.size()) return Shape::kInvalid;
    char first = t_[pos_];
    bool ok = first == '{' ? TopObject(members) : Value(0);
    if (!ok) return Shape::kInvalid;
    Blank();
    // Text after the value makes the whole body invalid, as in "{} x".
    if (pos_ != t_.size()) return Shape::kInvalid;
    if (first == '{') return Shape::kObject;
    return first == 'n' ? Shape::kNull : Shape::kOther;
  }

  // The JSON kind of a valid value's first character, as errors name it.
  static std::string_view KindOf(char c) {
    // Expects the first character of a value that is neither an object nor null, so what reaches
    // the default is a digit or a minus sign.
    switch (c) {
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      default: return "number";
    }
  }

 private:
  void Blank() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  bool Eat(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool TopObject(std::vector<Member>& members) {
    ++pos_;  // '{'
    Blank();
    // Only an empty object may close here. After a comma the loop insists on a quote, so {"a":1,}
    // is refused.
    if (Eat('}')) return true;
    for (;;) {
      Blank();
      if (pos_ >= t_.size() || t_[pos_] != '"') return false;
      size_t keyStart = pos_ + 1;
      bool escaped = false;
      if (!String(&escaped)) return false;
      // String leaves pos_ just past the closing quote, hence the minus one. In {"code":0},
      // keyStart is 2 and pos_ is 7, which gives a length of 4.
      std::string_view key = t_.substr(keyStart, pos_ - 1 - keyStart);
      Blank();
      if (!Eat(':')) return false;
      Blank();
      size_t valueStart = pos_;
      // The top-level object counts as one open container, so its members start at depth 1.
      if (!Value(1)) return false;
      members.push_back({key, escaped, t_.substr(valueStart, pos_ - valueStart)});
      Blank();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

  // depth: the containers already open around this value.
  bool Value(int depth) {
    if (pos_ >= t_.size()) return false;
    switch (t_[pos_]) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Container(int depth, char close, bool object) {
    // Bounds the recursion between Value and Container: with 64 containers open, a further one is
    // refused.
    if (depth + 1 > kMaxDepth) return false;
    ++pos_;
    Blank();
    if (Eat(close)) return true;
    for (;;) {
      Blank();
      if (object) {
        if (pos_ >= t_.size() || t_[pos_] != '"' || !String(nullptr)) return false;
        Blank();
        if (!Eat(':')) return false;
        Blank();
      }
      if (!Value(depth + 1)) return false;
      Blank();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past the end.
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    Eat('-');
    // After a leading zero the number may only go on with a fraction or an exponent. For "01" this
    // stops at the 1, and the caller fails because it expects a comma, a closing bracket or the
    // end.
    if (Eat('0')) {
      // no further digits may follow a leading zero
    } else if (pos_ < t_.size() && t_[pos_] >= '1' && t_[pos_] <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      // Takes at most one sign: the minus is tried only when no plus was there.
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  static bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Length of the well-formed UTF-8 sequence at pos_ (its first byte 0x80 or
  // more), or 0.
  size_t Utf8Length() const {
    // Reads past the end yield 0, which is no continuation byte, so a sequence cut off by the end
    // of the text is rejected.
    auto at = [&](size_t i) { return pos_ + i < t_.size() ? static_cast<unsigned char>(t_[pos_ + i]) : 0u; };
    auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
    unsigned c0 = at(0), c1 = at(1);
    // Lead bytes C0 and C1 are left out because they could only start overlong forms.
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(c1) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
      // The second byte's range is narrowed to refuse overlong forms after E0 and surrogates after
      // ED: ED A0 80 would be U+D800 and yields 0.
      unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
      return c1 >= lo && c1 <= hi && cont(at(2)) ? 3 : 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
      // F0 needs at least 90 to rule out overlong forms, and F4 at most 8F to stay within
      // U+10FFFF.
      unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
      return c1 >= lo && c1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
  }

  // Expects pos_ on the opening quote and leaves it past the closing one. The flag is only ever
  // set to true, so the caller must start it at false.
  bool String(bool* escaped) {
    ++pos_;  // '"'
    while (pos_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (++pos_ >= t_.size()) return false;
        // The escaped character is consumed together with its backslash, so an escaped quote does
        // not end the string.
        char e = t_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++pos_)
            if (pos_ >= t_.size() || !Hex(t_[pos_])) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      size_t n = Utf8Length();
      if (n == 0) return false;
      pos_ += n;
    }
    return false;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

// The code's raw text read as a signed decimal integer: 0 for any other text,
// the nearest limit past the 64-bit range.
int64_t IntegerCode(std::string_view raw) {
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars leaves v untouched on overflow, so the limit is picked by sign: 9223372036854775808
  // becomes 9223372036854775807.
  if (ec == std::errc::result_out_of_range)
    return raw.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != raw.data() + raw.size()) return 0;
  return v;
}

// Parses the raw text kept in unknowns on demand. An absent key, empty text and a value that
// cannot be read into Int all come back as errors under CodeUnmarshalFailed.
template <class Int>
lib::Result<Int> UnknownInt(const CodeResult& r, std::string_view key) {
  lib::Error inner;
  Int out = 0;
  auto it = r.unknowns.find(key);
  if (it == r.unknowns.end() || it->second.empty()) {
    inner = errors::Errorf("no %v", key);
  } else {
    auto doc = rt::ParseJSON(it->second);
    lib::Error err = doc ? rt::Read(*doc, out, rt::FieldRef{}) : doc.error();
    if (err) inner = errors::WrapCode(std::move(err), CodeUnmarshalFailed(), "unmarshal failed");
  }
  if (inner) return lib::Fail(errors::WrapCode(std::move(inner), CodeUnmarshalFailed(), "unmarshal failed"));
  return out;
}

}  // namespace

// Clears what an earlier decode left but keeps data and isSuccessful, which belong to the
// wrapping. The code is stored before msg and data are decoded, so it stands even when one of
// those fails.
lib::Error CodeResult::UnmarshalJSON(std::string_view raw) {
  // A retried request reads its next answer into the same record.
  isStrCode = false;
  codeI = 0;
  codeS.clear();
  msg.clear();
  unknowns.clear();

  std::vector<TopLevelScanner::Member> members;
  members.reserve(8);
  TopLevelScanner scanner(raw);
  switch (scanner.Scan(members)) {
    case TopLevelScanner::Shape::kInvalid: {
      // The JSON reader words the fault.
      auto doc = rt::ParseJSON(raw);
      if (!doc) return doc.error();
      // Reached when the reader accepts text that the scanner refused; the body still counts as
      // invalid.
      return errors::WrapCode(errors::New("invalid JSON"), CodeUnmarshalFailed(), "unmarshal failed");
    }
    case TopLevelScanner::Shape::kNull:
      return errors::New("no code");
    case TopLevelScanner::Shape::kOther: {
      // The scan succeeded, so a non-blank character exists and the index is valid.
      size_t first = raw.find_first_not_of(" \t\r\n");
      auto err = lib::Errorf("json: cannot unmarshal %s into the envelope object", TopLevelScanner::KindOf(raw[first]));
      return errors::WrapCode(std::move(err), CodeUnmarshalFailed(), "unmarshal failed");
    }
    case TopLevelScanner::Shape::kObject:
      break;
  }

  // A repeated key keeps its last value.
  std::string_view code, msgRaw, dataRaw;
  bool hasCode = false, hasMsg = false, hasData = false;
  for (const auto& m : members) {
    std::string key;
    if (m.keyEscaped) {
      std::string quoted = "\"" + std::string(m.key) + "\"";
      auto decoded = rt::ParseJSON(quoted);
      key = decoded && decoded->is_string() ? decoded->string_value() : std::string(m.key);
    } else {
      key.assign(m.key);
    }
    if (key == "code") {
      code = m.value;
      hasCode = true;
    } else if (key == "msg") {
      msgRaw = m.value;
      hasMsg = true;
    } else if (key == "data") {
      dataRaw = m.value;
      hasData = true;
    } else {
      // Copies the text, since the member views last only as long as raw.
      unknowns.insert_or_assign(std::move(key), std::string(m.value));
    }
  }

  if (!hasCode) return errors::New("no code");
  // The quotes decide the kind of code: "00" becomes the string code 00 with both zeros, while 12
  // goes to codeI. Escapes inside a string code stay undecoded.
  if (code.size() >= 2 && code.front() == '"' && code.back() == '"') {
    isStrCode = true;
    codeS.assign(code.substr(1, code.size() - 2));
  } else {
    codeI = IntegerCode(code);
  }

  if (hasMsg) {
    auto doc = rt::ParseJSON(msgRaw);
    lib::Error err = doc ? rt::Read(*doc, msg, rt::FieldRef{"CodeResult", "msg"}) : doc.error();
    if (err) return errors::WrapCode(std::move(err), CodeUnmarshalFailed(), "unmarshal msg failed");
  }

  // The code is not consulted here, so data is decoded for failing answers too, and a decode error
  // is returned before success is judged.
  if (hasData && data) {
    if (auto err = data.Decode(dataRaw))
      return errors::WrapCode(std::move(err), CodeUnmarshalFailed(), "unmarshal data failed");
  }
  return {};
}

bool CodeResult::IsSuccessful() const {
  CodeValue code = GetCode();
  return isSuccessful ? isSuccessful(code) : DefaultIsSuccessful(code);
}

CodeValue CodeResult::GetCode() const {
  if (isStrCode) return CodeValue(codeS);
  return CodeValue(codeI);
}

lib::Result<int> CodeResult::GetUnknownInt(std::string_view key) const { return UnknownInt<int32_t>(*this, key); }

lib::Result<int64_t> CodeResult::GetUnknownInt64(std::string_view key) const {
  return UnknownInt<int64_t>(*this, key);
}

namespace {
// An integer code also supplies its decimal text, so code 12 is built from "12" and 12.
errors::CodePtr CodeOf(const CodeResult& r) {
  if (r.isStrCode) return std::make_shared<const errors::StringCode>(r.codeS, r.msg);
  return errors::NewIntCode(std::to_string(r.codeI), r.codeI, r.msg);
}
}  // namespace

lib::Error CodeResult::ToCodeError() const { return errors::NewCode(CodeOf(*this), std::string_view(msg)); }

lib::Error CodeResult::ToCodeErrorWithSource(std::string source) const {
  return errors::NewCodeGeneric(CodeOf(*this),
                                {errors::WithMsg(std::string_view(msg)), errors::WithSource(std::move(source))});
}

std::string CodeResult::Error() const { return ToCodeError().Text(); }

CodeResultPtr WrapResult2(Target data, IsSuccessfulFunc isSuccessful) {
  auto r = std::make_shared<CodeResult>();
  r->data = std::move(data);
  r->isSuccessful = std::move(isSuccessful);
  return r;
}

// The pointer is taken before result is moved from. The lambda does not own the record and relies
// on the Target to keep it alive.
Target AsTarget(CodeResultPtr result) {
  CodeResult* p = result.get();
  return Target::Holding(std::move(result), [p](std::string_view raw) { return p->UnmarshalJSON(raw); });
}

CodeResult* CodeResultOf(const Target& target) { return target.Get<CodeResult>(); }

// The base is built first, so the text, such as "[404] not found", is formatted before body is
// moved into body_.
statusError::statusError(int status, std::string body)
    : lib::ErrorNode(lib::Sprintf("[%v] %v", status, body)), status_(status), body_(std::move(body)) {}

lib::Error NewStatusError(int status, std::string body) {
  return lib::MakeError<statusError>(status, std::move(body));
}

RequestMiddleware RestWrapResult2(IsSuccessfulFunc isSuccessful) {
  return [isSuccessful = std::move(isSuccessful)](Client&, Request& r) -> lib::Error {
    // An already wrapped Result is left alone, so running this again on the same request does not
    // nest one envelope in another.
    if (CodeResultOf(r.Result)) return {};
    r.Result = AsTarget(WrapResult2(std::move(r.Result), isSuccessful));
    return {};
  };
}

RequestMiddleware RestWrapResult() { return RestWrapResult2(DefaultIsSuccessful); }

ResponseMiddleware RestParseResult(lib::logger::LoggerPtr logger) {
  return [logger = std::move(logger)](Client&, Response& resp) -> lib::Error {
    // Error answers are passed over here; RestErrorIfRespIsError is what turns them into errors.
    if (resp.IsError()) return {};
    Request& r = *resp.request;
    CodeResult* result = CodeResultOf(r.Result);
    if (!result) return {};
    // On a failing code the wrapped Result stays in the request, so the envelope can still be read
    // from it.
    if (!result->IsSuccessful()) {
      lib::Error err = result->ToCodeError();
      if (logger) logger->Warnf("%v failed, %v", r.Method, err);
      return err;
    }
    // The caller's own record stands as the response's result again.
    Target own = result->data;
    // This goes through the copy in own because the assignment drops the Target holding the
    // CodeResult, and result->data may go with it.
    r.Result = std::move(own);
    return {};
  };
}

ResponseMiddleware RestErrorIfRespIsError(lib::logger::LoggerPtr logger) {
  return [logger = std::move(logger)](Client&, Response& resp) -> lib::Error {
    if (!resp.IsError()) return {};
    int status = resp.StatusCode();
    lib::Error err = NewStatusError(status, resp.Body());
    if (logger) logger->Warnf("%v failed, Wrong status %v: %v", resp.request->Method, status, resp.Body());
    // The inner error keeps status and body, while the outer one adds CodeStatusError and a short
    // text such as "http status: 503".
    return errors::WrapCode(std::move(err), CodeStatusError(), "http status: %v", status);
  };
}

}  // namespace lib::restclient::extension
