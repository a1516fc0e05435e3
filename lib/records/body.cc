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
  size_t SizeHint() const override { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

}  // namespace

BodyReaderPtr NewMemoryBody(std::string bytes) { return std::make_unique<MemoryBody>(std::move(bytes)); }

lib::Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  // Read straight into the answer, sized once when the reader knows the
  // size: a large body is neither copied through a small buffer nor moved
  // each time the text grows.
  std::string out;
  out.reserve(std::min(body.SizeHint(), limit));
  const lib::Error tooLarge = lib::NewError("http: request body too large");
  for (;;) {
    if (out.size() == out.capacity()) {
      // Full: whether anything follows, before the text grows.
      char buf[16384];
      auto n = body.Read(buf, sizeof buf);
      if (!n) return lib::Fail(n.error());
      if (*n == 0) return out;
      if (out.size() + *n > limit) return lib::Fail(tooLarge);
      out.append(buf, *n);
      continue;
    }
    // One byte over the limit is enough to know the body is too large.
    size_t room = out.capacity() - out.size();
    if (const size_t left = limit - out.size(); left < room) room = left + 1;
    const size_t had = out.size();
    lib::Error err;
    out.resize_and_overwrite(had + room, [&](char* p, size_t) {
      auto n = body.Read(p + had, room);
      if (!n) {
        err = n.error();
        return had;
      }
      return had + *n;
    });
    if (err) return lib::Fail(err);
    if (out.size() == had) return out;
    if (out.size() > limit) return lib::Fail(tooLarge);
  }
}

}  // namespace lib::records
