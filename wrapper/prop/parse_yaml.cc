// YAML files: plain scalars are typed by the YAML core schema (null, booleans,
// integers, floats); quoted scalars stay texts.
//
// The tree is built from the parser's events, not from its node graph: an
// alias then becomes a copy whose cost is known before it is made, and an
// alias inside the node it names (a cycle in the graph) is an error, not an
// endless walk.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "lib/format.h"
#include "wrapper/prop/tree.h"

namespace wrapper::prop::detail {
namespace {

bool ParseIntText(const std::string& s, int base, size_t skip, bool neg, int64_t& out) {
  if (s.size() <= skip) return false;
  std::string digits = s.substr(skip);
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE) return false;
  if (neg) {
    if (v > static_cast<unsigned long long>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

Node Resolve(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node();
  if (s == "true" || s == "True" || s == "TRUE") return Node::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node::Bool(false);
  int64_t i = 0;
  if (s.rfind("0x", 0) == 0 && ParseIntText(s, 16, 2, false, i)) return Node::Int(i);
  if (s.rfind("0o", 0) == 0 && ParseIntText(s, 8, 2, false, i)) return Node::Int(i);
  {
    bool neg = s[0] == '-';
    size_t skip = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (ParseIntText(s, 10, skip, neg, i)) return Node::Int(i);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return Node::Double(INFINITY);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Node::Double(-INFINITY);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::Double(NAN);
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t p = 0;
  if (s[p] == '-' || s[p] == '+') ++p;
  size_t int_digits = 0, frac_digits = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++int_digits;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++frac_digits;
  }
  bool number = int_digits > 0 || frac_digits > 0;
  if (number && p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
    size_t exp_digits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++exp_digits;
    if (exp_digits == 0) number = false;
  }
  if (number && p == s.size()) return Node::Double(std::strtod(s.c_str(), nullptr));
  return Node::Text(s);
}

Node Typed(const std::string& tag, const std::string& value) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::Text(value);
  Node typed = Resolve(value);
  if (tag == "?" || tag.empty()) return typed;
  if (tag == "tag:yaml.org,2002:int" && typed.kind == Node::Kind::kInt) return typed;
  if (tag == "tag:yaml.org,2002:float" && (typed.kind == Node::Kind::kDouble || typed.kind == Node::Kind::kInt)) {
    return typed.kind == Node::Kind::kInt ? Node::Double(static_cast<double>(typed.i)) : typed;
  }
  if (tag == "tag:yaml.org,2002:bool" && typed.kind == Node::Kind::kBool) return typed;
  if (tag == "tag:yaml.org,2002:null") return Node();
  return Node::Text(value);
}

// The most values one file may give, and the most bytes of text per byte of
// the file: aliases count each time they are copied, so a few hundred bytes
// of nested aliases, or many aliases of one large text, cannot fill the memory.
constexpr size_t kMaxNodes = 100000;
constexpr size_t kBytesPerFileByte = 16;

struct Refused {
  std::string why;
};

// Builds the tree of the first document from the parser's events.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(size_t file_bytes) : max_bytes_(file_bytes * kBytesPerFileByte) {}

  // The document's root; nothing for an empty document.
  std::optional<Node>& root() { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    Charge(1, 0);
    Done(Node(), std::nullopt, anchor, 1, 0);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Charge(1, value.size());
    Done(Typed(tag, value), value, anchor, 1, value.size());
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The parser refuses aliases of anchors it has not seen, so this one
    // names a node that is still open: the alias would hold itself.
    if (it == anchors_.end())
      throw Refused{lib::Sprintf("line %d, column %d: an alias refers to the node that holds it", mark.line + 1,
                                 mark.column + 1)};
    const Anchored& a = it->second;
    // A key that is not a text drops its pair; nothing to copy.
    if (InKeyPosition() && !a.text) {
      Done(Node(), std::nullopt, YAML::NullAnchor, 0, 0);
      return;
    }
    Charge(a.nodes, a.bytes);
    Done(a.value, a.text, YAML::NullAnchor, a.nodes, a.bytes);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Node::Kind::kList, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(Node::Kind::kMap, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Node node;
    YAML::anchor_t anchor = YAML::NullAnchor;
    // What the frame's content has cost so far, for the copy of an anchor.
    size_t nodes = 1;
    size_t bytes = 0;
    // Maps: whether the next value is a key, and the key waiting for its
    // value (none when it is not a text: the pair is dropped).
    bool want_key = true;
    std::optional<std::string> key;
  };
  struct Anchored {
    Node value;
    std::optional<std::string> text;  // the scalar's text, for its use as a key
    size_t nodes = 0;
    size_t bytes = 0;
  };

  bool InKeyPosition() const {
    return !stack_.empty() && stack_.back().node.kind == Node::Kind::kMap && stack_.back().want_key;
  }

  void Charge(size_t nodes, size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxNodes) throw Refused{lib::Sprintf("more than %d values", kMaxNodes)};
    if (bytes_ > max_bytes_)
      throw Refused{lib::Sprintf("the values take more than %d bytes (%d times the file's size)", max_bytes_,
                                 kBytesPerFileByte)};
  }

  void Open(Node::Kind kind, YAML::anchor_t anchor) {
    Charge(1, 0);
    Frame f;
    f.node.kind = kind;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Done(std::move(f.node), std::nullopt, f.anchor, f.nodes, f.bytes);
  }

  // A finished value: remembered under its anchor, then put in its place.
  void Done(Node value, std::optional<std::string> text, YAML::anchor_t anchor, size_t nodes, size_t bytes) {
    if (!stack_.empty()) {
      stack_.back().nodes += nodes;
      stack_.back().bytes += bytes;
    }
    if (anchor != YAML::NullAnchor) {
      // The remembered copy is memory too.
      Charge(nodes, bytes);
      anchors_[anchor] = Anchored{value, text, nodes, bytes};
    }
    if (stack_.empty()) {
      if (!root_) root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.kind == Node::Kind::kList) {
      top.node.list.push_back(std::move(value));
    } else if (top.want_key) {
      top.key = std::move(text);
      top.want_key = false;
    } else {
      if (top.key) top.node.map[*top.key] = std::move(value);
      top.key.reset();
      top.want_key = true;
    }
  }

  const size_t max_bytes_;
  size_t nodes_ = 0;
  size_t bytes_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::optional<Node> root_;
};

}  // namespace

lib::Result<Node> ParseYaml(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(text.size());
    parser.HandleNextDocument(builder);
    auto& root = builder.root();
    if (!root || root->kind == Node::Kind::kNull) return Node::Map();
    if (root->kind != Node::Kind::kMap)
      return lib::Fail(lib::NewError("While parsing config: yaml: the document is not a mapping"));
    auto normalized = Normalize(std::move(*root));
    if (!normalized) return lib::Fail(lib::Wrap(normalized.error(), "While parsing config: yaml"));
    return normalized;
  } catch (const Refused& r) {
    return lib::Fail(lib::NewError("While parsing config: yaml: " + r.why));
  } catch (const YAML::Exception& e) {
    return lib::Fail(lib::NewError(std::string("While parsing config: yaml: ") + e.what()));
  }
}

}  // namespace wrapper::prop::detail
