// The API client runtime's answer reading: the first byte picks an operation
// and a status, the second a content type, the rest is the answer body. The
// body reader is picked by the runtime's own table, as a call does, and the
// operation's answer reader reads it. A success record that reads is written
// and read again to the same text.
#include "fuzz/check.h"
#include "internal/pkg/cloud_api/sentrel/client/identity/identity_client.h"
#include "lib/records/media.h"
#include "lib/openapi/runtime.h"

namespace {

namespace oa = lib::openapi;
namespace id = pkg::cloud_api::sentrel::client::identity;

constexpr int kStatuses[] = {200, 204, 201, 400, 404, 500};
constexpr const char* kTypes[] = {"application/json", "text/plain", "application/json; charset=utf-8",
                                  "text/html", "application/json; x", "*/*"};

const oa::Consumer* ConsumerFor(const oa::Runtime& runtime, std::string_view type) {
  auto mt = lib::records::ParseMediaType(type);
  if (!mt) return nullptr;
  auto c = runtime.Consumers.find(mt->Base());
  if (c == runtime.Consumers.end()) c = runtime.Consumers.find("*/*");
  return c == runtime.Consumers.end() ? nullptr : c->second.get();
}

template <class Op>
void Read(int status, const oa::Consumer& consumer, std::string body) {
  const id::ResponseReader<Op> reader(&lib::records::Formats::Default());
  oa::ClientResponse resp(status, std::to_string(status), {}, std::move(body));
  auto answer = reader.ReadResponse(resp, consumer);
  if (!answer) {
    fuzz::Check(!answer.error().Text().empty(), "a refused answer says why");
    return;
  }
  if ((*answer)->ErrorText()) return;
  const std::string json = (*answer)->JSONText();
  if constexpr (!std::is_void_v<typename Op::Payload>) {
    auto ok = std::dynamic_pointer_cast<const id::OKResponse<Op>>(*answer);
    if (!ok || !ok->Payload) return;
    auto text = ok->Payload->MarshalBinary();
    fuzz::Check(text.has_value(), "a success record can be written");
    oa::ClientResponse again(status, "", {}, *text);
    auto back = reader.ReadResponse(again, *oa::Runtime("h", "/", {}).Consumers.at(oa::kJSONMime));
    fuzz::Check(back.has_value() && (*back)->JSONText() == json, "a written success record reads the same", *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const oa::Runtime runtime("peer", "/", {});
  const oa::Consumer* consumer = ConsumerFor(runtime, kTypes[data[1] % std::size(kTypes)]);
  if (!consumer) return 0;
  const int status = kStatuses[(data[0] >> 2) % std::size(kStatuses)];
  std::string body(fuzz::Text(data + 2, size - 2));
  switch (data[0] & 3) {
    case 0: Read<id::GetIdentityNfcSessionSessionIDOp>(status, *consumer, std::move(body)); break;
    case 1: Read<id::PostIdentityNfcRegisterOp>(status, *consumer, std::move(body)); break;
    default: Read<id::DeleteIdentityNfcSessionSessionIDOp>(status, *consumer, std::move(body)); break;
  }
  return 0;
}
