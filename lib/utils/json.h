// JSON text of any value the API records' codec can write (records, texts,
// numbers, flags, lists, maps, optional values), for log lines and copies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/records/codec.h"
#include "lib/result.h"

namespace lib::utils {

template <class T>
concept JsonWritable = std::is_convertible_v<const T&, std::string_view> ||
    requires(lib::records::JsonWriter& w, const T& v) {
  lib::records::Write(w, v);
};

// The compact JSON text of v, or the writer's error (a NaN, for instance).
template <JsonWritable T>
Result<std::string> MarshalJSON(const T& v) {
  lib::records::JsonWriter w;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else {
    lib::records::Write(w, v);
  }
  return w.Finish();
}

// Re-indents compact JSON text: one blank per level, no prefix, ": " after keys,
// empty objects and lists kept as "{}" and "[]".
std::string IndentJSON(std::string_view compact);

namespace json_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
std::string ToJson(const T& v, bool indent) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "nil";
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value ||
                       (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>)) {
    if (!v) return "nil";
    return ToJson(*v, indent);
  } else {
    auto text = MarshalJSON(v);
    if (!text) return text.error().Text();
    return indent ? IndentJSON(*text) : *text;
  }
}
}  // namespace json_detail

// Indented JSON of v for log lines; "nil" for an absent value. A value that
// cannot be written gives the writing error's text; the process goes on.
template <class T>
std::string ToJsonOrFatal(const T& v) {
  return json_detail::ToJson(v, true);
}
// The same, compact.
template <class T>
std::string ToJsonOrFatalS(const T& v) {
  return json_detail::ToJson(v, false);
}

}  // namespace lib::utils
