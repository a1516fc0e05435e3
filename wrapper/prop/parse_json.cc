// JSON files, typed as written.
#include <boost/json.hpp>

#include "wrapper/prop/tree.h"

namespace wrapper::prop::detail {
namespace {

// Recurses into objects and arrays, so a nested value is complete before its parent stores it.
Node Convert(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      Node out = Node::Map();
      for (const auto& kv : v.get_object()) out.map[std::string(kv.key())] = Convert(kv.value());
      return out;
    }
    case boost::json::kind::array: {
      Node out;
      out.kind = Node::Kind::kList;
      for (const auto& item : v.get_array()) out.list.push_back(Convert(item));
      return out;
    }
    case boost::json::kind::string: return Node::Text(std::string(v.get_string()));
    case boost::json::kind::int64: return Node::Int(v.get_int64());
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // An unsigned number that fits stays an integer; a larger one becomes a double and can lose
      // low digits, as 18446744073709551615 turns into 18446744073709551616.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Node::Int(static_cast<int64_t>(u));
      return Node::Double(static_cast<double>(u));
    }
    case boost::json::kind::double_: return Node::Double(v.get_double());
    case boost::json::kind::bool_: return Node::Bool(v.get_bool());
    case boost::json::kind::null: return Node();
  }
  return Node();
}

}  // namespace

lib::Result<Node> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  // With the error code overload a syntax error is reported in ec and not thrown, so ec has to be
  // checked before v is used.
  if (ec) return lib::Fail(lib::NewError("While parsing config: json: " + ec.message()));
  // A valid document such as [1] or "x" is still refused, because the root must supply named keys.
  if (!v.is_object()) return lib::Fail(lib::NewError("While parsing config: json: the document is not an object"));
  auto normalized = Normalize(Convert(v));
  // Normalize can refuse a tree that parsed well; its error keeps its cause under the same prefix.
  if (!normalized) return lib::Fail(lib::Wrap(normalized.error(), "While parsing config: json"));
  return normalized;
}

}  // namespace wrapper::prop::detail
