// Streams for the frame drivers: one handing out the input in pieces, one
// keeping what is written, and the frame messages of a byte string.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/quarn/quarn.h"

namespace fuzz {

class PieceStream final : public lib::quarn::Stream {
 public:
  PieceStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  lib::Result<size_t> Read(char* p, size_t n) override {
    if (data_.empty()) return lib::Fail(lib::quarn::ErrEOF());
    size_t k = std::min({n, piece_, data_.size()});
    std::memcpy(p, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  lib::Error Write(std::string_view) override { return {}; }

 private:
  std::string_view data_;
  size_t piece_;
};

class KeepStream final : public lib::quarn::Stream {
 public:
  lib::Result<size_t> Read(char*, size_t) override { return lib::Fail(lib::quarn::ErrEOF()); }
  lib::Error Write(std::string_view data) override {
    written += data;
    return {};
  }
  std::string written;
};

// The complete messages at the front of data, read through a buffer of
// `buffer` bytes from a stream of pieces of `piece` bytes.
inline std::vector<lib::quarn::MessagePtr> ReadMessages(std::string_view data, size_t piece, size_t buffer) {
  std::vector<lib::quarn::MessagePtr> out;
  auto r = lib::quarn::NewReader(std::make_shared<PieceStream>(data, piece), buffer);
  // Every call takes at least one byte, or fails at the end.
  for (size_t calls = 0; calls <= data.size() + 1; ++calls) {
    auto m = r->ReadQuarn();
    if (!m) break;
    if (*m) out.push_back(*m);
  }
  return out;
}

inline std::string WriteMessage(const lib::quarn::Message& m) {
  auto s = std::make_shared<KeepStream>();
  auto w = lib::quarn::NewWriter(s, 4096);
  if (auto err = w->WriteQuarn(m)) return "write failed: " + err.Text();
  return s->written;
}

}  // namespace fuzz
