// The body log's masking; the one file of the chain that parses JSON.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/server/http/chain.h"

namespace server::http {
namespace {

namespace json = boost::json;

// Bodies above this are logged by size only: parsing them to mask would cost
// more than the log is worth.
constexpr size_t kMaskParseLimit = 1 << 20;

bool NamesSecret(std::string_view key) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kWords[] = {"salt",   "key",     "secret",   "token",
                                                "password", "pin",   "credential", "value",
                                                "feature", "template", "auth"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return k.find(w) != std::string::npos; });
}

void Mask(json::value& v, bool secret) {
  if (auto* s = v.if_string()) {
    if (secret) *s = "***";
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) Mask(e, secret);
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) Mask(kv.value(), secret || NamesSecret(kv.key()));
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
