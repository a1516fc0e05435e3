// Frame messages: the input after its first byte is read as a stream of
// messages, in pieces of that byte's size and through a buffer whose size
// it also picks. Each message's parts are decoded every way a reader may ask
// for, and each message is written back to the bytes it came from (the
// reserved byte cleared, a compression byte other than 1 written as 0).
#include <boost/json.hpp>

#include "fuzz/check.h"
#include "fuzz/frames.h"

namespace {

void Decode(const lib::quarn::Partial& p) {
  fuzz::Check(!p.Validate(), "a part that was read is valid");
  (void)p.Plain();
  std::string text;
  (void)p.Unmarshal(&text);
  lib::quarn::Bytes bytes;
  (void)p.Unmarshal(&bytes);
  boost::json::value json;
  (void)p.Unmarshal(&json);
}

// The head of each part as it is written.
std::string Normal(std::string_view wire, const lib::quarn::Message& m) {
  std::string out(wire);
  for (size_t head : {size_t{0}, m.Header->Len()}) {
    out[head + 2] = out[head + 2] == 1 ? 1 : 0;
    out[head + 3] = 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view wire = fuzz::Text(data + 1, size - 1);
  const size_t piece = static_cast<size_t>(data[0] & 0x1f) + 1;
  const size_t buffer = data[0] & 0x80 ? 16 : 4096;
  size_t at = 0;
  for (const auto& m : fuzz::ReadMessages(wire, piece, buffer)) {
    fuzz::Check(m->IsComplete(), "a message handed out is complete");
    Decode(*m->Header);
    Decode(*m->Body);
    const size_t len = m->Header->Len() + m->Body->Len();
    fuzz::Check(at + len <= wire.size(), "a message is no longer than its bytes");
    const std::string written = fuzz::WriteMessage(*m);
    fuzz::Check(written == Normal(wire.substr(at, len), *m), "a message is written as it was read");
    at += len;
  }
  return 0;
}
