// The JSON reading, writing and validation steps that the generated records
// are made of. Reading is strict: a value of the wrong JSON type fails the
// whole read; null leaves a plain value as it is and makes a present-or-absent
// one absent; unknown keys are the record's business (it skips them).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/errors.h"
#include "lib/records/record.h"
#include "lib/records/tape.h"

namespace lib::records {

// Generated records, list records and enumerations read and write themselves.
template <class T>
concept Codec = requires(T& t, const T& ct, const JsonValue& v, const FieldRef& where,
                         JsonWriter& w) {
  { t.ReadJSON(v, where) } -> std::same_as<lib::Error>;
  ct.WriteJSON(w);
};

// "json: cannot unmarshal <kind> into field <record>.<key> of type <type>".
lib::Error TypeError(const JsonValue& got, const FieldRef& where, std::string_view type);

// ---- reading

lib::Error Read(const JsonValue& v, std::string& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, int64_t& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, int32_t& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, double& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, float& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, bool& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, DateTime& out, const FieldRef& where);
lib::Error Read(const JsonValue& v, JsonValue& out, const FieldRef& where);
template <Codec T>
lib::Error Read(const JsonValue& v, T& out, const FieldRef& where);
template <class T>
lib::Error Read(const JsonValue& v, std::optional<T>& out, const FieldRef& where);
template <class T>
lib::Error Read(const JsonValue& v, std::vector<T>& out, const FieldRef& where);
template <class T>
lib::Error Read(const JsonValue& v, std::map<std::string, T>& out, const FieldRef& where);

template <Codec T>
lib::Error Read(const JsonValue& v, T& out, const FieldRef& where) {
  return out.ReadJSON(v, where);
}

template <class T>
lib::Error Read(const JsonValue& v, std::optional<T>& out, const FieldRef& where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto err = Read(v, value, where)) return err;
  out = std::move(value);
  return {};
}

template <class T>
lib::Error Read(const JsonValue& v, std::vector<T>& out, const FieldRef& where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, where, "list");
  std::vector<T> items;
  items.reserve(v.array().size());
  for (const auto& e : v.array()) {
    T item{};
    if (auto err = Read(e, item, where)) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
lib::Error Read(const JsonValue& v, std::map<std::string, T>& out, const FieldRef& where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, where, "map");
  std::map<std::string, T> items;
  for (const auto& [k, e] : v.object()) {
    T item{};
    if (auto err = Read(e, item, where)) return err;
    items.emplace(k, std::move(item));
  }
  out = std::move(items);
  return {};
}

// ---- reading from a tape
//
// The same reads straight from the tape, each true when it read the value as
// the tree's Read would and false when it cannot tell (the value is of
// another kind, a number does not fit, a key is given twice): the caller then
// reads the whole document through the tree, which gives the answer. A false
// read may have moved the reader and partly filled out.

bool Read(TapeReader& r, std::string& out);
bool Read(TapeReader& r, int64_t& out);
bool Read(TapeReader& r, int32_t& out);
bool Read(TapeReader& r, double& out);
bool Read(TapeReader& r, float& out);
bool Read(TapeReader& r, bool& out);
bool Read(TapeReader& r, DateTime& out);
bool Read(TapeReader& r, JsonValue& out);

// Records, list records and enumerations read themselves.
template <class T>
concept TapeCodec = requires(T& t, TapeReader& r) {
  { t.ReadTape(r) } -> std::same_as<bool>;
};

// Any other value goes through its tree read.
template <class T>
  requires(!TapeCodec<T>) && requires(const JsonValue& v, T& out, const FieldRef& where) { Read(v, out, where); }
bool Read(TapeReader& r, T& out) {
  JsonValue v = r.TakeValue();
  return !Read(v, out, FieldRef{});
}
template <TapeCodec T>
bool Read(TapeReader& r, T& out) {
  return out.ReadTape(r);
}
template <class T>
bool Read(TapeReader& r, std::optional<T>& out);
template <class T>
bool Read(TapeReader& r, std::vector<T>& out);
template <class T>
bool Read(TapeReader& r, std::map<std::string, T>& out);

template <class T>
bool Read(TapeReader& r, std::optional<T>& out) {
  if (r.TakeNull()) {
    out.reset();
    return true;
  }
  T value{};
  if (!Read(r, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool Read(TapeReader& r, std::vector<T>& out) {
  if (r.TakeNull()) {
    out.clear();
    return true;
  }
  if (!r.At(Tape::Kind::kArray)) return false;
  std::vector<T> items(r.Enter());
  for (T& item : items)
    if (!Read(r, item)) return false;
  out = std::move(items);
  return true;
}

// Of a key given twice the last value counts, read into a fresh value, as the
// tree keeps it.
template <class T>
bool Read(TapeReader& r, std::map<std::string, T>& out) {
  if (r.TakeNull()) {
    out.clear();
    return true;
  }
  if (!r.At(Tape::Kind::kObject)) return false;
  std::map<std::string, T> items;
  for (size_t n = r.Enter(); n > 0; --n) {
    std::string key(r.TakeText());
    T item{};
    if (!Read(r, item)) return false;
    items.insert_or_assign(std::move(key), std::move(item));
  }
  out = std::move(items);
  return true;
}

// A record read whole through the tree (records made of parts).
template <Codec T>
bool ReadThroughTree(TapeReader& r, T& out) {
  JsonValue v = r.TakeValue();
  return !out.ReadJSON(v, FieldRef{});
}

// ---- writing

inline void Write(JsonWriter& w, const std::string& v) { w.String(v); }
inline void Write(JsonWriter& w, int64_t v) { w.Int(v); }
inline void Write(JsonWriter& w, int32_t v) { w.Int(v); }
inline void Write(JsonWriter& w, double v) { w.Double(v); }
inline void Write(JsonWriter& w, float v) { w.Float(v); }
inline void Write(JsonWriter& w, bool v) { w.Bool(v); }
inline void Write(JsonWriter& w, const DateTime& v) {
  char buf[DateTime::kMaxText];
  w.String(std::string_view(buf, v.Format(buf)));
}
inline void Write(JsonWriter& w, const JsonValue& v) { w.Value(v); }
template <Codec T>
void Write(JsonWriter& w, const T& v);
template <class T>
void Write(JsonWriter& w, const std::optional<T>& v);
template <class T>
void Write(JsonWriter& w, const std::vector<T>& v);
template <class T>
void Write(JsonWriter& w, const std::map<std::string, T>& v);

template <Codec T>
void Write(JsonWriter& w, const T& v) {
  v.WriteJSON(w);
}
template <class T>
void Write(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    Write(w, *v);
  else
    w.Null();
}
template <class T>
void Write(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  const size_t start = w.Size();
  for (size_t i = 0; i < v.size(); ++i) {
    Write(w, v[i]);
    // The list's size is known: the first element's length times the count
    // sizes the answer once (an estimate capped so that one large first
    // element cannot make a small list reserve much). An eighth more covers
    // later elements a few bytes longer (growing ids, counters): running out
    // near the end would copy the whole answer into a buffer twice its size,
    // while room never written costs no memory.
    if (i == 0 && v.size() > 1) {
      constexpr size_t kMaxEstimate = size_t(64) << 20;
      const size_t each = w.Size() - start + 1;
      const size_t rest = each * (v.size() - 1);
      w.Reserve(w.Size() + std::min(kMaxEstimate, rest + rest / 8 + 64));
    }
  }
  w.EndArray();
}
template <class T>
void Write(JsonWriter& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    Write(w, e);
  }
  w.EndObject();
}

// The empty value of a field that is left out when empty.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(int32_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(float v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(const DateTime& v) { return v.IsZero(); }
template <class T>
  requires requires(const T& t) {
    { t.empty() } -> std::convertible_to<bool>;
  }
bool IsEmpty(const T& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// ---- whole documents

template <Codec T>
lib::Result<std::string> Marshal(const T& v) {
  JsonWriter w;
  v.WriteJSON(w);
  return w.Finish();
}

// Reads text into a fresh value and, on success only, replaces out with it.
template <Codec T>
lib::Error Unmarshal(std::string_view text, T& out) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  T fresh{};
  if (auto err = fresh.ReadJSON(*doc, FieldRef{})) return err;
  out = std::move(fresh);
  return {};
}

// Reads text straight into out (a failure may leave out partly read).
template <Codec T>
lib::Error UnmarshalInto(std::string_view text, T& out) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  return out.ReadJSON(*doc, FieldRef{});
}

// The same two for any value Read and Write take (records, lists, maps,
// optionals, plain values): JSON-RPC params and results.
template <class T>
lib::Error UnmarshalValue(std::string_view text, T& out) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  T fresh{};
  if (auto err = Read(*doc, fresh, FieldRef{})) return err;
  out = std::move(fresh);
  return {};
}
template <class T>
lib::Result<std::string> MarshalValue(const T& v) {
  JsonWriter w;
  Write(w, v);
  return w.Finish();
}

// A record as a JSON value, to put into a field that holds any JSON value.
template <Codec T>
lib::Result<JsonValue> ToJsonValue(const T& v) {
  auto text = Marshal(v);
  if (!text) return lib::Fail(text.error());
  return ParseJSON(*text);
}

// Reads a record from a JSON value (a field that holds any JSON value).
template <Codec T>
lib::Error FromJsonValue(const JsonValue& v, T& out) {
  T fresh{};
  if (auto err = fresh.ReadJSON(v, FieldRef{})) return err;
  out = std::move(fresh);
  return {};
}

// ---- validation steps (all in "body")

lib::Error CheckEnum(std::string_view name, std::string_view value,
                     std::span<const std::string_view> allowed);
// An integer enumeration; the error lists the allowed values as decimals.
lib::Error CheckEnum(std::string_view name, int64_t value, std::span<const int64_t> allowed);
lib::Error CheckMinimum(std::string_view name, int64_t value, int64_t min);
lib::Error CheckMaximum(std::string_view name, int64_t value, int64_t max);
lib::Error CheckDateTime(std::string_view name, const DateTime& v, const Formats& formats);
// "name.index", or the bare index for an empty name.
std::string ElementName(std::string_view name, size_t index);

template <class T>
  requires requires(const T& v, const Formats& formats) { v.Validate(formats); }
lib::Error ValidateOne(const T& v, const Formats& formats) {
  return v.Validate(formats);
}
template <class T>
lib::Error ValidateOne(const std::optional<T>& v, const Formats& formats) {
  return v ? ValidateOne(*v, formats) : lib::Error();
}
inline lib::Error ValidateOne(const DateTime& v, const Formats& formats) {
  return CheckDateTime("", v, formats);
}

// Validates the elements in order, null ones skipped; the first failure ends
// the walk and is named under name.index.
template <class T>
lib::Error ValidateElements(std::string_view name, const std::vector<T>& list,
                            const Formats& formats) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto err = ValidateOne(list[i], formats)) return ValidateName(err, ElementName(name, i));
  }
  return {};
}

// The same walk for elements that are texts of an inline enumeration.
lib::Error CheckEnumElements(std::string_view name, const std::vector<std::string>& list,
                             std::span<const std::string_view> allowed);

// An entry of a map of records: the empty record counts as absent.
template <class T>
lib::Error ValidateEntry(const std::string& name, const T& v, const Formats& formats) {
  if (v == T{}) return Required(name);
  return ValidateName(v.Validate(formats), name);
}
// An entry of a map of named list records: null counts as absent.
template <class T>
lib::Error ValidateEntry(const std::string& name, const std::optional<T>& v,
                         const Formats& formats) {
  if (!v) return Required(name);
  return ValidateName(v->Validate(formats), name);
}
// An entry of a map of lists: null counts as absent; elements with checks
// of their own are walked as ValidateElements does, named name.index.
template <class T>
lib::Error ValidateEntry(const std::string& name, const std::optional<std::vector<T>>& v,
                         const Formats& formats) {
  if (!v) return Required(name);
  if constexpr (requires(const T& e) { ValidateOne(e, formats); }) {
    return ValidateElements(name, *v, formats);
  } else {
    return {};
  }
}

// Validates the entries of a map of records or lists in key order (a fixed
// order keeps the served error stable); an empty entry fails as required.
// The first failing entry ends the walk, named name.key.
template <class T>
lib::Error ValidateMapEntries(std::string_view name, const std::map<std::string, T>& map,
                              const Formats& formats) {
  for (const auto& [k, v] : map) {
    if (auto err = ValidateEntry(std::string(name) + "." + k, v, formats)) return err;
  }
  return {};
}

// Validates the values of a map in key order; the first failure is named name.key.
template <class T>
lib::Error ValidateMapValues(std::string_view name, const std::map<std::string, T>& map,
                             const Formats& formats) {
  for (const auto& [k, v] : map) {
    if (auto err = ValidateOne(v, formats))
      return ValidateName(err, std::string(name) + "." + k);
  }
  return {};
}

template <class T>
lib::Error ContextValidateOne(const T& v, const lib::Context& ctx, const Formats& formats) {
  return v.ContextValidate(ctx, formats);
}
template <class T>
lib::Error ContextValidateElements(std::string_view name, const std::vector<T>& list,
                                   const lib::Context& ctx, const Formats& formats);
// A list held in a map: its elements by bare index.
template <class T>
lib::Error ContextValidateOne(const std::vector<T>& v, const lib::Context& ctx,
                              const Formats& formats) {
  return ContextValidateElements("", v, ctx, formats);
}
template <class T>
lib::Error ContextValidateOne(const std::optional<T>& v, const lib::Context& ctx,
                              const Formats& formats) {
  return v ? ContextValidateOne(*v, ctx, formats) : lib::Error();
}

template <class T>
lib::Error ContextValidateElements(std::string_view name, const std::vector<T>& list,
                                   const lib::Context& ctx, const Formats& formats) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto err = ContextValidateOne(list[i], ctx, formats))
      return ValidateName(err, ElementName(name, i));
  }
  return {};
}

template <class T>
lib::Error ContextValidateMapValues(std::string_view name, const std::map<std::string, T>& map,
                                    const lib::Context& ctx, const Formats& formats) {
  for (const auto& [k, v] : map) {
    if (auto err = ContextValidateOne(v, ctx, formats))
      return ValidateName(err, std::string(name) + "." + k);
  }
  return {};
}

// The composite of the errors, or no error when there are none.
inline lib::Error Collect(std::vector<lib::Error> errors) {
  if (errors.empty()) return {};
  return CompositeValidationError(std::move(errors));
}

}  // namespace lib::records
