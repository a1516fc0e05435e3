// The body log's masking; the one file of the chain that parses JSON.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/server/http/chain.h"

namespace server::http {
namespace {

namespace json = boost::json;

// Bodies above this are logged by size only: parsing them to mask would cost
// more than the log is worth.
constexpr size_t kMaskParseLimit = 1 << 20;

// The words of a member name: split at "_", "-" and lower-to-upper steps
// ("cardV2PubKey" is card, v2, pub, key), in lower case.
std::vector<std::string> Words(std::string_view key) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && key[i - 1] >= 'a' && key[i - 1] <= 'z' && !out.back().empty()) out.emplace_back();
    out.back().push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Members whose values are secrets: salts, keys, tokens, PINs, passwords,
// face features, fingerprint templates, card data and signed links. Such a
// member hides everything below it. These name a secret anywhere in a name...
constexpr std::string_view kSecretParts[] = {"salt",       "secret",  "token",    "password",
                                             "credential", "feature", "template", "signed"};
// ...these only as a word of it ("keyvane_id" holds no key, "mapping" no PIN).
constexpr std::string_view kSecretWords[] = {"key", "keys", "pin", "value", "values", "auth", "hash", "iv"};
// "data" holds a fingerprint template or card data when its value is a text;
// an object under it (the answer envelope's data) is looked into instead.
constexpr std::string_view kSecretTextWords[] = {"data"};

bool HasWord(const std::vector<std::string>& words, const std::string_view* begin, const std::string_view* end) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return std::find(begin, end, w) != end; });
}

bool NamesSecret(std::string_view key, const std::vector<std::string>& words) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kSecretParts), std::end(kSecretParts),
                     [&](std::string_view w) { return k.find(w) != std::string::npos; }) ||
         HasWord(words, std::begin(kSecretWords), std::end(kSecretWords));
}

void Mask(json::value& v, bool secret, const SecretShape* shape) {
  if (auto* s = v.if_string()) {
    if (secret) *s = "***";
  } else if (auto* a = v.if_array()) {
    const SecretShape* item = shape ? shape->items.get() : nullptr;
    for (auto& e : *a) Mask(e, secret, item);
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      auto words = Words(kv.key());
      const SecretShape* inner = shape ? shape->Member(kv.key()) : nullptr;
      bool declared = inner && inner->secret;
      bool own = declared || NamesSecret(kv.key(), words);
      json::value& member = kv.value();
      // A PIN or key sent as a number is as secret as one sent as text.
      if (own && (member.is_number() || (declared && member.is_bool()))) {
        member = "***";
        continue;
      }
      bool text = HasWord(words, std::begin(kSecretTextWords), std::end(kSecretTextWords)) &&
                  (member.is_string() || member.is_array());
      Mask(member, secret || own || text, inner);
    }
  }
}

// ---- the secret shapes of the answers ----

constexpr int kMaxSchemaDepth = 32;  // a record that contains itself ends here

const json::object* Definition(const json::object& doc, const json::value& ref) {
  const auto* text = ref.if_string();
  constexpr std::string_view kPrefix = "#/definitions/";
  if (!text || !std::string_view(*text).starts_with(kPrefix)) return nullptr;
  const auto* defs = doc.if_contains("definitions");
  if (!defs || !defs->is_object()) return nullptr;
  const auto* d = defs->as_object().if_contains(std::string_view(*text).substr(kPrefix.size()));
  return d ? d->if_object() : nullptr;
}

// Adds what schema declares secret to out; true when anything is.
bool Build(const json::object& doc, const json::value& schema, SecretShape& out, int depth);

// The child shape of out named by key (or out.items when key is null), built
// from schema; kept only when it holds a secret.
bool BuildMember(const json::object& doc, const json::value& schema, SecretShape& out, const std::string* key,
                 int depth) {
  if (!key) {
    auto item = out.items ? std::make_shared<SecretShape>(*out.items) : std::make_shared<SecretShape>();
    if (!Build(doc, schema, *item, depth)) return false;
    out.items = std::move(item);
    return true;
  }
  for (auto& [name, shape] : out.members)
    if (name == *key) return Build(doc, schema, shape, depth);
  SecretShape shape;
  if (!Build(doc, schema, shape, depth)) return false;
  out.members.emplace_back(*key, std::move(shape));
  return true;
}

bool Build(const json::object& doc, const json::value& schema, SecretShape& out, int depth) {
  const auto* o = schema.if_object();
  if (!o || depth > kMaxSchemaDepth) return false;
  if (const auto* flag = o->if_contains("x-secret"); flag && flag->is_bool() && flag->as_bool()) {
    out.secret = true;
    return true;
  }
  bool any = false;
  if (const auto* ref = o->if_contains("$ref")) {
    if (const auto* d = Definition(doc, *ref)) any |= Build(doc, json::value(*d), out, depth + 1);
  }
  if (const auto* all = o->if_contains("allOf"); all && all->is_array())
    for (const auto& part : all->as_array()) any |= Build(doc, part, out, depth + 1);
  if (const auto* props = o->if_contains("properties"); props && props->is_object()) {
    for (const auto& kv : props->as_object()) {
      std::string key(kv.key());
      any |= BuildMember(doc, kv.value(), out, &key, depth + 1);
    }
  }
  if (const auto* items = o->if_contains("items")) any |= BuildMember(doc, *items, out, nullptr, depth + 1);
  if (const auto* extra = o->if_contains("additionalProperties"); extra && extra->is_object())
    any |= BuildMember(doc, *extra, out, nullptr, depth + 1);
  return any;
}

std::string ShapeKey(std::string_view method, std::string_view pattern, std::string_view status) {
  std::string key;
  key.reserve(method.size() + pattern.size() + status.size() + 2);
  for (char c : method) key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  key.append(" ").append(pattern).append(" ").append(status);
  return key;
}

std::string SizeOnly(size_t n) { return "(" + std::to_string(n) + " bytes)"; }

}  // namespace

const SecretShape* SecretShape::Member(std::string_view name) const {
  for (const auto& [key, shape] : members)
    if (key == name) return &shape;
  // The values of a map share one shape.
  return items.get();
}

AnswerSecretTable AnswerSecretTable::FromDocument(std::string_view document) {
  AnswerSecretTable table;
  json::error_code ec;
  json::value v = json::parse(document, ec);
  if (ec || !v.is_object()) return table;
  const json::object& doc = v.as_object();
  const auto* paths = doc.if_contains("paths");
  if (!paths || !paths->is_object()) return table;
  for (const auto& path : paths->as_object()) {
    if (!path.value().is_object()) continue;
    for (const auto& op : path.value().as_object()) {
      const auto* o = op.value().if_object();
      const auto* responses = o ? o->if_contains("responses") : nullptr;
      if (!responses || !responses->is_object()) continue;
      for (const auto& answer : responses->as_object()) {
        const auto* a = answer.value().if_object();
        const auto* schema = a ? a->if_contains("schema") : nullptr;
        SecretShape shape;
        if (!schema || !Build(doc, *schema, shape, 0)) continue;
        table.shapes_.emplace(ShapeKey(op.key(), path.key(), answer.key()), std::move(shape));
      }
    }
  }
  return table;
}

const SecretShape* AnswerSecretTable::Find(std::string_view method, std::string_view pathPattern, int status) const {
  if (shapes_.empty()) return nullptr;
  auto it = shapes_.find(ShapeKey(method, pathPattern, std::to_string(status)));
  if (it == shapes_.end()) it = shapes_.find(ShapeKey(method, pathPattern, "default"));
  return it == shapes_.end() ? nullptr : &it->second;
}

std::string MaskBody(std::string_view body, size_t cap, const SecretShape* shape) {
  if (body.empty()) return {};
  if (body.size() > kMaskParseLimit) return SizeOnly(body.size());
  json::error_code ec;
  json::value v = json::parse(body, ec);
  // What is not JSON may carry anything: only its size is logged.
  if (ec) return SizeOnly(body.size());
  Mask(v, false, shape);
  std::string out = json::serialize(v);
  if (out.size() > cap) {
    out.resize(cap);
    out += "...(cut)";
  }
  return out;
}

}  // namespace server::http
