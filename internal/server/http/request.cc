/*
 * Keeps headers as a flat list in insertion order and finds a name by scanning it without regard
 * to letter case.
 */
#include "internal/server/http/request.h"

#include <algorithm>
#include <strings.h>

namespace server::http {
namespace {

// Equal sizes are checked first, which rules out a mere prefix and bounds the comparison, as a
// view need not end in a zero.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (SameName(f.name, name)) out.push_back(f.value);
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.name, name)) return f.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return SameName(f.name, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first means the new value lands at the end of the list, not in the old one's place.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return SameName(f.name, name); });
}

}  // namespace server::http
