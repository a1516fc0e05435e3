// Coded errors: errors that carry a machine-readable code beside their message,
// for failures reported by peer services. Callers find them in a chain with
// AsCode and compare the code with Equal or by Name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.h"
#include "lib/format.h"

namespace lib::errors {

class Code;
using CodePtr = std::shared_ptr<const Code>;

// A value a code can be compared with: a text, an integer or another code.
// monostate stands for any other kind, which equals no code.
using CodeValue = std::variant<std::monostate, std::string, int64_t, const Code*>;

class Code {
 public:
  virtual ~Code() = default;
  virtual std::string Name() const = 0;
  // May be empty.
  virtual std::string Description() const = 0;
  virtual bool Equal(const CodeValue& other) const = 0;
};

// A code named by a text. Equals a text of the same name or a StringCode of
// the same name (descriptions are ignored); never an integer.
class StringCode final : public Code {
 public:
  explicit StringCode(std::string name, std::string description = "")
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  bool Equal(const CodeValue& other) const override;

 private:
  std::string name_;
  std::string description_;
};

// A code with an integer value. Equals an integer of that value or an IntCode
// of the same value (names and descriptions are ignored); never a text.
class IntCode final : public Code {
 public:
  IntCode(std::string name, int64_t value, std::string description)
      : name_(std::move(name)), value_(value), description_(std::move(description)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  int64_t Value() const { return value_; }
  bool Equal(const CodeValue& other) const override;

 private:
  std::string name_;
  int64_t value_;
  std::string description_;
};

std::shared_ptr<const IntCode> NewIntCode(std::string name, int64_t value, std::string description);

// The kind callers search for in a chain. Text() is the error text (the
// detailed "%+v" form); Format gives the other forms.
class CodeError : public ErrorNode {
 public:
  virtual CodePtr Code() const = 0;
  // Formatting hook: only the verb v writes anything.
  virtual std::string Format(const FmtSpec& spec) const = 0;
  bool FormatTo(std::string& out, const FmtSpec& spec) const override {
    out += Format(spec);
    return true;
  }
  std::string Detailed() const override { return Text(); }
};

// A coded error without a cause.
class codeError final : public CodeError {
 public:
  codeError(CodePtr code, std::string msg, std::string source = "");

  CodePtr Code() const override { return code_; }
  // The message (empty when none).
  std::string Message() const override { return message_; }
  // Who produced the error; empty unless set.
  const std::string& Source() const { return source_; }
  // The code's name, ": " and its description when there is one, then with
  // the plus or hash flag ", " and the message when there is one.
  std::string Format(const FmtSpec& spec) const override;
  // Format with "%+v".
  std::string Text() const override;

  // Used by options while the error is being built.
  void SetMsg(std::string msg) { message_ = std::move(msg); }
  void SetSource(std::string source) { source_ = std::move(source); }

 private:
  CodePtr code_;
  std::string source_;
};

// A coded error that annotates a cause; the chain search sees the cause, and
// Is treats every withCode as matching every other.
class withCode final : public CodeError {
 public:
  withCode(Error cause, CodePtr code, std::string msg);

  CodePtr Code() const override { return coded_.Code(); }
  std::string Message() const override { return coded_.Message(); }
  Error Cause() const { return cause_; }
  Error Unwrap() const { return cause_; }
  bool Matches(const ErrorNode& target) const override;
  // The coded part as codeError writes it; with the plus flag then
  // ". Caused By: " and the cause in its plain form; with the hash flag then
  // ". Caused By: " and the cause in its detailed form (stack included).
  std::string Format(const FmtSpec& spec) const override;
  // Format with "%+v".
  std::string Text() const override;

 private:
  codeError coded_;
};

// Changes a codeError being built.
class Option {
 public:
  virtual ~Option() = default;
  virtual void Apply(codeError& e) const = 0;
};
using OptionPtr = std::shared_ptr<const Option>;

// A function that serves as an Option.
class OptionFn final : public Option {
 public:
  explicit OptionFn(std::function<void(codeError&)> fn) : fn_(std::move(fn)) {}
  void Apply(codeError& e) const override { fn_(e); }

 private:
  std::function<void(codeError&)> fn_;
};

// The message made of message arguments: none gives the empty text, one text
// is taken unchanged (never as a format), more are a format and its values.
inline std::string toMsg() { return std::string(); }
inline std::string toMsg(std::string_view msg) { return std::string(msg); }
template <class... A>
  requires(sizeof...(A) >= 1)
std::string toMsg(std::string_view format, const A&... args) {
  return Sprintf(format, args...);
}

namespace detail {
Error NewCodeMsg(CodePtr code, std::string msg);
Error WithCodeMsg(Error err, CodePtr code, std::string msg, bool stack);
}  // namespace detail

// A coded error with the code and the message of the message arguments.
template <class... A>
Error NewCode(CodePtr code, const A&... msg) {
  return detail::NewCodeMsg(std::move(code), toMsg(msg...));
}

// A coded error with the code and empty message and source, then each option
// applied in order.
Error NewCodeGeneric(CodePtr code, const std::vector<OptionPtr>& opts);

// Sets the message to the one of the message arguments.
template <class... A>
OptionPtr WithMsg(const A&... msg) {
  std::string m = toMsg(msg...);
  return std::make_shared<const OptionFn>([m](codeError& e) { e.SetMsg(m); });
}
OptionPtr WithSource(std::string source);

// Annotates err with a code and a message; no error gives no error.
template <class... A>
Error WithCode(Error err, CodePtr code, const A&... msg) {
  if (!err) return {};
  return detail::WithCodeMsg(std::move(err), std::move(code), toMsg(msg...), false);
}

// Like WithCode, with the call stack of this point recorded on the cause.
template <class... A>
Error WrapCode(Error err, CodePtr code, const A&... msg) {
  if (!err) return {};
  return detail::WithCodeMsg(std::move(err), std::move(code), toMsg(msg...), true);
}

// The first coded error in err's chain, or null.
std::shared_ptr<const CodeError> AsCode(const Error& err);

// err written with spec: coded errors by their own hook, others as usual.
std::string Format(const Error& err, const FmtSpec& spec);

// Stack-recording errors.
inline Error New(std::string message) { return NewErrorWithStack(std::move(message)); }
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  return NewErrorWithStack(Sprintf(format, a...));
}
// The same functions as lib's, so calls with lib::Error arguments stay unambiguous.
using lib::As;
using lib::WithStack;

}  // namespace lib::errors
