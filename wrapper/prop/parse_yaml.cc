// YAML files: plain scalars are typed by the YAML core schema (null, booleans,
// integers, floats); quoted scalars stay texts.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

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

// The most values one file may give; aliases count each time they are
// expanded, so a few hundred bytes of nested aliases cannot fill the memory.
constexpr size_t kMaxNodes = 100000;

struct TooManyNodes {};

Node Convert(const YAML::Node& n, size_t& budget) {
  if (budget == 0) throw TooManyNodes{};
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Node out = Node::Map();
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        if (!kv.first.IsScalar()) continue;
        out.map[key] = Convert(kv.second, budget);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Node out;
      out.kind = Node::Kind::kList;
      for (const auto& item : n) out.list.push_back(Convert(item, budget));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::Text(n.Scalar());
      Node typed = Resolve(n.Scalar());
      if (tag == "?" || tag.empty()) return typed;
      if (tag == "tag:yaml.org,2002:int" && typed.kind == Node::Kind::kInt) return typed;
      if (tag == "tag:yaml.org,2002:float" &&
          (typed.kind == Node::Kind::kDouble || typed.kind == Node::Kind::kInt)) {
        return typed.kind == Node::Kind::kInt ? Node::Double(static_cast<double>(typed.i)) : typed;
      }
      if (tag == "tag:yaml.org,2002:bool" && typed.kind == Node::Kind::kBool) return typed;
      if (tag == "tag:yaml.org,2002:null") return Node();
      return Node::Text(n.Scalar());
    }
    default: return Node();
  }
}

}  // namespace

lib::Result<Node> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return Node::Map();
    if (!root.IsMap()) return lib::Fail(lib::NewError("While parsing config: yaml: the document is not a mapping"));
    size_t budget = kMaxNodes;
    return Normalize(Convert(root, budget));
  } catch (const TooManyNodes&) {
    return lib::Fail(lib::Errorf("While parsing config: yaml: more than %d values", kMaxNodes));
  } catch (const YAML::Exception& e) {
    return lib::Fail(lib::NewError(std::string("While parsing config: yaml: ") + e.what()));
  }
}

}  // namespace wrapper::prop::detail
