// TOML files: tables are sections; dates and times are kept as their text.
#include <toml++/toml.h>

#include <sstream>
#include <string_view>
#include <vector>

#include "lib/format.h"
#include "wrapper/prop/tree.h"

namespace wrapper::prop::detail {
namespace {

Node Convert(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Node out = Node::Map();
    for (const auto& [k, v] : *t) out.map[std::string(k.str())] = Convert(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    Node out;
    out.kind = Node::Kind::kList;
    for (const auto& item : *a) out.list.push_back(Convert(item));
    return out;
  }
  if (const auto* s = n.as_string()) return Node::Text(s->get());
  if (const auto* i = n.as_integer()) return Node::Int(i->get());
  if (const auto* d = n.as_floating_point()) return Node::Double(d->get());
  if (const auto* b = n.as_boolean()) return Node::Bool(b->get());
  std::ostringstream ss;
  n.visit([&](const auto& v) { ss << v; });
  return Node::Text(ss.str());
}

// The end of the string that starts at i (just past its closing quote).
size_t SkipString(std::string_view t, size_t i) {
  const char q = t[i];
  const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
  const bool multi = t.substr(i, 3) == triple;
  i += multi ? 3 : 1;
  while (i < t.size()) {
    if (q == '"' && t[i] == '\\') {
      i += 2;
    } else if (multi ? t.substr(i, 3) == triple : t[i] == q) {
      return i + (multi ? 3 : 1);
    } else if (!multi && t[i] == '\n') {
      return i;
    } else {
      ++i;
    }
  }
  return i;
}

// toml++ makes (and frees) a table per part of a dotted key, recursively, so
// a key of a few thousand parts overflows the stack inside it. Before it
// parses, the depth is counted (outside strings and comments): each bracket
// or brace opens a level below the key before it, each dot of a key one more.
bool TooDeep(std::string_view t) {
  std::vector<size_t> base{0};  // the depth of each open level
  size_t dots = 0;              // of the key being read at the innermost level
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      i = SkipString(t, i);
      continue;
    }
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    switch (c) {
      case '.':
        if (base.back() + ++dots >= kMaxDepth) return true;
        break;
      case ',':
      case '\n':
        dots = 0;
        break;
      case '[':
      case '{':
        base.push_back(base.back() + dots + 1);
        dots = 0;
        if (base.back() > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        if (base.size() > 1) base.pop_back();
        dots = 0;
        break;
      default:
        break;
    }
    ++i;
  }
  return false;
}

}  // namespace

lib::Result<Node> ParseToml(std::string_view text) {
  if (TooDeep(text))
    return lib::Fail(lib::Errorf("While parsing config: toml: keys nested deeper than %d levels", kMaxDepth));
  try {
    toml::table t = toml::parse(text);
    auto normalized = Normalize(Convert(t));
    if (!normalized) return lib::Fail(lib::Wrap(normalized.error(), "While parsing config: toml"));
    return normalized;
  } catch (const toml::parse_error& e) {
    std::ostringstream ss;
    ss << "While parsing config: toml: " << e.description() << " (line " << e.source().begin.line
       << ", column " << e.source().begin.column << ")";
    return lib::Fail(lib::NewError(ss.str()));
  }
}

}  // namespace wrapper::prop::detail
