// The member reading and writing steps that the hand-written service-layer
// records share. Included by their .cc files only: it pulls in the codec.
#pragma once

#include <string_view>
#include <vector>

#include "lib/records/codec.h"

namespace model::bo::fields {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// Reads the member key of an object into out; a missing member leaves out as it is.
template <class T>
lib::Error Member(const JsonValue& obj, std::string_view record, std::string_view key, T& out) {
  const JsonValue* v = obj.Find(key);
  if (!v) return {};
  return lib::records::Read(*v, out, FieldRef{record, key});
}

inline lib::Error CheckObject(const JsonValue& v, const FieldRef& where, std::string_view record) {
  if (v.is_object()) return {};
  return lib::records::TypeError(v, where, record);
}

// A member that may be null, which reads as the zero record (as a missing one does).
inline lib::Error CheckObjectOrNull(const JsonValue& v, const FieldRef& where, std::string_view record) {
  if (v.is_null() || v.is_object()) return {};
  return lib::records::TypeError(v, where, record);
}

template <class T>
void Put(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  lib::records::Write(w, v);
}

// Leaves the member out when it holds its empty value ("", 0, false, none, []).
template <class T>
void PutUnlessEmpty(JsonWriter& w, std::string_view key, const T& v) {
  if (!lib::records::IsEmpty(v)) Put(w, key, v);
}

// A list that is written as null when it is empty.
template <class T>
void PutListOrNull(JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  w.Key(key);
  if (v.empty())
    w.Null();
  else
    lib::records::Write(w, v);
}

}  // namespace model::bo::fields
