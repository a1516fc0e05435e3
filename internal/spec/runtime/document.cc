/*
 * Parses an API document's two texts into one shared record and stops with an error at the first
 * text that is not a JSON object.
 */
#include "internal/spec/runtime/document.h"

#include <tuple>

#include "lib/format.h"

namespace spec::runtime {

namespace rec = ::lib::records;

std::string Document::Title() const {
  // A missing info, a missing title and a title that is not a string all end in the same empty
  // result.
  const rec::JsonValue* info = spec.Find("info");
  const rec::JsonValue* title = info ? info->Find("title") : nullptr;
  return title && title->is_string() ? title->string_value() : std::string();
}

lib::Result<DocumentPtr> LoadDocument(std::string_view raw, std::string_view flat) {
  auto doc = std::make_shared<Document>();
  doc->raw = raw;
  for (auto [text, into, what] : {std::tuple{raw, &doc->spec, "document"}, std::tuple{flat, &doc->flat, "flat document"}}) {
    auto parsed = rec::ParseJSON(text);
    if (!parsed) return lib::Fail(lib::Wrapf(parsed.error(), "analyze %s", what));
    if (!parsed->is_object()) return lib::Fail(lib::Errorf("analyze %s: not a JSON object", what));
    *into = std::move(*parsed);
  }
  return DocumentPtr(std::move(doc));
}

}  // namespace spec::runtime
