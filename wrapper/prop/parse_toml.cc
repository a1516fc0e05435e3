// TOML files: tables are sections; dates and times are kept as their text.
#include <toml++/toml.h>

#include <sstream>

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

}  // namespace

lib::Result<Node> ParseToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return Normalize(Convert(t));
  } catch (const toml::parse_error& e) {
    std::ostringstream ss;
    ss << "While parsing config: toml: " << e.description() << " (line " << e.source().begin.line
       << ", column " << e.source().begin.column << ")";
    return lib::Fail(lib::NewError(ss.str()));
  }
}

}  // namespace wrapper::prop::detail
