/*
 * Builds and combines the property tree that the format parsers share. Parse picks a parser by
 * type; Normalize rebuilds a raw tree through InsertPath, which lower-cases and splits keys, and
 * Merge lays one tree over another. Depth is checked before descending, so recursion stays
 * bounded.
 */
#include "wrapper/prop/tree.h"

#include <algorithm>

#include "lib/format.h"

namespace wrapper::prop::detail {

// The cast matters: std::tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

const lib::Error& ErrTooDeep() {
  static const lib::Error err = lib::Errorf("keys nested deeper than %d levels", kMaxDepth);
  return err;
}

lib::Result<Node> NormalizeAt(Node raw, size_t depth) {
  if (depth > kMaxDepth) return lib::Fail(ErrTooDeep());
  if (raw.kind == Node::Kind::kList) {
    for (auto& item : raw.list) {
      auto n = NormalizeAt(std::move(item), depth + 1);
      if (!n) return n;
      item = std::move(*n);
    }
    return raw;
  }
  if (raw.kind != Node::Kind::kMap) return raw;
  Node out = Node::Map();
  // Keys that become equal meet in byte order, so for A: 1 and a: 2 the later a wins; two sections
  // are merged.
  for (auto& [k, v] : raw.map) {
    // At depth 0, a.b.c has three parts, so its value is normalised at depth 3.
    const size_t parts = 1 + static_cast<size_t>(std::count(k.begin(), k.end(), '.'));
    if (depth + parts > kMaxDepth) return lib::Fail(ErrTooDeep());
    auto child = NormalizeAt(std::move(v), depth + parts);
    if (!child) return child;
    if (auto err = InsertPath(out, k, std::move(*child), depth)) return lib::Fail(std::move(err));
  }
  return out;
}

}  // namespace

lib::Error InsertPath(Node& root, std::string_view dotted_key, Node value, size_t depth) {
  // Checked before root is touched, so an error leaves it unchanged. Levels inside value are not
  // counted here.
  if (depth + 1 + static_cast<size_t>(std::count(dotted_key.begin(), dotted_key.end(), '.')) > kMaxDepth)
    return ErrTooDeep();
  std::string key = Lower(dotted_key);
  Node* cur = &root;
  size_t from = 0;
  while (true) {
    size_t dot = key.find('.', from);
    std::string part = key.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    if (dot == std::string::npos) {
      auto it = cur->map.find(part);
      if (it != cur->map.end() && it->second.kind == Node::Kind::kMap &&
          value.kind == Node::Kind::kMap) {
        Merge(it->second, value);
      } else {
        cur->map[part] = std::move(value);
      }
      return {};
    }
    Node& next = cur->map[part];
    // A new entry is null and an old one may be a scalar; either becomes a section, so a.b
    // replaces a plain a.
    if (next.kind != Node::Kind::kMap) next = Node::Map();
    cur = &next;
    from = dot + 1;
  }
}

lib::Result<Node> Normalize(Node raw) { return NormalizeAt(std::move(raw), 0); }

void Merge(Node& dst, const Node& src) {
  // Null in src replaces too.
  if (dst.kind != Node::Kind::kMap || src.kind != Node::Kind::kMap) {
    dst = src;
    return;
  }
  for (const auto& [k, v] : src.map) {
    auto it = dst.map.find(k);
    if (it != dst.map.end() && it->second.kind == Node::Kind::kMap && v.kind == Node::Kind::kMap) {
      Merge(it->second, v);
    } else {
      dst.map[k] = v;
    }
  }
}

// Types match exactly, in lower case.
lib::Result<Node> Parse(std::string_view type, std::string_view text) {
  if (type == "yaml" || type == "yml") return ParseYaml(text);
  if (type == "json") return ParseJson(text);
  if (type == "toml") return ParseToml(text);
  if (type == "ini") return ParseIni(text);
  if (type == "properties" || type == "props" || type == "prop") return ParseProperties(text);
  if (type == "dotenv" || type == "env") return ParseDotenv(text);
  return lib::Fail(lib::Errorf("Unsupported Config Type %q", type));
}

}  // namespace wrapper::prop::detail
