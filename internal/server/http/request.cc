#include "internal/server/http/request.h"

#include <algorithm>
#include <cstring>

namespace server::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {
    bytes_.clear();
    pos_ = 0;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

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
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return SameName(f.name, name); });
}

BodyReaderPtr NewMemoryBody(std::string bytes) { return std::make_unique<MemoryBody>(std::move(bytes)); }

lib::Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return lib::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return lib::Fail(lib::NewError("http: request body too large"));
    out.append(buf, *n);
  }
}

}  // namespace server::http
