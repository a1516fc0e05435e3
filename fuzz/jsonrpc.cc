// JSON-RPC messages and their stream framing, both directions: the input
// after its first byte arrives on a connection in pieces of that byte's size
// (plus one) and is read text by text, as a peer's messages are; each message
// is classified and answered, and is written back and read again to the same
// text. The same bytes are also read as one HTTP body.
#include <algorithm>
#include <cstring>

#include "fuzz/check.h"
#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/message.h"

namespace {

namespace rpc = lib::jsonrpc;

class PieceConn final : public rpc::Conn {
 public:
  PieceConn(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  lib::Error Write(std::string_view data) override {
    written += data;
    return {};
  }
  lib::Error Close() override { return {}; }
  lib::Error SetWriteDeadline(rpc::WriteDeadline) override { return {}; }

  std::string written;

 private:
  std::string_view data_;
  size_t piece_;
};

// A message that was read is written, and what is written reads back to the
// same text.
std::string Rewritten(const rpc::jsonrpcMessage& msg) {
  auto text = rpc::EncodeMessage(msg);
  fuzz::Check(text.has_value(), "a message that was read can be written",
              text ? "" : msg.String() + "\n" + text.error().Text());
  auto back = rpc::parseMessage(*text);
  fuzz::Check(back.msgs.size() == 1 && !back.batch, "a written message reads as one", *text);
  auto again = rpc::EncodeMessage(back.msgs[0]);
  fuzz::Check(again.has_value() && *again == *text, "a written message reads to the same text", *text);
  return *text;
}

void Answer(rpc::ServerCodec& codec, const rpc::jsonrpcMessage& msg) {
  (void)Rewritten(msg);
  (void)msg.namespaceName();
  switch (rpc::Classify(msg)) {
    case rpc::MessageKind::kCall:
      (void)Rewritten(msg.response(msg.Params));
      (void)Rewritten(msg.errorResponse(lib::NewError("refused")));
      break;
    case rpc::MessageKind::kInvalid:
      (void)Rewritten(rpc::invalidRequestResponse(msg));
      break;
    case rpc::MessageKind::kSubscriptionNotification:
      (void)rpc::DecodeSubscriptionResult(msg.Params);
      break;
    default: break;
  }
  if (msg.Error) (void)Rewritten(rpc::errorMessage(lib::Error(msg.Error)));
  fuzz::Check(!codec.writeJSON(lib::Context(), msg), "a message that was read is sent", msg.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  auto conn = std::make_shared<PieceConn>(text, size_t{data[0]} + 1);
  auto codec = rpc::NewCodec(conn);
  for (int texts = 0; texts < 1000; ++texts) {
    auto batch = codec->readBatch();
    if (!batch) break;
    for (const auto& msg : batch->msgs) Answer(*codec, msg);
    if (batch->batch) (void)rpc::EncodeOutgoing(batch->msgs);
  }
  codec->close();

  if (auto one = rpc::DecodeMessage(text)) (void)Rewritten(*one);
  if (auto many = rpc::DecodeMessageArray(text))
    for (const auto& msg : *many) (void)Rewritten(msg);
  return 0;
}
