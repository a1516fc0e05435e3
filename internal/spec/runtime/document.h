// The loaded API document: its bytes as held, served unchanged, and the two
// parsed forms. Routing, binding and the scope lookup read the flattened copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/records/json.h"
#include "lib/result.h"

namespace spec::runtime {

struct Document {
  std::string_view raw;  // the document as written; outlives the process's use of it
  lib::records::JsonValue spec;        // parsed as written
  lib::records::JsonValue flat;        // parsed flattened copy

  // info.title, "" when none.
  std::string Title() const;
};
using DocumentPtr = std::shared_ptr<const Document>;

// Parses both texts (each must be a JSON object); nothing is resolved or
// validated beyond that. raw must stay valid for as long as the result lives.
lib::Result<DocumentPtr> LoadDocument(std::string_view raw, std::string_view flat);

}  // namespace spec::runtime
