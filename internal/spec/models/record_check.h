// Test helpers for generated records: read a JSON text, validate it and list
// the failures as "code name", so that a table of cases states what each body
// yields. Used by the tests of the API records and of the generator's records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/spec/runtime/codec.h"
#include "internal/spec/runtime/errors.h"
#include "lib/context.h"
#include "lib/format.h"

namespace spec::record_check {

// "code name" of each flattened validation error, in order; other errors by text.
inline std::vector<std::string> Failures(const lib::Error& err) {
  std::vector<std::string> out;
  for (const auto& e : ::spec::runtime::Flatten(err)) {
    auto v = lib::As<::spec::runtime::ValidationError>(e);
    out.push_back(v ? lib::Sprintf("%d %s", v->code(), v->name()) : e.Text());
  }
  return out;
}

// Reads json into a fresh T (a record or a list record) and returns the
// failures of its Validate; a reading or ContextValidate error is returned
// as a single "read: ..." or "context: ..." entry.
template <class T>
std::vector<std::string> Check(std::string_view json) {
  T rec;
  if (auto err = ::spec::runtime::Unmarshal(json, rec)) return {"read: " + err.Text()};
  if (auto err = rec.ContextValidate(lib::Context())) return {"context: " + err.Text()};
  return Failures(rec.Validate());
}

}  // namespace spec::record_check
