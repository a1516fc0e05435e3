// The parsed form of a properties file: a tree of sections and typed values,
// keys lower-cased and dotted keys split into sections. Internal to prop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace wrapper::prop::detail {

struct Node {
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kList, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Node> list;
  std::map<std::string, Node> map;

  static Node Map() {
    Node n;
    n.kind = Kind::kMap;
    return n;
  }
  static Node Text(std::string v) {
    Node n;
    n.kind = Kind::kString;
    n.s = std::move(v);
    return n;
  }
  static Node Int(int64_t v) {
    Node n;
    n.kind = Kind::kInt;
    n.i = v;
    return n;
  }
  static Node Double(double v) {
    Node n;
    n.kind = Kind::kDouble;
    n.d = v;
    return n;
  }
  static Node Bool(bool v) {
    Node n;
    n.kind = Kind::kBool;
    n.b = v;
    return n;
  }
};

// The most sections above a value, counting dotted keys by their parts and
// list items as one level: far deeper than any real file, and shallow enough
// for the tree's recursive walks (copies, merges, the destructor).
inline constexpr size_t kMaxDepth = 64;

std::string Lower(std::string_view s);
// Sets the value at the dotted, lower-cased path, making sections on the way;
// depth is the number of sections above root. An error when the value would
// sit deeper than kMaxDepth.
lib::Error InsertPath(Node& root, std::string_view dotted_key, Node value, size_t depth = 0);
// Lower-cases every key and splits dotted keys into sections, recursively;
// the InsertPath error for a tree that gets too deep.
lib::Result<Node> Normalize(Node raw);
// Merges src over dst: sections key by key, anything else replaced.
void Merge(Node& dst, const Node& src);

// Parsers; each gives a normalised map.
lib::Result<Node> ParseYaml(std::string_view text);
lib::Result<Node> ParseJson(std::string_view text);
lib::Result<Node> ParseToml(std::string_view text);
lib::Result<Node> ParseIni(std::string_view text);
lib::Result<Node> ParseProperties(std::string_view text);
lib::Result<Node> ParseDotenv(std::string_view text);
// By file type ("yaml", "json", ...); "hcl" and "tfvars" are not supported.
lib::Result<Node> Parse(std::string_view type, std::string_view text);

}  // namespace wrapper::prop::detail
