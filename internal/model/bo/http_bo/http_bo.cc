/*
 * Reads and writes the page record of a list answer, pairing keys with member addresses in a small
 * table when reading.
 */
#include "internal/model/bo/http_bo/http_bo.h"

#include "lib/records/codec.h"

namespace model::bo::http_bo {

lib::Error PageParams::ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
  // A null is refused too, as it is not an object.
  if (!v.is_object()) return lib::records::TypeError(v, where, "http_bo.PageParams");
  struct {
    const char* key;
    int64_t* out;
  } members[] = {{"page", &Page}, {"num", &Num}, {"total", &Total}};
  for (const auto& m : members) {
    // An absent key is no error and leaves the member at its current value, 0 in a fresh record.
    if (const auto* f = v.Find(m.key)) {
      if (auto err = lib::records::Read(*f, *m.out, lib::records::FieldRef{"PageParams", m.key})) return err;
    }
  }
  return {};
}

void PageParams::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("page");
  w.Int(Page);
  w.Key("num");
  w.Int(Num);
  w.Key("total");
  w.Int(Total);
  w.EndObject();
}

}  // namespace model::bo::http_bo
