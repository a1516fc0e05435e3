// For the record sources only: one field list per record drives both its JSON
// reading and writing, so the two cannot drift apart.
//
//   template <class R, class F> void Fields(R& r, F&& f) {
//     f("unique_id", r.UniqueId);
//     f("onboard_time", r.OnboardTime, kOmitEmpty);
//   }
#pragma once

#include <string_view>

#include "lib/records/codec.h"

namespace model::bo::tovel_bo::detail {

enum FieldMode { kAlways, kOmitEmpty };

// Reads the listed members that are present; the first failure stops it.
class FieldReader {
 public:
  FieldReader(const lib::records::JsonValue& obj, std::string_view record) : obj_(obj), record_(record) {}
  template <class T>
  void operator()(std::string_view key, T& out, FieldMode = kAlways) {
    if (err_) return;
    if (const auto* v = obj_.Find(key)) err_ = lib::records::Read(*v, out, lib::records::FieldRef{record_, key});
  }
  lib::Error Done() { return std::move(err_); }

 private:
  const lib::records::JsonValue& obj_;
  std::string_view record_;
  lib::Error err_;
};

class FieldWriter {
 public:
  explicit FieldWriter(lib::records::JsonWriter& w) : w_(w) {}
  template <class T>
  void operator()(std::string_view key, const T& v, FieldMode mode = kAlways) {
    if (mode == kOmitEmpty && lib::records::IsEmpty(v)) return;
    w_.Key(key);
    lib::records::Write(w_, v);
  }

 private:
  lib::records::JsonWriter& w_;
};

// ReadJSON and WriteJSON of a record from its field list (a callable taking
// the record and the visitor).
template <class R, class List>
lib::Error ReadFields(R& r, const lib::records::JsonValue& v, const lib::records::FieldRef& where,
                      std::string_view record, List list) {
  if (!v.is_object()) return lib::records::TypeError(v, where, record);
  FieldReader reader(v, record);
  list(r, reader);
  return reader.Done();
}
template <class R, class List>
void WriteFields(const R& r, lib::records::JsonWriter& w, List list) {
  w.BeginObject();
  FieldWriter writer(w);
  list(r, writer);
  w.EndObject();
}

}  // namespace model::bo::tovel_bo::detail
