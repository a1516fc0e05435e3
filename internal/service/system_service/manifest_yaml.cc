/*
 * Turns YAML text into C++ values: a list of feature names, or an override laid over a manifest
 * that is already filled in. Small readers each take one node, give the empty value for a null
 * one, and throw DecodeError through Refuse when the node is of the wrong kind. That exception and
 * yaml-cpp's own are caught in the two public functions, which hand them back as errors starting
 * with "yaml: ".
 */
#include "internal/service/system_service/manifest_yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lib/format.h"

namespace service::system_service {
namespace {

using lib::records::JsonValue;
using spec::models::DorvikApp;
using spec::models::DorvikManifest;

struct DecodeError {
  std::string what;
};

[[noreturn]] void Refuse(const YAML::Node& n, std::string_view want) {
  throw DecodeError{lib::Sprintf("line %d: cannot decode %s", n.Mark().line + 1, want)};
}

// A plain scalar: quoted ones are always text.
bool Plain(const YAML::Node& n) { return n.Tag() != "!"; }

// A quoted "null" or "~" stays text; the spellings are compared for plain scalars only.
bool IsNullScalar(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || !Plain(n)) return false;
  const std::string& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string Text(const YAML::Node& n) {
  if (IsNullScalar(n)) return {};
  if (!n.IsScalar()) Refuse(n, "a text");
  return n.Scalar();
}

// Unlike Int, this does not look at quoting, so a quoted "true" is a flag too; "yes" is refused.
bool Flag(const YAML::Node& n) {
  if (IsNullScalar(n)) return false;
  if (!n.IsScalar()) Refuse(n, "a flag");
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  Refuse(n, "a flag");
}

std::optional<int64_t> ParseInt(const std::string& s) {
  std::string_view v = s;
  // from_chars takes no leading plus sign, so it is cut off first: "+5" gives 5.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up: "12ab" stops at "a" and gives nothing, as does a number
  // outside int64_t.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

int64_t Int(const YAML::Node& n) {
  if (IsNullScalar(n)) return 0;
  if (!n.IsScalar() || !Plain(n)) Refuse(n, "an integer");
  auto v = ParseInt(n.Scalar());
  if (!v) Refuse(n, "an integer");
  return *v;
}

std::optional<std::vector<std::string>> Texts(const YAML::Node& n) {
  // Null gives no list at all, while "[]" gives an empty one; DecodeApp keeps that difference in
  // the record.
  if (IsNullScalar(n)) return std::nullopt;
  if (!n.IsSequence()) Refuse(n, "a list of texts");
  std::vector<std::string> out;
  out.reserve(n.size());
  for (const auto& item : n) out.push_back(Text(item));
  return out;
}

// Any YAML value as JSON: plain scalars that read as null, a flag or a
// number are those; everything else is text.
JsonValue AnyValue(const YAML::Node& n) {
  if (IsNullScalar(n)) return JsonValue();
  if (n.IsSequence()) {
    JsonValue::Array items;
    for (const auto& item : n) items.push_back(AnyValue(item));
    return JsonValue::MakeArray(std::move(items));
  }
  if (n.IsMap()) {
    JsonValue obj = JsonValue::MakeObject();
    for (const auto& kv : n) obj.Set(Text(kv.first), AnyValue(kv.second));
    return obj;
  }
  const std::string& s = n.Scalar();
  if (!Plain(n)) return JsonValue::String(s);
  if (s == "true" || s == "True" || s == "TRUE") return JsonValue::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return JsonValue::Bool(false);
  if (auto i = ParseInt(s)) return JsonValue::Int(*i);
  // Keeps strtod away from words and hex forms it would accept, such as "inf" or "0x1p3". An
  // integer too large for int64_t also ends up here: 9223372036854775808 becomes
  // 9.2233720368547758e+18.
  if (!s.empty() && s.find_first_not_of("+-0123456789.eE") == std::string::npos) {
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // "1.2.3" stops strtod at the second dot and "1e999" overflows to infinity, so both stay text.
    if (end == s.c_str() + s.size() && std::isfinite(d)) {
      char buf[32];
      // 17 significant digits are enough to read the same double back; 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return JsonValue::Number(buf);
    }
  }
  return JsonValue::String(s);
}

// A field whose key is absent keeps what app held before; a key present with a null value sets the
// field to its empty value.
void DecodeApp(const YAML::Node& n, DorvikApp& app) {
  if (IsNullScalar(n)) return;
  if (!n.IsMap()) Refuse(n, "an application");
  for (const auto& kv : n) {
    const std::string key = Text(kv.first);
    const YAML::Node& v = kv.second;
    if (key == "features") app.Features = Texts(v);
    else if (key == "flags") app.Flags = Texts(v);
    else if (key == "info") app.Info = IsNullScalar(v) ? std::nullopt : std::optional<JsonValue>(AnyValue(v));
    else if (key == "isconfigured") app.IsConfigured = Flag(v);
    else if (key == "isinstalled") app.IsInstalled = Flag(v);
    else if (key == "isrunning") app.IsRunning = Flag(v);
    else if (key == "name") app.Name = Text(v);
    else if (key == "port") app.Port = Int(v);
    else if (key == "prefetch") app.Prefetch = Texts(v);
    else if (key == "requireauth") app.RequireAuth = Flag(v);
    else if (key == "skipconnectionblocker") app.SkipConnectionBlocker = Flag(v);
    else if (key == "skiploader") app.SkipLoader = Flag(v);
    else if (key == "swaiversion") app.SwaiVersion = Int(v);
    else if (key == "type") app.Type = Text(v);
    else if (key == "uicdn") app.UICdn = Text(v);
    else if (key == "uidir") app.UIDir = Text(v);
    else if (key == "uiicon") app.UIIcon = Text(v);
    else if (key == "uiindex") app.UIIndex = Text(v);
    else if (key == "uiversion") app.UIVersion = Text(v);
    else if (key == "version") app.Version = Text(v);
  }
}

}  // namespace

lib::Result<std::vector<std::string>> ParseFeatureList(std::string_view text) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    auto list = Texts(doc);
    return list ? std::move(*list) : std::vector<std::string>{};
  } catch (const DecodeError& e) {
    return lib::Fail(lib::NewError("yaml: " + e.what));
  } catch (const YAML::Exception& e) {
    return lib::Fail(lib::NewError(std::string("yaml: ") + e.what()));
  }
}

lib::Error OverlayManifest(std::string_view text, DorvikManifest& manifest) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    if (IsNullScalar(doc)) return {};
    if (!doc.IsMap()) Refuse(doc, "a manifest");
    for (const auto& kv : doc) {
      if (Text(kv.first) != "apps") continue;
      const YAML::Node& list = kv.second;
      if (IsNullScalar(list)) {
        manifest.Apps.reset();
        continue;
      }
      if (!list.IsSequence()) Refuse(list, "a list of applications");
      std::vector<std::optional<DorvikApp>> apps(list.size());
      size_t i = 0;
      for (const auto& item : list) {
        // Each slot gets an application before decoding, so a null item gives a default one and
        // not an empty slot.
        apps[i].emplace();
        DecodeApp(item, *apps[i]);
        ++i;
      }
      // Moved in only after the whole list has decoded, so a refused entry leaves the earlier list
      // in place.
      manifest.Apps = std::move(apps);
    }
    return {};
  } catch (const DecodeError& e) {
    return lib::NewError("yaml: " + e.what);
  } catch (const YAML::Exception& e) {
    return lib::NewError(std::string("yaml: ") + e.what());
  }
}

}  // namespace service::system_service
