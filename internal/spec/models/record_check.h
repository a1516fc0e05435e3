// Test helpers for generated records: read a JSON text, validate it and list
// the failures as "code name", so that a table of cases states what each body
// yields; write a record and read it back; find an enumeration's message.
// Used by the tests of the API records and of the generator's records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/records/codec.h"
#include "lib/records/errors.h"
#include "lib/records/tape.h"
#include "lib/context.h"
#include "lib/format.h"

namespace spec::record_check {

// "code name" of each flattened validation error, in order; other errors by text.
inline std::vector<std::string> Failures(const lib::Error& err) {
  std::vector<std::string> out;
  for (const auto& e : ::lib::records::Flatten(err)) {
    auto v = lib::As<::lib::records::ValidationError>(e);
    out.push_back(v ? lib::Sprintf("%d %s", v->code(), v->name()) : e.Text());
  }
  return out;
}

// Reads json into a fresh T (a record or a list record) and returns the
// failures of its Validate; a reading or ContextValidate error is returned
// as a single "read: ..." or "context: ..." entry.
// The body's tokens are read as well (as the operations bind a body): where
// they decide, they must give the same record, and a text the tree cannot
// read they must leave to it.
template <class T>
std::vector<std::string> Check(std::string_view json) {
  T rec;
  lib::Error read = ::lib::records::Unmarshal(json, rec);
  ::lib::records::Tape tape;
  // (Text after the value is the whole-document reader's to refuse.)
  if (::lib::records::ParseJSON(json) && !::lib::records::ParseFirstJSONTape(json, tape)) {
    ::lib::records::TapeReader r(tape);
    T tokens{};
    if (::lib::records::Read(r, tokens)) {
      EXPECT_FALSE(read) << "the tokens read what the tree refuses: " << json;
      if (!read) {
        EXPECT_TRUE(tokens == rec) << "the tokens read another record: " << json;
      }
    }
  }
  if (read) return {"read: " + read.Text()};
  if (auto err = rec.ContextValidate(lib::Context())) return {"context: " + err.Text()};
  return Failures(rec.Validate());
}

// Writes rec, compares with the golden text, and reads the text back into a
// record that must equal rec.
template <class T>
void RoundTrip(const char* what, const T& rec, std::string_view golden) {
  auto text = ::lib::records::Marshal(rec);
  ASSERT_TRUE(text.has_value()) << what;
  EXPECT_EQ(*text, golden) << what;
  T back;
  ASSERT_FALSE(::lib::records::Unmarshal(golden, back)) << what;
  EXPECT_EQ(back, rec) << what;
}

struct EnumCase {
  std::string record, key, got, want;
};

// The case of a record whose key holds a text outside its enumeration: the
// message of the validation error named key, and the one it should be.
template <class T>
EnumCase Enum(const char* record, const char* key, std::string_view values) {
  namespace rt = ::lib::records;
  EnumCase c{record, key, "no enumeration error", lib::Sprintf("%s in body should be one of %s", key, values)};
  T rec;
  if (auto err = rt::Unmarshal(lib::Sprintf(R"({"%s":"x"})", key), rec)) {
    c.got = "read: " + err.Text();
    return c;
  }
  for (const auto& e : rt::Flatten(rec.Validate())) {
    auto v = lib::As<rt::ValidationError>(e);
    if (v && v->name() == key && v->code() == 606) c.got = e.Text();
  }
  return c;
}

}  // namespace spec::record_check
