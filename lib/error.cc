/*
 * Builds error chains and reads them back. Each constructor function puts a new link above its
 * cause, and Text, Detailed, Is and Walk recurse from the outermost link down through the causes.
 * Links are shared pointers to const nodes, so wrapping adds a link without changing or copying
 * the chain below it. A stack is therefore captured while its node is being constructed, and it
 * shows only in the detailed text.
 */
#include "lib/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace lib {

namespace {

// Overrides Causes to expose several links, so Is, Walk and As search each branch in order. The
// inherited cause_ stays empty, which is why both texts are built from errs_ here.
class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::string Detailed() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Detailed();
    }
    return out;
  }
  std::string Message() const override { return Text(); }
  std::span<const Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Stack lines are indented so that no line begins with a digit (crash-log
// scanners take a leading digit for the next time-stamped line).
std::string SymboliseStack(int skip) {
  // At most 48 frames are kept; the outermost ones of a deeper stack are cut off.
  void* frames[48];
  int n = backtrace(frames, 48);
  // The result is one allocated block, or null on failure, when each frame is written as "?". One
  // free at the end releases all the lines together.
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = names ? names[i] : "?";
    // "binary(mangled+0x12) [0xaddr]": demangle the part in parentheses.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Needs at least one character between '(' and '+'. For "app(_Z1fv+0x12)" open is 3 and plus
    // is 9, so the five characters "_Z1fv" are demangled to "f()"; "app(+0x12)" has no name and
    // stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        // The raw line is kept below the readable name because it holds the offset and address.
        // Its own tabs keep the indentation that the tab added further down gives only to the
        // first line.
        line = std::string(dem) + "\n\t\t" + line;
        std::free(dem);
      }
    }
    out += '\t';
    out += line;
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

std::string ErrorNode::Text() const {
  if (!cause_) return message_;
  // Without this a link that has no message would print a leading ": ".
  if (message_.empty()) return cause_.Text();
  return message_ + ": " + cause_.Text();
}

// Puts the cause first, the reverse of Text: wrapping "io" with the context "read" gives "io", a
// line feed, then "read". This link's stack comes last, under its own message.
std::string ErrorNode::Detailed() const {
  std::string out;
  if (cause_) out = cause_.Detailed();
  if (!message_.empty()) {
    if (!out.empty()) out += '\n';
    out += message_;
  }
  if (!stack_.empty()) {
    out += '\n';
    out += stack_;
    // The stack ends in a line feed; dropping it lets an outer link add exactly one separator of
    // its own.
    if (out.back() == '\n') out.pop_back();
  }
  return out;
}

std::span<const Error> ErrorNode::Causes() const {
  if (!cause_) return {};
  // The span points at the member itself, so it must not outlive this node.
  return {&cause_, 1};
}

// The skipped frames are SymboliseStack, this method and the node's constructor when none of them
// is inlined. Adding a call level between them means changing the 3.
void ErrorNode::CaptureStack() { stack_ = SymboliseStack(3); }

Error Error::Cause() const {
  if (!node_) return {};
  auto causes = node_->Causes();
  // For a joined error this follows the first branch only; use Causes, Walk or Is to reach the
  // others.
  return causes.empty() ? Error() : causes.front();
}

namespace {
class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string m) : ErrorNode(std::move(m)) {}
  PlainNode(std::string m, Error cause, bool stack)
      : ErrorNode(std::move(m)) {
    cause_ = std::move(cause);
    if (stack) CaptureStack();
  }
};

// Adds a stack to an existing chain without changing its text.
class StackNode final : public ErrorNode {
 public:
  explicit StackNode(Error cause) {
    cause_ = std::move(cause);
    CaptureStack();
  }
  std::string Text() const override { return cause_.Text(); }
  // message_ is empty in this node, so the base version would hide the cause's message.
  std::string Message() const override { return cause_.Message(); }
};
}  // namespace

Error NewError(std::string message) { return MakeError<PlainNode>(std::move(message)); }

Error NewErrorWithStack(std::string message) {
  return Error(std::make_shared<const PlainNode>(std::move(message), Error(), true));
}

Error Wrap(Error err, std::string_view context) {
  if (!err) return {};
  return Error(std::make_shared<const PlainNode>(std::string(context), std::move(err), false));
}

Error WithStack(Error err) {
  if (!err) return {};
  return Error(std::make_shared<const StackNode>(std::move(err)));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  // A single remaining error still gets a JoinNode around it: the result is not equal to that
  // error, though Is finds it.
  return MakeError<JoinNode>(std::move(kept));
}

// Only err's chain is searched, depth first; target's own causes are not looked at. Matches is
// asked of the link in err's chain, so a kind decides which targets it accepts.
bool Is(const Error& err, const Error& target) {
  // An empty target is no sentinel at all (one read before it was made, say):
  // it never matches, not even an empty err.
  if (!err || !target) return false;
  if (err.node() == target.node()) return true;
  if (err.node()->Matches(*target.node())) return true;
  for (const auto& c : err.node()->Causes())
    if (Is(c, target)) return true;
  return false;
}

// Returns true as soon as fn does, and false when the chain is empty or runs out. fn is a plain
// function pointer, so its state travels through arg.
bool Walk(const Error& err, bool (*fn)(const ErrorNode&, void*), void* arg) {
  if (!err) return false;
  if (fn(*err.node(), arg)) return true;
  for (const auto& c : err.node()->Causes())
    if (Walk(c, fn, arg)) return true;
  return false;
}

const Error& Canceled() {
  // One node is made on the first call and shared by later ones, so Is can recognise it by
  // identity even under wraps.
  static const Error& e = *new Error(NewError("context canceled"));
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e = *new Error(NewError("context deadline exceeded"));
  return e;
}

}  // namespace lib
