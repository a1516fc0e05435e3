#include "lib/records/body.h"

#include <algorithm>
#include <cstring>

#include "lib/error.h"

namespace lib::records {
namespace {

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

}  // namespace lib::records
