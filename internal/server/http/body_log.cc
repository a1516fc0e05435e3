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

void Mask(json::value& v, bool secret) {
  if (auto* s = v.if_string()) {
    if (secret) *s = "***";
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) Mask(e, secret);
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      auto words = Words(kv.key());
      bool own = NamesSecret(kv.key(), words);
      json::value& member = kv.value();
      // A PIN or key sent as a number is as secret as one sent as text.
      if (own && member.is_number()) {
        member = "***";
        continue;
      }
      bool text = HasWord(words, std::begin(kSecretTextWords), std::end(kSecretTextWords)) &&
                  (member.is_string() || member.is_array());
      Mask(member, secret || own || text);
    }
  }
}

std::string SizeOnly(size_t n) { return "(" + std::to_string(n) + " bytes)"; }

}  // namespace

std::string MaskBody(std::string_view body, size_t cap) {
  if (body.empty()) return {};
  if (body.size() > kMaskParseLimit) return SizeOnly(body.size());
  json::error_code ec;
  json::value v = json::parse(body, ec);
  // What is not JSON may carry anything: only its size is logged.
  if (ec) return SizeOnly(body.size());
  Mask(v, false);
  std::string out = json::serialize(v);
  if (out.size() > cap) {
    out.resize(cap);
    out += "...(cut)";
  }
  return out;
}

}  // namespace server::http
