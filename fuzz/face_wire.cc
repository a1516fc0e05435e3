// The face engine's stream, both directions: the input after its first byte
// arrives in pieces of that byte's size (plus one) and is read as replies, as
// the supervisor reads the engine, and as calls, as the stand-in engine reads
// the supervisor. Every message that reads is written and reads back to the
// same value.
#include <algorithm>

#include "fuzz/check.h"
#include "internal/service/face_service/face_wire.h"

namespace {

namespace face = service::face_service;

template <class Message, class Encode>
void ReadAll(std::unique_ptr<face::MessageDecoder<Message>> d, std::string_view data, size_t piece,
             std::unique_ptr<face::MessageDecoder<Message>> again, Encode encode) {
  while (true) {
    size_t k = std::min(piece, data.size());
    d->Append(data.substr(0, k));
    data.remove_prefix(k);
    while (true) {
      auto m = d->Next();
      if (!m) {
        fuzz::Check(!d->Next().has_value(), "a broken stream stays broken");
        return;
      }
      if (!*m) break;
      std::string bytes = encode(**m);
      again->Append(bytes);
      auto back = again->Next();
      fuzz::Check(back.has_value() && back->has_value() && **back == **m, "a message reads back to itself", bytes);
    }
    if (data.empty()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  auto codec = face::NewJsonWireCodec();
  ReadAll(codec->NewReplyDecoder(), rest, piece, codec->NewReplyDecoder(),
          [&](const face::EngineReply& r) { return codec->EncodeReply(r); });
  ReadAll(codec->NewCallDecoder(), rest, piece, codec->NewCallDecoder(),
          [&](const face::EngineCall& c) { return codec->EncodeCall(c); });
  return 0;
}
