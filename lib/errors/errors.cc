/*
 * Gives errors a comparable code and writes them in several forms. Format does the writing for
 * both coded kinds, and Text is Format with the plus flag. A withCode holds a codeError for its
 * code and message, lets that write the first part, then appends its cause through the free Format
 * function, which hands coded causes back to their own hook.
 */
#include "lib/errors/errors.h"

namespace lib::errors {

bool StringCode::Equal(const CodeValue& other) const {
  if (const auto* s = std::get_if<std::string>(&other)) return *s == name_;
  if (const auto* c = std::get_if<const Code*>(&other)) {
    // A null pointer and a code of another kind both cast to null, so either one compares unequal.
    const auto* sc = dynamic_cast<const StringCode*>(*c);
    return sc && sc->name_ == name_;
  }
  return false;
}

bool IntCode::Equal(const CodeValue& other) const {
  if (const auto* i = std::get_if<int64_t>(&other)) return *i == value_;
  if (const auto* c = std::get_if<const Code*>(&other)) {
    const auto* ic = dynamic_cast<const IntCode*>(*c);
    return ic && ic->value_ == value_;
  }
  return false;
}

std::shared_ptr<const IntCode> NewIntCode(std::string name, int64_t value, std::string description) {
  return std::make_shared<const IntCode>(std::move(name), value, std::move(description));
}

codeError::codeError(CodePtr code, std::string msg, std::string source)
    : CodeError(), code_(std::move(code)), source_(std::move(source)) {
  // message_ belongs to ErrorNode, so it cannot stand in the initialiser list.
  message_ = std::move(msg);
}

std::string codeError::Format(const FmtSpec& spec) const {
  if (spec.verb != 'v') return {};
  std::string out;
  if (code_) {
    out = code_->Name();
    std::string desc = code_->Description();
    if (!desc.empty()) out += ": " + desc;
  }
  // Code E1 with description "desc" and message "m" gives "E1: desc" without flags and "E1: desc,
  // m" with plus or hash.
  if ((spec.plus || spec.hash) && !message_.empty()) out += ", " + message_;
  return out;
}

std::string codeError::Text() const {
  FmtSpec spec;
  spec.plus = true;
  return Format(spec);
}

withCode::withCode(Error cause, CodePtr code, std::string msg)
    : coded_(std::move(code), std::move(msg)) {
  // The code and message live in coded_; this node's own message_ stays empty and Message reads
  // coded_ instead.
  cause_ = cause;
}

// Compares the kind only, not the code. To tell codes apart, take the error from AsCode and
// compare its Code.
bool withCode::Matches(const ErrorNode& target) const {
  return dynamic_cast<const withCode*>(&target) != nullptr;
}

std::string withCode::Format(const FmtSpec& spec) const {
  if (spec.verb != 'v') return {};
  std::string out = coded_.Format(spec);
  // The cause is written without flags, so a coded cause shows neither its message nor its own
  // cause: the text of three nested withCodes stops after the second. The qualified name is needed
  // because the member Format hides the free function.
  if (spec.plus) out += ". Caused By: " + errors::Format(Cause(), FmtSpec{});
  // Not an else: with both flags both suffixes are written, plus first.
  if (spec.hash) {
    FmtSpec detailed;
    detailed.plus = true;
    out += ". Caused By: " + errors::Format(Cause(), detailed);
  }
  return out;
}

std::string withCode::Text() const {
  FmtSpec spec;
  spec.plus = true;
  return Format(spec);
}

namespace detail {

Error NewCodeMsg(CodePtr code, std::string msg) {
  return MakeError<codeError>(std::move(code), std::move(msg));
}

Error WithCodeMsg(Error err, CodePtr code, std::string msg, bool stack) {
  // The stack goes beneath the coded link, so the coded node stays outermost and the original
  // error can still be found below.
  if (stack) err = lib::WithStack(std::move(err));
  return MakeError<withCode>(std::move(err), std::move(code), std::move(msg));
}

}  // namespace detail

Error NewCodeGeneric(CodePtr code, const std::vector<OptionPtr>& opts) {
  // The node stays mutable while the options run and becomes const when the Error takes it.
  // Options run in order, so a later one overrides an earlier one; null options are skipped.
  auto e = std::make_shared<codeError>(std::move(code), std::string());
  for (const auto& o : opts)
    if (o) o->Apply(*e);
  return Error(std::shared_ptr<const ErrorNode>(std::move(e)));
}

OptionPtr WithSource(std::string source) {
  // The captured text is copied on each Apply, so one option can serve several errors.
  return std::make_shared<const OptionFn>([source = std::move(source)](codeError& e) { e.SetSource(source); });
}

std::shared_ptr<const CodeError> AsCode(const Error& err) { return lib::As<CodeError>(err); }

std::string Format(const Error& err, const FmtSpec& spec) {
  if (err) {
    // Looks at the outermost link only: a coded error under a plain wrap is written by
    // FormatValue, as is an empty err.
    if (const auto* c = dynamic_cast<const CodeError*>(err.node().get())) return c->Format(spec);
  }
  std::string out;
  FormatValue(out, spec, err);
  return out;
}

}  // namespace lib::errors
