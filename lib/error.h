// Error values: a chain of links, each with its own text and an optional cause.
// An empty Error means success, so `if (auto err = f()) return err;` reads as intended.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib {

class ErrorNode;
struct FmtSpec;

// Dropping a returned Error unread does not compile (-Werror=unused-result);
// a deliberate drop says why with IgnoreError.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The plain text ("context: cause"); empty for no error.
  std::string Text() const;
  // The detailed text with any captured stack.
  std::string Detailed() const;
  // The outermost link's own message.
  std::string Message() const;

  const std::shared_ptr<const ErrorNode>& node() const { return node_; }
  // The first cause (the next link), empty when none.
  Error Cause() const;

  // Identity: two Errors are equal when they share one link.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};


// One link of an error chain. Subclass it for error kinds that callers search
// for with As<T>; the base gives the plain "message: cause" text.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;

  // The whole text of the chain from this link down ("context: cause").
  virtual std::string Text() const;
  // The detailed text (the %+v form): like Text, with captured stacks.
  virtual std::string Detailed() const;
  // This link's own message, without the cause.
  virtual std::string Message() const { return message_; }
  // The links this one wraps; most have one or none, a joined error several.
  // The span stays valid as long as this link.
  virtual std::span<const Error> Causes() const;
  // A kind may declare itself equal to a target beyond identity (see Is).
  virtual bool Matches(const ErrorNode& target) const { return false; }
  // A kind with its own printf forms writes them here and returns true.
  virtual bool FormatTo(std::string& out, const FmtSpec& spec) const { return false; }

  const std::string& message() const { return message_; }
  const std::string& stack() const { return stack_; }

 protected:
  ErrorNode() = default;
  explicit ErrorNode(std::string message) : message_(std::move(message)) {}
  void CaptureStack();

  std::string message_;
  std::string stack_;   // symbolised lines; empty unless captured
  Error cause_;
};

inline std::string Error::Text() const { return node_ ? node_->Text() : std::string(); }
inline std::string Error::Detailed() const { return node_ ? node_->Detailed() : std::string(); }
inline std::string Error::Message() const { return node_ ? node_->Message() : std::string(); }


// A plain error with the message. A sentinel is a function returning a
// function-local one that is never destroyed,
//   static const Error& e = *new Error(NewError("..."));
// so that a detached thread still running at exit never copies a freed one.
Error NewError(std::string message);
// A plain error that also records the call stack (shown only by Detailed).
Error NewErrorWithStack(std::string message);
// Adds a link with the context text; an empty err stays empty.
Error Wrap(Error err, std::string_view context);
// Records the call stack on err; an empty err stays empty.
Error WithStack(Error err);
// Carries several errors as one; empty errors are dropped; none gives no error.
// Its text is the texts joined by a line feed.
Error Join(std::vector<Error> errs);

// True when target's link stands anywhere in err's chain (or a link matches it).
// An empty target matches nothing.
bool Is(const Error& err, const Error& target);

// Walks the chain, depth first, calling fn on each link until it returns true.
bool Walk(const Error& err, bool (*fn)(const ErrorNode&, void*), void* arg);

// The first link of kind T in the chain, or null.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  if (!err) return nullptr;
  if (auto p = std::dynamic_pointer_cast<const T>(err.node())) return p;
  for (const auto& c : err.node()->Causes()) {
    if (auto p = As<T>(c)) return p;
  }
  return nullptr;
}

// Makes an Error of a node kind: MakeError<MyKind>(args...).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Drops err on purpose; why says the reason to the reader (nothing is logged).
inline void IgnoreError(const Error& err, std::string_view why) {}

// Cancellation and deadline errors of a Context.
const Error& Canceled();
const Error& DeadlineExceeded();

}  // namespace lib
