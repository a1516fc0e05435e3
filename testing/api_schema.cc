/*
 * Walks a schema and a JSON value side by side and collects the mismatches as lines of text, or
 * walks a schema alone to build a small value for it. Check starts the first walk at path "$",
 * Minimal the second, both at depth 0. Each step into a reference, member, item or allOf part adds
 * one to the depth, which ends runaway recursion. One vector is handed down the whole first walk,
 * so messages stand in the order the walk meets them. References are looked up through Resolve,
 * which returns pointers into doc_.
 */
#include "testing/api_schema.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace testing_support {

namespace {

using lib::records::JsonValue;

// Deep enough for the document's records; bounds a reference cycle.
constexpr int kMaxDepth = 64;

// Being listed here only silences the "is not checked" message. Some entries, such as description,
// example or x-cpp-name, carry no rule for a value, while the others are acted on in check. Add a
// keyword only together with its rule, or when it cannot affect validity.
constexpr std::string_view kKnownKeys[] = {
    "type", "format", "description", "title", "example", "default", "enum", "minimum", "items", "properties",
    "required", "allOf", "additionalProperties", "$ref", "x-nullable", "x-omitempty", "x-property-order",
    "x-error-prefix", "x-cpp-name",
};

bool Known(std::string_view key) {
  for (std::string_view k : kKnownKeys)
    if (k == key) return true;
  return false;
}

// A missing keyword and one that is not a string both read as empty text.
std::string TextOf(const JsonValue* v) { return v && v->is_string() ? v->string_value() : std::string(); }

// The length is tested first, so a short text is false rather than read past its end. The cast is
// needed because isdigit takes only unsigned char values and EOF.
bool Digits(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// RFC 3339: 2006-01-02T15:04:05, an optional fraction, then Z or an offset.
bool IsDateTime(std::string_view s) {
  if (!Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2)) return false;
  // 19 is the length of "2006-01-02T15:04:05"; testing it first lets the later positions be read
  // by index.
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) ||
      s[16] != ':' || !Digits(s, 17, 2))
    return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // A dot needs at least one digit after it. In "2024-05-06T07:08:09.5+02:00" start is 20 and i
    // ends at 21, which leaves "+02:00" as the zone.
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  // The zone is the whole rest of the text, so trailing characters fail, and so does a time
  // without a zone.
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) && zone[3] == ':' &&
         Digits(zone, 4, 2);
}

// The number's text as a whole 64-bit number, or nothing (a fraction, an
// exponent or beyond the range).
std::optional<int64_t> WholeNumber(const std::string& text) {
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end test refuses text that was read only in part; ec catches overflow, as for
  // 9223372036854775808, one above the largest int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads with from_chars, which ignores the locale, so "." is the decimal point everywhere. v stays
// 0 if nothing can be read.
double NumberOf(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// What a schema's type or shape declares, for the messages.
std::string Declared(const JsonValue& schema) {
  if (std::string t = TextOf(schema.Find("type")); !t.empty()) return t;
  if (schema.Find("properties")) return "object";
  return "value";
}

}  // namespace

// The text after the prefix is used as one key: "#/definitions/Kind" looks up "Kind". The result
// points into doc_, so it must not outlive this object. why is written only on failure.
const JsonValue* ApiSchema::Resolve(const JsonValue& schema, std::string* why) const {
  const std::string ref = TextOf(schema.Find("$ref"));
  constexpr std::string_view kPrefix = "#/definitions/";
  const JsonValue* defs = doc_.is_object() ? doc_.Find("definitions") : nullptr;
  const JsonValue* target = nullptr;
  if (ref.starts_with(kPrefix) && defs && defs->is_object()) target = defs->Find(ref.substr(kPrefix.size()));
  if (!target && why) *why = "the reference \"" + ref + "\" names no definition";
  return target;
}

std::vector<std::string> ApiSchema::Check(const JsonValue& schema, const JsonValue& value) const {
  std::vector<std::string> out;
  check(schema, value, "$", 0, out);
  return out;
}

void ApiSchema::check(const JsonValue& schema, const JsonValue& value, const std::string& at, int depth,
                      std::vector<std::string>& out) const {
  // Depths 0 to 64 are walked. A definition that refers to itself ends here with one message at
  // depth 65 instead of exhausting the stack.
  if (depth > kMaxDepth) {
    out.push_back(at + ": the schema nests too deep");
    return;
  }
  if (!schema.is_object()) {
    out.push_back(at + ": the schema is not an object");
    return;
  }
  // An unknown keyword is reported and the walk goes on, so the rules that are known still apply.
  for (const auto& [key, v] : schema.object())
    if (!Known(key)) out.push_back(at + ": the schema keyword \"" + key + "\" is not checked");
  const JsonValue* nullable = schema.Find("x-nullable");
  const bool mayBeNull = nullable && nullable->is_bool() && nullable->bool_value();
  // Beside a $ref only x-nullable is applied; the other rules come from the target. That lets one
  // place accept null for a definition that does not accept it elsewhere.
  if (schema.Find("$ref")) {
    std::string why;
    const JsonValue* target = Resolve(schema, &why);
    // Resolved before the null test, so a dangling reference is reported even when the value is
    // null.
    if (!target) {
      out.push_back(at + ": " + why);
      return;
    }
    if (value.is_null() && mayBeNull) return;
    check(*target, value, at, depth + 1, out);
    return;
  }
  const JsonValue* type = schema.Find("type");
  const JsonValue* props = schema.Find("properties");
  if (value.is_null()) {
    if (mayBeNull) return;
    // With neither type nor properties nothing forbids null, and it goes on to the enum and allOf
    // rules below.
    if (type || props) {
      out.push_back(at + ": null where " + Declared(schema) + " is declared (not x-nullable)");
      return;
    }
  } else if (type) {
    const std::string t = TextOf(type);
    const std::string format = TextOf(schema.Find("format"));
    bool ok = true;
    std::string what;
    if (t == "object") {
      ok = value.is_object();
    } else if (t == "array") {
      ok = value.is_array();
    } else if (t == "string") {
      ok = value.is_string();
      if (ok && format == "date-time" && !IsDateTime(value.string_value()))
        what = "\"" + value.string_value() + "\" is not a date-time";
    } else if (t == "integer" || t == "number") {
      ok = value.is_number();
      // A "number" with an integer format is held to whole numbers too.
      if (ok && (t == "integer" || format == "int32" || format == "int64")) {
        auto whole = WholeNumber(value.number_text());
        if (!whole) {
          what = value.number_text() + " is not a whole 64-bit number";
        } else if (format == "int32" &&
                   (*whole < std::numeric_limits<int32_t>::min() || *whole > std::numeric_limits<int32_t>::max())) {
          what = value.number_text() + " is beyond int32";
        }
      }
      if (ok && what.empty())
        if (const JsonValue* min = schema.Find("minimum"); min && min->is_number() &&
                                                             NumberOf(value.number_text()) < NumberOf(min->number_text()))
          what = value.number_text() + " is below the minimum " + min->number_text();
    } else if (t == "boolean") {
      ok = value.is_bool();
    } else {
      // A type that is not a string arrives here as "", and is reported like an unknown name.
      out.push_back(at + ": the type \"" + t + "\" is not checked");
      return;
    }
    // A value of the wrong kind gets this one message and no further rules; a format or minimum
    // mismatch lets the walk continue.
    if (!ok) {
      out.push_back(at + ": " + std::string(value.KindName()) + " where " + t + " is declared");
      return;
    }
    if (!what.empty()) out.push_back(at + ": " + what);
  } else if (props && !value.is_object()) {
    out.push_back(at + ": " + std::string(value.KindName()) + " where object is declared");
    return;
  }
  // Values are compared as JSON, not as text. An empty list refuses every value.
  if (const JsonValue* allowed = schema.Find("enum"); allowed && allowed->is_array()) {
    bool found = false;
    for (const auto& a : allowed->array()) found = found || a == value;
    if (!found) out.push_back(at + ": " + value.Dump() + " is not one of " + allowed->Dump());
  }
  if (value.is_object()) {
    if (props && props->is_object())
      for (const auto& [key, sub] : props->object())
        if (const JsonValue* member = value.Find(key)) check(sub, *member, at + "." + key, depth + 1, out);
    if (const JsonValue* required = schema.Find("required"); required && required->is_array())
      for (const auto& r : required->array())
        if (r.is_string() && !value.Find(r.string_value()))
          out.push_back(at + ": the required member \"" + r.string_value() + "\" is missing");
    // Covers just the members that properties does not name. A schema here validates each of them,
    // false refuses them, and true lets them pass.
    if (const JsonValue* extra = schema.Find("additionalProperties")) {
      for (const auto& [key, member] : value.object()) {
        if (props && props->is_object() && props->Find(key)) continue;
        if (extra->is_object())
          check(*extra, member, at + "." + key, depth + 1, out);
        else if (extra->is_bool() && !extra->bool_value())
          out.push_back(at + ": the member \"" + key + "\" is not declared");
      }
    }
  }
  if (value.is_array())
    if (const JsonValue* items = schema.Find("items"))
      for (size_t i = 0; i < value.array().size(); ++i)
        check(*items, value.array()[i], at + "[" + std::to_string(i) + "]", depth + 1, out);
  // Each part sees the whole value at the same path, so two parts can report the same mismatch: an
  // array against two object parts gives the message twice.
  if (const JsonValue* parts = schema.Find("allOf"); parts && parts->is_array())
    for (const auto& part : parts->array()) check(part, value, at, depth + 1, out);
}

JsonValue ApiSchema::Minimal(const JsonValue& schema) const { return minimal(schema, 0); }

// The cases go from most to least binding: a reference, then enum, allOf and the plain type. Past
// the depth limit the result is null, which stops a record that requires itself.
JsonValue ApiSchema::minimal(const JsonValue& schema, int depth) const {
  if (depth > kMaxDepth || !schema.is_object()) return JsonValue();
  if (schema.Find("$ref")) {
    const JsonValue* target = Resolve(schema);
    return target ? minimal(*target, depth + 1) : JsonValue();
  }
  // Must come before the type, since the fixed "probe" text would not be among the listed strings.
  if (const JsonValue* allowed = schema.Find("enum"); allowed && allowed->is_array() && !allowed->array().empty())
    return allowed->array().front();
  if (const JsonValue* parts = schema.Find("allOf"); parts && parts->is_array()) {
    JsonValue merged = JsonValue::MakeObject();
    for (const auto& part : parts->array()) {
      JsonValue m = minimal(part, depth + 1);
      // Only object parts add members; any other result is dropped.
      if (m.is_object())
        for (const auto& [key, v] : m.object()) merged.Set(key, v);
    }
    return merged;
  }
  const std::string t = TextOf(schema.Find("type"));
  const JsonValue* props = schema.Find("properties");
  if (t == "object" || (t.empty() && props)) {
    JsonValue obj = JsonValue::MakeObject();
    if (const JsonValue* required = schema.Find("required"); required && required->is_array())
      for (const auto& r : required->array()) {
        if (!r.is_string()) continue;
        const JsonValue* sub = props && props->is_object() ? props->Find(r.string_value()) : nullptr;
        // A required name without a schema of its own gets null, so the member is still present.
        obj.Set(r.string_value(), sub ? minimal(*sub, depth + 1) : JsonValue());
      }
    return obj;
  }
  if (t == "array") return JsonValue::MakeArray();
  if (t == "string")
    return JsonValue::String(TextOf(schema.Find("format")) == "date-time" ? "2024-01-02T03:04:05Z" : "probe");
  if (t == "integer" || t == "number") {
    const JsonValue* min = schema.Find("minimum");
    // The minimum is returned as written, so a field with minimum 1 gives 1 where a plain 0 would
    // fail the check.
    return min && min->is_number() ? *min : JsonValue::Int(0);
  }
  if (t == "boolean") return JsonValue::Bool(false);
  return JsonValue::MakeObject();
}

}  // namespace testing_support
