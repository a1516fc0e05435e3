// Test support: the schemas of an OpenAPI 2.0 document (the API document) as
// a validator of JSON values, and the smallest value each schema accepts.
// It knows the schema keywords the document uses (type, format, enum,
// minimum, properties, required, items, allOf, additionalProperties, local
// $ref and x-nullable) and reports any other keyword it meets rather than
// pass over a rule it does not check.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/records/json.h"

namespace testing_support {

class ApiSchema {
 public:
  // doc: the whole document; "#/definitions/..." references resolve in it.
  explicit ApiSchema(lib::records::JsonValue doc) : doc_(std::move(doc)) {}

  const lib::records::JsonValue& doc() const { return doc_; }

  // The mismatches of value against schema, each "where: what" with where a
  // path from "$" ("$.data[0].token"); empty when the value validates. Null
  // validates only where x-nullable is set; members the schema does not name
  // are allowed unless additionalProperties says otherwise.
  std::vector<std::string> Check(const lib::records::JsonValue& schema, const lib::records::JsonValue& value) const;

  // The smallest value the schema accepts: an object of its required members
  // only, an empty list, the first enumerated value, the minimum, a fixed
  // text ("probe", or a time for date-time), false.
  lib::records::JsonValue Minimal(const lib::records::JsonValue& schema) const;

  // The schema a local reference names, or null (with why set) when it names
  // nothing in the document.
  const lib::records::JsonValue* Resolve(const lib::records::JsonValue& schema, std::string* why = nullptr) const;

 private:
  void check(const lib::records::JsonValue& schema, const lib::records::JsonValue& value, const std::string& at,
             int depth, std::vector<std::string>& out) const;
  lib::records::JsonValue minimal(const lib::records::JsonValue& schema, int depth) const;

  lib::records::JsonValue doc_;
};

}  // namespace testing_support
